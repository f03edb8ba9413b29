#include "machine/host/host_dos.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "machine/host/dos_names.h"
#include "machine/host/folder_volume.h"
#include "machine/host/run_safety.h"
#include "machine/host/unique_fd.h"
#include "support/fixtures.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ReadFile;
using test::SameBytes;
using test::TempDir;
using test::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets the low six bits, among them 0x10, the bit that lets directories into a listing, so a
// search with this mask returns files and directories together.
constexpr std::uint8_t list_everything = 0x3F;
constexpr mode_t owner_write = S_IWUSR;

// Uses lstat, so for a symlink the mode is that of the link itself and not of its target. The mask
// 07777 drops the file type but keeps setuid, setgid and sticky beside the permission bits. A
// failed lstat returns 0, which is also a possible real mode, so the recorded test failure is what
// tells the two apart.
mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return 0;
    }
    return status.st_mode & 07777;
}

// chmod sets the bits exactly, without the umask that applies when a file is created. The ASSERT
// returns from this helper alone: the calling test is marked failed but goes on.
void SetMode(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Copies the characters without a terminating null, so the result compares equal to file content
// written from the same string.
Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// What a FILE* receives, kept in memory.
class CapturedStream {
public:
    // open_memstream keeps the addresses of data_ and size_ and stores through them later. The
    // object must therefore stay where it was built, which is why copying is deleted below.
    CapturedStream() : file_(::open_memstream(&data_, &size_)) {}
    // The stream is closed before its buffer is freed, because fclose may still flush into that
    // buffer and update data_. The buffer of open_memstream belongs to the caller, so it has to be
    // freed here.
    ~CapturedStream() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        std::free(data_);
    }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    [[nodiscard]] std::FILE* get() const { return file_; }
    // data_ and size_ are current only after a flush or close, hence the fflush first. Nothing
    // rewinds the stream, so each call returns the whole text so far, including the hints of
    // earlier steps of the same test.
    std::string Text() {
        std::fflush(file_);
        return data_ == nullptr ? std::string() : std::string(data_, size_);
    }

private:
    // Declared before file_ on purpose: members are initialised in this order, so the null and
    // zero are in place before open_memstream stores through these two.
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// A copy of the visible fields of a SearchRecord. The record is overwritten in place by the next
// search call, so a listing has to keep such copies.
struct Listed {
    std::string name;
    std::uint8_t attribute = 0;
    std::uint32_t size_bytes = 0;
    std::uint32_t time_stamp = 0;
};

struct Listing {
    DosError first = dos_ok;  // the status of SearchFirst
    DosError last = dos_ok;   // the status that ended the listing
    std::vector<Listed> entries;

    // Keeps the order in which the search returned the entries; several tests check that order or
    // use it to pair a name with its host file.
    [[nodiscard]] std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const Listed& entry : entries) {
            names.push_back(entry.name);
        }
        return names;
    }
};

// A host folder (the "drive" directory of a temporary directory, so that files can lie just
// outside it) attached as E:.
class HostFolder : public ::testing::Test {
protected:
    // temp_ is declared before root_, so the temporary directory exists when the path is built
    // from it. No drive is attached yet, which lets a test prepare the folder and choose the
    // letter and write protection first.
    HostFolder() : root_(temp_ / "drive") { fs::create_directory(root_); }

    void AttachFolder(char letter, const fs::path& path, bool read_only = false) {
        RunSafety safety;
        safety.read_only = read_only;
        safety.overlay = overlay_;
        auto volume = FolderVolume::Open(path.string(), safety);
        ASSERT_TRUE(volume.ok()) << path;
        if (level_by_level_) {
            volume.value()->CheckLevelByLevel();
        }
        dos_.Attach(letter, std::move(volume.value()));
        dos_.ChooseStartDrive();
    }
    void AttachDrive(bool read_only = false) { AttachFolder('E', root_, read_only); }

    // A drive folder of its own for the run-th case, holding sub/inner.com, and a folder
    // outside it for the targets of links; returns the outside folder.
    fs::path FreshFolderBesideAnOutsideOne(int run) {
        root_ = temp_ / ("drive" + std::to_string(run));
        const fs::path outside = temp_ / ("elsewhere" + std::to_string(run));
        fs::create_directories(root_ / "sub");
        fs::create_directory(outside);
        WriteFile(root_ / "sub" / "inner.com", std::string("inside"));
        return outside;
    }

    Listing List(std::string_view pattern, std::uint8_t mask = list_everything) {
        Listing listing;
        SearchRecord record;
        DosError status = dos_.SearchFirst(pattern, mask, record).error();
        listing.first = status;
        while (status == dos_ok && listing.entries.size() < 1000) {
            listing.entries.push_back(
                {record.name, record.attribute, record.size_bytes, record.time_stamp});
            status = dos_.SearchNext(record).error();
        }
        listing.last = status;
        return listing;
    }
    std::vector<std::string> Names(std::string_view pattern, std::uint8_t mask = list_everything) {
        return List(pattern, mask).Names();
    }

    // A failure becomes a text that no drive path equals, so a comparison with an expected
    // directory fails visibly.
    std::string Cwd() { return dos_.GetWorkingDirectory().value_or("(failed)"); }

    // The whole content of a DOS file, read through the drive.
    Bytes ReadThrough(const std::string& name) {
        auto file = dos_.OpenFile(name, OpenMode::read_only);
        if (!file.ok()) {
            ADD_FAILURE() << name << " does not open: " << file.error();
            return {};
        }
        // One block of at most 5120 bytes is read, so a longer file would come back cut; the files
        // read this way here are far shorter.
        Bytes content(5120);
        auto count = dos_.ReadBlock(file.value(), content);
        EXPECT_TRUE(count.ok());
        // Cuts the buffer to the bytes really read. After a failed read the count falls back to 0
        // and the result is empty.
        content.resize(count.value_or(0));
        EXPECT_TRUE(dos_.CloseFile(file.value()).ok());
        return content;
    }

    TempDir temp_;
    fs::path root_;
    CapturedStream hints_;
    HostDos dos_{hints_.get()};
    // The folders attached check the directories of a path level by level, as on a host
    // without a one-call resolution below a directory.
    bool level_by_level_ = false;
    // The folders attached keep every change in an overlay, as under --dry-run.
    bool overlay_ = false;
};

// These fixtures add nothing and serve to group the tests by suite name. Each test gets a new
// fixture object, so attached drives, current directories and aliases do not carry over from one
// test to the next.
class WorkingDirectory : public HostFolder {};
class UnattachedDrive : public HostFolder {};
class FolderListing : public HostFolder {};
class FolderAttributes : public HostFolder {};
class FolderFiles : public HostFolder {};
class ReadOnlyFolder : public HostFolder {};
class FolderEscape : public HostFolder {};
class NoDacOverride : public HostFolder {};

// G: is attached before E:, yet E: is expected: "first" means the order of the letters and not the
// order of attachment.
TEST_F(WorkingDirectory, StartsAtTheRootOfTheFirstAttachedLetter) {
    fs::create_directory(temp_ / "other");
    AttachFolder('G', temp_ / "other");
    AttachDrive();
    EXPECT_EQ(Cwd(), "E:\\");
}

// directory_after is checked after failing steps too, so a step states both the error and the
// directory that must survive it.
struct DirectoryStep {
    const char* path;
    DosError error;
    const char* directory_after;
};

// The steps form one chain: each starts in the directory the previous one left, so inserting or
// reordering steps changes what the later relative paths mean.
TEST_F(WorkingDirectory, ChangeDirectoryFollowsAbsoluteRelativeAndParentPaths) {
    fs::create_directories(root_ / "sub" / "deep");
    WriteFile(root_ / "file.txt", std::string("x"));
    AttachDrive();
    // A change is made whole or not at all. From E:\SUB\DEEP, "..\..\.." reaches the root after
    // two levels and fails on the third, and the directory stays E:\SUB\DEEP. "E:\SUB\..\..\SUB"
    // fails likewise although it ends in a name that exists. "E:.." is relative to the directory
    // of E:, while "E:" alone succeeds and moves nothing.
    const DirectoryStep steps[] = {
        {"E:\\SUB", dos_ok, "E:\\SUB"},
        {"DEEP", dos_ok, "E:\\SUB\\DEEP"},
        {"..", dos_ok, "E:\\SUB"},
        {"..\\SUB\\.\\DEEP", dos_ok, "E:\\SUB\\DEEP"},
        {"\\", dos_ok, "E:\\"},
        {"..", dos_path_not_found, "E:\\"},
        {"e:\\sub\\deep", dos_ok, "E:\\SUB\\DEEP"},
        {"..\\..\\..", dos_path_not_found, "E:\\SUB\\DEEP"},
        {"E:\\SUB\\..\\..\\SUB", dos_path_not_found, "E:\\SUB\\DEEP"},
        {"E:\\NOPE", dos_path_not_found, "E:\\SUB\\DEEP"},
        {"E:\\FILE.TXT", dos_path_not_found, "E:\\SUB\\DEEP"},
        {"E:..", dos_ok, "E:\\SUB"},
        {"E:", dos_ok, "E:\\SUB"},
        {"E:\\", dos_ok, "E:\\"},
    };
    for (const DirectoryStep& step : steps) {
        EXPECT_EQ(dos_.ChangeDirectory(step.path).error(), step.error) << step.path;
        EXPECT_EQ(Cwd(), step.directory_after) << "after " << step.path;
    }
}

TEST_F(WorkingDirectory, EachDriveKeepsItsOwnDirectory) {
    fs::create_directory(root_ / "sub");
    WriteFile(root_ / "sub" / "x.txt", std::string("on E"));
    const fs::path other = temp_ / "other";
    fs::create_directories(other / "dir");
    WriteFile(other / "dir" / "x.txt", std::string("on F"));
    // F: is attached first and E: second, so the test starts with E: as the current drive after
    // the second choice.
    AttachFolder('F', other);
    AttachDrive();

    ASSERT_TRUE(dos_.ChangeDirectory("E:\\SUB").ok());
    ASSERT_TRUE(dos_.ChangeDirectory("F:").ok());
    EXPECT_EQ(Cwd(), "F:\\");
    // The failure happens on the drive that is current; the same path is tried again below from
    // E:, where a failure must not switch drives either.
    EXPECT_EQ(dos_.ChangeDirectory("F:\\NOPE").error(), dos_path_not_found);
    EXPECT_EQ(Cwd(), "F:\\");
    ASSERT_TRUE(dos_.ChangeDirectory("e:").ok());
    EXPECT_EQ(Cwd(), "E:\\SUB");
    // A failed change to another drive leaves the current drive.
    EXPECT_EQ(dos_.ChangeDirectory("F:\\NOPE").error(), dos_path_not_found);
    EXPECT_EQ(Cwd(), "E:\\SUB");
    ASSERT_TRUE(dos_.ChangeDirectory("F:\\DIR").ok());
    EXPECT_EQ(Cwd(), "F:\\DIR");
    ASSERT_TRUE(dos_.ChangeDirectory("E:").ok());
    EXPECT_EQ(Cwd(), "E:\\SUB");

    // A name without a letter is looked up on the current drive, E:, in E:\SUB. "F:X.TXT" uses the
    // directory F: was left in, F:\DIR, although F: is not current. The two files differ in
    // content, so a mix-up shows.
    EXPECT_EQ(ReadThrough("X.TXT"), BytesOf("on E"));
    EXPECT_EQ(ReadThrough("F:X.TXT"), BytesOf("on F"));
    // Mask 0 leaves directories out, so the "." and ".." of E:\SUB do not appear beside the file.
    EXPECT_THAT(Names("*.*", 0), ElementsAre("X.TXT"));
}

// A name and what it leads to: the file's bytes, a directory, or the error of an open.
struct NamedStep {
    const char* name;
    const char* content;  // nullptr: a directory
    DosError error;
};

TEST_F(WorkingDirectory, NamesInARowEachLeadWhereTheyName) {
    fs::create_directories(root_ / "sub" / "deep");
    WriteFile(root_ / "top.txt", std::string("top"));
    WriteFile(root_ / "sub" / "a.txt", std::string("a"));
    WriteFile(root_ / "sub" / "b.txt", std::string("b"));
    WriteFile(root_ / "sub" / "deep" / "c.txt", std::string("c"));
    AttachDrive();
    // The walk names the files of one directory one after the other: each name, whatever the
    // one before it, leads to its own file.
    const NamedStep steps[] = {
        {"E:\\SUB\\A.TXT", "a", dos_ok},
        {"E:\\SUB\\B.TXT", "b", dos_ok},
        {"E:\\SUB\\b.txt", "b", dos_ok},
        {"E:\\SUB\\DEEP\\..", nullptr, dos_ok},
        {"E:\\SUB\\DEEP\\.", nullptr, dos_ok},
        {"E:\\SUB\\DEEP\\C.TXT", "c", dos_ok},
        {"E:\\SUB\\DEEP\\..\\A.TXT", "a", dos_ok},
        {"E:\\SUB\\DEEP\\..\\B.TXT", "b", dos_ok},
        {"E:/SUB/A.TXT", "a", dos_ok},
        {"E:/SUB\\B.TXT", "b", dos_ok},
        {"E:\\SUB\\", nullptr, dos_ok},
        {"E:\\SUB\\NONE.TXT", "", dos_file_not_found},
        {"E:\\SUB\\A.TXT", "a", dos_ok},
        {"E:\\SUB\\DEEP", nullptr, dos_ok},
        {"E:\\SUB\\C.TXT", "", dos_file_not_found},
        {"E:\\TOP.TXT", "top", dos_ok},
        {"E:\\SUB\\DEEP\\C.TXT", "c", dos_ok},
    };
    for (const NamedStep& step : steps) {
        if (step.content == nullptr) {
            EXPECT_EQ(dos_.GetFileAttr(step.name).value_or(0xFFFF), attr_directory) << step.name;
        } else if (step.error != dos_ok) {
            EXPECT_EQ(dos_.GetFileAttr(step.name).error(), step.error) << step.name;
            EXPECT_EQ(dos_.OpenFile(step.name, OpenMode::read_only).error(), step.error)
                << step.name;
        } else {
            EXPECT_EQ(dos_.GetFileAttr(step.name).value_or(0xFFFF), attr_archive) << step.name;
            EXPECT_EQ(ReadThrough(step.name), BytesOf(step.content)) << step.name;
        }
    }
}

struct UnattachedCase {
    char letter;
    DosError error;
};

TEST_F(UnattachedDrive, FailsWith152OnFloppyLettersAnd15Elsewhere) {
    WriteFile(root_ / "x.com", std::string("x"));
    AttachDrive();
    for (const UnattachedCase& c :
         {UnattachedCase{'A', dos_drive_not_ready}, UnattachedCase{'b', dos_drive_not_ready},
          UnattachedCase{'C', dos_invalid_drive}, UnattachedCase{'d', dos_invalid_drive},
          UnattachedCase{'F', dos_invalid_drive}, UnattachedCase{'z', dos_invalid_drive}}) {
        const std::string drive = std::string(1, c.letter) + ":";
        EXPECT_EQ(dos_.ChangeDirectory(drive).error(), c.error) << drive;
        EXPECT_EQ(dos_.ChangeDirectory(drive + "\\").error(), c.error) << drive;
        EXPECT_EQ(dos_.GetFileAttr(drive + "\\X.COM").error(), c.error) << drive;
        EXPECT_EQ(dos_.SetFileAttr(drive + "\\X.COM", attr_archive).error(), c.error) << drive;
        EXPECT_EQ(dos_.OpenFile(drive + "\\X.COM", OpenMode::read_only).error(), c.error) << drive;
        SearchRecord record;
        EXPECT_EQ(dos_.SearchFirst(drive + "\\*.*", list_everything, record).error(), c.error)
            << drive;
        EXPECT_EQ(Cwd(), "E:\\") << drive;

        const char upper = UpperChar(c.letter);
        EXPECT_THAT(hints_.Text(), HasSubstr(std::string("--folder ") + upper + "=DIR"));
        if (upper <= 'D') {
            EXPECT_THAT(hints_.Text(), HasSubstr(std::string("--disk ") + upper + "=IMAGE"));
        }
    }
    // The attached drive still works.
    EXPECT_EQ(dos_.GetFileAttr("E:\\X.COM").value_or(0), attr_archive);
}

TEST_F(FolderListing, ShowsUpperCasedNamesInByteOrderWithSizesAndAttributes) {
    WriteFile(root_ / "zeta.txt", std::string("zzz"));
    WriteFile(root_ / "B.EXE", std::string("bbbbb"));
    WriteFile(root_ / "alpha.com", std::string("aaaaaaa"));
    WriteFile(root_ / "_under", std::string("____"));
    WriteFile(root_ / "ro.dat", std::string("rr"));
    SetMode(root_ / "ro.dat", 0444);
    WriteFile(root_ / "wo.dat", std::string("w"));
    SetMode(root_ / "wo.dat", 0200);
    WriteFile(root_ / "\xc3\xa9t\xc3\xa9.com", std::string("e"));
    fs::create_directory(root_ / "sub");
    AttachDrive();

    const Listing listing = List("E:\\*.*");
    EXPECT_EQ(listing.first, dos_ok);
    EXPECT_EQ(listing.last, dos_no_more_files);
    ASSERT_EQ(listing.entries.size(), 8U) << ::testing::PrintToString(listing.Names());
    struct Expected {
        const char* name;
        std::uint8_t attribute;
        std::uint32_t size_bytes;
    };
    // 'B' < '_' < 'a' < ... < 'z' < the UTF-8 bytes, and no "." or ".." in the root.
    const Expected expected[] = {{"B.EXE", 0x20, 5},   {"_UNDER", 0x20, 4}, {"ALPHA.COM", 0x20, 7},
                                 {"RO.DAT", 0x21, 2},  {"SUB", 0x10, 0},    {"WO.DAT", 0x20, 1},
                                 {"ZETA.TXT", 0x20, 3}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(listing.entries[i].name, expected[i].name) << i;
        EXPECT_EQ(listing.entries[i].attribute, expected[i].attribute) << expected[i].name;
        EXPECT_EQ(listing.entries[i].size_bytes, expected[i].size_bytes) << expected[i].name;
    }
    // "été.com" shows in the letters of code page 437, upper-cased as DOS does (É is 90h).
    const Listed& accented = listing.entries.back();
    EXPECT_EQ(accented.name, "\x90T\x90.COM");
    EXPECT_EQ(accented.attribute, 0x20);
    EXPECT_EQ(accented.size_bytes, 1U);
    EXPECT_EQ(ReadThrough("E:\\" + accented.name), BytesOf("e"));
}

TEST_F(FolderListing, SubdirectoriesListDotEntriesFirstAndTheMaskPicksDirectories) {
    fs::create_directories(root_ / "sub" / "inner");
    WriteFile(root_ / "sub" / "b.txt", std::string("b"));
    WriteFile(root_ / "sub" / "a.txt", std::string("a"));
    WriteFile(root_ / "sub" / "ro.txt", std::string("r"));
    SetMode(root_ / "sub" / "ro.txt", 0444);
    AttachDrive();

    const Listing listing = List("E:\\SUB\\*.*");
    ASSERT_THAT(listing.Names(), ElementsAre(".", "..", "A.TXT", "B.TXT", "INNER", "RO.TXT"));
    EXPECT_EQ(listing.entries[0].attribute, attr_directory);
    EXPECT_EQ(listing.entries[1].attribute, attr_directory);
    EXPECT_EQ(listing.entries[4].attribute, attr_directory);

    struct MaskCase {
        std::uint8_t mask;
        bool directories;
    };
    // Bit 0x10 alone decides whether directories appear: 0x16 contains it (0x10 + 0x06), 0x21 and
    // 0x06 do not. The dot entries count as directories and vanish with INNER. The mask does not
    // filter files: RO.TXT is listed with mask 0x00 although its read-only bit is not asked for.
    for (const MaskCase& c :
         {MaskCase{0x3F, true}, MaskCase{0x10, true}, MaskCase{0x16, true}, MaskCase{0x00, false},
          MaskCase{0x21, false}, MaskCase{0x06, false}}) {
        if (c.directories) {
            EXPECT_EQ(Names("E:\\SUB\\*.*", c.mask), listing.Names()) << int{c.mask};
        } else {
            EXPECT_THAT(Names("E:\\SUB\\*.*", c.mask), ElementsAre("A.TXT", "B.TXT", "RO.TXT"))
                << int{c.mask};
        }
    }
    ASSERT_TRUE(dos_.ChangeDirectory("E:\\SUB").ok());
    // Both patterns have no directory part, so they search the current directory of E:, with or
    // without the drive letter.
    EXPECT_EQ(Names("*.*"), listing.Names());
    EXPECT_EQ(Names("e:*.*"), listing.Names());
}

// A listing that follows another of the same directory shows what changed in between: an
// attribute the run changed, a file another program added (the directory's time moved).
TEST_F(FolderListing, ASecondListingShowsWhatChangedSinceTheFirst) {
    WriteFile(root_ / "A.COM", std::string("a"));
    AttachDrive();
    const Listing first = List("E:\\*.*");
    ASSERT_EQ(first.entries.size(), 1U);
    EXPECT_EQ(first.entries[0].attribute, attr_archive);
    ASSERT_TRUE(dos_.SetFileAttr("E:\\A.COM", attr_archive | attr_read_only).ok());
    const Listing second = List("E:\\*.*");
    ASSERT_EQ(second.entries.size(), 1U);
    EXPECT_EQ(second.entries[0].attribute, attr_archive | attr_read_only);

    const auto listed_time = fs::last_write_time(root_);
    WriteFile(root_ / "B.COM", std::string("bb"));
    fs::last_write_time(root_, listed_time + std::chrono::seconds(2));
    EXPECT_EQ(List("E:\\*.*").Names(), (std::vector<std::string>{"A.COM", "B.COM"}));
    EXPECT_EQ(List("E:\\*.*").Names(), (std::vector<std::string>{"A.COM", "B.COM"}));
}

TEST_F(FolderListing, PatternPicksEntriesByNameAndExtension) {
    fs::create_directories(root_ / "sub" / "dir");
    for (const char* name : {"a.com", "ab.com", "b.exe", "c"}) {
        WriteFile(root_ / "sub" / name, std::string(name));
    }
    AttachDrive();
    EXPECT_THAT(Names("E:\\SUB\\*.COM"), ElementsAre("A.COM", "AB.COM"));
    EXPECT_THAT(Names("e:\\sub\\*.com"), ElementsAre("A.COM", "AB.COM"));
    // "?" stands for one character here, so AB.COM is left out, and ".*" also accepts the missing
    // extension of "c". Mask 0 removes the dot entries and DIR.
    EXPECT_THAT(Names("E:\\SUB\\?.*", 0), ElementsAre("A.COM", "B.EXE", "C"));
    // A "?" at the end of the name part also matches nothing, which is why A.COM is found beside
    // AB.COM.
    EXPECT_THAT(Names("E:\\SUB\\A?.COM"), ElementsAre("A.COM", "AB.COM"));
    // A pattern ending in a dot asks for names without an extension; the dot entries and the
    // directory DIR qualify as well as the file C.
    EXPECT_THAT(Names("E:\\SUB\\*."), ElementsAre(".", "..", "C", "DIR"));
    EXPECT_THAT(Names("E:\\SUB\\B.EXE"), ElementsAre("B.EXE"));
    // An existing directory without a match gives dos_no_more_files. A directory that is missing,
    // or a file used as one (C in the last line), gives dos_path_not_found.
    EXPECT_EQ(List("E:\\SUB\\NOPE.*").first, dos_no_more_files);
    EXPECT_EQ(List("E:\\NOPE\\*.*").first, dos_path_not_found);
    EXPECT_EQ(List("E:\\SUB\\C\\*.*").first, dos_path_not_found);
}

TEST_F(FolderListing, PatternIsCutToItsFirst79Characters) {
    // "E:\" + 7 names of 8 + 2 of 4, each with its "\", + "*.*" makes 79 characters.
    std::string pattern = "E:\\";
    fs::path deepest = root_;
    for (const char* name : {"DIR00001", "DIR00002", "DIR00003", "DIR00004", "DIR00005", "DIR00006",
                             "DIR00007", "ABCD", "EFGH"}) {
        // Each directory adds its name and one backslash: 3 + 7 * 9 + 2 * 5 + 3 = 79. Changing a
        // name's length breaks the boundary that this test depends on.
        pattern += std::string(name) + "\\";
        deepest /= name;
    }
    pattern += "*.*";
    fs::create_directories(deepest);
    WriteFile(deepest / "FILE.TXT", std::string("deep"));
    AttachDrive();
    // Confirms that the pattern sits exactly on the limit and that it works uncut, before the
    // longer one is tried.
    ASSERT_EQ(pattern.size(), 79U);
    ASSERT_THAT(Names(pattern), ElementsAre(".", "..", "FILE.TXT"));

    // Taken whole, the longer pattern would look inside a directory named "*.*"; cut one
    // character shorter or longer it would list no FILE.TXT.
    const std::string longer = pattern + "\\X.TXT";
    // The added "\X.TXT" is 6 characters, 79 + 6 = 85, so cutting at 79 gives back exactly the
    // pattern that worked above.
    ASSERT_EQ(longer.size(), 85U);
    const Listing listing = List(longer);
    EXPECT_EQ(listing.first, dos_ok);
    EXPECT_THAT(listing.Names(), ElementsAre(".", "..", "FILE.TXT"));
}

// Uses EXPECT rather than ASSERT, so all fields that differ are reported, not just the first.
void ExpectSameEntry(const SearchRecord& record, const Listed& before) {
    EXPECT_EQ(record.name, before.name);
    EXPECT_EQ(record.attribute, before.attribute);
    EXPECT_EQ(record.size_bytes, before.size_bytes);
    EXPECT_EQ(record.time_stamp, before.time_stamp);
}

// Takes a copy before the record is handed to another search call, which may overwrite it in
// place.
Listed EntryOf(const SearchRecord& record) {
    return {record.name, record.attribute, record.size_bytes, record.time_stamp};
}

TEST_F(FolderListing, SearchNextAfterTheLastEntryGives18AndKeepsTheRecord) {
    WriteFile(root_ / "a.txt", std::string("a"));
    WriteFile(root_ / "b.txt", std::string("bb"));
    AttachDrive();
    SearchRecord record;
    ASSERT_EQ(dos_.SearchFirst("E:\\*.*", list_everything, record).error(), dos_ok);
    ASSERT_EQ(dos_.SearchNext(record).error(), dos_ok);
    const Listed last = EntryOf(record);
    EXPECT_EQ(last.name, "B.TXT");
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(dos_.SearchNext(record).error(), dos_no_more_files);
        ExpectSameEntry(record, last);
    }
}

struct FailedSearchCase {
    const char* pattern;
    DosError error;
};

TEST_F(FolderListing, FailedSearchFirstLeavesTheRecordAndEndsItsSearch) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        WriteFile(root_ / name, std::string(name));
    }
    AttachDrive();
    for (const FailedSearchCase& c : {FailedSearchCase{"E:\\NOPE\\*.*", dos_path_not_found},
                                      FailedSearchCase{"E:\\A.TXT\\*.*", dos_path_not_found},
                                      FailedSearchCase{"E:\\*.XYZ", dos_no_more_files},
                                      FailedSearchCase{"G:\\*.*", dos_invalid_drive}}) {
        // The record first holds a search with entries still to come.
        SearchRecord record;
        ASSERT_EQ(dos_.SearchFirst("E:\\*.*", list_everything, record).error(), dos_ok);
        const Listed before = EntryOf(record);
        EXPECT_EQ(dos_.SearchFirst(c.pattern, list_everything, record).error(), c.error)
            << c.pattern;
        ExpectSameEntry(record, before);
        EXPECT_NE(dos_.SearchNext(record).error(), dos_ok) << c.pattern;
        ExpectSameEntry(record, before);
        EXPECT_NE(dos_.SearchNext(record).error(), dos_ok) << c.pattern;
    }
    SearchRecord never_started;
    never_started.name = "KEEP.ME";
    EXPECT_NE(dos_.SearchNext(never_started).error(), dos_ok);
    EXPECT_EQ(never_started.name, "KEEP.ME");
}

TEST_F(FolderListing, NamesThatCollideGetDistinctNamesThatOpenTheirOwnFile) {
    // Byte order: "Alpha.com" < "alpha.com" < "longfilename.txt" < "longfi~1.txt".
    const std::vector<std::pair<std::string, std::string>> files = {{"Alpha.com", "upper"},
                                                                    {"alpha.com", "lower"},
                                                                    {"longfilename.txt", "long"},
                                                                    {"longfi~1.txt", "tilde"}};
    for (const auto& [name, content] : files) {
        WriteFile(root_ / name, content);
    }
    AttachDrive();
    const std::vector<std::string> names = Names("E:\\*.*");
    ASSERT_EQ(names.size(), files.size());
    // Of two host names that differ in case, the first in byte order keeps the plain name. The
    // other one has to get some different short name, which is not fixed here.
    EXPECT_EQ(names[0], "ALPHA.COM");
    // This host name already is a valid short name and keeps it, although longfilename.txt comes
    // earlier in the order. The alias of the long name must therefore avoid LONGFI~1.TXT.
    EXPECT_EQ(names[3], "LONGFI~1.TXT");
    // A set drops duplicates, so equal sizes mean that no two entries share a name.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(IsShortName(names[i])) << names[i];
        EXPECT_EQ(ReadThrough("E:\\" + names[i]), BytesOf(files[i].second)) << names[i];
        EXPECT_EQ(dos_.GetFileAttr("E:\\" + names[i]).value_or(0), attr_archive) << names[i];
    }
}

TEST_F(FolderListing, HostNamesWithPathCharactersGetAliasesThatOpenTheirOwnFile) {
    // None of these may be taken apart as a DOS path or match another entry.
    const std::vector<std::string> hosts = {" ",        "...",      "a\\b.com", "c:d.com",
                                            "e*f?.com", "g\th.com", "i.j.k",    "sub\\x.com"};
    fs::create_directory(root_ / "sub");
    WriteFile(root_ / "sub" / "x.com", std::string("in sub"));
    for (const std::string& host : hosts) {
        // The content holds the host name itself, so an alias that opens the wrong file shows up
        // in the comparison.
        WriteFile(root_ / host, "host " + host);
    }
    AttachDrive();
    // Mask 0 leaves out the directory SUB, so the number of names equals the number of host names.
    const std::vector<std::string> names = Names("E:\\*.*", 0);
    ASSERT_EQ(names.size(), hosts.size());
    std::vector<std::string> sorted = hosts;
    // Listings follow the byte order of the host names, so the sorted copy lines up with names
    // index by index.
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(IsShortName(names[i])) << names[i];
        EXPECT_THAT(names[i], HasSubstr("~"));
        EXPECT_EQ(ReadThrough("E:\\" + names[i]), BytesOf("host " + sorted[i])) << names[i];
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    // One host file is literally named "sub\x.com". The DOS path E:\SUB\X.COM must still mean
    // x.com in the directory sub and not that file.
    EXPECT_EQ(ReadThrough("E:\\SUB\\X.COM"), BytesOf("in sub"));
}

TEST_F(FolderListing, AliasesStayForTheRun) {
    fs::create_directory(root_ / "sub");
    WriteFile(root_ / "sub" / "longname_b.txt", std::string("b"));
    AttachDrive();
    const std::vector<std::string> first = Names("E:\\SUB\\*.*");
    // The two dot entries come first, so the single file is at index 2 and its alias can be taken
    // from there.
    ASSERT_EQ(first.size(), 3U);
    const std::string alias = first[2];

    // In a fresh listing, the new name would sort first and take the alias.
    WriteFile(root_ / "sub" / "longname_a.txt", std::string("a"));
    // Built from the alias with a lower-case first letter, this host name becomes the alias when
    // upper-cased. The alias was given out before, so the newcomer has to take another name.
    WriteFile(root_ / "sub" / ("l" + alias.substr(1)), std::string("lookalike"));
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<std::string> later = Names("E:\\SUB\\*.*");
        // Two dot entries and three files. The second pass repeats the checks after the drive has
        // been named again.
        ASSERT_EQ(later.size(), 5U);
        EXPECT_EQ(std::count(later.begin(), later.end(), alias), 1);
        EXPECT_EQ(std::set<std::string>(later.begin(), later.end()).size(), later.size());
        EXPECT_EQ(ReadThrough("E:\\SUB\\" + alias), BytesOf("b"));
        // Naming the drive opens it afresh; the names stay.
        ASSERT_TRUE(dos_.ChangeDirectory("E:").ok());
    }
    fs::remove(root_ / "sub" / "longname_b.txt");
    // While its file is gone the alias finds nothing; it does not pass to one of the two remaining
    // files. Once a file with the old host name is back, the same alias opens it.
    EXPECT_EQ(dos_.OpenFile("E:\\SUB\\" + alias, OpenMode::read_only).error(), dos_file_not_found);
    WriteFile(root_ / "sub" / "longname_b.txt", std::string("back"));
    EXPECT_EQ(ReadThrough("E:\\SUB\\" + alias), BytesOf("back"));
}

// The date fills the upper 16 bits and the time the lower ones, with seconds stored in halves. For
// 1991-06-15 13:45:30 the date is 11 << 9 | 6 << 5 | 15 = 0x16CF and the time 13 << 11 | 45 << 5 |
// 15 = 0x6DAF, together 0x16CF6DAF. Years before 1980 do not fit.
std::uint32_t PackedDosTime(int year, int month, int day, int hour, int minute, int second) {
    return static_cast<std::uint32_t>((year - 1980) << 9 | month << 5 | day) << 16 |
           static_cast<std::uint32_t>(hour << 11 | minute << 5 | second / 2);
}

void SetLocalModificationTime(const fs::path& path, int year, int month, int day, int hour,
                              int minute, int second) {
    struct tm local {};
    // struct tm counts years from 1900 and months from 0, while days start at 1.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value lets mktime find out whether daylight saving time applies on that date. A
    // fixed 0 would shift summer dates by an hour in zones that use it.
    local.tm_isdst = -1;
    // The first element is the access time and the second the modification time; both get the same
    // moment.
    const std::array<struct timespec, 2> times = {
        {{std::mktime(&local), 0}, {std::mktime(&local), 0}}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(FolderListing, TimeStampsArePackedLocalDateAndTime) {
    WriteFile(root_ / "a.com", std::string("a"));
    WriteFile(root_ / "b.com", std::string("b"));
    SetLocalModificationTime(root_ / "a.com", 1991, 6, 15, 13, 45, 31);
    // Before 1980 DOS has no date: the earliest one is shown.
    SetLocalModificationTime(root_ / "b.com", 1975, 3, 1, 8, 0, 0);
    AttachDrive();
    const Listing listing = List("E:\\*.*");
    ASSERT_EQ(listing.entries.size(), 2U);
    // The file was set to second 31, but the stamp counts in steps of two seconds, so 31 / 2 = 15
    // stands for second 30.
    EXPECT_EQ(listing.entries[0].time_stamp, PackedDosTime(1991, 6, 15, 13, 45, 30));
    EXPECT_EQ(listing.entries[1].time_stamp, PackedDosTime(1980, 1, 1, 0, 0, 0));
}

TEST_F(FolderAttributes, DirectoriesFilesAndFilesWithoutOwnerWrite) {
    fs::create_directory(root_ / "sub");
    WriteFile(root_ / "file.txt", std::string("f"));
    WriteFile(root_ / "ro.txt", std::string("r"));
    // With 0464 the group may write and the owner may not. The attribute is read-only all the
    // same, as the group's bit does not count.
    SetMode(root_ / "ro.txt", 0464);
    AttachDrive();
    // 0xFFFF differs from each expected attribute, so a failed call cannot pass as a match.
    EXPECT_EQ(dos_.GetFileAttr("E:\\SUB").value_or(0xFFFF), attr_directory);
    EXPECT_EQ(dos_.GetFileAttr("E:\\FILE.TXT").value_or(0xFFFF), attr_archive);
    EXPECT_EQ(dos_.GetFileAttr("e:\\file.txt").value_or(0xFFFF), attr_archive);
    EXPECT_EQ(dos_.GetFileAttr("E:\\RO.TXT").value_or(0xFFFF), attr_archive | attr_read_only);
    // A missing last name gives dos_file_not_found; a missing directory on the way to it gives
    // dos_path_not_found.
    EXPECT_EQ(dos_.GetFileAttr("E:\\NOPE.TXT").error(), dos_file_not_found);
    EXPECT_EQ(dos_.GetFileAttr("E:\\NOPE\\X.TXT").error(), dos_path_not_found);
}

// The attribute asked right after a listing, in whatever order the files are asked for, is
// each file's own (the listing's answer is taken only for the very file it was given for):
// every third file of twenty is read-only.
TEST_F(FolderAttributes, EachFileOfAListingGetsItsOwnAttributeInAnyOrder) {
    fs::create_directory(root_ / "sub");
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "F" + std::to_string(10 + i) + ".COM";
        WriteFile(root_ / "sub" / name, std::string("f"));
        SetMode(root_ / "sub" / name, i % 3 == 0 ? 0444 : 0644);
        names.push_back(name);
    }
    const auto expected = [](int i) {
        return static_cast<std::uint16_t>(i % 3 == 0 ? attr_archive | attr_read_only
                                                     : attr_archive);
    };
    AttachDrive();
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "backwards" : "in order");
        ASSERT_EQ(List("E:\\SUB\\*.*").entries.size(), 22U);
        for (int step = 0; step < 20; ++step) {
            const int i = backwards ? 19 - step : step;
            EXPECT_EQ(
                dos_.GetFileAttr("E:\\SUB\\" + names[static_cast<std::size_t>(i)]).value_or(0xFFFF),
                expected(i))
                << names[static_cast<std::size_t>(i)];
        }
    }
}

// Sets or clears a file's immutable flag; false where the file system keeps no such flag or
// we may not set it.
bool SetImmutable(const fs::path& path, bool immutable) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
        return false;
    }
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The walk lists a directory, then asks each file's attribute: what the host answered at the
// listing stands only while nothing that decides it has changed. An immutable file keeps its
// mode and owner; only its flags (and so its ctime) say that nobody may write it now.
TEST_F(FolderAttributes, AFileMadeImmutableAfterItsListingReadsReadOnly) {
    WriteFile(root_ / "file.com", std::string("f"));
    if (!SetImmutable(root_ / "file.com", false)) {
        GTEST_SKIP() << "the file system keeps no file flags";
    }
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay" : "host");
        overlay_ = overlay;
        AttachDrive();
        const Listing listing = List("E:\\*.*");
        ASSERT_EQ(listing.entries.size(), 1U);
        ASSERT_EQ(listing.entries[0].attribute, attr_archive);
        if (!SetImmutable(root_ / "file.com", true)) {
            GTEST_SKIP() << "no right to make a file immutable";
        }
        EXPECT_EQ(dos_.GetFileAttr("E:\\FILE.COM").value_or(0), attr_archive | attr_read_only);
        ASSERT_TRUE(SetImmutable(root_ / "file.com", false));
        // And back: the listing's answer is not kept for a file that changed after it.
        EXPECT_EQ(dos_.GetFileAttr("E:\\FILE.COM").value_or(0), attr_archive);
    }
}

TEST_F(FolderAttributes, ReadOnlyBitIsTheOwnerWriteBitAndTheOldAttributeRestoresTheExactMode) {
    WriteFile(root_ / "file.com", std::string("content"));
    AttachDrive();
    const std::string name = "E:\\FILE.COM";
    const mode_t modes[] = {0644, 0444, 0464, 0555, 0755, 04755, 02755, 06555, 01644,
                            0600, 0400, 0200, 0000, 0666, 0222,  0777,  07777};
    for (const mode_t mode : modes) {
        SCOPED_TRACE(::testing::Message() << "mode 0" << std::oct << mode);
        SetMode(root_ / "file.com", mode);
        ASSERT_EQ(ModeOf(root_ / "file.com"), mode);
        const std::uint16_t old = dos_.GetFileAttr(name).value_or(0);
        const bool owner_writes = (mode & owner_write) != 0;
        EXPECT_EQ(old, owner_writes ? attr_archive : attr_archive | attr_read_only);

        EXPECT_TRUE(dos_.SetFileAttr(name, old).ok());
        EXPECT_EQ(ModeOf(root_ / "file.com"), mode);

        const auto toggled = static_cast<std::uint16_t>(old ^ attr_read_only);
        EXPECT_TRUE(dos_.SetFileAttr(name, toggled).ok());
        EXPECT_EQ(ModeOf(root_ / "file.com"), mode ^ owner_write);
        EXPECT_EQ(dos_.GetFileAttr(name).value_or(0), toggled);

        EXPECT_TRUE(dos_.SetFileAttr(name, old).ok());
        EXPECT_EQ(ModeOf(root_ / "file.com"), mode);
        EXPECT_EQ(dos_.GetFileAttr(name).value_or(0), old);
    }
    SetMode(root_ / "file.com", 0644);
    EXPECT_THAT(ReadFile(root_ / "file.com"), SameBytes(BytesOf("content")));
}

TEST_F(FolderAttributes, SetFileAttrLeavesDirectoriesAlone) {
    const mode_t modes[] = {0755, 0555};
    for (const mode_t mode : modes) {
        fs::create_directory(root_ / "sub");
        SetMode(root_ / "sub", mode);
        AttachDrive();
        // The values ask for read-only, archive, directory and nothing. The result of the call is
        // ignored: whether it reports an error is left open, as long as the mode and the attribute
        // stay.
        const std::uint16_t attributes[] = {0x20, 0x21, 0x10, 0x00};
        for (const std::uint16_t attribute : attributes) {
            (void)dos_.SetFileAttr("E:\\SUB", attribute);
            EXPECT_EQ(ModeOf(root_ / "sub"), mode) << attribute;
            EXPECT_EQ(dos_.GetFileAttr("E:\\SUB").value_or(0), attr_directory);
        }
        SetMode(root_ / "sub", 0755);
        fs::remove(root_ / "sub");
    }
}

// What a handle reads from its start, up to `size_bytes` (the position is moved).
Bytes HandleContentOf(HostDos& dos, FileHandle file, std::size_t size_bytes) {
    // The 16 extra bytes let a file that is longer than expected return more than expected. A
    // buffer of the exact size would hide the surplus.
    Bytes content(size_bytes + 16);
    if (!dos.SeekFile(file, 0).ok()) {
        ADD_FAILURE() << "seek fails";
        return {};
    }
    auto count = dos.ReadBlock(file, content);
    EXPECT_TRUE(count.ok());
    content.resize(count.value_or(0));
    return content;
}

TEST_F(FolderFiles, ReadSeekWriteAndTruncateOnAReadWriteFile) {
    const Bytes original = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    WriteFile(root_ / "data.bin", original);
    AttachDrive();
    auto opened = dos_.OpenFile("E:\\DATA.BIN", OpenMode::read_write);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const FileHandle file = opened.value();
    EXPECT_EQ(dos_.FileLength(file).value_or(0), 10U);

    std::array<std::uint8_t, 4> four{};
    ASSERT_EQ(dos_.ReadBlock(file, four).value_or(0), 4);
    EXPECT_THAT(four, ElementsAre(0, 1, 2, 3));
    // A short read at the end is no error.
    ASSERT_TRUE(dos_.SeekFile(file, 8).ok());
    std::array<std::uint8_t, 5> five{};
    auto count = dos_.ReadBlock(file, five);
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(count.value(), 2);
    EXPECT_EQ(five[0], 8);
    EXPECT_EQ(five[1], 9);

    // Writing past the end extends the file with zeros up to the new bytes; the seek alone
    // changes nothing.
    ASSERT_TRUE(dos_.SeekFile(file, 100).ok());
    EXPECT_EQ(dos_.FileLength(file).value_or(0), 10U);
    const Bytes xy = BytesOf("XY");
    ASSERT_EQ(dos_.WriteBlock(file, xy).value_or(0), 2);
    EXPECT_EQ(dos_.FileLength(file).value_or(0), 102U);
    Bytes extended = original;
    extended.resize(100, 0);
    extended.insert(extended.end(), xy.begin(), xy.end());
    EXPECT_EQ(HandleContentOf(dos_, file, 102), extended);

    ASSERT_TRUE(dos_.SeekFile(file, 5).ok());
    ASSERT_TRUE(dos_.TruncateFile(file).ok());
    EXPECT_EQ(dos_.FileLength(file).value_or(0), 5U);
    EXPECT_EQ(HandleContentOf(dos_, file, 5), Bytes(original.begin(), original.begin() + 5));
    // At the end, truncation removes nothing.
    ASSERT_TRUE(dos_.SeekFile(file, 5).ok());
    ASSERT_TRUE(dos_.TruncateFile(file).ok());
    EXPECT_EQ(dos_.FileLength(file).value_or(0), 5U);
    // Writing inside the file overwrites in place.
    ASSERT_TRUE(dos_.SeekFile(file, 2).ok());
    ASSERT_EQ(dos_.WriteBlock(file, xy).value_or(0), 2);
    EXPECT_EQ(HandleContentOf(dos_, file, 5), Bytes({0, 1, 'X', 'Y', 4}));

    // The host file changes only at the close, all at once.
    EXPECT_THAT(ReadFile(root_ / "data.bin"), SameBytes(original));
    EXPECT_TRUE(dos_.CloseFile(file).ok());
    EXPECT_THAT(ReadFile(root_ / "data.bin"), SameBytes(Bytes({0, 1, 'X', 'Y', 4})));
    EXPECT_FALSE(dos_.CloseFile(file).ok());
    EXPECT_FALSE(dos_.ReadBlock(file, four).ok());
    EXPECT_FALSE(dos_.FileLength(file).ok());
}

TEST_F(FolderFiles, ReadAtOrPastTheEndReadsNothingWithoutError) {
    WriteFile(root_ / "data.bin", Bytes(10, 0xAA));
    AttachDrive();
    auto opened = dos_.OpenFile("E:\\DATA.BIN", OpenMode::read_only);
    ASSERT_TRUE(opened.ok());
    // Covers the end itself, one past it, a far position and the largest 32-bit one. At
    // 0xFFFFFFFF, adding the 16 bytes of the request in 32 bits would wrap round to 15, which lies
    // close to the data.
    for (const std::uint32_t position : {10U, 11U, 5120U, 0xFFFFFFFFU}) {
        ASSERT_TRUE(dos_.SeekFile(opened.value(), position).ok()) << position;
        std::array<std::uint8_t, 16> buffer{};
        auto count = dos_.ReadBlock(opened.value(), buffer);
        ASSERT_TRUE(count.ok()) << position;
        EXPECT_EQ(count.value(), 0) << position;
        // Seeking past the end does not make the file longer.
        EXPECT_EQ(dos_.FileLength(opened.value()).value_or(0), 10U);
    }
    EXPECT_TRUE(dos_.CloseFile(opened.value()).ok());
}

TEST_F(FolderFiles, FileOpenedForReadingRefusesWritesAndTruncation) {
    const Bytes original = BytesOf("0123456789");
    WriteFile(root_ / "data.bin", original);
    AttachDrive();
    auto opened = dos_.OpenFile("E:\\DATA.BIN", OpenMode::read_only);
    ASSERT_TRUE(opened.ok());
    const FileHandle file = opened.value();
    const Bytes xy = BytesOf("XY");
    auto written = dos_.WriteBlock(file, xy);
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(written.error(), dos_access_denied);
    ASSERT_TRUE(dos_.SeekFile(file, 4).ok());
    EXPECT_FALSE(dos_.TruncateFile(file).ok());
    EXPECT_EQ(dos_.FileLength(file).value_or(0), 10U);
    std::array<std::uint8_t, 3> three{};
    EXPECT_EQ(dos_.ReadBlock(file, three).value_or(0), 3);
    EXPECT_THAT(three, ElementsAre('4', '5', '6'));
    EXPECT_TRUE(dos_.CloseFile(file).ok());
    EXPECT_THAT(ReadFile(root_ / "data.bin"), SameBytes(original));
}

TEST_F(FolderFiles, ReadWriteOpenOfAFileWithoutOwnerWriteIsDenied) {
    WriteFile(root_ / "ro.com", std::string("keep"));
    SetMode(root_ / "ro.com", 0444);
    AttachDrive();
    // The owner's write bit decides, so the refusal is expected for root as well, whom the host
    // itself would let write.
    EXPECT_EQ(dos_.OpenFile("E:\\RO.COM", OpenMode::read_write).error(), dos_access_denied);
    EXPECT_EQ(ReadThrough("E:\\RO.COM"), BytesOf("keep"));
    EXPECT_EQ(ModeOf(root_ / "ro.com"), 0444U);
}

struct OpenFailure {
    const char* name;
    DosError error;
};

TEST_F(FolderFiles, DirectoriesAndMissingFilesDoNotOpen) {
    fs::create_directory(root_ / "sub");
    WriteFile(root_ / "file.txt", std::string("f"));
    AttachDrive();
    // A directory is refused with dos_access_denied, with or without a closing backslash. A file
    // used as a directory counts as a missing path. The open mode must not change the error.
    for (const OpenFailure& c :
         {OpenFailure{"E:\\SUB", dos_access_denied}, OpenFailure{"E:\\SUB\\", dos_access_denied},
          OpenFailure{"E:\\NOPE.TXT", dos_file_not_found},
          OpenFailure{"E:\\NOPE\\X.TXT", dos_path_not_found},
          OpenFailure{"E:\\FILE.TXT\\X", dos_path_not_found}}) {
        for (const OpenMode mode : {OpenMode::read_only, OpenMode::read_write}) {
            EXPECT_EQ(dos_.OpenFile(c.name, mode).error(), c.error)
                << c.name << " mode " << static_cast<int>(mode);
        }
    }
}

TEST_F(ReadOnlyFolder, ChangesFailWith150AndNothingChangesOnDisk) {
    const Bytes original = BytesOf("0123456789");
    WriteFile(root_ / "file.com", original);
    WriteFile(root_ / "ro.com", original);
    SetMode(root_ / "ro.com", 0444);
    const mode_t file_mode = ModeOf(root_ / "file.com");
    AttachDrive(true);

    EXPECT_THAT(Names("E:\\*.*"), ElementsAre("FILE.COM", "RO.COM"));
    EXPECT_EQ(dos_.GetFileAttr("E:\\FILE.COM").value_or(0), attr_archive);
    EXPECT_EQ(dos_.GetFileAttr("E:\\RO.COM").value_or(0), attr_archive | attr_read_only);
    const std::uint16_t attributes[] = {0x20, 0x21};
    for (const std::uint16_t attribute : attributes) {
        EXPECT_EQ(dos_.SetFileAttr("E:\\FILE.COM", attribute).error(), dos_write_protected);
        EXPECT_EQ(dos_.SetFileAttr("E:\\RO.COM", attribute).error(), dos_write_protected);
    }
    EXPECT_EQ(ModeOf(root_ / "file.com"), file_mode);
    EXPECT_EQ(ModeOf(root_ / "ro.com"), 0444U);

    // A write-protected disk still opens files for writing; the first write fails.
    auto opened = dos_.OpenFile("E:\\FILE.COM", OpenMode::read_write);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const FileHandle file = opened.value();
    std::array<std::uint8_t, 4> four{};
    EXPECT_EQ(dos_.ReadBlock(file, four).value_or(0), 4);
    const Bytes xy = BytesOf("XY");
    EXPECT_EQ(dos_.WriteBlock(file, xy).error(), dos_write_protected);
    ASSERT_TRUE(dos_.SeekFile(file, 20).ok());
    EXPECT_EQ(dos_.WriteBlock(file, xy).error(), dos_write_protected);
    ASSERT_TRUE(dos_.SeekFile(file, 3).ok());
    EXPECT_EQ(dos_.TruncateFile(file).error(), dos_write_protected);
    EXPECT_EQ(dos_.FileLength(file).value_or(0), 10U);
    EXPECT_TRUE(dos_.CloseFile(file).ok());

    auto reading = dos_.OpenFile("E:\\FILE.COM", OpenMode::read_only);
    ASSERT_TRUE(reading.ok());
    EXPECT_FALSE(dos_.WriteBlock(reading.value(), xy).ok());
    EXPECT_TRUE(dos_.CloseFile(reading.value()).ok());

    EXPECT_THAT(ReadFile(root_ / "file.com"), SameBytes(original));
    EXPECT_THAT(ReadFile(root_ / "ro.com"), SameBytes(original));
    EXPECT_EQ(ModeOf(root_ / "file.com"), file_mode);
    EXPECT_EQ(ModeOf(root_ / "ro.com"), 0444U);
}

// A file outside the drive folder that nothing done through the drive may change.
struct OutsideFile {
    fs::path path;
    Bytes content;
    mode_t mode;

    OutsideFile(fs::path where, mode_t file_mode)
        : path(std::move(where)), content(BytesOf("outside, not to be touched")), mode(file_mode) {
        WriteFile(path, content);
        SetMode(path, mode);
    }
    void ExpectUntouched() const {
        EXPECT_THAT(ReadFile(path), SameBytes(content)) << path;
        EXPECT_EQ(ModeOf(path), mode) << path;
    }
};

// Every way of reaching a name through the drive fails.
void ExpectUnreachable(HostDos& dos, const std::string& name) {
    EXPECT_FALSE(dos.GetFileAttr(name).ok()) << name;
    // Both values are tried, since one of them might equal the present state and change nothing
    // even if the file were reached.
    EXPECT_FALSE(dos.SetFileAttr(name, attr_archive).ok()) << name;
    EXPECT_FALSE(dos.SetFileAttr(name, attr_archive | attr_read_only).ok()) << name;
    for (const OpenMode mode : {OpenMode::read_write, OpenMode::read_only}) {
        auto opened = dos.OpenFile(name, mode);
        EXPECT_FALSE(opened.ok()) << name << " opens in mode " << static_cast<int>(mode);
        // Gives the handle back after an unexpected success, so the remaining attempts do not run
        // with it still open.
        if (opened.ok()) {
            (void)dos.CloseFile(opened.value());
        }
    }
}

TEST_F(FolderEscape, SymlinkToOutsideFileIsNeverListedOpenedOrChanged) {
    // Two witnesses with different modes: on the 0444 file a cleared read-only bit would show,
    // while the 0644 file would not stop an open for writing by its own permissions.
    const OutsideFile outside(temp_ / "secret.com", 0444);
    const OutsideFile writable(temp_ / "open.com", 0644);
    WriteFile(root_ / "real.com", std::string("real"));
    fs::create_symlink(outside.path, root_ / "link.com");
    fs::create_symlink("../secret.com", root_ / "LINK2.COM");
    fs::create_symlink(outside.path, root_ / "a_very_long_link_name.com");
    fs::create_symlink(writable.path, root_ / "open.com");
    // The target lies inside the drive folder and is refused too: links are left out as such,
    // whatever they point to.
    fs::create_symlink("real.com", root_ / "inside.com");
    AttachDrive();

    EXPECT_THAT(Names("E:\\*.*"), ElementsAre("REAL.COM"));
    // Besides the plain names, the list tries the aliases and the full form the long link name
    // might have been given, so a link that is hidden from listings cannot be opened by a guessed
    // name.
    for (const char* name :
         {"E:\\LINK.COM", "e:\\link.com", "E:\\LINK2.COM", "E:\\OPEN.COM", "E:\\INSIDE.COM",
          "E:\\A_VERY~1.COM", "E:\\A_VERY~2.COM", "E:\\A_VERY_LONG_LINK_NAME.COM"}) {
        ExpectUnreachable(dos_, name);
    }
    outside.ExpectUntouched();
    writable.ExpectUntouched();
    EXPECT_EQ(ReadThrough("E:\\REAL.COM"), BytesOf("real"));
}

TEST_F(FolderEscape, SymlinkToOutsideDirectoryIsNotListedNorEntered) {
    fs::create_directory(temp_ / "elsewhere");
    const OutsideFile outside(temp_ / "elsewhere" / "inner.com", 0444);
    fs::create_directory(root_ / "sub");
    fs::create_directory_symlink(temp_ / "elsewhere", root_ / "linkdir");
    // The link is resolved from the folder that holds it, so "up" leads to the temporary
    // directory, the parent of the drive folder.
    fs::create_directory_symlink("..", root_ / "up");
    AttachDrive();

    EXPECT_THAT(Names("E:\\*.*"), ElementsAre("SUB"));
    // The last path goes into a real directory and back before it names the link, so the link is
    // checked after a parent step too.
    for (const char* directory : {"E:\\LINKDIR", "e:\\linkdir", "E:\\UP", "E:\\SUB\\..\\UP"}) {
        EXPECT_EQ(dos_.ChangeDirectory(directory).error(), dos_path_not_found) << directory;
        EXPECT_EQ(Cwd(), "E:\\");
        EXPECT_NE(List(std::string(directory) + "\\*.*").first, dos_ok) << directory;
    }
    // The third name would leave through the link and come back into the drive folder. It fails
    // because of the link on the way, not because of where it ends.
    for (const char* name :
         {"E:\\LINKDIR\\INNER.COM", "E:\\UP\\ELSEWHERE\\INNER.COM", "E:\\UP\\DRIVE\\SUB"}) {
        ExpectUnreachable(dos_, name);
    }
    outside.ExpectUntouched();
}

TEST_F(FolderEscape, FifoSocketAndDeviceAreNeverListedOrOpened) {
    WriteFile(root_ / "real.com", std::string("real"));
    ASSERT_EQ(::mkfifo((root_ / "pipe.com").c_str(), 0644), 0);
    const mode_t pipe_mode = ModeOf(root_ / "pipe.com");
    ASSERT_EQ(::mkfifo((root_ / "a_long_pipe_name.com").c_str(), 0644), 0);
    UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(socket_fd.valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (root_ / "sock.com").string();
    // Strictly less, so a null remains after the path in the zero-filled array.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    // Binding creates the socket's entry in the folder.
    ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    std::vector<std::string> names = {"E:\\PIPE.COM", "E:\\A_LONG~1.COM", "E:\\SOCK.COM"};
    mode_t device_mode = 0;
    // Creating a device node needs a privilege the test may not have. Without it the test
    // continues with the other three names.
    if (::mknod((root_ / "null.com").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        device_mode = ModeOf(root_ / "null.com");
        names.emplace_back("E:\\NULL.COM");
    } else {
        std::printf("mknod is not permitted here: no device node in the folder\n");
    }
    AttachDrive();

    EXPECT_THAT(Names("E:\\*.*"), ElementsAre("REAL.COM"));
    // Should anything open the pipe for reading only, it would wait for a writer.
    auto attempts = std::async(std::launch::async, [&] {
        // Runs on a second thread, so the main one can notice a blocked open and end it.
        for (const std::string& name : names) {
            ExpectUnreachable(dos_, name);
        }
    });
    if (attempts.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "opening a pipe of the folder waits";
        for (const char* pipe : {"pipe.com", "a_long_pipe_name.com"}) {
            // A writer that appears lets a blocked reader return from its open; without this,
            // get() below would wait for good. O_NONBLOCK keeps this open from waiting itself when
            // the pipe has no reader.
            UniqueFd writer(::open((root_ / pipe).c_str(), O_WRONLY | O_NONBLOCK));
        }
    }
    // Waits for the attempts to end before the modes are compared, and passes on an exception if
    // one was thrown there.
    attempts.get();
    EXPECT_EQ(ModeOf(root_ / "pipe.com"), pipe_mode);
    // A fourth name exists only if mknod succeeded, so this decides whether there is a device mode
    // to compare.
    if (names.size() == 4) {
        EXPECT_EQ(ModeOf(root_ / "null.com"), device_mode);
    }
}

TEST_F(FolderEscape, ParentPathsCannotLeaveTheFolder) {
    // The host name is in upper case already, so it would be found even without matching letters
    // regardless of case.
    const OutsideFile outside(temp_ / "OUTSIDE.COM", 0444);
    fs::create_directory(root_ / "sub");
    WriteFile(root_ / "real.com", std::string("real"));
    AttachDrive();
    // Tries absolute, relative and drive-relative paths, "/" as separator, and "..." as a name.
    // The last one would climb out and return through the folder's own host name, "drive"; it has
    // to fail at the step above the root.
    const char* const names[] = {"E:\\..\\OUTSIDE.COM",       "E:\\SUB\\..\\..\\OUTSIDE.COM",
                                 "..\\OUTSIDE.COM",           "E:..\\OUTSIDE.COM",
                                 "E:/../OUTSIDE.COM",         "E:\\...\\OUTSIDE.COM",
                                 "E:\\SUB\\...\\OUTSIDE.COM", "E:\\SUB\\..\\..\\DRIVE\\REAL.COM"};
    for (const char* name : names) {
        ExpectUnreachable(dos_, name);
    }
    for (const char* directory : {"E:\\..", "E:\\SUB\\..\\..", "..", "E:/.."}) {
        EXPECT_EQ(dos_.ChangeDirectory(directory).error(), dos_path_not_found) << directory;
        EXPECT_EQ(Cwd(), "E:\\");
        EXPECT_NE(List(std::string(directory) + "\\*.*").first, dos_ok) << directory;
    }
    // From one level down, the first ".." is allowed and the second is not, so the limit is the
    // root and not the current directory.
    ASSERT_TRUE(dos_.ChangeDirectory("E:\\SUB").ok());
    ExpectUnreachable(dos_, "..\\..\\OUTSIDE.COM");
    EXPECT_EQ(dos_.ChangeDirectory("..\\..").error(), dos_path_not_found);
    EXPECT_EQ(Cwd(), "E:\\SUB");
    outside.ExpectUntouched();
}

TEST_F(FolderEscape, FileSwappedForSymlinkAfterListingCannotBeOpenedThroughIt) {
    const OutsideFile outside(temp_ / "secret.com", 0444);
    const std::vector<std::string> hosts = {"victim.com", "victim_with_a_long_name.com"};
    for (const std::string& host : hosts) {
        WriteFile(root_ / host, std::string("victim"));
    }
    AttachDrive();
    const std::vector<std::string> names = Names("E:\\*.*");
    ASSERT_EQ(names.size(), 2U);
    // Uses each name once before the swap, so whatever the drive remembers about it is in place
    // when the file is replaced.
    for (const std::string& name : names) {
        ASSERT_EQ(dos_.GetFileAttr("E:\\" + name).value_or(0), attr_archive) << name;
    }
    for (const std::string& host : hosts) {
        fs::create_symlink(outside.path, root_ / "swap");
        // A rename replaces the regular file with the link in one step, so the name exists
        // throughout.
        fs::rename(root_ / "swap", root_ / host);
    }
    for (const std::string& name : names) {
        ExpectUnreachable(dos_, "E:\\" + name);
    }
    // The folder holds nothing but links now, and a root has no dot entries, so the search finds
    // no entry at all.
    EXPECT_EQ(List("E:\\*.*").first, dos_no_more_files);
    outside.ExpectUntouched();
}

TEST_F(FolderEscape, DirectorySwappedForSymlinkAfterEnteringItCannotBeUsed) {
    fs::create_directory(temp_ / "elsewhere");
    const OutsideFile outside(temp_ / "elsewhere" / "inner.com", 0444);
    fs::create_directory(root_ / "sub");
    WriteFile(root_ / "sub" / "inner.com", std::string("inside"));
    AttachDrive();
    ASSERT_TRUE(dos_.ChangeDirectory("E:\\SUB").ok());
    // Proves that the relative name works through the entered directory, so the failures below
    // come from the swap.
    ASSERT_EQ(ReadThrough("INNER.COM"), BytesOf("inside"));

    fs::rename(root_ / "sub", root_ / "moved");
    fs::create_directory_symlink(temp_ / "elsewhere", root_ / "sub");
    // The relative name goes through the current directory, which still says SUB although that
    // name now is a link.
    ExpectUnreachable(dos_, "INNER.COM");
    ExpectUnreachable(dos_, "E:\\SUB\\INNER.COM");
    EXPECT_NE(List("*.*").first, dos_ok);
    EXPECT_EQ(dos_.ChangeDirectory("E:\\SUB").error(), dos_path_not_found);
    outside.ExpectUntouched();
}

TEST_F(FolderEscape, DirectoryMovedOutOfTheFolderAfterUseIsNotReachedAgain) {
    // Each level of a path already resolved is checked again on every use: a directory that
    // was moved out of the folder is not reached through what was resolved before.
    fs::create_directories(root_ / "sub" / "deep");
    WriteFile(root_ / "sub" / "deep" / "inner.com", std::string("inside"));
    AttachDrive();
    ASSERT_EQ(ReadThrough("E:\\SUB\\DEEP\\INNER.COM"), BytesOf("inside"));
    ASSERT_EQ(dos_.GetFileAttr("E:\\SUB\\DEEP\\INNER.COM").value_or(0), attr_archive);

    fs::rename(root_ / "sub", temp_ / "gone");
    // Overwrites the moved file with new content and mode, so that touching it through the old
    // path would show.
    const OutsideFile outside(temp_ / "gone" / "deep" / "inner.com", 0444);
    ExpectUnreachable(dos_, "E:\\SUB\\DEEP\\INNER.COM");
    EXPECT_NE(List("E:\\SUB\\DEEP\\*.*").first, dos_ok);
    outside.ExpectUntouched();
}

TEST_F(FolderEscape, DeeperDirectorySwappedForSymlinkAfterUseCannotBeUsed) {
    fs::create_directory(temp_ / "elsewhere");
    const OutsideFile outside(temp_ / "elsewhere" / "inner.com", 0444);
    fs::create_directories(root_ / "sub" / "deep");
    WriteFile(root_ / "sub" / "deep" / "inner.com", std::string("inside"));
    AttachDrive();
    ASSERT_EQ(ReadThrough("E:\\SUB\\DEEP\\INNER.COM"), BytesOf("inside"));

    // Here the first level, sub, stays genuine and just the second is exchanged, so checking the
    // first directory of a path alone would not notice.
    fs::rename(root_ / "sub" / "deep", root_ / "sub" / "moved");
    fs::create_directory_symlink(temp_ / "elsewhere", root_ / "sub" / "deep");
    ExpectUnreachable(dos_, "E:\\SUB\\DEEP\\INNER.COM");
    EXPECT_NE(List("E:\\SUB\\DEEP\\*.*").first, dos_ok);
    outside.ExpectUntouched();
    // The directory that took another name is reached under that name.
    EXPECT_EQ(ReadThrough("E:\\SUB\\MOVED\\INNER.COM"), BytesOf("inside"));
}

// The same escapes, where every use checks the levels one by one.
TEST_F(FolderEscape, LevelByLevelMovedOrSwappedDirectoriesAreNotUsed) {
    level_by_level_ = true;
    fs::create_directory(temp_ / "elsewhere");
    const OutsideFile outside(temp_ / "elsewhere" / "inner.com", 0444);
    fs::create_directories(root_ / "sub" / "deep");
    fs::create_directories(root_ / "top" / "deep");
    WriteFile(root_ / "sub" / "deep" / "inner.com", std::string("inside"));
    WriteFile(root_ / "top" / "deep" / "inner.com", std::string("top"));
    AttachDrive();
    ASSERT_EQ(ReadThrough("E:\\SUB\\DEEP\\INNER.COM"), BytesOf("inside"));
    ASSERT_EQ(ReadThrough("E:\\TOP\\DEEP\\INNER.COM"), BytesOf("top"));

    fs::rename(root_ / "sub" / "deep", root_ / "sub" / "moved");
    fs::create_directory_symlink(temp_ / "elsewhere", root_ / "sub" / "deep");
    ExpectUnreachable(dos_, "E:\\SUB\\DEEP\\INNER.COM");
    EXPECT_NE(List("E:\\SUB\\DEEP\\*.*").first, dos_ok);
    EXPECT_EQ(ReadThrough("E:\\SUB\\MOVED\\INNER.COM"), BytesOf("inside"));

    ASSERT_EQ(ReadThrough("E:\\TOP\\DEEP\\INNER.COM"), BytesOf("top"));
    fs::rename(root_ / "top", temp_ / "gone");
    ExpectUnreachable(dos_, "E:\\TOP\\DEEP\\INNER.COM");
    EXPECT_NE(List("E:\\TOP\\DEEP\\*.*").first, dos_ok);
    outside.ExpectUntouched();
}

// The walk asks a file's attribute, then opens it: what changes between the two is met by the
// open as it is then, with a change kept on the host or in an overlay.
TEST_F(FolderEscape, WhatChangesBetweenAttributeAndOpenIsMetByTheOpen) {
    struct Case {
        const char* what;
        void (*change)(const fs::path& root, const fs::path& outside);
    };
    const Case cases[] = {
        {"file swapped for a link",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_symlink(outside / "inner.com", root / "swap");
             fs::rename(root / "swap", root / "sub" / "inner.com");
         }},
        {"directory swapped for a link",
         [](const fs::path& root, const fs::path& outside) {
             fs::rename(root / "sub", root / "moved");
             fs::create_directory_symlink(outside, root / "sub");
         }},
        {"directory moved out of the folder",
         [](const fs::path& root, const fs::path& outside) {
             fs::rename(root / "sub", outside / "gone");
         }},
    };
    int run = 0;
    for (const Case& c : cases) {
        for (const bool overlay : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (overlay ? ", overlay" : ", on the host"));
            // A folder of its own each time, with a link's target outside it.
            const fs::path outside = FreshFolderBesideAnOutsideOne(++run);
            const OutsideFile target(outside / "inner.com", 0644);
            overlay_ = overlay;
            AttachDrive();
            ASSERT_EQ(Names("E:\\SUB\\*.COM"), std::vector<std::string>{"INNER.COM"});
            ASSERT_EQ(dos_.GetFileAttr("E:\\SUB\\INNER.COM").value_or(0), attr_archive);

            c.change(root_, outside);
            for (const OpenMode mode : {OpenMode::read_only, OpenMode::read_write}) {
                auto opened = dos_.OpenFile("E:\\SUB\\INNER.COM", mode);
                EXPECT_FALSE(opened.ok()) << "opens in mode " << static_cast<int>(mode);
                if (opened.ok()) {
                    (void)dos_.CloseFile(opened.value());
                }
            }
            target.ExpectUntouched();
        }
    }
    // A file put in another's place between the two is the one opened.
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay" : "on the host");
        root_ = temp_ / ("drive" + std::to_string(++run));
        fs::create_directories(root_ / "sub");
        WriteFile(root_ / "sub" / "inner.com", std::string("first"));
        overlay_ = overlay;
        AttachDrive();
        ASSERT_EQ(Names("E:\\SUB\\*.COM"), std::vector<std::string>{"INNER.COM"});
        ASSERT_EQ(dos_.GetFileAttr("E:\\SUB\\INNER.COM").value_or(0), attr_archive);
        WriteFile(root_ / "sub" / "new", std::string("second"));
        fs::rename(root_ / "sub" / "new", root_ / "sub" / "inner.com");
        EXPECT_EQ(ReadThrough("E:\\SUB\\INNER.COM"), BytesOf("second"));
        auto opened = dos_.OpenFile("E:\\SUB\\INNER.COM", OpenMode::read_write);
        ASSERT_TRUE(opened.ok());
        Bytes content(16);
        EXPECT_EQ(dos_.ReadBlock(opened.value(), content).value_or(0), 6U);
        EXPECT_EQ(dos_.FileLength(opened.value()).value_or(0), 6U);
        EXPECT_TRUE(dos_.CloseFile(opened.value()).ok());
    }
}

// A file opened for writing has its copy made, and renamed over it, in the directory at its
// path at the first write: a directory moved out of the folder or swapped for a link since the
// open is not written in, and one put in its place holds no file to replace.
TEST_F(FolderEscape, WhatChangesBetweenOpenAndFirstWriteIsNotWrittenIn) {
    struct Case {
        const char* what;
        void (*change)(const fs::path& root, const fs::path& outside);
        const char* original;  // where the file opened is now, below the test's directory
        bool write_fails;
    };
    const Case cases[] = {
        {"directory moved out of the folder",
         [](const fs::path& root, const fs::path& outside) {
             fs::rename(root / "sub", outside / "gone");
         },
         "gone", true},
        {"directory swapped for a link",
         [](const fs::path& root, const fs::path& outside) {
             fs::rename(root / "sub", root / "moved");
             fs::create_directory_symlink(outside, root / "sub");
         },
         "moved", true},
        {"another directory in its place",
         [](const fs::path& root, const fs::path& /*outside*/) {
             fs::rename(root / "sub", root / "moved");
             fs::create_directory(root / "sub");
             WriteFile(root / "sub" / "inner.com", std::string("other"));
         },
         "moved", false},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path outside = FreshFolderBesideAnOutsideOne(++run);
        const OutsideFile target(outside / "inner.com", 0644);
        AttachDrive();
        ASSERT_EQ(Names("E:\\SUB\\*.COM"), std::vector<std::string>{"INNER.COM"});
        ASSERT_EQ(dos_.GetFileAttr("E:\\SUB\\INNER.COM").value_or(0), attr_archive);
        auto opened = dos_.OpenFile("E:\\SUB\\INNER.COM", OpenMode::read_write);
        ASSERT_TRUE(opened.ok());

        c.change(root_, outside);
        const Bytes repaired = BytesOf("repaired");
        EXPECT_EQ(dos_.WriteBlock(opened.value(), repaired).ok(), !c.write_fails);
        (void)dos_.CloseFile(opened.value());
        target.ExpectUntouched();
        const fs::path original =
            (fs::path(c.original) == "gone" ? outside : root_) / c.original / "inner.com";
        EXPECT_THAT(ReadFile(original), SameBytes(BytesOf("inside")));
        for (const fs::path& directory : {original.parent_path(), root_ / "sub", outside}) {
            if (!fs::is_directory(directory) || fs::is_symlink(directory)) {
                continue;
            }
            for (const auto& entry : fs::directory_iterator(directory)) {
                EXPECT_EQ(entry.path().filename().string().rfind(".velmo-", 0), std::string::npos)
                    << entry.path();
            }
        }
        if (!c.write_fails) {
            EXPECT_THAT(ReadFile(root_ / "sub" / "inner.com"), SameBytes(BytesOf("other")));
        }
    }
}

TEST_F(FolderEscape, ADirectoryReplacedByAnotherOfTheSameNameIsTheNewOne) {
    fs::create_directory(root_ / "sub");
    WriteFile(root_ / "sub" / "inner.com", std::string("first"));
    AttachDrive();
    ASSERT_EQ(ReadThrough("E:\\SUB\\INNER.COM"), BytesOf("first"));
    fs::rename(root_ / "sub", root_ / "old");
    fs::create_directory(root_ / "sub");
    WriteFile(root_ / "sub" / "inner.com", std::string("second"));
    // The path was used before, but it has to lead to the directory that bears the name now, not
    // to the one it was first resolved to.
    EXPECT_EQ(ReadThrough("E:\\SUB\\INNER.COM"), BytesOf("second"));
    EXPECT_EQ(ReadThrough("E:\\OLD\\INNER.COM"), BytesOf("first"));
}

// Takes CAP_DAC_OVERRIDE out of this thread's effective capabilities for its lifetime, so that
// root meets file permissions as any other user does (it keeps CAP_FOWNER and may still chmod).
class DacOverrideDropped {
public:
    // Leaves active_ false when the capabilities cannot be read, the bit is not set or the change
    // fails, so the caller has to check active() before relying on it.
    DacOverrideDropped() {
        if (::syscall(SYS_capget, &header_, saved_.data()) != 0) {
            return;
        }
        // The change is made in a copy; saved_ keeps the first state for the destructor.
        auto lowered = saved_;
        const std::uint32_t bit = 1U << CAP_DAC_OVERRIDE;
        if ((lowered[0].effective & bit) == 0) {
            return;
        }
        // Clears the effective bit and leaves the permitted one, which is what allows the
        // destructor to raise it again.
        lowered[0].effective &= ~bit;
        active_ = ::syscall(SYS_capset, &header_, lowered.data()) == 0;
    }
    ~DacOverrideDropped() {
        // Restores only what was really changed; without this, later tests on the same thread
        // would run with the capability missing.
        if (active_) {
            (void)::syscall(SYS_capset, &header_, saved_.data());
        }
    }
    DacOverrideDropped(const DacOverrideDropped&) = delete;
    DacOverrideDropped& operator=(const DacOverrideDropped&) = delete;

    [[nodiscard]] bool active() const { return active_; }

private:
    // Process id 0 means the calling thread, so the object has to be created and destroyed on the
    // same one.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the capability sets into 32-bit words, so the array needs
    // the matching number of elements.
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> saved_{};
    bool active_ = false;
};

constexpr uid_t nobody = 65534;

// Writes the file first, then gives it away and sets the mode last, since a change of owner may
// clear mode bits. The content depends on the file name, and the owner's number is used for the
// group as well.
void OwnedBy(const fs::path& path, uid_t owner, mode_t mode) {
    WriteFile(path, test::CleanComProgram(path.filename().string()));
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    SetMode(path, mode);
}

TEST_F(NoDacOverride, AttributeOfAFileWeMayNotWriteComesBackWithoutChangingItsMode) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files away";
    }
    OwnedBy(root_ / "other_rw.com", nobody, 0644);
    OwnedBy(root_ / "other_ro.com", nobody, 0444);
    OwnedBy(root_ / "own_ro.com", 0, 0444);
    AttachDrive();
    // Created after the files, as giving them away and setting them up is done with full rights.
    // It lasts to the end of the test.
    DacOverrideDropped dropped;
    // With the capability in place root could write each file, and the read-only results below
    // would not appear.
    ASSERT_TRUE(dropped.active());

    // Writable by its owner, not by us: read-only, and putting that back changes nothing.
    const std::string other_rw = "E:\\OTHER_RW.COM";
    EXPECT_EQ(dos_.GetFileAttr(other_rw).value_or(0), attr_archive | attr_read_only);
    EXPECT_THAT(Names("E:\\OTHER_RW.COM"), ElementsAre("OTHER_RW.COM"));
    // The listing must agree with GetFileAttr: both report what this user may do, not just the
    // owner's bit, which is set in 0644.
    EXPECT_EQ(List("E:\\OTHER_RW.COM").entries[0].attribute, attr_archive | attr_read_only);
    (void)dos_.SetFileAttr(other_rw, attr_archive | attr_read_only);
    EXPECT_EQ(ModeOf(root_ / "other_rw.com"), 0644U);
    (void)dos_.SetFileAttr(other_rw, attr_archive);
    EXPECT_EQ(ModeOf(root_ / "other_rw.com"), 0644U);
    EXPECT_EQ(dos_.GetFileAttr(other_rw).value_or(0), attr_archive | attr_read_only);
    EXPECT_EQ(dos_.OpenFile(other_rw, OpenMode::read_write).error(), dos_access_denied);

    // Clearing the bit cannot make it writable for us: its mode must stay as it was, as the
    // caller sees the attribute unchanged and will not put it back.
    const std::string other_ro = "E:\\OTHER_RO.COM";
    EXPECT_EQ(dos_.GetFileAttr(other_ro).value_or(0), attr_archive | attr_read_only);
    (void)dos_.SetFileAttr(other_ro, attr_archive);
    EXPECT_EQ(dos_.GetFileAttr(other_ro).value_or(0), attr_archive | attr_read_only);
    EXPECT_EQ(ModeOf(root_ / "other_ro.com"), 0444U);
    (void)dos_.SetFileAttr(other_ro, attr_archive | attr_read_only);
    EXPECT_EQ(ModeOf(root_ / "other_ro.com"), 0444U);

    // Our own read-only file toggles as ever.
    const std::string own_ro = "E:\\OWN_RO.COM";
    EXPECT_EQ(dos_.GetFileAttr(own_ro).value_or(0), attr_archive | attr_read_only);
    EXPECT_TRUE(dos_.SetFileAttr(own_ro, attr_archive).ok());
    EXPECT_EQ(dos_.GetFileAttr(own_ro).value_or(0), attr_archive);
    // The owner's write bit is added to 0444, giving 0644, and taken away again below.
    EXPECT_EQ(ModeOf(root_ / "own_ro.com"), 0644U);
    EXPECT_TRUE(dos_.SetFileAttr(own_ro, attr_archive | attr_read_only).ok());
    EXPECT_EQ(ModeOf(root_ / "own_ro.com"), 0444U);
}

// Under an overlay, an open for writing answers as the host would for the file as it is then:
// what the attribute was told a moment before does not stand for a file given away since.
TEST_F(NoDacOverride, OverlayOpenForWritingMeetsAFileGivenAwaySinceItsAttribute) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files away";
    }
    OwnedBy(root_ / "file.com", 0, 0644);
    const Bytes content = ReadFile(root_ / "file.com");
    overlay_ = true;
    AttachDrive();
    DacOverrideDropped dropped;
    ASSERT_TRUE(dropped.active());
    ASSERT_THAT(Names("E:\\*.*"), ElementsAre("FILE.COM"));
    ASSERT_EQ(dos_.GetFileAttr("E:\\FILE.COM").value_or(0), attr_archive);

    ASSERT_EQ(::chown((root_ / "file.com").c_str(), nobody, nobody), 0);
    EXPECT_EQ(dos_.OpenFile("E:\\FILE.COM", OpenMode::read_write).error(), dos_access_denied);
    EXPECT_EQ(dos_.GetFileAttr("E:\\FILE.COM").value_or(0), attr_archive | attr_read_only);
    auto reading = dos_.OpenFile("E:\\FILE.COM", OpenMode::read_only);
    ASSERT_TRUE(reading.ok());
    EXPECT_TRUE(dos_.CloseFile(reading.value()).ok());
    EXPECT_THAT(ReadFile(root_ / "file.com"), SameBytes(content));
    EXPECT_EQ(ModeOf(root_ / "file.com"), 0644U);
}

// Whether the helper's way of dropping the capability really stops root writing a file.
bool SetprivStopsWriting(const fs::path& file) {
    const std::string command =
        "setpriv --inh-caps=-dac_override --bounding-set=-dac_override -- sh -c 'test ! -w \"" +
        file.string() + "\"'";
    // "test ! -w" exits with 0 when the file cannot be written. If setpriv is missing or refuses,
    // the status is not 0 either, and the function returns false.
    return std::system(command.c_str()) == 0;
}

TEST_F(NoDacOverride, ScanOfReadOnlyFilesLeavesTheirModesAndBytes) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files away";
    }
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
    };
    const Case cases[] = {{"other_ro.com", nobody, 0444},
                          {"other_rw.com", nobody, 0644},
                          {"own_ro.com", 0, 0444},
                          {"own_rw.com", 0, 0644},
                          {"own_ro.exe", 0, 0555}};
    fs::create_directory(root_ / "sub");
    std::vector<Bytes> contents;
    for (const Case& c : cases) {
        OwnedBy(root_ / "sub" / c.name, c.owner, c.mode);
        contents.push_back(ReadFile(root_ / "sub" / c.name));
    }
    ASSERT_TRUE(SetprivStopsWriting(root_ / "sub" / "other_rw.com"));

    // On the host, and in an overlay (where the host is asked of each file by descriptor).
    for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run ? "--dry-run" : "on the host");
        std::vector<std::string> arguments = {"--batch",  "--console",           "plain",
                                              "--folder", "E=" + root_.string(), "e:"};
        if (dry_run) {
            arguments.insert(arguments.begin(), "--dry-run");
        }
        const test::RunResult run =
            test::RunVelmo(arguments, {.standard_input = "", .drop_dac_override = true});
        EXPECT_EQ(run.exit_code, 0) << run.standard_output << run.standard_error;
        EXPECT_THAT(run.standard_output, Not(HasSubstr("ERRO")));
        EXPECT_THAT(run.standard_output, HasSubstr("Encontrado:[ 0 ]"));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(ModeOf(root_ / "sub" / cases[i].name), cases[i].mode) << cases[i].name;
            EXPECT_THAT(ReadFile(root_ / "sub" / cases[i].name), SameBytes(contents[i]))
                << cases[i].name;
        }
    }
}

}  // namespace
}  // namespace velmo
