#include "machine/host/dos_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace velmo {
namespace {

struct ShortNameCase {
    const char* name;
    bool is_short;
};

TEST(IsShortName, AcceptsOnlyUpperCaseEightDotThreeNames) {
    const ShortNameCase cases[] = {
        {"A", true},
        {"COMMAND.COM", true},
        {"ABCDEFGH.XYZ", true},
        {"A.B", true},
        {"12345678", true},
        {"!#$%&'().-@^", true},
        {"_`{}~.TXT", true},
        {"FOO~1.TXT", true},
        {"", false},
        {".", false},
        {"..", false},
        {"command.com", false},
        {"Command.COM", false},
        {"ABCDEFGHI", false},
        {"ABC.DEFG", false},
        {"ABC.", false},
        {".ABC", false},
        {"A.B.C", false},
        {"A B", false},
        {"A+B", false},
        {"A,B", false},
        {"A;B", false},
        {"A=B", false},
        {"A[B]", false},
        {"A*", false},
        {"A?.TXT", false},
        {"A\"B", false},
        {"A/B", false},
        {"A\\B", false},
        {"A:B", false},
        {"A|B", false},
        {"A<B>", false},
        {"A\tB", false},
        // Code page 437: the capital E with acute (90h) is a name character, the small one (82h)
        // is not (DOS keeps names in capitals).
        {"CAF\x90", true},
        {"CAF\x82", false},
    };
    for (const ShortNameCase& c : cases) {
        EXPECT_EQ(IsShortName(c.name), c.is_short) << '"' << c.name << '"';
    }
}

TEST(UpperName, ChangesTheLettersDosChanges) {
    EXPECT_EQ(UpperName("games.exe"), "GAMES.EXE");
    EXPECT_EQ(UpperName("MiXeD~1.tXt"), "MIXED~1.TXT");
    // The neighbours of the letter ranges stay as they are.
    EXPECT_EQ(UpperName("@[`{az}"), "@[`{AZ}");
    // Code page 437: é (82h) becomes É (90h), ñ (A4h) Ñ (A5h), ç (87h) Ç (80h); á (A0h) has no
    // capital in the code page and stays.
    EXPECT_EQ(UpperName("caf\x82\xa4\x87\xa0"), "CAF\x90\xa5\x80\xa0");
}

TEST(CodePageName, TakesTheCodePageLettersAndRefusesTheRest) {
    EXPECT_EQ(CodePageName("caf\xc3\xa9.com"), std::optional<std::string>("caf\x82.com"));
    EXPECT_EQ(CodePageName("\xc3\xb1"
                           "and\xc3\xba"),
              std::optional<std::string>("\xa4"
                                         "and\xa3"));
    // Outside the code page: a CJK letter, an emoji; control characters, and the glyphs that
    // stand for them on screen (U+263A is 01h); a byte that is no UTF-8.
    for (const char* name : {"\xe6\x97\xa5.txt", "\xf0\x9f\x98\x80.com", "a\x08b.com",
                             "\xe2\x98\xba.com", "bad\xff.com"}) {
        EXPECT_EQ(CodePageName(name), std::nullopt) << name;
    }
}

// NAME~N.EXT: a short name whose name field ends in "~" and a number from 1 up.
bool IsAliasForm(const std::string& name) {
    // A valid short name has at most one dot, so cutting at the first one gives the whole name
    // field. Without a dot, find returns npos and substr keeps everything.
    if (!IsShortName(name)) {
        return false;
    }
    const std::string base = name.substr(0, name.find('.'));
    const std::size_t tilde = base.rfind('~');
    // The size test comes before the index, so a name ending in "~" is not read past its last
    // character. A leading zero is refused, which rules out both ~0 and ~01.
    if (tilde == std::string::npos || tilde + 1 == base.size() || base[tilde + 1] == '0') {
        return false;
    }
    // For FOO~1.TXT the tilde is at 3 and the search from 4 finds nothing but digits, so the name
    // passes. A name such as FOO~1A would stop at the A.
    return base.find_first_not_of("0123456789", tilde + 1) == std::string::npos;
}

// Meant for short names, where the first dot is the only one: INDEX~1.HTM gives HTM, and a name
// without a dot gives an empty string.
std::string ExtensionOf(const std::string& name) {
    const std::size_t dot = name.find('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Every DOS name of the table is given to one host name only, and maps back to it.
void ExpectOneToOne(const AliasTable& table, const std::vector<std::string>& hosts) {
    // The hosts must have been assigned before. A name the table does not know comes back empty,
    // which fails the IsShortName check below.
    std::set<std::string> seen;
    for (const std::string& host : hosts) {
        const std::string dos = table.DosName(host);
        EXPECT_TRUE(IsShortName(dos)) << host << " shows as " << dos;
        // insert reports false when the name is already in the set, that is, when two host names
        // show alike.
        EXPECT_TRUE(seen.insert(dos).second) << dos << " is shown twice";
        EXPECT_EQ(table.HostName(dos), host) << dos;
    }
}

// A name of code page letters shows in them, upper-cased as DOS does; a name with characters
// outside the code page gets an alias with one "_" for each.
TEST(AliasTable, CodePageLettersShowAsThemselves) {
    const std::vector<std::string> hosts = {"caf\xc3\xa9.com",
                                            "\xc3\xb1"
                                            "and\xc3\xba.exe",
                                            "\xe6\x97\xa5\xe6\x9c\xac.txt", "a\x08\x08.com"};
    AliasTable table;
    table.Assign(hosts);
    EXPECT_EQ(table.DosName(hosts[0]), "CAF\x90.COM");
    EXPECT_EQ(table.DosName(hosts[1]),
              "\xa5"
              "AND\xa3.EXE");
    EXPECT_EQ(table.DosName(hosts[2]), "__~1.TXT");
    EXPECT_EQ(table.DosName(hosts[3]), "A__~1.COM");
    ExpectOneToOne(table, hosts);
}

TEST(AliasTable, ValidUpperCasedNamesShowAsThemselves) {
    // The last name already looks like an alias, but it is a valid short name once upper-cased and
    // so keeps its own form.
    const std::vector<std::string> hosts = {"AUTOEXEC.BAT", "Games.Exe", "command.com", "readme",
                                            "x~1.y"};
    AliasTable table;
    table.Assign(hosts);
    for (const std::string& host : hosts) {
        EXPECT_EQ(table.DosName(host), UpperName(host));
        EXPECT_EQ(table.HostName(UpperName(host)), host);
    }
    // Unknown names give an empty string in both directions.
    EXPECT_EQ(table.DosName("other.txt"), "");
    EXPECT_EQ(table.HostName("OTHER.TXT"), "");
    // A host name is no DOS name of its own unless it is one.
    EXPECT_EQ(table.HostName("command.com"), "");
}

// Listings of names that show as themselves, then of names that do not: the names given
// while the table held only the first kind stay, and the later ones give way to them.
TEST(AliasTable, NamesGivenWhileAllWerePlainStayWhenOthersCome) {
    AliasTable table;
    table.Assign({"B.COM", "GAMES"});
    table.Assign({"A.EXE", "B.COM", "GAMES"});
    EXPECT_EQ(table.DosName("A.EXE"), "A.EXE");
    EXPECT_EQ(table.HostName("GAMES"), "GAMES");
    EXPECT_EQ(table.HostName("C.COM"), "");
    EXPECT_EQ(table.DosName("a.exe"), "");
    table.Assign({"A.EXE", "B.COM", "GAMES", "a.exe", "b.com", "c.com"});
    EXPECT_EQ(table.DosName("A.EXE"), "A.EXE");
    EXPECT_EQ(table.DosName("B.COM"), "B.COM");
    EXPECT_EQ(table.DosName("c.com"), "C.COM");
    EXPECT_TRUE(IsAliasForm(table.DosName("a.exe"))) << table.DosName("a.exe");
    EXPECT_TRUE(IsAliasForm(table.DosName("b.com"))) << table.DosName("b.com");
    ExpectOneToOne(table, {"A.EXE", "B.COM", "GAMES", "a.exe", "b.com", "c.com"});
}

struct AliasCase {
    const char* host;
    const char* extension;  // the alias's extension
};

TEST(AliasTable, NamesWithoutAnEightDotThreeFormGetAnAlias) {
    const AliasCase cases[] = {
        {".profile", ""},
        {"A.B.C", "C"},
        {"ABCDEFGHI", ""},
        {"a+b.com", "COM"},
        {"\xe6\x97\xa5.txt", "TXT"},
        {"index.html", "HTM"},
        {"my file.txt", "TXT"},
        {"noext.", ""},
        {"very long file name.exe", "EXE"},
        {"x[1].bin", "BIN"},
    };
    std::vector<std::string> hosts;
    for (const AliasCase& c : cases) {
        hosts.emplace_back(c.host);
    }
    AliasTable table;
    table.Assign(hosts);
    for (const AliasCase& c : cases) {
        const std::string alias = table.DosName(c.host);
        EXPECT_TRUE(IsAliasForm(alias)) << c.host << " shows as " << alias;
        EXPECT_EQ(ExtensionOf(alias), c.extension) << c.host << " shows as " << alias;
    }
    // The alias keeps the start of the name.
    EXPECT_EQ(table.DosName("very long file name.exe").substr(0, 4), "VERY");
    EXPECT_EQ(table.DosName("index.html").substr(0, 5), "INDEX");
    ExpectOneToOne(table, hosts);
}

TEST(AliasTable, FirstOfNamesThatUpperCaseAlikeKeepsTheName) {
    // Byte order: upper-case letters come first.
    const std::vector<std::string> hosts = {"README.TXT", "ReadMe.txt", "readme.txt"};
    AliasTable table;
    table.Assign(hosts);
    EXPECT_EQ(table.DosName("README.TXT"), "README.TXT");
    EXPECT_TRUE(IsAliasForm(table.DosName("ReadMe.txt"))) << table.DosName("ReadMe.txt");
    EXPECT_TRUE(IsAliasForm(table.DosName("readme.txt"))) << table.DosName("readme.txt");
    EXPECT_EQ(ExtensionOf(table.DosName("readme.txt")), "TXT");
    ExpectOneToOne(table, hosts);

    // A fresh table, since the first one remembers its names. Here no host name is in upper case
    // already, so the first in order gets the plain form.
    AliasTable lower_first;
    lower_first.Assign({"Games.exe", "games.exe"});
    EXPECT_EQ(lower_first.DosName("Games.exe"), "GAMES.EXE");
    EXPECT_TRUE(IsAliasForm(lower_first.DosName("games.exe")));
}

TEST(AliasTable, AliasNeverTakesTheNameOfAnotherHostName) {
    // "longfilename.txt" sorts before the names that look like its aliases ('l' < '~').
    const std::vector<std::string> hosts = {"longfilename.txt", "longfi~1.txt", "longfi~2.txt",
                                            "longfi~3.txt"};
    AliasTable table;
    // If aliases were handed out in list order, the first name could take LONGFI~1.TXT before the
    // host name entitled to it was reached. Names that show as themselves therefore have to be
    // settled first.
    table.Assign(hosts);
    EXPECT_EQ(table.DosName("longfi~1.txt"), "LONGFI~1.TXT");
    EXPECT_EQ(table.DosName("longfi~2.txt"), "LONGFI~2.TXT");
    EXPECT_EQ(table.DosName("longfi~3.txt"), "LONGFI~3.TXT");
    EXPECT_TRUE(IsAliasForm(table.DosName("longfilename.txt")));
    ExpectOneToOne(table, hosts);
}

TEST(AliasTable, NamesStayAcrossLaterAssigns) {
    AliasTable table;
    table.Assign({"longname_b.txt", "zeta"});
    const std::string b_alias = table.DosName("longname_b.txt");
    ASSERT_TRUE(IsAliasForm(b_alias));

    // A new host name that sorts first would have taken the alias in a fresh table; a new one
    // that upper-cases to the alias must not take it either.
    const std::string lookalike = "l" + UpperName(b_alias).substr(1);
    std::vector<std::string> later = {"ZETA", "longname_a.txt", "longname_b.txt", lookalike,
                                      "zeta"};
    // Sorted by bytes, as the other lists are, so "ZETA" now stands before "zeta".
    std::sort(later.begin(), later.end());
    table.Assign(later);
    // Repeating the call with the same names must change nothing.
    table.Assign(later);
    EXPECT_EQ(table.DosName("longname_b.txt"), b_alias);
    EXPECT_EQ(table.DosName("zeta"), "ZETA");
    // ZETA is a valid short name and sorts first, but "zeta" has held that DOS name since the
    // first Assign, so the newcomer gets another.
    EXPECT_NE(table.DosName("ZETA"), "ZETA");
    EXPECT_NE(table.DosName("longname_a.txt"), b_alias);
    EXPECT_NE(table.DosName(lookalike), b_alias);
    ExpectOneToOne(table, later);

    // A host name that went away and came back keeps its name.
    table.Assign({});
    table.Assign({"longname_b.txt"});
    EXPECT_EQ(table.DosName("longname_b.txt"), b_alias);
}

struct PatternCase {
    const char* pattern;
    const char* name;
    bool matches;
};

TEST(MatchesPattern, MatchesTheNameAndExtensionFieldsAsDosDoes) {
    // The results fit fields padded with blanks to eight and three places, where "*" fills the
    // rest of its field with "?". So "*" without a dot asks for a blank extension and matches
    // README but not COMMAND.COM. "FOO?.TXT" fails on FOODS.TXT because the fifth place must be
    // blank and holds an S. The entries "." and ".." are compared as whole names.
    const PatternCase cases[] = {
        {"*.*", "COMMAND.COM", true},
        {"*.*", "README", true},
        {"*.*", ".", true},
        {"*.*", "..", true},
        {"*", "README", true},
        {"*", "COMMAND.COM", false},
        {"*.", "README", true},
        {"*.", "COMMAND.COM", false},
        {"*.COM", "COMMAND.COM", true},
        {"*.COM", "COMMAND.EXE", false},
        {"*.COM", "COMMAND", false},
        {"*.C*", "X.CPP", true},
        {"*.C*", "X.BAT", false},
        {"C*.*", "COMMAND.COM", true},
        {"C*.*", "AUTOEXEC.BAT", false},
        // What follows "*" in its field is ignored.
        {"C*X.COM", "COMMAND.COM", true},
        {"*.?X", "A.BX", true},
        {"*.?X", "A.BXZ", false},
        {"?OO.TXT", "FOO.TXT", true},
        {"?OO.TXT", "OO.TXT", false},
        {"?OO.TXT", "FOOD.TXT", false},
        // "?" also matches the blank padding of a shorter name.
        {"FOO?.TXT", "FOO.TXT", true},
        {"FOO?.TXT", "FOOD.TXT", true},
        {"FOO?.TXT", "FOODS.TXT", false},
        {"T?T.???", "TXT", true},
        {"????????.???", "ABCDEFGH.XYZ", true},
        {"???.*", "ABCD.X", false},
        {"F*.T?T", "FILE.TXT", true},
        {"F*.T?T", "FILE.TOT", true},
        {"F*.T?T", "FILE.TX", false},
        {"FOO.*", "FOO", true},
        {"FOO.*", "FOOD.TXT", false},
        {"FOO.TXT", "FOO.TXT", true},
        {"FOO.TXT", "FOO.TXZ", false},
        {"FOO.TXT", "FO.TXT", false},
        {".", ".", true},
        {".", "..", false},
        {"..", "..", true},
        {"..", ".", false},
    };
    for (const PatternCase& c : cases) {
        EXPECT_EQ(MatchesPattern(c.pattern, c.name), c.matches)
            << "pattern " << c.pattern << ", name " << c.name;
    }
}

}  // namespace
}  // namespace velmo
