#include "machine/host/output_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/fixtures.h"
#include "support/same_bytes.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::SameBytes;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An object whose overlay holds the given changes, by relative path; an empty Bytes value
// stands for a change whose writing fails.
class FakeOverlaid final : public Overlaid {
public:
    explicit FakeOverlaid(std::map<std::string, Bytes> changes) : changes_(std::move(changes)) {}

    std::vector<OverlaidChange> OverlaidChanges() override {
        std::vector<OverlaidChange> changes;
        for (const auto& [path, bytes] : changes_) {
            // The lambda takes its own copy of the bytes, so a change stays usable after the
            // loop's references are gone and does not depend on the map.
            changes.push_back(OverlaidChange{
                path, [bytes = bytes](int out_fd) -> Status {
                    if (bytes.empty()) {
                        return Status::Failure(dos_general_failure);
                    }
                    // Writes at offset 0 whatever the descriptor's position is. A short write
                    // counts as a failure, just as -1 does, because the result must equal the full
                    // size.
                    const ssize_t written = ::pwrite(out_fd, bytes.data(), bytes.size(), 0);
                    return written == static_cast<ssize_t>(bytes.size())
                               ? Status()
                               : Status::Failure(dos_general_failure);
                }});
        }
        return changes;
    }

private:
    std::map<std::string, Bytes> changes_;
};

struct Written {
    Status status;
    std::string messages;
};

// Catches the messages in an unnamed temporary file, since WriteOutput takes a FILE*. WriteOutput
// must have returned before the rewind, and without the rewind the loop would start reading at the
// end and find nothing.
Written Write(const fs::path& dir, const std::vector<std::pair<std::string, Overlaid*>>& objects) {
    std::FILE* messages = std::tmpfile();
    Written written{WriteOutput(dir.string(), objects, messages), {}};
    std::rewind(messages);
    // c is an int so that EOF stays distinct from a byte of 0xFF.
    for (int c = std::fgetc(messages); c != EOF; c = std::fgetc(messages)) {
        written.messages += static_cast<char>(c);
    }
    std::fclose(messages);
    return written;
}

// Every file below root, by its path below root.
std::map<std::string, Bytes> FilesBelow(const fs::path& root) {
    // Directories are not entered in the map, so comparisons see regular files alone. Paths
    // relative to root keep the expected values free of the temporary directory's name.
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = test::ReadFile(entry.path());
        }
    }
    return files;
}

TEST(WriteOutput, EveryChangeLandsWholeAtItsPlace) {
    TempDir dir;
    const Bytes image(std::size_t{1440} * 1024, 0xF6);
    const Bytes program = {'M', 'Z', 1, 2, 3};
    const Bytes other = {0xE9, 0, 0};
    const Bytes memory(std::size_t{640} * 1024, 0x90);
    FakeOverlaid disk({{"floppy.img", image}});
    FakeOverlaid folder({{"GAMES/DOOM/DOOM.EXE", program}, {"COMMAND.COM", other}});
    FakeOverlaid unchanged({});
    FakeOverlaid memory_image({{"memory.bin", memory}});
    const fs::path out = dir / "out";

    // F has no changes and G has a null object; neither may add a file, a message or a failure. An
    // empty name puts an object's files directly in out, while E becomes a directory above its
    // files.
    const Written written = Write(
        out, {{"", &disk}, {"E", &folder}, {"F", &unchanged}, {"", &memory_image}, {"G", nullptr}});

    EXPECT_TRUE(written.status.ok());
    EXPECT_THAT(written.messages, IsEmpty());
    const std::map<std::string, Bytes> expected = {{"floppy.img", image},
                                                   {"E/GAMES/DOOM/DOOM.EXE", program},
                                                   {"E/COMMAND.COM", other},
                                                   {"memory.bin", memory}};
    EXPECT_EQ(FilesBelow(out), expected) << "and no temporary file is left";
    struct stat status {};
    ASSERT_EQ(::stat(out.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
    // the directory made by the call must be open to its owner alone.
    EXPECT_EQ(status.st_mode & 07777, 0700U);
}

TEST(WriteOutput, TwoObjectsOfOneNameAreAnErrorNotAnOverwrite) {
    TempDir dir;
    FakeOverlaid first({{"disk.img", Bytes(512, 1)}});
    FakeOverlaid second({{"disk.img", Bytes(512, 2)}});

    const Written written = Write(dir / "out", {{"", &first}, {"", &second}});

    EXPECT_FALSE(written.status.ok());
    EXPECT_THAT(written.messages, HasSubstr("disk.img: two changed objects have this name"));
    EXPECT_THAT(test::ReadFile(dir / "out" / "disk.img"), SameBytes(Bytes(512, 1)));
}

TEST(WriteOutput, ANameOutsideTheDirectoryIsNotWritten) {
    TempDir dir;
    FakeOverlaid hostile(
        {{"../escaped", Bytes{1}}, {"/tmp/escaped", Bytes{2}}, {"a/../../escaped", Bytes{3}}});
    FakeOverlaid fine({{"ok.img", Bytes{4}}});

    const Written written = Write(dir / "out", {{"", &hostile}, {"", &fine}});

    EXPECT_FALSE(written.status.ok());
    // One message line for each of the three refused names.
    EXPECT_EQ(std::count(written.messages.begin(), written.messages.end(), '\n'), 3);
    EXPECT_THAT(written.messages, HasSubstr("not a plain name below it"));
    // Both relative names resolve to this path: out/../escaped and out/a/../../escaped.
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    // The object after the refused names is still written, so one bad name does not end the run.
    EXPECT_EQ(FilesBelow(dir / "out"), (std::map<std::string, Bytes>{{"ok.img", Bytes{4}}}));
}

TEST(WriteOutput, AChangeThatCannotBeWrittenLeavesNothingAtItsName) {
    TempDir dir;
    FakeOverlaid failing({{"GAME.COM", Bytes{}}, {"OTHER.COM", Bytes{7}}});

    const Written written = Write(dir / "out", {{"E", &failing}});

    EXPECT_FALSE(written.status.ok());
    EXPECT_THAT(written.messages, HasSubstr("E/GAME.COM: cannot be written"));
    // The map hands over GAME.COM before OTHER.COM, so this also shows that a failed change does
    // not stop the next one.
    EXPECT_EQ(FilesBelow(dir / "out"), (std::map<std::string, Bytes>{{"E/OTHER.COM", Bytes{7}}}));
}

TEST(WriteOutput, ASymbolicLinkPlantedInTheDirectoryIsNotFollowed) {
    TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "elsewhere");
    // With out/E linked to elsewhere, following the link would create elsewhere/GAME.COM.
    fs::create_directory_symlink(dir / "elsewhere", dir / "out" / "E");
    FakeOverlaid folder({{"GAME.COM", Bytes{1}}});

    const Written written = Write(dir / "out", {{"E", &folder}});

    EXPECT_FALSE(written.status.ok());
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace velmo
