#include "driver/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "driver/host_facts.h"
#include "support/fixtures.h"

namespace velmo {
namespace {

using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::variant<CommandLine, EarlyExit> Parse(const std::vector<std::string>& arguments) {
    return ParseCommandLine(arguments);
}

// ADD_FAILURE is not fatal, so after an early exit the calling test goes on with an empty
// CommandLine. A vector's size therefore has to be asserted before the test indexes into it.
CommandLine ParseOk(const std::vector<std::string>& arguments) {
    auto parsed = Parse(arguments);
    if (const auto* early = std::get_if<EarlyExit>(&parsed)) {
        ADD_FAILURE() << "unexpected exit " << early->code << ": " << early->standard_error;
        return {};
    }
    return std::get<CommandLine>(parsed);
}

// A host of named objects only: what the parser decides, it decides from these facts.
class NamedHost final : public HostFacts {
public:
    struct Object {
        HostObject facts;
        bool readable = true;
        bool image_disk = false;
        std::optional<std::vector<ArchiveImage>> archive_images{};
    };
    std::map<std::string, Object> objects;

    [[nodiscard]] HostObject Examine(const std::string& path) const override {
        const auto found = objects.find(path);
        return found == objects.end() ? HostObject{} : found->second.facts;
    }
    [[nodiscard]] bool CanRead(const std::string& path, bool /*directory*/) const override {
        const auto found = objects.find(path);
        return found != objects.end() && found->second.readable;
    }
    [[nodiscard]] durable::Emptiness EmptinessAt(const std::string& path) const override {
        return objects.contains(path) ? durable::Emptiness::not_empty : durable::Emptiness::absent;
    }
    [[nodiscard]] std::uint64_t DiskSize(const std::string& /*path*/,
                                         const HostObject& object) const override {
        return object.size_bytes;
    }
    [[nodiscard]] bool IsImageDiskFile(const std::string& path) const override {
        const auto found = objects.find(path);
        return found != objects.end() && found->second.image_disk;
    }
    [[nodiscard]] std::optional<std::vector<ArchiveImage>> ArchiveImages(
        const std::string& path) const override {
        const auto found = objects.find(path);
        return found == objects.end() ? std::nullopt : found->second.archive_images;
    }
    [[nodiscard]] std::optional<std::string> ReadText(
        const std::string& /*source*/) const override {
        return std::nullopt;
    }
};

TEST(CommandLine, WhatAPathIsAttachedAsIsDecidedByTheHostsFactsAlone) {
    NamedHost host;
    host.objects["games"] = {HostObject{true, true, 0, 1, 1}};
    host.objects["floppy.img"] = {HostObject{true, false, 1440 * 1024, 1, 2}};
    host.objects["odd.imd"] = {HostObject{true, false, 12345, 1, 3}, true, true};
    host.objects["disk.img"] = {HostObject{true, false, 20 << 20, 1, 4}};
    host.objects["again"] = {HostObject{true, false, 20 << 20, 1, 4}};  // disk.img once more
    // An archive: its other members a drive from E:, its hard disk image member one from C:.
    host.objects["pack.zip"] = {HostObject{true, false, 4096, 1, 5}, true, false,
                                std::vector<ArchiveImage>{{"HD.IMG", 20 << 20, 1}}};
    const std::vector<std::string> arguments = {"games",    "floppy.img", "odd.imd",
                                                "disk.img", "again",      "pack.zip"};
    auto parsed = ParseCommandLine(arguments, host);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed));
    const CommandLine& line = std::get<CommandLine>(parsed);
    std::vector<std::string> drives;
    for (const DriveParameter& parameter : line.parameters) {
        drives.push_back(parameter.drive);
    }
    EXPECT_THAT(drives, ::testing::ElementsAre("E:", "A:", "B:", "C:", "C:", "F:", "D:"));
    ASSERT_EQ(line.disks.size(), 4U);
    ASSERT_EQ(line.folders.size(), 2U);
    EXPECT_TRUE(line.folders.back().archive);
    EXPECT_EQ(line.disks.back().path, "pack.zip");
    EXPECT_EQ(line.disks.back().member, 1U);
}

// An archive within an archive is a folder-like drive of its own, as the archive's is, its image
// members drives as the archive's are, in the order they are met; past the folder letters it is
// named among the members left, numbered as an archive within.
TEST(CommandLine, TheArchivesWithinAnArchiveAreDrivesInTheOrderTheyAreMet) {
    NamedHost host;
    std::vector<ArchiveImage> members = {{"A.IMG", 1440 * 1024, 1, false},
                                         {"IN1.ZIP", 0, 1, true},
                                         {"IN1.ZIP!B.IMG", 1440 * 1024, 2, false}};
    for (unsigned number = 2; number <= 5; ++number) {
        members.push_back({"IN" + std::to_string(number) + ".7Z", 0, number, true});
    }
    host.objects["outer.zip"] = {HostObject{true, false, 4096, 1, 5}, true, false, members};
    auto parsed = ParseCommandLine(std::vector<std::string>{"outer.zip"}, host);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed));
    const CommandLine& line = std::get<CommandLine>(parsed);
    std::vector<std::string> drives;
    for (const DriveParameter& parameter : line.parameters) {
        drives.push_back(parameter.drive);
        EXPECT_EQ(parameter.typed, "outer.zip");
    }
    EXPECT_THAT(drives, ::testing::ElementsAre("E:", "A:", "F:", "B:", "G:", "H:", "I:"));
    std::vector<std::string> folders;
    for (const Attachment& folder : line.folders) {
        EXPECT_TRUE(folder.archive);
        folders.push_back(std::string(1, folder.letter) + std::to_string(folder.nested) +
                          folder.nested_name);
    }
    EXPECT_THAT(folders,
                ::testing::ElementsAre("E0", "F1IN1.ZIP", "G2IN2.7Z", "H3IN3.7Z", "I4IN4.7Z"));
    EXPECT_THAT(line.folders.front().members_left, ::testing::ElementsAre("IN5.7Z"));
    EXPECT_THAT(line.folders.front().members_left_numbers,
                ::testing::ElementsAre(nested_archive_offset + 5));
    ASSERT_EQ(line.disks.size(), 2U);
    EXPECT_EQ(line.disks[1].member, 2U);
}

TEST(CommandLine, AnAttachmentTheUserMayNotReadIsACommandLineError) {
    // As root every object can be read: only the host's facts can say otherwise.
    NamedHost host;
    host.objects["locked"] = {HostObject{true, true, 0, 1, 1}, false};
    host.objects["locked.img"] = {HostObject{true, false, 1440 * 1024, 1, 2}, false};
    for (const auto& [arguments, message] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--folder", "F=locked", "F:"}, "velmo: --folder F=locked: cannot be read\n"},
             {{"locked"}, "velmo: folder E=locked: cannot be read\n"},
             {{"--disk", "A=locked.img", "A:"},
              "velmo: --disk A=locked.img: not an image file or block device that can be read\n"},
             {{"--memory", "locked.img", "A:"},
              "velmo: --memory locked.img: not a memory image that can be read\n"},
         }) {
        auto parsed = ParseCommandLine(arguments, host);
        ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed)) << message;
        EXPECT_EQ(std::get<EarlyExit>(parsed).code, 64) << message;
        EXPECT_EQ(std::get<EarlyExit>(parsed).standard_error, message);
    }
}

TEST(CommandLine, OptionsStandAnywhereAndDriveParametersKeepTheirOrder) {
    TempDir dir;
    const CommandLine line =
        ParseOk({"c:", "--batch", "a:", "--folder", "E=" + dir.path().string(), "CX", "--quiet"});
    EXPECT_TRUE(line.batch);
    EXPECT_TRUE(line.quiet);
    // Only c:, a: and CX count. The argument after --folder is that option's value and must not
    // turn up among the parameters.
    ASSERT_EQ(line.parameters.size(), 3U);
    EXPECT_EQ(line.parameters[0].typed, "c:");
    EXPECT_EQ(line.parameters[1].typed, "a:");
    EXPECT_EQ(line.parameters[2].typed, "CX");
    // CX is not a drive letter and names nothing on the host, yet it is accepted here and passed
    // on unchanged as the drive.
    EXPECT_EQ(line.parameters[2].drive, "CX");
    ASSERT_EQ(line.folders.size(), 1U);
    EXPECT_EQ(line.folders[0].letter, 'E');
}

TEST(CommandLine, OptionValueMayFollowAnEqualsSign) {
    TempDir dir;
    // The argument holds two equals signs: the first ends the option name, the second splits the
    // value into letter and path. The letter f is stored in upper case.
    const CommandLine line = ParseOk({"--folder=f=" + dir.path().string(), "f:"});
    ASSERT_EQ(line.folders.size(), 1U);
    EXPECT_EQ(line.folders[0].letter, 'F');
}

TEST(CommandLine, EverythingAfterDoubleDashIsADriveParameter) {
    TempDir dir;
    // Folders whose names begin with dashes, named after "--".
    std::filesystem::create_directory(dir / "--batch");
    std::filesystem::create_directory(dir / "-x");
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const CommandLine line = ParseOk({"--", "--batch", "-x", "e:"});
    std::filesystem::current_path(here);
    EXPECT_FALSE(line.batch);
    ASSERT_EQ(line.parameters.size(), 3U);
    EXPECT_EQ(line.parameters[0].typed, "--batch");
    EXPECT_EQ(line.parameters[0].drive, "E:");
    EXPECT_EQ(line.parameters[1].typed, "-x");
    EXPECT_EQ(line.parameters[1].drive, "F:");
}

// -h and -V are --help and --version; a lone "-" is a parameter like any other.
TEST(CommandLine, ShortHelpAndVersionAndALoneDash) {
    EXPECT_THAT(std::get<EarlyExit>(Parse({"-h"})).standard_output, StartsWith("Usage: velmo"));
    EXPECT_EQ(std::get<EarlyExit>(Parse({"-V"})).standard_output, "velmo " VELMO_VERSION "\n");
    EXPECT_THAT(std::get<EarlyExit>(Parse({"-"})).standard_error,
                HasSubstr("-: no such file or directory"));
}

// A parameter that names nothing is a drive only in drive-letter form; a bare letter that is
// also a path stays a drive, and both say so.
TEST(CommandLine, ParametersThatNameNothing) {
    TempDir dir;
    std::filesystem::create_directory(dir / "c");
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const CommandLine line =
        ParseOk({"--folder", "E=" + dir.path().string(), "c", "imgs", "C:\\GAMES", "CX"});
    std::filesystem::current_path(here);
    ASSERT_EQ(line.parameters.size(), 4U);
    EXPECT_EQ(line.parameters[0].drive, "c");
    EXPECT_EQ(line.parameters[1].drive, "imgs");
    EXPECT_EQ(line.parameters[2].drive, "C:\\GAMES");
    EXPECT_THAT(
        line.warnings,
        ::testing::ElementsAre("velmo: c: taken as drive C:; write ./c for the folder of that name",
                               "velmo: imgs: no such file or directory; taken as drive I:",
                               "velmo: CX: no such file or directory; taken as drive C:"));
}

TEST(CommandLine, ConsoleModes) {
    EXPECT_EQ(ParseOk({"--console", "plain"}).console, ConsoleMode::plain);
    EXPECT_EQ(ParseOk({"--console", "cp437"}).console, ConsoleMode::cp437);
    EXPECT_EQ(ParseOk({"--console", "terminal"}).console, ConsoleMode::terminal);
    // Without the option the field stays empty instead of holding a default, so the code that uses
    // it can tell an absent choice from a made one.
    EXPECT_FALSE(ParseOk({}).console.has_value());
}

TEST(CommandLine, DirectoryParametersAreAttachedFromE) {
    TempDir one;
    TempDir two;
    // The two directories take the first free letters from E on. A parameter keeps the path in
    // typed and the assigned drive in drive, while the e: typed by hand stays in lower case.
    const CommandLine line = ParseOk({one.path().string(), two.path().string(), "e:"});
    ASSERT_EQ(line.folders.size(), 2U);
    EXPECT_EQ(line.folders[0].letter, 'E');
    EXPECT_EQ(line.folders[1].letter, 'F');
    ASSERT_EQ(line.parameters.size(), 3U);
    EXPECT_EQ(line.parameters[0].typed, one.path().string());
    EXPECT_EQ(line.parameters[0].drive, "E:");
    EXPECT_EQ(line.parameters[1].drive, "F:");
    EXPECT_EQ(line.parameters[2].drive, "e:");
}

TEST(CommandLine, SamePathTwiceIsAttachedOnceAndScannedTwice) {
    TempDir dir;
    // The same directory with a trailing dot component: the strings differ, so comparing the text
    // of the paths would wrongly attach it a second time as F:.
    const std::string other_spelling = (dir.path() / ".").string();
    const CommandLine line = ParseOk({dir.path().string(), other_spelling});
    ASSERT_EQ(line.folders.size(), 1U);
    ASSERT_EQ(line.parameters.size(), 2U);
    EXPECT_EQ(line.parameters[0].drive, "E:");
    EXPECT_EQ(line.parameters[1].drive, "E:");
}

TEST(CommandLine, DirectoryGivenByFolderOptionKeepsItsLetter) {
    TempDir dir;
    const CommandLine line = ParseOk({"--folder", "G=" + dir.path().string(), dir.path().string()});
    // The path parameter finds the folder already on G and reuses it; a second attachment would
    // have appeared as E.
    ASSERT_EQ(line.folders.size(), 1U);
    EXPECT_EQ(line.parameters[0].drive, "G:");
}

TEST(CommandLine, AutoAttachSkipsLettersTakenByOptions) {
    TempDir taken;
    TempDir dir;
    const CommandLine line =
        ParseOk({"--folder", "E=" + taken.path().string(), dir.path().string()});
    ASSERT_EQ(line.folders.size(), 2U);
    EXPECT_EQ(line.parameters[0].drive, "F:");
}

TEST(CommandLine, BareDriveLetterIsNeverAttachedAsAPath) {
    TempDir dir;
    // A folder named "a" beside us must not turn the drive parameter a into a host path.
    const auto here = std::filesystem::current_path();
    std::filesystem::create_directory(dir / "a");
    // The current directory belongs to the whole process. It has to be the temporary one while
    // parsing, or the relative name a would not lead to the directory just made.
    std::filesystem::current_path(dir.path());
    const CommandLine line = ParseOk({"--folder", "E=" + dir.path().string(), "a", "A:"});
    // Restored before the first assertion, because a failing ASSERT leaves the function and later
    // tests would then run in the temporary directory.
    std::filesystem::current_path(here);
    ASSERT_EQ(line.folders.size(), 1U);
    EXPECT_EQ(line.parameters[0].drive, "a");
    EXPECT_EQ(line.parameters[1].drive, "A:");
}

// An item of --each is a path whatever it looks like: a folder or file named by one letter is
// attached as that path, and one letter that names nothing is no drive.
TEST(CommandLine, AnItemNamedByOneLetterIsThatPath) {
    TempDir dir;
    std::filesystem::create_directory(dir / "d");
    test::WriteFile(dir / "c:", test::Bytes(1440 * 1024, 0));
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto folder = ItemCommandLine(CommandLine{}, "d");
    auto image = ItemCommandLine(CommandLine{}, "c:");
    auto missing = ItemCommandLine(CommandLine{}, "z");
    std::filesystem::current_path(here);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(folder));
    const CommandLine& by_folder = std::get<CommandLine>(folder);
    ASSERT_EQ(by_folder.folders.size(), 1U);
    EXPECT_EQ(by_folder.folders[0].path, "d");
    ASSERT_EQ(by_folder.parameters.size(), 1U);
    EXPECT_EQ(by_folder.parameters[0].typed, "d");
    EXPECT_EQ(by_folder.parameters[0].drive, "E:");
    EXPECT_TRUE(by_folder.warnings.empty());
    ASSERT_TRUE(std::holds_alternative<CommandLine>(image));
    const CommandLine& by_image = std::get<CommandLine>(image);
    ASSERT_EQ(by_image.disks.size(), 1U);
    EXPECT_EQ(by_image.disks[0].path, "c:");
    ASSERT_EQ(by_image.parameters.size(), 1U);
    EXPECT_EQ(by_image.parameters[0].drive, "A:");
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(missing));
    EXPECT_EQ(std::get<EarlyExit>(missing).code, exit_usage);
    EXPECT_EQ(std::get<EarlyExit>(missing).standard_error, "velmo: z: no such file or directory\n");
}

TEST(CommandLine, FolderOnFloppyOrHardDiskLetterWarns) {
    TempDir dir;
    const CommandLine line = ParseOk({"--folder", "C=" + dir.path().string(), "c:"});
    // The line is accepted all the same: a folder on C gives a warning, not an early exit, and one
    // on E gives neither.
    ASSERT_EQ(line.warnings.size(), 1U);
    EXPECT_THAT(line.warnings[0], HasSubstr("C:"));
    EXPECT_THAT(line.warnings[0], HasSubstr("boot record"));
    EXPECT_TRUE(ParseOk({"--folder", "E=" + dir.path().string(), "e:"}).warnings.empty());
}

// One rejected command line. The name becomes part of the test's name, so it must be unique and
// made of letters and digits; message_part is text the error has to contain.
struct BadLine {
    const char* name;
    std::vector<std::string> arguments;
    const char* message_part;
};

// GoogleTest finds this overload through the namespace of BadLine and prints the row's name when a
// case fails, instead of the bytes of the struct.
void PrintTo(const BadLine& line, std::ostream* out) {
    *out << line.name;
}

class CommandLineErrors : public ::testing::TestWithParam<BadLine> {};

TEST_P(CommandLineErrors, ExitWith64AndOneLineOnStandardError) {
    TempDir dir;
    std::vector<std::string> arguments;
    for (const std::string& argument : GetParam().arguments) {
        std::string expanded = argument;
        // Stands for the temporary directory, whose path is not known when the table is built.
        // Only the first one in an argument is replaced, so E=@DIR/none becomes E=, the path, then
        // /none.
        const auto at = expanded.find("@DIR");
        if (at != std::string::npos) {
            expanded.replace(at, 4, dir.path().string());
        }
        arguments.push_back(expanded);
    }
    // Written before parsing because the rows rely on it: it gives them a regular file where a
    // directory is wanted, and it makes @DIR a directory that is not empty.
    test::WriteFile(dir / "image.img", std::string(1440 * 1024, '\0'));
    auto parsed = Parse(arguments);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
    const EarlyExit& early = std::get<EarlyExit>(parsed);
    EXPECT_EQ(early.code, 64);
    EXPECT_TRUE(early.standard_output.empty());
    EXPECT_THAT(early.standard_error, StartsWith("velmo: "));
    // One line break in the whole text, and the next check finds it at the end, so the message is
    // a single finished line.
    EXPECT_EQ(std::count(early.standard_error.begin(), early.standard_error.end(), '\n'), 1);
    EXPECT_EQ(early.standard_error.back(), '\n');
    EXPECT_THAT(early.standard_error, HasSubstr(GetParam().message_part));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineErrors,
    ::testing::Values(
        BadLine{"UnknownOption", {"--bogus", "a:"}, "--bogus: unknown option"},
        BadLine{"UnknownShortOption", {"-x", "a:"}, "-x: unknown option"},
        BadLine{"MissingImage", {"@DIR/missing.img"}, "missing.img: no such file or directory"},
        BadLine{"ADigitNamingNothing", {"1"}, "1: no such file or directory"},
        BadLine{"MissingValue", {"--folder"}, "--folder"},
        BadLine{"FolderLetterOutOfRange", {"--folder", "J=@DIR"}, "A to I"},
        BadLine{"FolderWithoutLetter", {"--folder", "@DIR"}, "--folder"},
        BadLine{"FolderMissing", {"--folder", "E=@DIR/none"}, "not a directory"},
        BadLine{"FolderIsAFile", {"--folder", "E=@DIR/image.img"}, "not a directory"},
        BadLine{"LetterAttachedTwice", {"--folder", "E=@DIR", "--folder", "e=@DIR"}, "twice"},
        BadLine{"DiskLetterOutOfRange", {"--disk", "E=@DIR/image.img"}, "A to D"},
        BadLine{"DiskMissing", {"--disk", "A=@DIR/none.img"}, "can be read"},
        BadLine{"GeometryMalformed", {"--geometry", "C=80,2"}, "CYLINDERS"},
        BadLine{"GeometryOutOfRange", {"--geometry", "A=80,2,64"}, "63"},
        BadLine{"GeometryWithoutDisk", {"--geometry", "C=80,2,18"}, "no disk"},
        BadLine{"ConsoleModeUnknown", {"--console", "fancy"}, "fancy"},
        // An empty value is no value: never the option's default.
        BadLine{"ConsoleModeEmpty", {"--console", "", "@DIR/image.img"}, "--console: expected"},
        BadLine{"MemoryEmpty", {"--memory", "", "@DIR/image.img"}, "--memory: needs"},
        BadLine{"MemoryEmptyAfterEquals", {"--memory=", "@DIR/image.img"}, "--memory"},
        BadLine{"JobsEmpty", {"--each", "--jobs", "", "@DIR/image.img"}, "--jobs: needs"},
        BadLine{"MemoryMissing", {"--memory", "@DIR/none.bin"}, "--memory"},
        BadLine{"MemoryRemoteWithoutPort", {"--memory", "gdb:localhost"}, "gdb:HOST:PORT"},
        BadLine{"MemoryRemotePortNotANumber", {"--memory", "gdb:localhost:gdb"}, "gdb:HOST:PORT"},
        BadLine{"MemoryRemotePortOutOfRange", {"--memory", "gdb:localhost:65536"}, "gdb:HOST:PORT"},
        BadLine{"MemoryRemoteWithoutHost", {"--memory", "gdb::1234"}, "gdb:HOST:PORT"},
        BadLine{"MemoryIsADirectory", {"--memory", "@DIR"}, "not a memory image"},
        BadLine{"NothingAttached", {"a:"}, "nothing is attached"},
        BadLine{"OutputNotEmpty", {"--output", "@DIR", "a:"}, "not empty"},
        BadLine{"OutputIsAFile", {"--output", "@DIR/image.img"}, "not a directory"},
        BadLine{"OutputWithoutADirectory", {"--output="}, "--output"},
        BadLine{"BackupNotEmpty", {"--backup", "@DIR"}, "not empty"},
        BadLine{"BackupIsAFile", {"--backup", "@DIR/image.img"}, "not a directory"},
        BadLine{"BackupAndNoBackup", {"--backup", "@DIR/new", "--no-backup"}, "--no-backup"},
        BadLine{"RestoreWithADrive", {"--restore", "@DIR", "a:"}, "takes no drive"},
        BadLine{"RestoreWithAnImage", {"--restore", "@DIR", "@DIR/image.img"}, "takes no drive"},
        BadLine{"RestoreWithAFolder", {"--restore", "@DIR", "--folder", "E=@DIR"}, "takes no"},
        BadLine{"RestoreWithMemory", {"--restore", "@DIR", "--memory", "gdb:h:1"}, "takes no"},
        BadLine{"RestoreWithOutput", {"--restore", "@DIR", "--output", "@DIR/o"}, "goes with no"},
        BadLine{"RestoreWithDryRun", {"--restore", "@DIR", "--dry-run"}, "goes with no"},
        BadLine{"RestoreWithoutADirectory", {"--restore"}, "--restore"},
        // A list of paths that is a directory cannot be read, one a line or NUL-separated.
        BadLine{"FilesFromADirectory", {"--each", "--files-from", "@DIR"}, "--files-from"},
        BadLine{
            "FilesFromADirectoryNul", {"--each", "--null", "--files-from", "@DIR"}, "--files-from"},
        // An on/off option takes no value: "--dry-run=no" must not run for real.
        BadLine{"DryRunWithAValue", {"--dry-run=no", "@DIR/image.img"}, "--dry-run takes no value"},
        BadLine{"DryRunWithZero", {"--dry-run=0", "@DIR/image.img"}, "--dry-run takes no value"},
        BadLine{"ReadOnlyWithZero", {"--read-only=0", "@DIR/image.img"}, "--read-only takes no"},
        BadLine{"BatchWithAValue", {"--batch=1", "@DIR/image.img"}, "--batch takes no value"},
        BadLine{"QuietWithAValue", {"--quiet=no", "@DIR/image.img"}, "--quiet takes no value"},
        BadLine{"NoBackupWithAValue", {"--no-backup=", "@DIR/image.img"}, "--no-backup takes no"},
        BadLine{"NullWithAValue", {"--each", "--null=1", "@DIR/image.img"}, "--null takes no"},
        BadLine{"HelpWithAValue", {"--help=x"}, "--help takes no value"},
        BadLine{"VersionWithAValue", {"--version=1"}, "--version takes no value"},
        BadLine{"NoFreeFolderLetter",
                {"--folder", "E=@DIR", "--folder", "F=@DIR", "--folder", "G=@DIR", "--folder",
                 "H=@DIR", "--folder", "I=@DIR", "/"},
                "free"}),
    [](const ::testing::TestParamInfo<BadLine>& info) { return std::string(info.param.name); });

// A list of NUL-separated names given without --null is refused before anything is read: a
// line holding NUL bytes is no path.
TEST(CommandLine, ANulByteInAListOfLinesIsACommandLineError) {
    TempDir dir;
    for (const char* name : {"f1.img", "f2.img"}) {
        test::WriteFile(dir / name, std::string(1440 * 1024, '\0'));
    }
    const std::string first = (dir / "f1.img").string();
    const std::string second = (dir / "f2.img").string();
    const std::string list = (dir / "list").string();
    for (const std::string& text :
         {first + '\0' + second + '\0', first + "\n" + second + '\0' + "\n",
          first + std::string("\n\0\n", 3)}) {
        test::WriteFile(list, text);
        SCOPED_TRACE(text.size());
        auto parsed = Parse({"--each", "--files-from", list});
        ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
        const EarlyExit& early = std::get<EarlyExit>(parsed);
        EXPECT_EQ(early.code, 64);
        EXPECT_EQ(early.standard_error,
                  "velmo: --files-from " + list + ": a name holds a NUL byte: use --null\n");
    }
    // With --null the same list is two paths.
    test::WriteFile(list, first + '\0' + second + '\0');
    const CommandLine line = ParseOk({"--each", "--null", "--files-from", list});
    EXPECT_EQ(line.items, (std::vector<std::string>{first, second}));
}

TEST(CommandLine, SafetyOptionsAreTaken) {
    TempDir dir;
    std::filesystem::create_directory(dir / "empty");
    const std::string folder = "E=" + dir.path().string();
    const CommandLine plain = ParseOk({"--folder", folder, "e:"});
    EXPECT_FALSE(plain.dry_run);
    EXPECT_FALSE(plain.no_backup);
    EXPECT_FALSE(plain.output_dir || plain.backup_dir || plain.restore_dir);

    EXPECT_TRUE(ParseOk({"--dry-run", "--folder", folder, "e:"}).dry_run);
    EXPECT_TRUE(ParseOk({"--no-backup", "--folder", folder, "e:"}).no_backup);
    // An absent directory and an empty one are both fine.
    const CommandLine output =
        ParseOk({"--output", (dir / "absent").string(), "--folder", folder, "e:"});
    EXPECT_EQ(output.output_dir, (dir / "absent").string());
    const CommandLine backup =
        ParseOk({"--backup=" + (dir / "empty").string(), "--folder", folder, "e:"});
    EXPECT_EQ(backup.backup_dir, (dir / "empty").string());
    // The output directory was accepted above although it did not exist, so the parser must have
    // checked the path without creating it.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent")) << "nothing is made by the parser";
}

TEST(CommandLine, RestoreNeedsNoDrive) {
    TempDir dir;
    // Unlike --folder, --restore accepts a path that does not exist, and no drive has to be
    // attached.
    const CommandLine line = ParseOk({"--restore", (dir / "missing").string(), "--batch"});
    EXPECT_EQ(line.restore_dir, (dir / "missing").string());
    EXPECT_TRUE(line.parameters.empty());
}

TEST(CommandLine, AMemoryImageIsTaken) {
    TempDir dir;
    test::WriteFile(dir / "memory.img", std::string(1024, '\0'));
    const CommandLine line = ParseOk(
        {"--memory", (dir / "memory.img").string(), "--folder", "E=" + dir.path().string(), "e:"});
    ASSERT_TRUE(line.memory);
    EXPECT_EQ(*line.memory, (dir / "memory.img").string());
}

TEST(CommandLine, AGdbStubIsTakenAsTyped) {
    TempDir dir;
    // Ports 1 and 65535 are the ends of the accepted range. The bracketed host has colons of its
    // own, so the port cannot be found by splitting at the first colon after gdb:.
    for (const std::string memory : {"gdb:localhost:1234", "gdb:[::1]:1", "gdb:10.0.2.2:65535"}) {
        const CommandLine line =
            ParseOk({"--memory", memory, "--folder", "E=" + dir.path().string(), "e:"});
        ASSERT_TRUE(line.memory) << memory;
        EXPECT_EQ(*line.memory, memory);
    }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    for (const char* option : {"--help", "--version"}) {
        // What follows them is not looked at.
        auto parsed = Parse({option, "--bogus-after"});
        ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed)) << option;
        const EarlyExit& early = std::get<EarlyExit>(parsed);
        EXPECT_EQ(early.code, 0) << option;
        EXPECT_THAT(early.standard_output, HasSubstr("velmo")) << option;
        EXPECT_TRUE(early.standard_error.empty()) << option;
    }
    EXPECT_THAT(std::get<EarlyExit>(Parse({"--version"})).standard_output, HasSubstr("1.58"));
    EXPECT_THAT(std::get<EarlyExit>(Parse({"--help"})).standard_output, HasSubstr("--folder"));
}

}  // namespace
}  // namespace velmo
