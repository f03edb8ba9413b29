// DOS file names: the 8.3 form, the short aliases given to host names that have no such form,
// and the wildcard patterns of a directory search.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// True for NAME.EXT: 1 to 8 name characters, an optional extension of 1 to 3, upper case,
// only characters that DOS allows in a short name. "." and ".." are not 8.3 names.
[[nodiscard]] bool IsShortName(std::string_view name);

// A name in code page 437 upper-cased as DOS does: the ASCII letters, and the small letters of
// the code page that have a capital in it (é becomes É, ñ becomes Ñ).
[[nodiscard]] std::string UpperName(std::string_view name);
// The same into a string of the caller's, whose room is kept.
void AssignUpperName(std::string& upper, std::string_view name);

// A host name (UTF-8) in code page 437; nothing when a character of it is outside the code
// page or a control character (such a name is shown by an alias).
[[nodiscard]] std::optional<std::string> CodePageName(std::string_view host_name);

// The DOS names of the entries of one host directory, stable for the run: a host name shows
// upper-cased when that is a valid short name no earlier entry shows, and as NAME~N.EXT
// otherwise.
class AliasTable {
public:
    // Gives every host name (in byte order) its DOS name; names seen before keep theirs.
    void Assign(const std::vector<std::string>& sorted_host_names);
    // The DOS name of a host name given by Assign, or "" when it has none.
    [[nodiscard]] std::string DosName(const std::string& host_name) const;
    // The host name showing as this DOS name, or "" when there is none.
    [[nodiscard]] std::string HostName(const std::string& dos_name) const;

private:
    std::string MakeAlias(std::string_view host_name) const;
    // Gives the plain names their own DOS names in the maps, which hold every name from then on.
    void LeavePlain();

    // While every host name given is its own DOS name (ASCII, upper case, 8.3), the names
    // only, in byte order; the maps stay empty until a name that is not comes.
    bool plain_ = true;
    std::vector<std::string> plain_names_;
    std::map<std::string, std::string> dos_by_host_;
    std::map<std::string, std::string> host_by_dos_;
};

// A search pattern's last part (NAME.EXT with ? and *) matched against a DOS name, as DOS
// matches the 11 characters of a directory entry: "*" fills the rest of its field with "?",
// and "?" matches any character, the blank padding included.
[[nodiscard]] bool MatchesPattern(std::string_view pattern, std::string_view name);
// True when the pattern matches every name ("*.*", "????????.???").
[[nodiscard]] bool MatchesEveryName(std::string_view pattern);

}  // namespace velmo
