#include "machine/host/backup_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "machine/host/rollback_journal.h"
#include "support/fixtures.h"
#include "support/same_bytes.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::SameBytes;
using test::TempDir;
using ::testing::HasSubstr;

// Sets an environment variable for one test, and puts the old value back.
class ScopedVariable {
public:
    // The old value is copied into a string before the variable is set, because setenv or unsetenv
    // may invalidate the pointer that getenv returned. A value of nullopt removes the variable for
    // the test.
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly after another test had set it.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // Empty when the variable was not set before, which makes the destructor unset it; a variable
    // set to an empty string is restored as such.
    std::optional<std::string> old_;
};

nlohmann::json ManifestOf(const fs::path& directory) {
    const Bytes bytes = test::ReadFile(directory / "manifest.json");
    return nlohmann::json::parse(std::string(bytes.begin(), bytes.end()));
}

Digest DigestOfText(const std::string& text) {
    return Sha256Of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
// directory made with mode 0700 compares equal to 0700. If stat fails, the zeroed struct gives 0.
unsigned ModeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Saves the file at path (as it is now) as the folder-file repair would, with after the digest
// of what the repair will write.
Status SaveNow(BackupDirectory& backup, const fs::path& path, const std::string& after) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const Bytes bytes = test::ReadFile(path);
    // The digest comes from a separate read through the path, while SaveFile gets the open
    // descriptor. The result is held in a variable so that the descriptor is closed before
    // returning.
    const Status saved = backup.SaveFile(path.string(), fd, Sha256Of(bytes), DigestOfText(after));
    ::close(fd);
    return saved;
}

// A journal beside image with the old bytes of one block and a write of it, as a transaction
// leaves it.
std::string MakeJournal(const fs::path& image, std::uint64_t block) {
    std::string path = image.string() + std::string(journal_suffix);
    auto journal = RollbackJournal::Create(path, fs::file_size(image));
    EXPECT_TRUE(journal.ok());
    const Bytes bytes = test::ReadFile(image);
    const auto at = static_cast<std::ptrdiff_t>(block * RollbackJournal::block_bytes);
    const Bytes old(bytes.begin() + at, bytes.begin() + at + 512);
    Bytes written = old;
    written[0] ^= 0xFF;
    EXPECT_TRUE(journal.value()->Save(block * RollbackJournal::block_bytes, old, written).ok());
    return path;
}

TEST(BackupDirectory, SavesAFolderFileWholeAndNamesItInTheManifest) {
    TempDir dir;
    const fs::path file = dir / "GAME.COM";
    test::WriteFile(file, std::string("original bytes of the program"));
    const fs::path where = dir / "backup" / "run";
    BackupDirectory backup(where.string());
    EXPECT_FALSE(fs::exists(where)) << "nothing is made before the first save";

    ASSERT_TRUE(SaveNow(backup, file, "repaired").ok());

    EXPECT_THAT(test::ReadFile(where / "files" / "1"), SameBytes(test::ReadFile(file)));
    EXPECT_EQ(ModeOf(where), 0700U);
    EXPECT_EQ(ModeOf(where / "files"), 0700U);
    EXPECT_EQ(ModeOf(where / "files" / "1"), 0600U);
    EXPECT_FALSE(fs::exists(where / "manifest.json.tmp"));
    const nlohmann::json manifest = ManifestOf(where);
    EXPECT_EQ(manifest["velmo"], VELMO_VERSION);
    EXPECT_TRUE(std::regex_match(manifest["created"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << manifest["created"];
    ASSERT_EQ(manifest["objects"].size(), 1U);
    const nlohmann::json& object = manifest["objects"][0];
    EXPECT_EQ(object["kind"], "folder-file");
    EXPECT_EQ(object["path"], file.string());
    EXPECT_EQ(object["sha256_before"], HexOf(Sha256Of(test::ReadFile(file))));
    EXPECT_EQ(object["sha256_after"], HexOf(DigestOfText("repaired")));
    EXPECT_EQ(object["saves"], nlohmann::json::array({"files/1"}));
    EXPECT_FALSE(object.contains("path_hex"));
}

TEST(BackupDirectory, OneEntryPerPathInTheOrderOfTheLastChange) {
    TempDir dir;
    const fs::path first = dir / "A.COM";
    const fs::path second = dir / "B.COM";
    test::WriteFile(first, std::string("a, as it was"));
    test::WriteFile(second, std::string("b, as it was"));
    BackupDirectory backup((dir / "backup").string());
    const Digest original_first = Sha256Of(test::ReadFile(first));

    ASSERT_TRUE(SaveNow(backup, first, "a once").ok());
    test::WriteFile(first, std::string("a once"));
    ASSERT_TRUE(SaveNow(backup, second, "b once").ok());
    ASSERT_TRUE(SaveNow(backup, first, "a twice").ok());

    const nlohmann::json objects = ManifestOf(dir / "backup")["objects"];
    ASSERT_EQ(objects.size(), 2U);
    EXPECT_EQ(objects[0]["path"], second.string());
    EXPECT_EQ(objects[1]["path"], first.string());
    EXPECT_EQ(objects[1]["saves"], nlohmann::json::array({"files/1", "files/3"}));
    EXPECT_EQ(objects[1]["sha256_before"], HexOf(original_first)) << "the first before stays";
    EXPECT_EQ(objects[1]["sha256_after"], HexOf(DigestOfText("a twice")));
    EXPECT_EQ(objects[1]["sha256_before_last"], HexOf(DigestOfText("a once")));
    EXPECT_EQ(objects[0]["sha256_before_last"], objects[0]["sha256_before"]);
    EXPECT_THAT(test::ReadFile(dir / "backup" / "files" / "3"), SameBytes(test::ReadFile(first)));
}

TEST(BackupDirectory, TakesEachJournalOfAnImageInTheOrderMade) {
    TempDir dir;
    const fs::path image = dir / "disk.img";
    test::WriteFile(image, std::string(8192, 'x'));
    const fs::path memory = dir / "memory.bin";
    test::WriteFile(memory, std::string(4096, 'm'));
    BackupDirectory backup((dir / "backup").string());
    const Digest before = Sha256Of(test::ReadFile(image));

    for (std::uint64_t transaction = 0; transaction < 2; ++transaction) {
        const std::string journal = MakeJournal(image, transaction);
        const Bytes journal_bytes = test::ReadFile(journal);
        ASSERT_TRUE(backup
                        .TakeJournal(image.string(), BackupKind::image, journal, before,
                                     DigestOfText("after " + std::to_string(transaction)))
                        .ok());
        EXPECT_FALSE(fs::exists(journal)) << "the journal leaves the image's side";
        const std::string name = std::to_string(transaction + 1) + ".velmo-journal";
        EXPECT_THAT(test::ReadFile(dir / "backup" / "journals" / name), SameBytes(journal_bytes));
    }
    const std::string memory_journal = MakeJournal(memory, 3);
    ASSERT_TRUE(backup
                    .TakeJournal(memory.string(), BackupKind::memory_image, memory_journal,
                                 DigestOfText("m"), DigestOfText("m2"))
                    .ok());

    const nlohmann::json objects = ManifestOf(dir / "backup")["objects"];
    ASSERT_EQ(objects.size(), 2U);
    EXPECT_EQ(objects[0]["kind"], "image");
    EXPECT_EQ(objects[0]["path"], image.string());
    EXPECT_EQ(objects[0]["saves"],
              nlohmann::json::array({"journals/1.velmo-journal", "journals/2.velmo-journal"}));
    EXPECT_EQ(objects[0]["sha256_before"], HexOf(before));
    EXPECT_EQ(objects[0]["sha256_after"], HexOf(DigestOfText("after 1")));
    EXPECT_EQ(objects[0]["sha256_before_last"], HexOf(DigestOfText("after 0")));
    EXPECT_EQ(objects[1]["kind"], "memory-image");
    EXPECT_EQ(objects[1]["saves"], nlohmann::json::array({"journals/3.velmo-journal"}));
}

TEST(BackupDirectory, AJournalOnAnotherFileSystemIsCopiedAndRemoved) {
    TempDir dir;
    const fs::path shm = "/dev/shm";
    struct stat tmp_status {};
    struct stat shm_status {};
    if (::stat(shm.c_str(), &shm_status) != 0 || ::stat(dir.path().c_str(), &tmp_status) != 0 ||
        shm_status.st_dev == tmp_status.st_dev || ::access(shm.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    std::string other = (shm / "velmo-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(other.data()), nullptr);
    const fs::path image = fs::path(other) / "disk.img";
    test::WriteFile(image, std::string(4096, 'd'));
    const std::string journal = MakeJournal(image, 2);
    const Bytes journal_bytes = test::ReadFile(journal);
    BackupDirectory backup((dir / "backup").string());

    const Status taken = backup.TakeJournal(image.string(), BackupKind::image, journal,
                                            DigestOfText("b"), DigestOfText("a"));
    const bool left = fs::exists(journal);
    fs::remove_all(other);

    ASSERT_TRUE(taken.ok());
    EXPECT_FALSE(left);
    EXPECT_THAT(test::ReadFile(dir / "backup" / "journals" / "1.velmo-journal"),
                SameBytes(journal_bytes));
}

TEST(BackupDirectory, AManifestThatCannotBeWrittenLeavesTheLastOneAndTheJournalBeside) {
    TempDir dir;
    const fs::path file = dir / "A.COM";
    test::WriteFile(file, std::string("first"));
    const fs::path image = dir / "disk.img";
    test::WriteFile(image, std::string(4096, 'i'));
    BackupDirectory backup((dir / "backup").string());
    ASSERT_TRUE(SaveNow(backup, file, "second").ok());
    const Bytes manifest = test::ReadFile(dir / "backup" / "manifest.json");
    // The temporary name is taken by a directory: the manifest cannot be written.
    fs::create_directory(dir / "backup" / "manifest.json.tmp");

    EXPECT_FALSE(SaveNow(backup, file, "third").ok());
    const std::string journal = MakeJournal(image, 0);
    const Bytes journal_bytes = test::ReadFile(journal);
    EXPECT_FALSE(backup
                     .TakeJournal(image.string(), BackupKind::image, journal, DigestOfText("b"),
                                  DigestOfText("a"))
                     .ok());

    EXPECT_THAT(test::ReadFile(dir / "backup" / "manifest.json"), SameBytes(manifest));
    EXPECT_FALSE(fs::exists(dir / "backup" / "files" / "2"));
    EXPECT_THAT(test::ReadFile(journal), SameBytes(journal_bytes))
        << "the journal is back beside the image";
    EXPECT_TRUE(fs::is_empty(dir / "backup" / "journals"));
    EXPECT_EQ(backup.objects().size(), 1U);
}

TEST(BackupDirectory, AJournalThatCannotBeMovedInLeavesTheLastManifestAndTheJournalBeside) {
    TempDir dir;
    const fs::path file = dir / "A.COM";
    test::WriteFile(file, std::string("first"));
    const fs::path image = dir / "disk.img";
    test::WriteFile(image, std::string(4096, 'i'));
    BackupDirectory backup((dir / "backup").string());
    ASSERT_TRUE(SaveNow(backup, file, "second").ok());
    const Bytes manifest = test::ReadFile(dir / "backup" / "manifest.json");
    // The journal's name in the backup is taken: the manifest naming it is written first, and
    // the move then fails.
    fs::create_directory(dir / "backup" / "journals");
    test::WriteFile(dir / "backup" / "journals" / "1.velmo-journal", std::string("taken"));
    const std::string journal = MakeJournal(image, 0);
    const Bytes journal_bytes = test::ReadFile(journal);

    EXPECT_FALSE(backup
                     .TakeJournal(image.string(), BackupKind::image, journal, DigestOfText("b"),
                                  DigestOfText("a"))
                     .ok());

    EXPECT_THAT(test::ReadFile(dir / "backup" / "manifest.json"), SameBytes(manifest));
    EXPECT_THAT(test::ReadFile(journal), SameBytes(journal_bytes));
    EXPECT_EQ(backup.objects().size(), 1U);
}

TEST(BackupDirectory, AFileThatChangedWhileReadIsNotSaved) {
    TempDir dir;
    const fs::path file = dir / "A.COM";
    test::WriteFile(file, std::string("what is there now"));
    std::FILE* messages = std::tmpfile();
    BackupDirectory backup((dir / "backup").string(), messages);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Passing the digest of another text stands for a file that changed between hashing and
    // saving. The messages go to a temporary file to keep them out of the test's output.
    const Status saved =
        backup.SaveFile(file.string(), fd, DigestOfText("what was hashed"), DigestOfText("x"));
    ::close(fd);
    std::fclose(messages);
    EXPECT_FALSE(saved.ok());
    EXPECT_FALSE(fs::exists(dir / "backup" / "files" / "1"));
    EXPECT_FALSE(fs::exists(dir / "backup" / "manifest.json"));
}

TEST(BackupDirectory, ADirectoryGivenThatIsNoLongerEmptyIsNotUsed) {
    TempDir dir;
    fs::create_directory(dir / "backup");
    test::WriteFile(dir / "backup" / "someone else's", std::string("x"));
    test::WriteFile(dir / "A.COM", std::string("a"));
    std::FILE* messages = std::tmpfile();
    BackupDirectory backup((dir / "backup").string(), messages);
    EXPECT_FALSE(SaveNow(backup, dir / "A.COM", "b").ok());
    // Writing and reading share one file position, so without this fgets would start at the end
    // and find nothing.
    std::rewind(messages);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, messages), nullptr);
    std::fclose(messages);
    EXPECT_THAT(line, HasSubstr("not empty"));
    EXPECT_FALSE(fs::exists(dir / "backup" / "manifest.json"));
}

TEST(BackupDirectory, ByDefaultANewDirectoryUnderTheStateHome) {
    TempDir dir;
    // Points to a directory that does not exist, so every level down to the run's own directory
    // has to be made, and its mode can be checked below.
    const ScopedVariable state("XDG_STATE_HOME", (dir / "state").string());
    test::WriteFile(dir / "A.COM", std::string("a"));
    BackupDirectory backup(std::nullopt);
    BackupDirectory other(std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "state"));

    ASSERT_TRUE(SaveNow(backup, dir / "A.COM", "b").ok());
    ASSERT_TRUE(SaveNow(other, dir / "A.COM", "b").ok());

    const fs::path root = dir / "state" / "velmo" / "backups";
    // The name is a UTC time and the process number. Both objects live in one process and may save
    // within the same second, so a further number is allowed to tell them apart.
    const std::regex name("\\d{8}T\\d{6}Z-" + std::to_string(::getpid()) + "(-\\d+)?");
    EXPECT_EQ(fs::path(backup.directory()).parent_path(), root);
    EXPECT_TRUE(std::regex_match(fs::path(backup.directory()).filename().string(), name))
        << backup.directory();
    EXPECT_NE(backup.directory(), other.directory()) << "one directory per run";
    for (const fs::path& made :
         {dir / "state", dir / "state" / "velmo", root, fs::path(backup.directory())}) {
        EXPECT_EQ(ModeOf(made), 0700U) << made;
    }
    EXPECT_TRUE(fs::exists(fs::path(backup.directory()) / "files" / "1"));
}

TEST(BackupDirectory, TheStateHomeDefaultsToTheHomeDirectory) {
    // Stays in force for the whole test, while the inner blocks end each XDG_STATE_HOME setting
    // before the next one starts.
    const ScopedVariable home("HOME", "/home/curator");
    {
        const ScopedVariable state("XDG_STATE_HOME", std::nullopt);
        EXPECT_EQ(DefaultBackupRoot(), "/home/curator/.local/state/velmo/backups");
    }
    {
        // A relative XDG_STATE_HOME is ignored, as the base directory rules say.
        const ScopedVariable state("XDG_STATE_HOME", "relative/state");
        EXPECT_EQ(DefaultBackupRoot(), "/home/curator/.local/state/velmo/backups");
    }
    const ScopedVariable state("XDG_STATE_HOME", "/var/lib/curator-state");
    EXPECT_EQ(DefaultBackupRoot(), "/var/lib/curator-state/velmo/backups");
}

TEST(BackupDirectory, FinishNamesTheDirectoryOnlyWhenSomethingWasSaved) {
    TempDir dir;
    test::WriteFile(dir / "A.COM", std::string("a"));
    BackupDirectory backup((dir / "backup").string());
    // Each call gives Finish a fresh temporary file and returns what was printed, so the second
    // result cannot contain the first.
    const auto finished = [&backup]() {
        std::FILE* out = std::tmpfile();
        backup.Finish(out);
        std::rewind(out);
        std::string text;
        // An int, not a char, so that EOF stays distinct from a byte of 0xFF.
        for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) {
            text += static_cast<char>(c);
        }
        std::fclose(out);
        return text;
    };
    EXPECT_EQ(finished(), "");
    ASSERT_TRUE(SaveNow(backup, dir / "A.COM", "b").ok());
    const std::string where = (dir / "backup").string();
    EXPECT_EQ(finished(), "velmo: the originals of what this run changed are in " + where +
                              "; velmo --restore " + where + " puts them back\n");
}

TEST(BackupDirectory, APathThatIsNotUtf8IsKeptWholeInHexadecimal) {
    TempDir dir;
    // The byte 0xC9 opens a two-byte UTF-8 sequence, but the dot after it is no continuation byte,
    // so the name is invalid UTF-8 and cannot stand in JSON as it is.
    const fs::path file = dir / std::string("CAF\xC9.COM");
    test::WriteFile(file, std::string("a"));
    BackupDirectory backup((dir / "backup").string());
    ASSERT_TRUE(SaveNow(backup, file, "b").ok());
    const nlohmann::json object = ManifestOf(dir / "backup")["objects"][0];
    // The readable path shows the bad byte as four plain characters: a backslash, x, c and 9.
    EXPECT_THAT(object["path"].get<std::string>(), HasSubstr("CAF\\xc9.COM"));
    std::string hex;
    for (const char c : file.string()) {
        static constexpr char digits[] = "0123456789abcdef";
        // Where char is signed, 0xC9 would be negative and index outside the digits. As unsigned
        // it is 201: the high half 12 gives c, the low half 9 gives 9.
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    // The hexadecimal covers the full path, directories included, two digits to a byte.
    EXPECT_EQ(object["path_hex"], hex);
}

}  // namespace
}  // namespace velmo
