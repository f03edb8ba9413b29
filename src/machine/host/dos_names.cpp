#include "machine/host/dos_names.h"

#include <array>
#include <cstdint>

namespace velmo {

namespace {

constexpr std::size_t name_field_length = 8;
constexpr std::size_t extension_field_length = 3;

// Besides letters and digits, DOS allows these in a short name.
constexpr std::string_view short_name_punctuation = "!#$%&'()-@^_`{}~";

bool IsShortNameChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return short_name_punctuation.find(c) != std::string_view::npos;
}

// The 11 characters of a directory entry for NAME.EXT, blank padded; "." and ".." as DOS
// stores them.
std::array<char, 11> EntryField(std::string_view name) {
    std::array<char, 11> field{};
    field.fill(' ');
    if (name == "." || name == "..") {
        for (std::size_t i = 0; i < name.size(); ++i) {
            field[i] = '.';
        }
        return field;
    }
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view extension =
        dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    for (std::size_t i = 0; i < base.size() && i < name_field_length; ++i) {
        field[i] = base[i];
    }
    for (std::size_t i = 0; i < extension.size() && i < extension_field_length; ++i) {
        field[name_field_length + i] = extension[i];
    }
    return field;
}

// The 11 characters of a pattern, with "*" filling the rest of its field with "?".
std::array<char, 11> PatternField(std::string_view pattern) {
    std::array<char, 11> field{};
    field.fill(' ');
    if (pattern == "." || pattern == "..") {
        return EntryField(pattern);
    }
    const std::size_t dot = pattern.find('.');
    const std::string_view base = pattern.substr(0, dot);
    const std::string_view extension =
        dot == std::string_view::npos ? std::string_view() : pattern.substr(dot + 1);
    auto fill = [&field](std::string_view part, std::size_t start, std::size_t length) {
        for (std::size_t i = 0; i < length && i < part.size(); ++i) {
            if (part[i] == '*') {
                for (std::size_t j = i; j < length; ++j) {
                    field[start + j] = '?';
                }
                return;
            }
            field[start + i] = part[i];
        }
    };
    fill(base, 0, name_field_length);
    fill(extension, name_field_length, extension_field_length);
    return field;
}

// Keeps the characters DOS allows and turns the others into "_".
std::string CleanPart(std::string_view part) {
    std::string clean;
    for (char c : part) {
        if (c == ' ' || c == '.') {
            continue;
        }
        clean += IsShortNameChar(c) ? c : '_';
    }
    return clean;
}

}  // namespace

bool IsShortName(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    if (base.empty() || base.size() > name_field_length) {
        return false;
    }
    for (char c : base) {
        if (!IsShortNameChar(c)) {
            return false;
        }
    }
    if (dot == std::string_view::npos) {
        return true;
    }
    const std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > extension_field_length) {
        return false;
    }
    for (char c : extension) {
        if (!IsShortNameChar(c)) {
            return false;
        }
    }
    return true;
}

std::string UpperName(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

void AliasTable::Assign(const std::vector<std::string>& sorted_host_names) {
    std::vector<const std::string*> need_alias;
    for (const std::string& host : sorted_host_names) {
        if (dos_by_host_.contains(host)) {
            continue;
        }
        const std::string upper = UpperName(host);
        if (IsShortName(upper) && !host_by_dos_.contains(upper)) {
            dos_by_host_[host] = upper;
            host_by_dos_[upper] = host;
        } else {
            need_alias.push_back(&host);
        }
    }
    // Aliases come after every plain name of the listing is taken, so that an alias never
    // hides a host name that is itself a valid short name.
    for (const std::string* host : need_alias) {
        const std::string alias = MakeAlias(*host);
        dos_by_host_[*host] = alias;
        host_by_dos_[alias] = *host;
    }
}

std::string AliasTable::DosName(const std::string& host_name) const {
    const auto found = dos_by_host_.find(host_name);
    return found == dos_by_host_.end() ? std::string() : found->second;
}

std::string AliasTable::HostName(const std::string& dos_name) const {
    const auto found = host_by_dos_.find(dos_name);
    return found == host_by_dos_.end() ? std::string() : found->second;
}

std::string AliasTable::MakeAlias(std::string_view host_name) const {
    const std::string upper = UpperName(host_name);
    // Leading dots (".profile") are no extension.
    std::string_view rest = upper;
    while (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
    }
    const std::size_t dot = rest.rfind('.');
    std::string base = CleanPart(rest.substr(0, dot));
    std::string extension =
        dot == std::string_view::npos ? std::string() : CleanPart(rest.substr(dot + 1));
    if (base.empty()) {
        base = "_";
    }
    if (extension.size() > extension_field_length) {
        extension.resize(extension_field_length);
    }
    for (std::uint32_t number = 1;; ++number) {
        const std::string tail = "~" + std::to_string(number);
        std::string name = base.substr(0, name_field_length - tail.size()) + tail;
        if (!extension.empty()) {
            name += "." + extension;
        }
        if (!host_by_dos_.contains(name)) {
            return name;
        }
    }
}

bool MatchesPattern(std::string_view pattern, std::string_view name) {
    const auto wanted = PatternField(pattern);
    const auto entry = EntryField(name);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i] != '?' && wanted[i] != entry[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace velmo
