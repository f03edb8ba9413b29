#include "machine/host/backup_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "machine/host/backup_directory.h"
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
using ::testing::IsEmpty;

// Image sizes in the tests are multiples of this, so 64 sectors make 32768 bytes. Block numbers
// given to ImageTransaction must stay below the sector count of the image.
constexpr std::size_t sector_bytes = 512;

// The code starts at -1, which is neither of the codes the tests expect (0 and 2), so a result
// that was never filled in cannot pass.
struct Restored {
    int code = -1;
    std::string report;
    std::string errors;
};

// Takes over the stream: it is closed here and must not be used afterwards. The rewind is needed
// because the writer left the position at the end, and C also demands a repositioning between
// writing and reading the same stream.
std::string Drain(std::FILE* file) {
    std::rewind(file);
    std::string text;
    // The character stays an int until it has been compared, so that a byte FF is not mistaken for
    // EOF.
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text += static_cast<char>(c);
    }
    std::fclose(file);
    return text;
}

// RestoreBackup writes its messages to C streams, so both are caught in temporary files, which the
// system removes when Drain closes them.
Restored Restore(const fs::path& directory) {
    std::FILE* report = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    Restored restored;
    restored.code = RestoreBackup(directory.string(), report, errors);
    restored.report = Drain(report);
    restored.errors = Drain(errors);
    return restored;
}

// The same seed gives the same bytes on each run, since the sequence of mt19937 is fixed by the
// C++ standard. The tests use a different seed for each content, so that original, repaired and
// later bytes can be told apart.
Bytes RandomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: a regular file's
// 0100751 becomes 0751. If stat fails, the failure is recorded and the zeroed status gives 0.
unsigned ModeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// A folder-file repair as the folder volume makes it: the original saved, then replaced.
void RepairFolderFile(BackupDirectory& backup, const fs::path& file, const Bytes& repaired) {
    // The descriptor refers to the original, so the save has to be finished before WriteFile below
    // replaces the content. An ASSERT that fails returns from this helper alone; the calling test
    // carries on with the failure recorded.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Both digests are recorded now, although the repaired bytes are not yet on disk: the second
    // one lets a restore recognise the file as the run left it.
    ASSERT_TRUE(
        backup.SaveFile(file.string(), fd, Sha256Of(test::ReadFile(file)), Sha256Of(repaired))
            .ok());
    ::close(fd);
    // The mode is read before the write and set again after it, so the repaired file has the
    // original's mode whatever the write does to it.
    const unsigned mode = ModeOf(file);
    test::WriteFile(file, repaired);
    fs::permissions(file, static_cast<fs::perms>(mode));
}

// One transaction on an image as the image store makes it: the old bytes of every block it
// overwrites journalled, the blocks written, the journal taken into the backup.
void ImageTransaction(BackupDirectory& backup, const fs::path& image, BackupKind kind,
                      const Digest& before, const std::vector<std::uint64_t>& blocks,
                      unsigned seed) {
    const std::string journal_path = image.string() + std::string(journal_suffix);
    auto journal = RollbackJournal::Create(journal_path, fs::file_size(image));
    ASSERT_TRUE(journal.ok());
    Bytes bytes = test::ReadFile(image);
    const Bytes fresh = RandomBytes(RollbackJournal::block_bytes, seed);
    for (const std::uint64_t block : blocks) {
        const auto at = static_cast<std::ptrdiff_t>(block * RollbackJournal::block_bytes);
        const Bytes old(bytes.begin() + at, bytes.begin() + at + 512);
        ASSERT_TRUE(journal.value()->Save(block * RollbackJournal::block_bytes, old, fresh).ok());
        std::copy(fresh.begin(), fresh.end(), bytes.begin() + at);
    }
    journal.value().reset();
    test::WriteFile(image, bytes);
    ASSERT_TRUE(
        backup.TakeJournal(image.string(), kind, journal_path, before, Sha256Of(bytes)).ok());
}

// Mode 0600 matters: a manifest that others may write is refused for that reason alone, which
// would hide the refusal a test is after.
void WriteManifest(const fs::path& directory, const nlohmann::json& manifest) {
    fs::create_directories(directory);
    test::WriteFile(directory / "manifest.json", manifest.dump());
    fs::permissions(directory / "manifest.json", fs::perms(0600));
}

TEST(Restore, AFolderFileIsPutBackByteForByteWithItsModeAndOwner) {
    TempDir dir;
    const fs::path file = dir / "games" / "GAME.COM";
    fs::create_directories(file.parent_path());
    const Bytes original = RandomBytes(3000, 1);
    test::WriteFile(file, original);
    fs::permissions(file, fs::perms(0751));
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
    }
    BackupDirectory backup((dir / "backup").string());
    RepairFolderFile(backup, file, RandomBytes(1200, 2));

    const Restored restored = Restore(dir / "backup");

    EXPECT_EQ(restored.code, 0) << restored.errors;
    EXPECT_THAT(restored.errors, IsEmpty());
    EXPECT_EQ(restored.report, "velmo: " + file.string() + ": put back as it was before the run\n");
    EXPECT_THAT(test::ReadFile(file), SameBytes(original));
    EXPECT_EQ(ModeOf(file), 0751U);
    if (root) {
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 1234U);
        EXPECT_EQ(status.st_gid, 5678U);
    }
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path(), file) << "nothing else is left in the folder";
    }
}

TEST(Restore, AFolderFileRepairedTwiceGetsItsFirstOriginal) {
    TempDir dir;
    const fs::path file = dir / std::string("CAF\xC9.COM");  // a name that is not UTF-8
    const Bytes original = RandomBytes(700, 3);
    test::WriteFile(file, original);
    BackupDirectory backup((dir / "backup").string());
    RepairFolderFile(backup, file, RandomBytes(600, 4));
    RepairFolderFile(backup, file, RandomBytes(500, 5));

    const Restored restored = Restore(dir / "backup");

    EXPECT_EQ(restored.code, 0) << restored.errors;
    EXPECT_THAT(test::ReadFile(file), SameBytes(original));
    EXPECT_THAT(restored.report, HasSubstr("CAF\\xc9.COM: put back"));
}

TEST(Restore, AnImageOrMemoryImageIsPutBackFromItsJournalsLastFirst) {
    for (const BackupKind kind : {BackupKind::image, BackupKind::memory_image}) {
        TempDir dir;
        const fs::path image = dir / "disk.img";
        const Bytes original = RandomBytes(64 * sector_bytes, 6);
        test::WriteFile(image, original);
        const Digest before = Sha256Of(original);
        BackupDirectory backup((dir / "backup").string());
        // The second transaction overwrites block 1 again: its journal holds the first one's
        // bytes, which must not win over the original.
        ImageTransaction(backup, image, kind, before, {0, 1, 10}, 7);
        ImageTransaction(backup, image, kind, before, {1, 20}, 8);
        ASSERT_NE(test::ReadFile(image), original);

        const Restored restored = Restore(dir / "backup");

        EXPECT_EQ(restored.code, 0) << restored.errors;
        EXPECT_THAT(test::ReadFile(image), SameBytes(original)) << BackupKindName(kind);
        EXPECT_EQ(restored.report,
                  "velmo: " + image.string() + ": put back as it was before the run\n");
        EXPECT_FALSE(fs::exists(image.string() + ".velmo-journal"))
            << "the restore's own journal is gone";

        const Restored again = Restore(dir / "backup");
        EXPECT_EQ(again.code, 0);
        EXPECT_EQ(again.report,
                  "velmo: " + image.string() + ": already as it was before the run\n");
        EXPECT_THAT(test::ReadFile(image), SameBytes(original));
    }
}

// A run stopped after the manifest named a save but before its change was final (or whose
// change the journal beside the image undid when it was next attached) leaves the object as
// it was before that change: it is put back too, from the saves before it.
TEST(Restore, AnObjectWhoseLastChangeNeverTookEffectIsPutBack) {
    TempDir dir;
    const fs::path file = dir / "A.COM";
    const Bytes file_original = RandomBytes(700, 20);
    test::WriteFile(file, file_original);
    const fs::path image = dir / "disk.img";
    const Bytes image_original = RandomBytes(64 * sector_bytes, 21);
    test::WriteFile(image, image_original);
    BackupDirectory backup((dir / "backup").string());
    RepairFolderFile(backup, file, RandomBytes(600, 22));
    const Bytes file_between = test::ReadFile(file);
    RepairFolderFile(backup, file, RandomBytes(500, 23));
    ImageTransaction(backup, image, BackupKind::image, Sha256Of(image_original), {0, 1}, 24);
    const Bytes image_between = test::ReadFile(image);
    ImageTransaction(backup, image, BackupKind::image, Sha256Of(image_original), {1, 5}, 25);
    // As the stopped run left them: the last changes undone, the last journal never moved in.
    test::WriteFile(file, file_between);
    test::WriteFile(image, image_between);
    fs::remove(dir / "backup" / "journals" / "2.velmo-journal");

    const Restored restored = Restore(dir / "backup");

    EXPECT_EQ(restored.code, 0) << restored.errors;
    EXPECT_THAT(test::ReadFile(file), SameBytes(file_original));
    EXPECT_THAT(test::ReadFile(image), SameBytes(image_original));
}

TEST(Restore, AnObjectChangedSinceTheRunIsNamedAndLeftAlone) {
    TempDir dir;
    const fs::path file = dir / "A.COM";
    const fs::path image = dir / "disk.img";
    test::WriteFile(file, RandomBytes(100, 9));
    test::WriteFile(image, RandomBytes(16 * sector_bytes, 10));
    BackupDirectory backup((dir / "backup").string());
    RepairFolderFile(backup, file, RandomBytes(90, 11));
    ImageTransaction(backup, image, BackupKind::image, Sha256Of(test::ReadFile(image)), {3}, 12);
    // Another program writes both after the run.
    const Bytes file_now = RandomBytes(95, 13);
    test::WriteFile(file, file_now);
    Bytes image_now = test::ReadFile(image);
    image_now[5000] ^= 0xFF;
    test::WriteFile(image, image_now);

    const Restored restored = Restore(dir / "backup");

    EXPECT_EQ(restored.code, 2);
    EXPECT_THAT(restored.errors,
                HasSubstr("velmo: " + file.string() + ": changed since the run; left as it is\n"));
    EXPECT_THAT(restored.errors,
                HasSubstr("velmo: " + image.string() + ": changed since the run; left as it is\n"));
    EXPECT_THAT(test::ReadFile(file), SameBytes(file_now));
    EXPECT_THAT(test::ReadFile(image), SameBytes(image_now));
}

TEST(Restore, AMissingObjectOrManifestIsNamed) {
    TempDir dir;
    const fs::path file = dir / "A.COM";
    test::WriteFile(file, std::string("a"));
    BackupDirectory backup((dir / "backup").string());
    RepairFolderFile(backup, file, Bytes{'b'});
    fs::remove(file);

    const Restored missing_object = Restore(dir / "backup");
    EXPECT_EQ(missing_object.code, 2);
    EXPECT_THAT(missing_object.errors, HasSubstr(file.string() + ": missing"));
    // The backup still holds a copy, yet a file that was removed is not created again.
    EXPECT_FALSE(fs::exists(file));

    fs::remove(dir / "backup" / "manifest.json");
    const Restored missing_manifest = Restore(dir / "backup");
    EXPECT_EQ(missing_manifest.code, 2);
    EXPECT_THAT(missing_manifest.errors, HasSubstr("manifest.json: cannot be read"));

    // JSON cut off in the middle of a word, so it cannot be parsed at all.
    test::WriteFile(dir / "backup" / "manifest.json", std::string("{\"objects\": [tru"));
    const Restored garbled = Restore(dir / "backup");
    EXPECT_EQ(garbled.code, 2);
    EXPECT_THAT(garbled.errors, HasSubstr("not a backup manifest"));
}

// One "saves" entry that must not be followed. The name also labels the test and selects the
// symbolic link to plant; message_part is the text expected among the errors.
struct HostileSave {
    const char* name;
    std::string save;
    const char* message_part;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of a dump of the
// struct's bytes.
void PrintTo(const HostileSave& save, std::ostream* out) {
    *out << save.name;
}

class RestoreHostileManifest : public ::testing::TestWithParam<HostileSave> {};

// Every manifest here would put the attacker's bytes into the file if it were followed: its
// "after" digest is the file's digest now, its "before" the attacker's bytes.
TEST_P(RestoreHostileManifest, WritesNothing) {
    TempDir dir;
    const fs::path file = dir / "victim.txt";
    const Bytes now = RandomBytes(64, 14);
    test::WriteFile(file, now);
    const Bytes evil(64, 'E');
    fs::create_directories(dir / "outside");
    test::WriteFile(dir / "outside" / "evil", evil);
    const fs::path backup = dir / "backup";
    fs::create_directories(backup / "files");
    std::string save = GetParam().save;
    const auto at = save.find("@DIR");
    if (at != std::string::npos) {
        save.replace(at, 4, dir.path().string());
    }
    if (std::string(GetParam().name) == "SymbolicLinkAsTheCopy") {
        fs::create_symlink(dir / "outside" / "evil", backup / "files" / "1");
    }
    if (std::string(GetParam().name) == "SymbolicLinkOnTheWay") {
        fs::remove(backup / "files");
        fs::create_directory_symlink(dir / "outside", backup / "files");
    }
    WriteManifest(backup, {{"velmo", "1.58"},
                           {"created", "2026-01-01T00:00:00Z"},
                           {"objects",
                            {{{"kind", "folder-file"},
                              {"path", file.string()},
                              {"sha256_before", HexOf(Sha256Of(evil))},
                              {"sha256_after", HexOf(Sha256Of(now))},
                              {"saves", {save}}}}}});

    const Restored restored = Restore(backup);

    EXPECT_EQ(restored.code, 2);
    EXPECT_THAT(restored.errors, HasSubstr(GetParam().message_part));
    EXPECT_THAT(test::ReadFile(file), SameBytes(now));
}

// The first five entries are refused for the form of the path. The last two have an acceptable
// form and fail when the copy is to be read, hence the other message.
INSTANTIATE_TEST_SUITE_P(
    Table, RestoreHostileManifest,
    ::testing::Values(HostileSave{"ParentDirectory", "../outside/evil", "not understood"},
                      HostileSave{"ParentOnTheWay", "files/../../outside/evil", "not understood"},
                      HostileSave{"AbsolutePath", "@DIR/outside/evil", "not understood"},
                      HostileSave{"EmptyName", "", "not understood"},
                      HostileSave{"DotFirst", "./files/1", "not understood"},
                      HostileSave{"SymbolicLinkAsTheCopy", "files/1", "cannot be read"},
                      HostileSave{"SymbolicLinkOnTheWay", "files/evil", "cannot be read"}),
    [](const ::testing::TestParamInfo<HostileSave>& info) { return std::string(info.param.name); });

TEST(Restore, AManifestOthersMayWriteIsNotFollowed) {
    TempDir dir;
    const fs::path file = dir / "A.COM";
    test::WriteFile(file, std::string("a"));
    BackupDirectory backup((dir / "backup").string());
    RepairFolderFile(backup, file, Bytes{'b'});
    fs::permissions(dir / "backup" / "manifest.json", fs::perms(0666));

    const Restored restored = Restore(dir / "backup");

    EXPECT_EQ(restored.code, 2);
    EXPECT_THAT(restored.errors, HasSubstr("may be written by others; nothing put back"));
    EXPECT_THAT(test::ReadFile(file), SameBytes(Bytes{'b'}));
}

TEST(Restore, JournalsThatDoNotGiveBackTheOriginalWriteNothing) {
    TempDir dir;
    const fs::path image = dir / "disk.img";
    test::WriteFile(image, RandomBytes(16 * sector_bytes, 15));
    BackupDirectory backup((dir / "backup").string());
    ImageTransaction(backup, image, BackupKind::image, Sha256Of(test::ReadFile(image)), {2}, 16);
    const Bytes repaired = test::ReadFile(image);
    // The manifest names another original than the journal holds.
    const Bytes text = test::ReadFile(dir / "backup" / "manifest.json");
    nlohmann::json manifest = nlohmann::json::parse(std::string(text.begin(), text.end()));
    manifest["objects"][0]["sha256_before"] = HexOf(Sha256Of(Bytes(16 * sector_bytes, 0)));
    WriteManifest(dir / "backup", manifest);

    const Restored restored = Restore(dir / "backup");

    EXPECT_EQ(restored.code, 2);
    EXPECT_THAT(restored.errors, HasSubstr("do not give back its original; left as it is"));
    EXPECT_THAT(test::ReadFile(image), SameBytes(repaired));
}

TEST(Restore, AnImageAnotherProgramHoldsIsLeftAlone) {
    TempDir dir;
    const fs::path image = dir / "disk.img";
    test::WriteFile(image, RandomBytes(16 * sector_bytes, 17));
    BackupDirectory backup((dir / "backup").string());
    ImageTransaction(backup, image, BackupKind::image, Sha256Of(test::ReadFile(image)), {2}, 18);
    const Bytes repaired = test::ReadFile(image);
    const int holder = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);

    const Restored restored = Restore(dir / "backup");
    ::close(holder);

    EXPECT_EQ(restored.code, 2);
    EXPECT_THAT(restored.errors, HasSubstr("another program holds it"));
    EXPECT_THAT(test::ReadFile(image), SameBytes(repaired));
}

TEST(Restore, AnImageWithAJournalBesideItIsLeftForItsRollback) {
    TempDir dir;
    const fs::path image = dir / "disk.img";
    test::WriteFile(image, RandomBytes(16 * sector_bytes, 19));
    BackupDirectory backup((dir / "backup").string());
    ImageTransaction(backup, image, BackupKind::image, Sha256Of(test::ReadFile(image)), {2}, 20);
    const Bytes repaired = test::ReadFile(image);
    auto stopped = RollbackJournal::Create(image.string() + ".velmo-journal", 16 * sector_bytes);
    ASSERT_TRUE(stopped.ok());

    const Restored restored = Restore(dir / "backup");

    EXPECT_EQ(restored.code, 2);
    EXPECT_THAT(restored.errors, HasSubstr("a rollback journal lies beside it"));
    EXPECT_THAT(test::ReadFile(image), SameBytes(repaired));
}

}  // namespace
}  // namespace velmo
