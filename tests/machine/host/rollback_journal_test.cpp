// The rollback journal's file: what is put back from it, in which order, and what of a torn or
// damaged journal is trusted.
#include "machine/host/rollback_journal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/host/sha256.h"
#include "support/fixtures.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr std::uint64_t kBlock = RollbackJournal::block_bytes;
constexpr std::uint64_t kObjectBytes = 64 * kBlock;
// Where the records begin and how long each is: the journal's header, and a record's head and
// its 512 old bytes, then the digest of the new bytes.
constexpr std::uint64_t kHeaderBytes = 32;
constexpr std::uint64_t kRecordBytes = 40 + kBlock + 32;

// Gives each block a value of its own, counting up from first: Filled(3, 0x50) is a block of 0x50,
// one of 0x51 and one of 0x52. One byte is then enough to tell which block came back.
Bytes Filled(std::size_t blocks, std::uint8_t first) {
    Bytes bytes(blocks * kBlock);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i / kBlock);
    }
    return bytes;
}

// One block handed back by ApplyJournal, reduced to its offset and first byte; Filled makes the
// other bytes of a block equal to the first.
struct Put {
    std::uint64_t offset;
    std::uint8_t first_byte;
    bool operator==(const Put&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The int
// conversion prints the byte as a number and not as a character.
void PrintTo(const Put& put, std::ostream* out) {
    *out << "{" << put.offset << ", " << int{put.first_byte} << "}";
}

// Applies the journal file at path and records every put.
Result<JournalInfo> Apply(const fs::path& path, std::vector<Put>& puts) {
    // Read-only access is enough: applying a journal hands the old bytes to the callback, which
    // decides where they go.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto info = ApplyJournal(fd, [&puts](std::uint64_t offset, std::span<const std::uint8_t> old) {
        EXPECT_EQ(old.size(), kBlock);
        puts.push_back(Put{offset, old[0]});
        // Success from each put lets the application run through to the end of the journal.
        return Status();
    });
    ::close(fd);
    return info;
}

// A journal of three batches: block 2; blocks 5, 6 and 7; blocks 8 and 9 (the third Save
// covers 6 to 9, and 6 and 7, which it leaves as they are, are not saved twice). Records 0, 1-3
// and 4-5.
fs::path ThreeBatches(const TempDir& dir) {
    const fs::path path = dir / "disk.img.velmo-journal";
    auto journal = RollbackJournal::Create(path.string(), kObjectBytes);
    EXPECT_TRUE(journal.ok());
    EXPECT_TRUE(journal.value()->empty());
    Bytes third = Filled(4, 0x60);
    std::fill(third.begin() + 2 * kBlock, third.end(), std::uint8_t{0xEE});
    EXPECT_TRUE(journal.value()->Save(2 * kBlock, Filled(1, 0x20), Filled(1, 0xA0)).ok());
    EXPECT_TRUE(journal.value()->Save(5 * kBlock, Filled(3, 0x50), Filled(3, 0xB0)).ok());
    EXPECT_TRUE(journal.value()->Save(6 * kBlock, Filled(4, 0x60), third).ok());
    EXPECT_TRUE(journal.value()->Saved(6));
    EXPECT_TRUE(journal.value()->Saved(9));
    EXPECT_FALSE(journal.value()->Saved(3));
    return path;
}

// What an undamaged ThreeBatches journal gives back, in reverse order of saving, within a batch as
// well as between batches.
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
    EXPECT_FALSE(journal.value()->Save(100, Filled(1, 1), Filled(1, 2)).ok());
    EXPECT_FALSE(journal.value()->Save(0, Bytes(100), Bytes(100)).ok());
    EXPECT_FALSE(journal.value()->Save(0, Filled(2, 1), Filled(1, 2)).ok());
    EXPECT_TRUE(journal.value()->empty());
}

// A journal as a killed run or a damaged disk may leave it.
struct Damage {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    // When true, ApplyJournal must return an error and make no put at all.
    bool refused;
    std::vector<Put> puts;  // when not refused
};

// Changes a single bit, so the file keeps its length and the damage has to be noticed from the
// content. An offset past the end throws from at().
void FlipByte(const fs::path& path, std::uint64_t at) {
    Bytes bytes = ReadFile(path);
    bytes.at(at) ^= 0x40;
    WriteFile(path, bytes);
}

void CutTo(const fs::path& path, std::uint64_t size) {
    fs::resize_file(path, size);
}

// Records are numbered from 0 in the order of saving. With 512-byte blocks, record 5 starts at 32
// + 5 * 552 = 2792.
std::uint64_t RecordAt(std::uint64_t index) {
    return kHeaderBytes + index * kRecordBytes;
}

TEST(RollbackJournal, ATornOrDamagedLastBatchIsSkippedAndOtherDamageRefused) {
    const std::vector<Put> without_last = {Put{8 * kBlock, 0x62}, Put{7 * kBlock, 0x52},
                                           Put{6 * kBlock, 0x51}, Put{5 * kBlock, 0x50},
                                           Put{2 * kBlock, 0x20}};
    // Records 4 and 5 form the last batch. Damage there costs the damaged record alone, and its
    // sound neighbour is still put back; damage in an earlier batch refuses the whole journal.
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
             // The cut makes records 1 to 3 the last batch, so the damage to record 2 that follows
             // is skipped and not refused. Block 6 drops out while blocks 7 and 5 on either side
             // of it come back.
             CutTo(p, RecordAt(4));
             // 100 is past the 40-byte head, so this changes an old byte.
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
        // A fresh directory for each case: the previous journal has been spoiled, and Create fails
        // where a journal exists.
        TempDir dir;
        const fs::path path = ThreeBatches(dir);
        damage.spoil(path);
        std::vector<Put> puts;
        auto info = Apply(path, puts);
        if (damage.refused) {
            EXPECT_FALSE(info.ok()) << damage.what;
            EXPECT_EQ(info.error(), dos_general_failure) << damage.what;
            // Damage must be found before the first put, or the object would be left partly rolled
            // back.
            EXPECT_TRUE(puts.empty()) << damage.what;
        } else {
            ASSERT_TRUE(info.ok()) << damage.what;
            EXPECT_EQ(puts, damage.puts) << damage.what;
            // The count covers the records put back, not those the file once held: 5 after the
            // last one is cut short, 0 without a whole header.
            EXPECT_EQ(info.value().record_count, damage.puts.size()) << damage.what;
            // A journal without a whole header succeeds with no puts, and started is what tells it
            // from one that has been applied.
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
        // The first put succeeds and the second fails, so the failure comes in the middle of the
        // six records.
        return calls == 2 ? Status::Failure(dos_general_failure) : Status();
    });
    ::close(fd);
    EXPECT_FALSE(info.ok());
    // Exactly 2 shows that no further put is tried after the failure.
    EXPECT_EQ(calls, 2);
}

// ---- Whether a journal belongs to the object now at its place ----

// A transaction on an object held in memory, each write journaled before it is made, as the
// image store makes it: what the blocks hold now, and what the write gives them.
class Transaction {
public:
    Transaction(const fs::path& path, Bytes object) : path_(path), object_(std::move(object)) {
        auto created = RollbackJournal::Create(path.string(), object_.size());
        EXPECT_TRUE(created.ok());
        journal_ = std::move(created.value());
    }

    // Journals the write of bytes at offset (whole blocks); then makes the first `made` of its
    // blocks (all of them by default), as a run killed in the middle of the write leaves it.
    void Write(std::uint64_t offset, const Bytes& bytes, std::size_t made = SIZE_MAX) {
        const auto at = static_cast<std::ptrdiff_t>(offset);
        const Bytes now(object_.begin() + at,
                        object_.begin() + at + static_cast<std::ptrdiff_t>(bytes.size()));
        ASSERT_TRUE(journal_->Save(offset, now, bytes).ok());
        const std::size_t count = std::min(bytes.size(), made * kBlock);
        std::copy_n(bytes.begin(), count, object_.begin() + at);
    }

    [[nodiscard]] Bytes& object() { return object_; }

private:
    fs::path path_;
    Bytes object_;
    std::unique_ptr<RollbackJournal> journal_;
};

// Whether the journal at path fits the object, as the store reads it.
Result<bool> Fits(const fs::path& path, const Bytes& object) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto fits = JournalFits(fd, [&object](std::uint64_t offset, std::span<std::uint8_t> block) {
        std::copy_n(object.begin() + static_cast<std::ptrdiff_t>(offset), block.size(),
                    block.begin());
        return Status();
    });
    ::close(fd);
    return fits;
}

// The object with the journal at path applied.
Bytes RolledBack(const fs::path& path, Bytes object) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto info =
        ApplyJournal(fd, [&object](std::uint64_t offset, std::span<const std::uint8_t> old) {
            std::copy(old.begin(), old.end(), object.begin() + static_cast<std::ptrdiff_t>(offset));
            return Status();
        });
    ::close(fd);
    EXPECT_TRUE(info.ok());
    return object;
}

// The writes of the transactions below: block 5 is written three times, block 6 twice.
struct Step {
    std::uint64_t offset;
    Bytes bytes;
};
const std::vector<Step> kSteps = {{2 * kBlock, Filled(1, 0xA0)},
                                  {5 * kBlock, Filled(3, 0xB0)},
                                  {5 * kBlock, Filled(2, 0xC0)},
                                  {9 * kBlock, Filled(2, 0xD0)},
                                  {4 * kBlock, Filled(2, 0xE0)}};

TEST(RollbackJournal, FitsItsObjectInEveryStateItsTransactionCanLeaveAndPutsItBackWhole) {
    const Bytes original = Filled(64, 1);
    // Killed after `done` writes, the next one journaled and `made` of its blocks written: none,
    // some (a torn write: some records' blocks hold their new bytes, others their old ones), or
    // all.
    for (std::size_t done = 0; done < kSteps.size(); ++done) {
        for (std::size_t made = 0; made <= kSteps[done].bytes.size() / kBlock; ++made) {
            TempDir dir;
            const fs::path path = dir / "disk.img.velmo-journal";
            Transaction transaction(path, original);
            for (std::size_t i = 0; i < done; ++i) {
                transaction.Write(kSteps[i].offset, kSteps[i].bytes);
            }
            transaction.Write(kSteps[done].offset, kSteps[done].bytes, made);
            const std::string state =
                std::to_string(done) + " writes, " + std::to_string(made) + " blocks of the next";
            auto fits = Fits(path, transaction.object());
            ASSERT_TRUE(fits.ok()) << state;
            EXPECT_TRUE(fits.value()) << state;
            EXPECT_THAT(RolledBack(path, transaction.object()), SameBytes(original)) << state;
        }
    }
}

TEST(RollbackJournal, DoesNotFitAnObjectWhoseBlocksHoldNeitherTheirOldNorTheirNewBytes) {
    const Bytes original = Filled(64, 1);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"another object copied over it", [](Bytes& object) { object = Filled(64, 0x40); }, false},
        {"one byte of a block written three times neither old nor new",
         [](Bytes& object) { object[5 * kBlock + 17] ^= 0x01; }, false},
        {"a block written once holding the bytes of another",
         [](Bytes& object) {
             std::fill_n(object.begin() + 10 * kBlock, kBlock, std::uint8_t{0xD0});
         },
         false},
        // Block 5 back to the bytes of its second write (the machine stopped before the third
        // one reached the disk): a state the transaction passed through.
        {"a block holding what an earlier write gave it",
         [](Bytes& object) {
             std::fill_n(object.begin() + 5 * kBlock, kBlock, std::uint8_t{0xB0});
         },
         true},
        {"a block no record names changed", [](Bytes& object) { object[30 * kBlock] ^= 0x01; },
         true},
    };
    for (const Case& each : cases) {
        TempDir dir;
        const fs::path path = dir / "disk.img.velmo-journal";
        Transaction transaction(path, original);
        for (const Step& step : kSteps) {
            transaction.Write(step.offset, step.bytes);
        }
        each.change(transaction.object());
        auto fits = Fits(path, transaction.object());
        ASSERT_TRUE(fits.ok()) << each.what;
        EXPECT_EQ(fits.value(), each.fits) << each.what;
    }
}

// A journal of format 1, as earlier velmo wrote it: its records end at the old bytes, and no
// new bytes are known.
Bytes FirstFormatJournal(std::uint64_t object_bytes,
                         const std::vector<std::pair<std::uint64_t, Bytes>>& records) {
    const auto checksum = [](std::span<const std::uint8_t> head,
                             std::span<const std::uint8_t> rest) {
        Bytes both(head.begin(), head.end());
        both.insert(both.end(), rest.begin(), rest.end());
        const Digest digest = Sha256Of(both);
        return Bytes(digest.begin(), digest.begin() + 8);
    };
    const auto le = [](Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    Bytes journal(kHeaderBytes);
    std::copy_n("VELMOJNL", 8, journal.begin());
    le(journal, 8, 1, 4);
    le(journal, 12, kBlock, 4);
    le(journal, 16, object_bytes, 8);
    const Bytes header_sum = checksum(std::span(journal).first(24), {});
    std::copy(header_sum.begin(), header_sum.end(), journal.begin() + 24);
    for (std::size_t i = 0; i < records.size(); ++i) {
        Bytes record(40);
        std::copy_n("VREC", 4, record.begin());
        le(record, 4, kBlock, 4);
        le(record, 8, records[i].first, 8);
        le(record, 16, i, 4);
        le(record, 24, 1, 4);
        const Bytes sum = checksum(std::span(record).first(32), records[i].second);
        std::copy(sum.begin(), sum.end(), record.begin() + 32);
        journal.insert(journal.end(), record.begin(), record.end());
        journal.insert(journal.end(), records[i].second.begin(), records[i].second.end());
    }
    return journal;
}

TEST(RollbackJournal, AJournalOfTheFirstFormatIsStillAppliedUnchecked) {
    TempDir dir;
    const fs::path path = dir / "disk.img.velmo-journal";
    WriteFile(path, FirstFormatJournal(kObjectBytes, {{2 * kBlock, Filled(1, 0x20)},
                                                      {7 * kBlock, Filled(1, 0x70)}}));
    std::vector<Put> puts;
    auto info = Apply(path, puts);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.value().format, 1U);
    EXPECT_EQ(puts, (std::vector<Put>{Put{7 * kBlock, 0x70}, Put{2 * kBlock, 0x20}}));
    auto fits = Fits(path, Filled(64, 0x40));
    ASSERT_TRUE(fits.ok());
    EXPECT_TRUE(fits.value());
}

}  // namespace
}  // namespace velmo::test
