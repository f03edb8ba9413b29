// A memory image file changed through its rollback journal: pokes killed half-way, pokes made
// final into the backup, write protection by mode, and the overlay of a dry run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "machine/host/memory_image.h"
#include "support/fixtures.h"
#include "support/memory_images.h"
#include "support/safety.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The disarm of the tests: a vector put back, and bytes in a block of their own far away.
constexpr RealAddress kVector13{0x0000, 0x004C};
// Linear 0x9FC10. The second far byte, 700 further on, is at 0x9FECC, far enough away to fall into
// another journal block.
constexpr RealAddress kFar{0x9FC0, 0x0010};

// Each poke changes what SetUp wrote: the vector goes from 9FC0:0100 to F000:EC59, offset word
// first, and two 0x77 bytes become 0. Disarmed must make the same four changes, as the tests
// compare the file with its result.
void Disarm(MemoryImage& image) {
    image.PokeWord(kVector13, 0xEC59);
    image.PokeWord(kVector13.Plus(2), 0xF000);
    image.PokeByte(kFar, 0x00);
    image.PokeByte(kFar.Plus(700), 0x00);
}

// Takes its argument by value, so the caller's original stays as it was and can still serve for
// the undo checks.
Bytes Disarmed(Bytes memory) {
    PutWord(memory, kVector13, 0xEC59);
    PutWord(memory, kVector13.Plus(2), 0xF000);
    Put(memory, kFar, Bytes{0x00});
    Put(memory, kFar.Plus(700), Bytes{0x00});
    return memory;
}

class MemoryImageSafety : public ::testing::Test {
protected:
    void SetUp() override {
        original = CleanMachineMemory();
        // Vector 0x13 lies at 4 * 0x13 = 0x4C, the place kVector13 names.
        PutFarPointer(original, Vector(0x13), RealAddress{0x9FC0, 0x0100});
        // The 800 bytes cover both far pokes, at 0 and at 700.
        Fill(original, kFar, 800, 0x77);
        WriteFile(path, original);
    }

    std::unique_ptr<MemoryImage> Open(const RunSafety& safety) {
        auto opened = MemoryImage::Open(path.string(), safety);
        EXPECT_TRUE(opened.ok()) << opened.error().text;
        return opened.ok() ? std::move(opened.value()) : nullptr;
    }

    [[nodiscard]] std::string Journal() const { return path.string() + ".velmo-journal"; }

    // Declared before path, which is built from it: members are initialised in the order of their
    // declaration.
    TempDir dir;
    fs::path path = dir / "memory.img";
    Bytes original;
};

TEST_F(MemoryImageSafety, PokesKilledHalfWayAreUndoneWhenTheImageIsAttachedAgain) {
    ASSERT_TRUE(KilledAfter([&] {
        RunSafety quiet;
        quiet.messages = nullptr;
        auto opened = MemoryImage::Open(path.string(), quiet);
        if (!opened.ok()) {
            return false;
        }
        Disarm(*opened.value());
        const bool open = opened.value()->in_transaction();
        // Killed with the image still open: it never goes.
        static_cast<void>(opened.value().release());
        return open;
    }));
    // The pokes went to the file at once, and their journal lies beside it.
    ASSERT_THAT(ReadFile(path), SameBytes(Disarmed(original)));
    ASSERT_TRUE(fs::exists(Journal()));

    Messages messages;
    RunSafety safety;
    safety.messages = messages.get();
    auto image = Open(safety);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->writable());
    EXPECT_THAT(ReadFile(path), SameBytes(original));
    EXPECT_EQ(image->PeekWord(kVector13), 0x0100);
    EXPECT_FALSE(fs::exists(Journal()));
    EXPECT_THAT(
        messages.Lines(),
        ElementsAre("velmo: " + path.string() +
                    ": a repair interrupted in an earlier run was undone from " + Journal()));
}

TEST_F(MemoryImageSafety, PokesNotMadeFinalAreUndoneWhenTheImageGoes) {
    Messages messages;
    RunSafety safety;
    safety.messages = messages.get();
    {
        auto image = Open(safety);
        ASSERT_TRUE(image);
        Disarm(*image);
        EXPECT_THAT(ReadFile(path), SameBytes(Disarmed(original)));
    }
    EXPECT_THAT(ReadFile(path), SameBytes(original));
    EXPECT_FALSE(fs::exists(Journal()));
    EXPECT_THAT(messages.Lines(),
                ElementsAre("velmo: " + path.string() +
                            ": a repair still in progress when velmo ended was undone"));
}

TEST_F(MemoryImageSafety, CommittedPokesGoToTheBackupAsAJournalOfTheMemoryImage) {
    Messages messages;
    RecordingSink sink(dir / "backup");
    RunSafety safety;
    safety.messages = messages.get();
    safety.backups = &sink;
    auto image = Open(safety);
    ASSERT_TRUE(image);
    // A poke of the byte already there changes nothing and opens no transaction.
    image->PokeByte(kFar, 0x77);
    EXPECT_FALSE(image->in_transaction());
    Disarm(*image);
    image->CommitChanges();
    EXPECT_FALSE(image->in_transaction());
    EXPECT_FALSE(fs::exists(Journal()));
    image.reset();
    EXPECT_THAT(ReadFile(path), SameBytes(Disarmed(original)));
    ASSERT_EQ(sink.taken.size(), 1U);
    EXPECT_EQ(sink.taken[0].kind, BackupKind::memory_image);
    EXPECT_EQ(sink.taken[0].object_path, path.string());
    EXPECT_EQ(sink.taken[0].before, Sha256Of(original));
    EXPECT_EQ(sink.taken[0].after, Sha256Of(Disarmed(original)));
    // Three blocks: the vector table's first, and the two the far bytes lie in.
    const int kept = ::open(sink.taken[0].kept.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    Bytes restored = Disarmed(original);
    auto applied = ApplyJournal(kept, [&restored](std::uint64_t offset,
                                                  std::span<const std::uint8_t> old) {
        std::copy(old.begin(), old.end(), restored.begin() + static_cast<std::ptrdiff_t>(offset));
        return Status();
    });
    ::close(kept);
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(applied.value().record_count, 3U);
    EXPECT_THAT(restored, SameBytes(original));
    EXPECT_THAT(messages.Lines(), IsEmpty());
}

TEST_F(MemoryImageSafety, ADryRunLeavesTheFileByteForByteAndGivesItsChangesWhole) {
    const long long modified = ModifiedNs(path);
    Messages messages;
    RunSafety safety;
    safety.messages = messages.get();
    safety.overlay = true;
    auto image = Open(safety);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->overlaid());
    EXPECT_FALSE(image->writable());
    EXPECT_THAT(image->OverlaidChanges(), IsEmpty());
    Disarm(*image);
    image->CommitChanges();
    // The rest of the run sees the disarm.
    EXPECT_EQ(image->PeekWord(kVector13), 0xEC59);
    EXPECT_FALSE(fs::exists(Journal()));

    const std::vector<OverlaidChange> changes = image->OverlaidChanges();
    ASSERT_EQ(changes.size(), 1U);
    EXPECT_EQ(changes[0].relative_path, "memory.img");
    const fs::path out = dir / "out.img";
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    EXPECT_TRUE(changes[0].write_whole(out_fd).ok());
    ::close(out_fd);
    EXPECT_THAT(ReadFile(out), SameBytes(Disarmed(original)));
    image.reset();
    EXPECT_THAT(ReadFile(path), SameBytes(original));
    EXPECT_EQ(ModifiedNs(path), modified);
    EXPECT_THAT(messages.Lines(), IsEmpty());
}

TEST_F(MemoryImageSafety, AFileThatGrantsNobodyWritePermissionIsChangedInAPrivateCopyOnly) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto image = Open(RunSafety{});
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->writable());
    Disarm(*image);
    image->CommitChanges();
    EXPECT_EQ(image->PeekWord(kVector13), 0xEC59);
    image.reset();
    EXPECT_THAT(ReadFile(path), SameBytes(original));
    EXPECT_FALSE(fs::exists(Journal()));
}

TEST_F(MemoryImageSafety, AJournalFoundUnderReadOnlyIsUndoneInThePrivateCopyAndLeftInPlace) {
    ASSERT_TRUE(KilledAfter([&] {
        RunSafety quiet;
        quiet.messages = nullptr;
        auto opened = MemoryImage::Open(path.string(), quiet);
        if (!opened.ok()) {
            return false;
        }
        Disarm(*opened.value());
        static_cast<void>(opened.value().release());
        return true;
    }));
    const Bytes journal = ReadFile(Journal());
    Messages messages;
    RunSafety safety;
    safety.messages = messages.get();
    safety.read_only = true;
    auto image = Open(safety);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->PeekWord(kVector13), 0x0100);
    EXPECT_EQ(image->PeekByte(kFar), 0x77);
    image.reset();
    EXPECT_THAT(ReadFile(path), SameBytes(Disarmed(original)));
    EXPECT_THAT(ReadFile(Journal()), SameBytes(journal));
    EXPECT_THAT(messages.Lines(),
                ElementsAre("velmo: " + path.string() +
                            ": a repair interrupted in an earlier run is undone in this run's "
                            "view only (the memory image is not written in this run); " +
                            Journal() + " is left in place"));
}

TEST_F(MemoryImageSafety, AJournalIsNotPutOntoAnotherMemoryImageSavedOverTheFile) {
    ASSERT_TRUE(KilledAfter([&] {
        RunSafety quiet;
        quiet.messages = nullptr;
        auto opened = MemoryImage::Open(path.string(), quiet);
        if (!opened.ok()) {
            return false;
        }
        Disarm(*opened.value());
        static_cast<void>(opened.value().release());
        return true;
    }));
    ASSERT_TRUE(fs::exists(Journal()));
    // Another PC's memory saved over the same file: other bytes where the pokes went.
    Bytes other = CleanMachineMemory();
    PutFarPointer(other, Vector(0x13), RealAddress{0x9E00, 0x0200});
    Fill(other, kFar, 800, 0x55);
    WriteFile(path, other);
    const Bytes journal = ReadFile(Journal());

    Messages messages;
    RunSafety safety;
    safety.messages = messages.get();
    auto image = Open(safety);
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->writable());
    EXPECT_EQ(image->PeekWord(kVector13), 0x0200);
    image.reset();
    EXPECT_THAT(ReadFile(path), SameBytes(other));
    EXPECT_THAT(ReadFile(Journal()), SameBytes(journal));
    EXPECT_THAT(messages.Lines(),
                ElementsAre("velmo: " + path.string() + ": " + Journal() +
                            " was written for another memory image than the one now here (the "
                            "blocks it names hold neither what the interrupted repair found nor "
                            "what it wrote): nothing of it is put back, it is left in place; "
                            "write-protected for this run, and what the memory phase disarms is "
                            "changed in a private copy only"));
}

}  // namespace
}  // namespace velmo::test
