// The rollback journal's file: what is put back from it, in which order, and what of a torn or
// damaged journal is trusted.
#include "machine/host/rollback_journal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr std::uint64_t kBlock = RollbackJournal::block_bytes;
constexpr std::uint64_t kObjectBytes = 64 * kBlock;
// Where the records begin and how long each is: the journal's header, and a record's head and
// its 512 old bytes.
constexpr std::uint64_t kHeaderBytes = 32;
constexpr std::uint64_t kRecordBytes = 40 + kBlock;

Bytes Filled(std::size_t blocks, std::uint8_t first) {
    Bytes bytes(blocks * kBlock);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i / kBlock);
    }
    return bytes;
}

struct Put {
    std::uint64_t offset;
    std::uint8_t first_byte;
    bool operator==(const Put&) const = default;
};

void PrintTo(const Put& put, std::ostream* out) {
    *out << "{" << put.offset << ", " << int{put.first_byte} << "}";
}

// Applies the journal file at path and records every put.
Result<JournalInfo> Apply(const fs::path& path, std::vector<Put>& puts) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto info = ApplyJournal(fd, [&puts](std::uint64_t offset, std::span<const std::uint8_t> old) {
        EXPECT_EQ(old.size(), kBlock);
        puts.push_back(Put{offset, old[0]});
        return Status();
    });
    ::close(fd);
    return info;
}

// A journal of three batches: block 2; blocks 5, 6 and 7; blocks 8 and 9 (the third Save
// covers 6 to 9, and 6 and 7 are not saved twice). Records 0, 1-3 and 4-5.
fs::path ThreeBatches(const TempDir& dir) {
    const fs::path path = dir / "disk.img.velmo-journal";
    auto journal = RollbackJournal::Create(path.string(), kObjectBytes);
    EXPECT_TRUE(journal.ok());
    EXPECT_TRUE(journal.value()->empty());
    EXPECT_TRUE(journal.value()->Save(2 * kBlock, Filled(1, 0x20)).ok());
    EXPECT_TRUE(journal.value()->Save(5 * kBlock, Filled(3, 0x50)).ok());
    EXPECT_TRUE(journal.value()->Save(6 * kBlock, Filled(4, 0x60)).ok());
    EXPECT_TRUE(journal.value()->Saved(6));
    EXPECT_TRUE(journal.value()->Saved(9));
    EXPECT_FALSE(journal.value()->Saved(3));
    return path;
}

const std::vector<Put> kAllPuts = {Put{9 * kBlock, 0x63}, Put{8 * kBlock, 0x62},
                                   Put{7 * kBlock, 0x52}, Put{6 * kBlock, 0x51},
                                   Put{5 * kBlock, 0x50}, Put{2 * kBlock, 0x20}};

TEST(RollbackJournal, RecordsComeBackLastFirstWithTheirOldBytes) {
    TempDir dir;
    const fs::path path = ThreeBatches(dir);
    // The header and six records: each block once, with the bytes it held when first saved.
    EXPECT_EQ(fs::file_size(path), kHeaderBytes + 6 * kRecordBytes);
    std::vector<Put> puts;
    auto info = Apply(path, puts);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.value().object_bytes, kObjectBytes);
    EXPECT_EQ(info.value().record_count, 6U);
    EXPECT_EQ(puts, kAllPuts);
}

TEST(RollbackJournal, ANewJournalDoesNotReplaceOneThatExists) {
    TempDir dir;
    const fs::path path = ThreeBatches(dir);
    const Bytes before = ReadFile(path);
    EXPECT_FALSE(RollbackJournal::Create(path.string(), kObjectBytes).ok());
    EXPECT_THAT(ReadFile(path), SameBytes(before));
}

TEST(RollbackJournal, SavesOnlyWholeBlocks) {
    TempDir dir;
    auto journal = RollbackJournal::Create((dir / "j").string(), kObjectBytes);
    ASSERT_TRUE(journal.ok());
    EXPECT_FALSE(journal.value()->Save(100, Filled(1, 1)).ok());
    EXPECT_FALSE(journal.value()->Save(0, Bytes(100)).ok());
    EXPECT_TRUE(journal.value()->empty());
}

// A journal as a killed run or a damaged disk may leave it.
struct Damage {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    bool refused;
    std::vector<Put> puts;  // when not refused
};

void FlipByte(const fs::path& path, std::uint64_t at) {
    Bytes bytes = ReadFile(path);
    bytes.at(at) ^= 0x40;
    WriteFile(path, bytes);
}

void CutTo(const fs::path& path, std::uint64_t size) {
    fs::resize_file(path, size);
}

std::uint64_t RecordAt(std::uint64_t index) {
    return kHeaderBytes + index * kRecordBytes;
}

TEST(RollbackJournal, ATornOrDamagedLastBatchIsSkippedAndOtherDamageRefused) {
    const std::vector<Put> without_last = {Put{8 * kBlock, 0x62}, Put{7 * kBlock, 0x52},
                                           Put{6 * kBlock, 0x51}, Put{5 * kBlock, 0x50},
                                           Put{2 * kBlock, 0x20}};
    const std::vector<Damage> cases = {
        {"the last record cut short", [](const fs::path& p) { CutTo(p, RecordAt(5) + 300); }, false,
         without_last},
        {"the last record's head cut short", [](const fs::path& p) { CutTo(p, RecordAt(5) + 10); },
         false, without_last},
        {"an old byte of the last record changed",
         [](const fs::path& p) { FlipByte(p, RecordAt(5) + 40 + 7); }, false, without_last},
        {"the first record of the last batch damaged, the second sound",
         [](const fs::path& p) { FlipByte(p, RecordAt(4) + 40); },
         false,
         {Put{9 * kBlock, 0x63}, Put{7 * kBlock, 0x52}, Put{6 * kBlock, 0x51},
          Put{5 * kBlock, 0x50}, Put{2 * kBlock, 0x20}}},
        {"the last batch lost and the middle record of the one before damaged",
         [](const fs::path& p) {
             CutTo(p, RecordAt(4));
             FlipByte(p, RecordAt(2) + 100);
         },
         false,
         {Put{7 * kBlock, 0x52}, Put{5 * kBlock, 0x50}, Put{2 * kBlock, 0x20}}},
        {"a record of the first batch damaged",
         [](const fs::path& p) { FlipByte(p, RecordAt(0) + 40 + 3); },
         true,
         {}},
        {"the offset of a record of an earlier batch changed",
         [](const fs::path& p) { FlipByte(p, RecordAt(1) + 9); },
         true,
         {}},
        {"the header's object size changed", [](const fs::path& p) { FlipByte(p, 17); }, true, {}},
        // Cut off in its header (a run killed as it began the journal): nothing was saved, so
        // nothing is put back and the journal counts as never started.
        {"no whole header", [](const fs::path& p) { CutTo(p, 20); }, false, {}},
        {"an empty file", [](const fs::path& p) { CutTo(p, 0); }, false, {}},
        {"garbage", [](const fs::path& p) { WriteFile(p, std::string(4000, 'x')); }, true, {}},
    };
    for (const Damage& damage : cases) {
        TempDir dir;
        const fs::path path = ThreeBatches(dir);
        damage.spoil(path);
        std::vector<Put> puts;
        auto info = Apply(path, puts);
        if (damage.refused) {
            EXPECT_FALSE(info.ok()) << damage.what;
            EXPECT_EQ(info.error(), dos_general_failure) << damage.what;
            EXPECT_TRUE(puts.empty()) << damage.what;
        } else {
            ASSERT_TRUE(info.ok()) << damage.what;
            EXPECT_EQ(puts, damage.puts) << damage.what;
            EXPECT_EQ(info.value().record_count, damage.puts.size()) << damage.what;
            EXPECT_EQ(info.value().started, !damage.puts.empty()) << damage.what;
        }
    }
}

TEST(RollbackJournal, AFailingPutFailsTheApplication) {
    TempDir dir;
    const fs::path path = ThreeBatches(dir);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int calls = 0;
    auto info = ApplyJournal(fd, [&calls](std::uint64_t, std::span<const std::uint8_t>) {
        ++calls;
        return calls == 2 ? Status::Failure(dos_general_failure) : Status();
    });
    ::close(fd);
    EXPECT_FALSE(info.ok());
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace velmo::test
