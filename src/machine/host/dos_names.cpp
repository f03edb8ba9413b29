#include "machine/host/dos_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

#include "machine/cp437.h"

namespace velmo {

namespace {

constexpr std::size_t name_field_length = 8;
constexpr std::size_t extension_field_length = 3;

// Besides letters and digits, DOS allows these in a short name.
constexpr std::string_view short_name_punctuation = "!#$%&'()-@^_`{}~";

// The letters of code page 437 that DOS makes upper case in a name: the small letters that
// have a capital in the code page (the others, like a with an acute accent, stay as they are).
struct CasePair {
    std::uint8_t small;
    std::uint8_t capital;
};
constexpr std::array<CasePair, 8> code_page_capitals = {{
    {0x81, 0x9A},  // u with diaeresis
    {0x82, 0x90},  // e with acute
    {0x84, 0x8E},  // a with diaeresis
    {0x86, 0x8F},  // a with ring
    {0x87, 0x80},  // c with cedilla
    {0x91, 0x92},  // ae
    {0x94, 0x99},  // o with diaeresis
    {0xA4, 0xA5},  // n with tilde
}};

bool IsShortNameChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // The characters of the code page above ASCII are name characters to DOS, but for the
    // small letters that have a capital (a name holds the capital).
    if (static_cast<unsigned char>(c) >= 0x80) {
        return std::none_of(
            code_page_capitals.begin(), code_page_capitals.end(),
            [c](const CasePair& pair) { return static_cast<unsigned char>(c) == pair.small; });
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
    std::string upper;
    AssignUpperName(upper, name);
    return upper;
}

void AssignUpperName(std::string& upper, std::string_view name) {
    upper.assign(name);
    bool upper_half = false;
    for (char& c : upper) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        upper_half = upper_half || static_cast<unsigned char>(c) >= 0x80;
    }
    if (!upper_half) {
        return;
    }
    // Every small letter of the code page's upper half lies past 0x80.
    for (char& c : upper) {
        if (static_cast<unsigned char>(c) < 0x80) {
            continue;
        }
        for (const CasePair& pair : code_page_capitals) {
            if (static_cast<unsigned char>(c) == pair.small) {
                c = static_cast<char>(pair.capital);
            }
        }
    }
}

std::optional<std::string> CodePageName(std::string_view host_name) {
    std::string name;
    name.reserve(host_name.size());
    while (!host_name.empty()) {
        char32_t code_point = 0;
        const std::size_t length = DecodeUtf8(host_name, code_point);
        if (length == 0 || code_point < 0x20 || code_point == 0x7F) {
            return std::nullopt;
        }
        host_name.remove_prefix(length);
        if (code_point < 0x80) {
            name += static_cast<char>(code_point);
            continue;
        }
        const std::optional<std::uint8_t> code = Cp437FromCodePoint(code_point);
        // The glyphs of the control codes (a smiling face is 01h) are no name characters.
        if (!code || *code < 0x20 || *code == 0x7F) {
            return std::nullopt;
        }
        name += static_cast<char>(*code);
    }
    return name;
}

namespace {

// A host name that DOS shows as it is: ASCII and a valid short name (upper case, 8.3).
bool IsPlainName(std::string_view host_name) {
    return std::all_of(host_name.begin(), host_name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
           IsShortName(host_name);
}

}  // namespace

void AliasTable::LeavePlain() {
    for (const std::string& host : plain_names_) {
        dos_by_host_[host] = host;
        host_by_dos_[host] = host;
    }
    plain_names_.clear();
    plain_ = false;
}

void AliasTable::Assign(const std::vector<std::string>& sorted_host_names) {
    if (plain_) {
        // Distinct plain names are distinct DOS names: each shows as itself, as the maps
        // would give it.
        if (std::all_of(sorted_host_names.begin(), sorted_host_names.end(),
                        [](const std::string& host) { return IsPlainName(host); })) {
            std::vector<std::string> sorted_copy;
            const std::vector<std::string>* names = &sorted_host_names;
            if (!std::is_sorted(names->begin(), names->end())) {
                sorted_copy = sorted_host_names;
                std::sort(sorted_copy.begin(), sorted_copy.end());
                names = &sorted_copy;
            }
            if (std::includes(plain_names_.begin(), plain_names_.end(), names->begin(),
                              names->end())) {
                return;
            }
            std::vector<std::string> merged;
            merged.reserve(plain_names_.size() + names->size());
            std::set_union(plain_names_.begin(), plain_names_.end(), names->begin(), names->end(),
                           std::back_inserter(merged));
            plain_names_ = std::move(merged);
            return;
        }
        LeavePlain();
    }
    std::vector<const std::string*> need_alias;
    for (const std::string& host : sorted_host_names) {
        if (dos_by_host_.contains(host)) {
            continue;
        }
        const std::optional<std::string> shown = CodePageName(host);
        const std::string upper = shown ? UpperName(*shown) : std::string();
        if (shown && IsShortName(upper) && !host_by_dos_.contains(upper)) {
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
    if (plain_) {
        return std::binary_search(plain_names_.begin(), plain_names_.end(), host_name)
                   ? host_name
                   : std::string();
    }
    const auto found = dos_by_host_.find(host_name);
    return found == dos_by_host_.end() ? std::string() : found->second;
}

std::string AliasTable::HostName(const std::string& dos_name) const {
    if (plain_) {
        return std::binary_search(plain_names_.begin(), plain_names_.end(), dos_name)
                   ? dos_name
                   : std::string();
    }
    const auto found = host_by_dos_.find(dos_name);
    return found == host_by_dos_.end() ? std::string() : found->second;
}

std::string AliasTable::MakeAlias(std::string_view host_name) const {
    // Each character outside the code page becomes one "_" (through the "?" it maps to).
    const std::string upper = UpperName(Utf8ToCp437(host_name));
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

bool MatchesEveryName(std::string_view pattern) {
    const auto wanted = PatternField(pattern);
    return std::all_of(wanted.begin(), wanted.end(), [](char c) { return c == '?'; });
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
