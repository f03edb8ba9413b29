// The one write path of an image: its rollback journal (a repair killed half-way, a write that
// fails, a repair made final into the backup), its lock against other writers, write
// protection by mode, and the overlay of a run that changes nothing.
#include "machine/host/image_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "machine/host/host_dos.h"
#include "machine/host/image_drive.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/loop_device.h"
#include "support/safety.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// This is 1474560 bytes, or 2880 blocks of 512, so the tests can name a block by dividing an
// offset by 512.
constexpr std::size_t kImageBytes = 1440 * 1024;

// Bytes that differ from block to block and within each.
Bytes Patterned(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The sum is cut to its low 8 bits. The factor 7 is odd, so 256 bytes in a row are all
        // different, and i / 512 shifts the pattern by one for each block. With seed 1, byte 0 is
        // 1, byte 1 is 8 and byte 512 is 3586 mod 256 = 2, so a block restored to the wrong place
        // shows up in a comparison.
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 512);
    }
    return bytes;
}

// This holds for an image that is a regular file. The journal of a block device lies elsewhere,
// and its test builds that path itself.
std::string JournalOf(const fs::path& image) {
    return image.string() + ".velmo-journal";
}

// The fields not set here keep their defaults, so a test adds a backup, an overlay or read_only on
// top. The store writes to this stream even while it is being destroyed, so the Messages object
// has to outlive the store.
RunSafety SafetyTo(const Messages& messages) {
    RunSafety safety;
    safety.messages = messages.get();
    return safety;
}

// A failed read marks the test as failed but does not stop it, so the caller's own comparison
// still runs on the buffer.
Bytes ReadBack(ImageStore& store, std::uint64_t offset, std::size_t count) {
    Bytes bytes(count);
    EXPECT_TRUE(store.Read(offset, bytes).ok());
    return bytes;
}

class ImageStoreTest : public ::testing::Test {
protected:
    // The bytes stay in memory as the reference for every "nothing changed" check, since the file
    // itself is what the tests alter.
    void SetUp() override {
        original = Patterned(kImageBytes, 1);
        WriteFile(image, original);
    }

    // The repair of the tests: a change across three blocks and one inside another.
    static bool Repair(ImageStore& store, int writes) {
        const Bytes first = Patterned(700, 0x80);
        const Bytes second = Patterned(20, 0x90);
        const Bytes third = Patterned(1024, 0xA0);
        // The first step covers bytes 1000 to 1699 (blocks 1, 2 and 3), the second 5000 to 5019
        // (inside block 9), the third 1100 to 2123 (blocks 2, 3 and 4). The third overlaps the
        // first on purpose: an undo has to give back the bytes from before the first change to
        // blocks 2 and 3, not those the first step wrote. The vector points at the locals above,
        // so it must not outlive them.
        const std::vector<std::pair<std::uint64_t, const Bytes*>> steps = {
            {1000, &first}, {5000, &second}, {1100, &third}};
        // The count must lie between 0 and 3, because it indexes the steps without a check.
        for (int i = 0; i < writes; ++i) {
            const auto& [offset, bytes] = steps[static_cast<std::size_t>(i)];
            if (!store.Write(offset, *bytes).ok()) {
                // Neither Commit nor Rollback is called here, on success or on failure: the
                // transaction stays as the store left it, and the test decides how it ends.
                return false;
            }
        }
        return true;
    }

    // Declared before the image path, which is initialised from it.
    TempDir dir;
    fs::path image = dir / "disk.img";
    Bytes original;
};

TEST_F(ImageStoreTest, ARepairKilledAtAnyWriteIsUndoneWhenTheImageIsAttachedAgain) {
    for (int writes = 1; writes <= 3; ++writes) {
        WriteFile(image, original);
        ASSERT_TRUE(KilledAfter([&] {
            RunSafety quiet;
            quiet.messages = nullptr;
            auto store = ImageStore::Open(image.string(), quiet);
            if (!store.ok() || !Repair(*store.value(), writes) ||
                !store.value()->in_transaction()) {
                return false;
            }
            // Killed with the store still open: it never goes.
            static_cast<void>(store.value().release());
            return true;
        })) << writes;
        ASSERT_NE(ReadFile(image), original) << writes;
        ASSERT_TRUE(fs::exists(JournalOf(image))) << writes;

        Messages messages;
        auto store = ImageStore::Open(image.string(), SafetyTo(messages));
        ASSERT_TRUE(store.ok());
        EXPECT_THAT(ReadFile(image), SameBytes(original)) << writes;
        EXPECT_FALSE(fs::exists(JournalOf(image))) << writes;
        EXPECT_TRUE(store.value()->writable());
        EXPECT_THAT(messages.Lines(),
                    ElementsAre("velmo: " + image.string() +
                                ": a repair interrupted in an earlier run was undone from " +
                                JournalOf(image)))
            << writes;
    }
}

TEST_F(ImageStoreTest, ARepairStillOpenWhenTheStoreGoesIsUndone) {
    Messages messages;
    {
        auto store = ImageStore::Open(image.string(), SafetyTo(messages));
        ASSERT_TRUE(store.ok());
        ASSERT_TRUE(Repair(*store.value(), 3));
        EXPECT_THAT(ReadBack(*store.value(), 1100, 1024), SameBytes(Patterned(1024, 0xA0)));
    }
    EXPECT_THAT(ReadFile(image), SameBytes(original));
    EXPECT_FALSE(fs::exists(JournalOf(image)));
    EXPECT_THAT(messages.Lines(),
                ElementsAre("velmo: " + image.string() +
                            ": a repair still in progress when velmo ended was undone"));
}

TEST_F(ImageStoreTest, CommitHandsTheJournalToTheBackupWithTheDigestsBeforeAndAfter) {
    Messages messages;
    RecordingSink sink(dir / "backup");
    RunSafety safety = SafetyTo(messages);
    safety.backups = &sink;
    auto opened = ImageStore::Open(image.string(), safety);
    ASSERT_TRUE(opened.ok());
    ImageStore& store = *opened.value();

    ASSERT_TRUE(Repair(store, 2));
    EXPECT_TRUE(fs::exists(JournalOf(image)));
    ASSERT_TRUE(store.Commit().ok());
    EXPECT_FALSE(store.in_transaction());
    EXPECT_FALSE(fs::exists(JournalOf(image)));
    const Bytes after_first = ReadFile(image);
    ASSERT_EQ(sink.taken.size(), 1U);
    EXPECT_EQ(sink.taken[0].object_path, image.string());
    EXPECT_EQ(sink.taken[0].kind, BackupKind::image);
    EXPECT_EQ(sink.taken[0].journal_path, JournalOf(image));
    EXPECT_EQ(sink.taken[0].before, Sha256Of(original));
    EXPECT_EQ(sink.taken[0].after, Sha256Of(after_first));

    // The journal kept holds exactly what puts the image back as it was.
    Bytes restored = after_first;
    const int kept = ::open(sink.taken[0].kept.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    auto applied = ApplyJournal(kept, [&restored](std::uint64_t offset,
                                                  std::span<const std::uint8_t> old) {
        std::copy(old.begin(), old.end(), restored.begin() + static_cast<std::ptrdiff_t>(offset));
        return Status();
    });
    ::close(kept);
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(applied.value().record_count, 4U);  // blocks 1, 2, 3 and 9
    EXPECT_THAT(restored, SameBytes(original));

    // A second repair: "before" is still the image before the run's first change.
    const Bytes more = Patterned(512, 0x33);
    ASSERT_TRUE(store.Write(512 * 100, more).ok());
    ASSERT_TRUE(store.Commit().ok());
    ASSERT_EQ(sink.taken.size(), 2U);
    EXPECT_EQ(sink.taken[1].before, Sha256Of(original));
    EXPECT_EQ(sink.taken[1].after, Sha256Of(ReadFile(image)));

    // A transaction that puts back what it changed leaves nothing to keep.
    ASSERT_TRUE(store.Write(0, Bytes(512, 0xEE)).ok());
    ASSERT_TRUE(store.Write(0, std::span(original).first(512)).ok());
    ASSERT_TRUE(store.Commit().ok());
    EXPECT_EQ(sink.taken.size(), 2U);
    EXPECT_FALSE(fs::exists(JournalOf(image)));
    EXPECT_THAT(messages.Lines(), IsEmpty());
}

TEST_F(ImageStoreTest, WithoutABackupTheJournalIsDeletedAtCommit) {
    // The overload that takes a bool opens a writable image here, with no backup to receive a
    // journal.
    auto store = ImageStore::Open(image.string(), false);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(Repair(*store.value(), 3));
    ASSERT_TRUE(store.value()->Commit().ok());
    EXPECT_FALSE(fs::exists(JournalOf(image)));
    // The store goes before the file is read, to show that its destructor undoes an open
    // transaction but leaves a committed one alone.
    store.value().reset();
    EXPECT_NE(ReadFile(image), original);  // the repair stays
}

TEST_F(ImageStoreTest, ABackupThatCannotTakeTheJournalUndoesTheRepair) {
    Messages messages;
    RecordingSink sink(dir / "backup");
    sink.refuse = true;
    RunSafety safety = SafetyTo(messages);
    safety.backups = &sink;
    auto store = ImageStore::Open(image.string(), safety);
    ASSERT_TRUE(store.ok());
    const std::uint64_t generation = store.value()->generation();
    ASSERT_TRUE(Repair(*store.value(), 3));
    EXPECT_FALSE(store.value()->Commit().ok());
    EXPECT_THAT(ReadFile(image), SameBytes(original));
    EXPECT_FALSE(fs::exists(JournalOf(image)));
    EXPECT_GT(store.value()->generation(), generation);
    EXPECT_THAT(messages.Lines(),
                ElementsAre("velmo: " + image.string() +
                            ": the journal of the repair could not be kept in the run's backup: "
                            "the repair was undone"));
}

TEST_F(ImageStoreTest, AWriteThatFailsForRealMidRepairUndoesTheRepairFirst) {
    const fs::path log = dir / "messages.txt";
    // A child whose files may not grow past 64 KiB: a write at 1 MiB fails with EFBIG, as on a
    // full file system, while the journal (at its start) is written.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::FILE* out = std::fopen(log.c_str(), "w");
        RunSafety safety;
        safety.messages = out;
        auto store = ImageStore::Open(image.string(), safety);
        if (!store.ok() || !store.value()->Write(1000, Patterned(700, 0x80)).ok()) {
            ::_exit(3);
        }
        const Status failed = store.value()->Write(1024 * 1024, Patterned(600, 0x90));
        const bool rolled_back = !store.value()->in_transaction();
        std::fclose(out);
        ::_exit(failed.error() == dos_general_failure && rolled_back ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_THAT(ReadFile(image), SameBytes(original));
    EXPECT_FALSE(fs::exists(JournalOf(image)));
    const Bytes text = ReadFile(log);
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "velmo: " + image.string() +
                  ": a write failed (File too large): the repair in progress was undone\n");
}

// The small reads a scan makes again and again are served from blocks kept since the image
// was opened: what they show follows the store's own writes and rollbacks; a BIOS read and a
// reopen see the file afresh.
TEST_F(ImageStoreTest, KeptBlocksFollowEveryChangeAndAReopenSeesTheFileAfresh) {
    const Messages messages;
    auto opened = ImageStore::Open(image.string(), SafetyTo(messages));
    ASSERT_TRUE(opened.ok());
    ImageStore& store = *opened.value();
    const auto expected = [](const Bytes& file, std::uint64_t offset, std::size_t count) {
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                     file.begin() + static_cast<std::ptrdiff_t>(offset + count));
    };
    // Reads within a block, across two, and the last bytes of the image (a short block).
    const std::vector<std::pair<std::uint64_t, std::size_t>> reads = {
        {0, 512}, {4090, 17}, {8192, 4096}, {kImageBytes - 300, 300}, {1000, 3000}};
    for (const auto& [offset, count] : reads) {
        EXPECT_THAT(ReadBack(store, offset, count), SameBytes(expected(original, offset, count)))
            << offset;
    }
    // The store's own write is what the kept blocks show.
    ASSERT_TRUE(Repair(store, 3));
    Bytes repaired = original;
    const Bytes first = Patterned(700, 0x80);
    const Bytes second = Patterned(20, 0x90);
    const Bytes third = Patterned(1024, 0xA0);
    std::copy(first.begin(), first.end(), repaired.begin() + 1000);
    std::copy(second.begin(), second.end(), repaired.begin() + 5000);
    std::copy(third.begin(), third.end(), repaired.begin() + 1100);
    for (const auto& [offset, count] : reads) {
        EXPECT_THAT(ReadBack(store, offset, count), SameBytes(expected(repaired, offset, count)))
            << offset;
    }
    // Undone, the old bytes are back.
    ASSERT_TRUE(store.Rollback().ok());
    for (const auto& [offset, count] : reads) {
        EXPECT_THAT(ReadBack(store, offset, count), SameBytes(expected(original, offset, count)))
            << offset;
    }
    // Another program changes the file: a BIOS read sees it (and the blocks it covers follow),
    // and so does every read after the image is opened afresh.
    Bytes changed = original;
    changed[100] ^= 0xFF;
    changed[9000] ^= 0xFF;
    WriteFile(image, changed);
    Bytes sector(512);
    ASSERT_TRUE(store.ReadThrough(0, sector).ok());
    EXPECT_EQ(sector, expected(changed, 0, 512));
    EXPECT_THAT(ReadBack(store, 0, 512), SameBytes(expected(changed, 0, 512)));
    ASSERT_TRUE(store.Reopen().ok());
    EXPECT_THAT(ReadBack(store, 8192, 4096), SameBytes(expected(changed, 8192, 4096)));
}

TEST_F(ImageStoreTest, AJournalThatCannotBeCreatedWriteProtectsTheImage) {
    Messages messages;
    auto store = ImageStore::Open(image.string(), SafetyTo(messages));
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store.value()->writable());
    // Something else now lies where the journal would go.
    fs::create_directory(JournalOf(image));
    EXPECT_EQ(store.value()->Write(0, Bytes(512, 0x11)).error(), dos_write_protected);
    EXPECT_FALSE(store.value()->writable());
    EXPECT_EQ(store.value()->Write(4096, Bytes(512, 0x11)).error(), dos_write_protected);
    EXPECT_THAT(ReadFile(image), SameBytes(original));
    EXPECT_THAT(
        messages.Lines(),
        ElementsAre("velmo: " + image.string() + ": the rollback journal " + JournalOf(image) +
                    " cannot be created (File exists): write-protected for the rest of "
                    "this run"));
}

TEST_F(ImageStoreTest, AJournalThatIsNoJournalIsLeftAloneAndTheImageWriteProtected) {
    WriteFile(JournalOf(image), std::string("not a journal at all"));
    Messages messages;
    auto store = ImageStore::Open(image.string(), SafetyTo(messages));
    ASSERT_TRUE(store.ok());
    EXPECT_FALSE(store.value()->writable());
    EXPECT_EQ(store.value()->Write(0, Bytes(512)).error(), dos_write_protected);
    EXPECT_THAT(ReadFile(image), SameBytes(original));
    const Bytes kept = ReadFile(JournalOf(image));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "not a journal at all");
    EXPECT_THAT(messages.Lines(),
                ElementsAre("velmo: " + image.string() + ": " + JournalOf(image) +
                            " cannot be read as a rollback journal: it is left in place, and "
                            "the image is write-protected for this run"));
}

TEST_F(ImageStoreTest, AFileThatGrantsNobodyWritePermissionIsWriteProtectedRootIncluded) {
    struct Case {
        fs::perms mode;
        bool writable;
    };
    const std::vector<Case> cases = {
        {fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, false},
        {fs::perms::owner_read, false},
        {fs::perms::owner_read | fs::perms::owner_exec, false},
        {fs::perms::owner_read | fs::perms::owner_write, true},
        {fs::perms::owner_read | fs::perms::group_write, true},
    };
    for (const Case& c : cases) {
        fs::permissions(image, c.mode);
        Messages messages;
        auto store = ImageStore::Open(image.string(), SafetyTo(messages));
        ASSERT_TRUE(store.ok());
        EXPECT_EQ(store.value()->writable(), c.writable) << static_cast<int>(c.mode);
        const Status written = store.value()->Write(0, Bytes(512, 0x5A));
        if (c.writable) {
            EXPECT_TRUE(written.ok());
            EXPECT_TRUE(store.value()->Rollback().ok());
            EXPECT_THAT(messages.Lines(), IsEmpty());
        } else {
            EXPECT_EQ(written.error(), dos_write_protected);
            EXPECT_THAT(messages.Lines(),
                        ElementsAre("velmo: " + image.string() +
                                    ": its mode grants nobody write permission: write-protected "
                                    "for this run"));
        }
        EXPECT_THAT(ReadFile(image), SameBytes(original));
    }
}

TEST_F(ImageStoreTest, AnImageHeldByAnotherWriterIsWriteProtectedForTheRun) {
    Messages messages;
    auto holder = ImageStore::Open(image.string(), false);
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(holder.value()->writable());
    const std::string in_use = "velmo: " + image.string() +
                               ": in use by another program (a virtual machine or another "
                               "velmo): write-protected for this run";

    auto second = ImageStore::Open(image.string(), SafetyTo(messages));
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second.value()->writable());
    EXPECT_EQ(second.value()->Write(0, Bytes(512)).error(), dos_write_protected);
    EXPECT_THAT(messages.Lines(), ElementsAre(in_use));

    // The holder keeps its lock through a reopen; a run that only looks sees it too.
    ASSERT_TRUE(holder.value()->Reopen().ok());
    EXPECT_TRUE(holder.value()->writable());
    Messages more;
    RunSafety looking = SafetyTo(more);
    looking.overlay = true;
    auto third = ImageStore::Open(image.string(), looking);
    ASSERT_TRUE(third.ok());
    EXPECT_FALSE(third.value()->writable());
    EXPECT_THAT(more.Lines(), ElementsAre(in_use));

    holder.value().reset();
    auto fourth = ImageStore::Open(image.string(), false);
    ASSERT_TRUE(fourth.ok());
    EXPECT_TRUE(fourth.value()->writable());
    EXPECT_THAT(ReadFile(image), SameBytes(original));
}

TEST_F(ImageStoreTest, AnImageNotOpenedTellsItsErrorNumberAndWhyItsFormatIsRefused) {
    // A qcow2 header of version 3 whose backing file offset is set.
    Bytes qcow2(512, 0);
    const std::string magic = "QFI\xfb";
    std::copy(magic.begin(), magic.end(), qcow2.begin());
    qcow2[7] = 3;
    qcow2[15] = 0x80;
    const fs::path backed = dir / "backed.qcow2";
    WriteFile(backed, qcow2);
    struct Case {
        fs::path path;
        DosError error;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {dir / "missing.img", dos_drive_not_ready, ""},
        {backed, dos_unknown_media, "a qcow2 disk whose header names a backing file"},
    };
    for (const Case& with : cases) {
        Messages messages;
        const auto store = ImageStore::Open(with.path.string(), SafetyTo(messages));
        ASSERT_FALSE(store.ok()) << with.path;
        EXPECT_EQ(store.error().dos_error, with.error) << with.path;
        EXPECT_EQ(store.error().refusal, with.refusal) << with.path;
        // The drive's open hands on the store's error.
        const auto drive = ImageDrive::Open(with.path.string(), 'A', SafetyTo(messages), {});
        ASSERT_FALSE(drive.ok()) << with.path;
        EXPECT_EQ(drive.error().dos_error, with.error) << with.path;
        EXPECT_EQ(drive.error().refusal, with.refusal) << with.path;
    }
}

TEST_F(ImageStoreTest, TheOverlayTakesEveryWriteAndTheFileIsNeverTouched) {
    const long long modified = ModifiedNs(image);
    Messages messages;
    RunSafety safety = SafetyTo(messages);
    safety.overlay = true;
    auto opened = ImageStore::Open(image.string(), safety);
    ASSERT_TRUE(opened.ok());
    ImageStore& store = *opened.value();
    // What a real run would have had.
    EXPECT_TRUE(store.writable());
    EXPECT_THAT(store.OverlaidChanges(), IsEmpty());
    ASSERT_TRUE(Repair(store, 3));
    const Bytes tail = Patterned(300, 0x44);
    ASSERT_TRUE(store.Write(kImageBytes - 300, tail).ok());

    Bytes expected = original;
    const auto put = [&expected](std::uint64_t at, const Bytes& bytes) {
        std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(1000, Patterned(700, 0x80));
    put(5000, Patterned(20, 0x90));
    put(1100, Patterned(1024, 0xA0));
    put(kImageBytes - 300, tail);
    // Reads across overlaid and untouched blocks see the run's bytes.
    EXPECT_THAT(ReadBack(store, 0, 8192),
                SameBytes(Bytes(expected.begin(), expected.begin() + 8192)));
    EXPECT_THAT(ReadBack(store, kImageBytes - 1000, 1000),
                SameBytes(Bytes(expected.end() - 1000, expected.end())));
    EXPECT_TRUE(store.Commit().ok());
    EXPECT_TRUE(store.Rollback().ok());

    const std::vector<OverlaidChange> changes = store.OverlaidChanges();
    ASSERT_EQ(changes.size(), 1U);
    EXPECT_EQ(changes[0].relative_path, "disk.img");
    const fs::path out = dir / "out.img";
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    EXPECT_TRUE(changes[0].write_whole(out_fd).ok());
    ::close(out_fd);
    EXPECT_THAT(ReadFile(out), SameBytes(expected));

    opened.value().reset();
    EXPECT_THAT(ReadFile(image), SameBytes(original));
    EXPECT_EQ(ModifiedNs(image), modified);
    EXPECT_FALSE(fs::exists(JournalOf(image)));
    EXPECT_THAT(messages.Lines(), IsEmpty());
}

TEST_F(ImageStoreTest, AJournalFoundWhenNothingIsWrittenIsAppliedToTheViewOnly) {
    ASSERT_TRUE(KilledAfter([&] {
        RunSafety quiet;
        quiet.messages = nullptr;
        auto store = ImageStore::Open(image.string(), quiet);
        if (!store.ok() || !Repair(*store.value(), 3)) {
            return false;
        }
        static_cast<void>(store.value().release());
        return true;
    }));
    const Bytes interrupted = ReadFile(image);
    const Bytes journal = ReadFile(JournalOf(image));
    ASSERT_NE(interrupted, original);

    for (const bool overlay : {false, true}) {
        Messages messages;
        RunSafety safety = SafetyTo(messages);
        safety.read_only = !overlay;
        safety.overlay = overlay;
        auto store = ImageStore::Open(image.string(), safety);
        ASSERT_TRUE(store.ok());
        // The run sees the image as it was before the interrupted repair.
        EXPECT_THAT(ReadBack(*store.value(), 0, kImageBytes), SameBytes(original)) << overlay;
        EXPECT_EQ(store.value()->writable(), overlay);
        if (overlay) {
            const std::vector<OverlaidChange> changes = store.value()->OverlaidChanges();
            ASSERT_EQ(changes.size(), 1U);
            const fs::path out = dir / "out.img";
            fs::remove(out);
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(out_fd, 0);
            EXPECT_TRUE(changes[0].write_whole(out_fd).ok());
            ::close(out_fd);
            EXPECT_THAT(ReadFile(out), SameBytes(original));
        } else {
            EXPECT_EQ(store.value()->Write(0, Bytes(512)).error(), dos_write_protected);
        }
        EXPECT_THAT(ReadFile(image), SameBytes(interrupted)) << overlay;
        EXPECT_THAT(ReadFile(JournalOf(image)), SameBytes(journal)) << overlay;
        EXPECT_THAT(messages.Lines(),
                    ElementsAre("velmo: " + image.string() +
                                ": a repair interrupted in an earlier run is undone in this run's "
                                "view only (the image is not written in this run); " +
                                JournalOf(image) + " is left in place"))
            << overlay;
    }
    // A run that writes puts the image back.
    auto store = ImageStore::Open(image.string(), false);
    ASSERT_TRUE(store.ok());
    EXPECT_THAT(ReadFile(image), SameBytes(original));
    EXPECT_FALSE(fs::exists(JournalOf(image)));
}

// Points XDG_STATE_HOME at a folder for as long as it lives.
class StateHome {
public:
    explicit StateHome(const fs::path& folder) {
        if (const char* old = std::getenv("XDG_STATE_HOME")) {
            // The value is copied into a string because the pointer from getenv may become invalid
            // once setenv changes the variable.
            old_ = old;
        }
        ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
    }
    // A variable that was unset is removed again rather than set to an empty string, which other
    // code could tell apart.
    ~StateHome() {
        if (old_) {
            ::setenv("XDG_STATE_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
    }
    // A copy would restore the variable a second time, possibly after another value had been set.
    StateHome(const StateHome&) = delete;
    StateHome& operator=(const StateHome&) = delete;

private:
    std::optional<std::string> old_;
};

TEST_F(ImageStoreTest, ABlockDeviceKeepsItsJournalInTheStateFolder) {
    std::optional<LoopDevice> loop;
    try {
        loop.emplace(image);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "losetup cannot be run here: " << error.what();
    }
    if (loop->device().empty()) {
        GTEST_SKIP() << "no loop device can be attached here: " << loop->reason();
    }
    const fs::path state = dir / "state";
    const StateHome home(state);
    std::string name = fs::canonical(loop->device()).string();
    std::replace(name.begin(), name.end(), '/', '_');
    const fs::path journal = state / "velmo" / "journals" / (name + ".velmo-journal");

    ASSERT_TRUE(KilledAfter([&] {
        RunSafety quiet;
        quiet.messages = nullptr;
        auto store = ImageStore::Open(loop->device(), quiet);
        if (!store.ok() || !Repair(*store.value(), 3) ||
            store.value()->journal_path() != journal.string()) {
            return false;
        }
        static_cast<void>(store.value().release());
        return true;
    }));
    ASSERT_TRUE(fs::exists(journal));
    // The folders made for it are the user's alone; nothing lies beside the device.
    EXPECT_EQ(fs::status(state / "velmo" / "journals").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(state / "velmo").permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(loop->device() + ".velmo-journal"));
    ASSERT_NE(ReadFile(loop->device()), original);

    Messages messages;
    auto store = ImageStore::Open(loop->device(), SafetyTo(messages));
    ASSERT_TRUE(store.ok());
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_THAT(ReadBack(*store.value(), 0, kImageBytes), SameBytes(original));
    EXPECT_THAT(messages.Lines(),
                ElementsAre("velmo: " + loop->device() +
                            ": a repair interrupted in an earlier run was undone from " +
                            journal.string()));
}

TEST_F(ImageStoreTest, AJournalIsNotPutOntoAnotherDiskNowInTheSameDevice) {
    std::optional<LoopDevice> loop;
    try {
        loop.emplace(image);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "losetup cannot be run here: " << error.what();
    }
    if (loop->device().empty()) {
        GTEST_SKIP() << "no loop device can be attached here: " << loop->reason();
    }
    const fs::path state = dir / "state";
    const StateHome home(state);
    ASSERT_TRUE(KilledAfter([&] {
        RunSafety quiet;
        quiet.messages = nullptr;
        auto store = ImageStore::Open(loop->device(), quiet);
        if (!store.ok() || !Repair(*store.value(), 3)) {
            return false;
        }
        static_cast<void>(store.value().release());
        return true;
    }));
    std::string name = fs::canonical(loop->device()).string();
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string journal = (state / "velmo" / "journals" / (name + ".velmo-journal")).string();
    ASSERT_TRUE(fs::exists(journal));
    // Another disk in the drive: the device now holds other bytes, the journal is found by the
    // device's name.
    const Bytes other = Patterned(kImageBytes, 0x33);
    WriteFile(loop->device(), other);

    Messages messages;
    auto store = ImageStore::Open(loop->device(), SafetyTo(messages));
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_FALSE(store.value()->writable());
    EXPECT_THAT(ReadBack(*store.value(), 0, kImageBytes), SameBytes(other));
    EXPECT_THAT(ReadFile(loop->device()), SameBytes(other));
    EXPECT_THAT(messages.Lines(),
                ElementsAre("velmo: " + loop->device() + ": " + journal +
                            " was written for another disk than the one now here (the blocks it "
                            "names hold neither what the interrupted repair found nor what it "
                            "wrote): nothing of it is put back, it is left in place, and the "
                            "image is write-protected for this run"));
}

// ---- The file system over a store that is rolled back ----

class FatRollbackTest : public ::testing::Test {
protected:
    // The snapshot is taken after mtools has copied the files in and before the drive is opened,
    // so it is the state a full rollback must give back.
    void SetUp() override {
        disk = MakeFloppyImage(dir / "disk.img", 1440);
        CopyIn(disk, Patterned(3000, 5), "JOGO.COM");
        CopyIn(disk, Patterned(100, 6), "LEIA.TXT");
        before = ReadFile(disk.image);
        auto opened = ImageDrive::Open(disk.image.string(), 'A', false, {});
        ASSERT_TRUE(opened.ok());
        drive = opened.value();
        dos.Attach('A', drive->MakeVolume(drive));
        dos.ChooseStartDrive();
    }

    // Members are destroyed in reverse order: dos with its volume first, then the drive, and the
    // folder last, when nothing has the image open any more.
    TempDir dir;
    DosImage disk;
    Bytes before;
    std::shared_ptr<ImageDrive> drive;
    HostDos dos{nullptr};
};

TEST_F(FatRollbackTest, WhatTheFileSystemCachedIsDroppedWhenTheImageIsRolledBack) {
    ASSERT_EQ(dos.GetFileAttr("A:\\JOGO.COM").value_or(0), 0x20);
    ASSERT_TRUE(dos.SetFileAttr("A:\\JOGO.COM", 0x21).ok());
    ASSERT_EQ(dos.GetFileAttr("A:\\JOGO.COM").value_or(0), 0x21);
    auto file = dos.OpenFile("A:\\LEIA.TXT", OpenMode::read_write);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(dos.WriteBlock(file.value(), Patterned(5000, 9)).value_or(0), 5000);
    ASSERT_TRUE(drive->store().in_transaction());

    ASSERT_TRUE(drive->store().Rollback().ok());
    EXPECT_THAT(ReadFile(disk.image), SameBytes(before));
    // The directory and the FAT are read afresh: the entries are as on the disk again.
    EXPECT_EQ(dos.GetFileAttr("A:\\JOGO.COM").value_or(0), 0x20);
    SearchRecord record;
    ASSERT_EQ(dos.SearchFirst("A:\\LEIA.TXT", 0x3F, record).error(), dos_ok);
    EXPECT_EQ(record.size_bytes, 100U);
    // The file opened before the rollback knows clusters that are no longer its own: it is
    // written no more, and its close leaves the entry alone.
    EXPECT_EQ(dos.WriteBlock(file.value(), Patterned(10, 1)).error(), dos_general_failure);
    EXPECT_FALSE(dos.CloseFile(file.value()).ok());
    EXPECT_THAT(ReadFile(disk.image), SameBytes(before));
    const auto [clean, report] = FsckClean(disk);
    EXPECT_TRUE(clean) << report;
}

TEST_F(FatRollbackTest, TheWalkMovingOnMakesTheExaminationOfAFileOneCommittedTransaction) {
    // An examination: the read-only bit taken off, the file repaired, the bit put back.
    ASSERT_TRUE(dos.SetFileAttr("A:\\JOGO.COM", 0x20).ok());
    auto file = dos.OpenFile("A:\\JOGO.COM", OpenMode::read_write);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(dos.WriteBlock(file.value(), Patterned(24, 0x77)).value_or(0), 24);
    ASSERT_TRUE(dos.CloseFile(file.value()).ok());
    ASSERT_TRUE(dos.SetFileAttr("A:\\JOGO.COM", 0x21).ok());
    EXPECT_TRUE(drive->store().in_transaction());
    EXPECT_TRUE(fs::exists(JournalOf(disk.image)));

    SearchRecord record;
    ASSERT_EQ(dos.SearchFirst("A:\\*.*", 0x3F, record).error(), dos_ok);
    EXPECT_FALSE(drive->store().in_transaction());
    EXPECT_FALSE(fs::exists(JournalOf(disk.image)));
    // Made final: the drive going does not undo it.
    dos = HostDos(nullptr);
    drive.reset();
    Bytes expected = Patterned(3000, 5);
    std::copy_n(Patterned(24, 0x77).begin(), 24, expected.begin());
    EXPECT_THAT(CopyOut(disk, "JOGO.COM"), SameBytes(expected));
    EXPECT_EQ(Attributes(disk, "JOGO.COM"), "AR");
}

TEST_F(FatRollbackTest, AnOverlaidDriveShowsItsRepairsAndWritesThemOutWhole) {
    dos = HostDos(nullptr);
    drive.reset();
    Messages messages;
    RunSafety safety;
    safety.overlay = true;
    safety.messages = messages.get();
    auto opened = ImageDrive::Open(disk.image.string(), 'A', safety, {});
    ASSERT_TRUE(opened.ok());
    drive = opened.value();
    dos.Attach('A', drive->MakeVolume(drive));
    dos.ChooseStartDrive();

    auto file = dos.OpenFile("A:\\LEIA.TXT", OpenMode::read_write);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(dos.SeekFile(file.value(), 100).ok());
    ASSERT_EQ(dos.WriteBlock(file.value(), Patterned(4000, 3)).value_or(0), 4000);
    ASSERT_TRUE(dos.CloseFile(file.value()).ok());
    ASSERT_TRUE(dos.SetFileAttr("A:\\JOGO.COM", 0x27).ok());
    SearchRecord record;
    ASSERT_EQ(dos.SearchFirst("A:\\LEIA.TXT", 0x3F, record).error(), dos_ok);
    EXPECT_EQ(record.size_bytes, 4100U);
    EXPECT_THAT(ReadFile(disk.image), SameBytes(before));

    const std::vector<OverlaidChange> changes = drive->store().OverlaidChanges();
    ASSERT_EQ(changes.size(), 1U);
    const fs::path out = dir / "out" / "disk.img";
    fs::create_directory(dir / "out");
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    ASSERT_TRUE(changes[0].write_whole(out_fd).ok());
    ::close(out_fd);
    // The copy written out holds the run's changes, as mtools and fsck.fat read them.
    const DosImage copy = MtoolsImage(out);
    Bytes expected = Patterned(100, 6);
    const Bytes added = Patterned(4000, 3);
    expected.insert(expected.end(), added.begin(), added.end());
    EXPECT_THAT(CopyOut(copy, "LEIA.TXT"), SameBytes(expected));
    EXPECT_EQ(Attributes(copy, "JOGO.COM"), "ASHR");
    const auto [clean, report] = FsckClean(copy);
    EXPECT_TRUE(clean) << report;
    EXPECT_THAT(ReadFile(disk.image), SameBytes(before));
    EXPECT_FALSE(fs::exists(JournalOf(disk.image)));
    EXPECT_THAT(messages.Lines(), IsEmpty());
}

}  // namespace
}  // namespace velmo::test
