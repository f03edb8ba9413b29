// The ImageDisk codec against the tests' own writer and reader: the sectors of every record
// kind and numbering order come out where they belong; writing back unchanged sectors gives
// the file byte for byte; a changed sector becomes a record of its new bytes with its kind
// chosen as the header says.
#include "machine/host/imd_image.h"

#include <gtest/gtest.h>

#include <set>

#include "support/imd_files.h"

namespace velmo::test {
namespace {

constexpr std::size_t kBytes = 512;

// A 720 KiB image whose sectors are told apart: most differ byte by byte, every third is
// uniform.
Bytes PatternedFloppy() {
    Bytes raw(720 * 1024);
    for (std::size_t sector = 0; sector < raw.size() / kBytes; ++sector) {
        for (std::size_t i = 0; i < kBytes; ++i) {
            raw[sector * kBytes + i] =
                static_cast<std::uint8_t>(sector % 3 == 0 ? sector : (sector * 7 + i * 13) & 0xFF);
        }
    }
    return raw;
}

ImdWriteOptions Floppy720() {
    ImdWriteOptions options;
    options.sectors = 9;
    options.interleave = 3;
    return options;
}

TEST(ImdImage, DecodesEveryRecordKindInItsPlace) {
    const Bytes raw = PatternedFloppy();
    const Bytes file = ImdOfRaw(raw, Floppy720());
    const auto decoded = imd::Decode(file);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    EXPECT_EQ(decoded.value().image, raw);
    EXPECT_EQ(decoded.value().cylinders, 80);
    EXPECT_EQ(decoded.value().heads, 2);
    EXPECT_EQ(decoded.value().sectors, 9);
    // The file holds every kind of record the writer makes.
    std::set<std::uint8_t> kinds;
    for (const auto& [id, record] : ReadImd(file).records) {
        kinds.insert(record[0]);
    }
    EXPECT_GE(kinds.size(), 6U);
    EXPECT_EQ(imd::Encode(file, decoded.value(), decoded.value().image), file);
}

TEST(ImdImage, AChangedSectorBecomesARecordOfItsBytesAndTheOthersStay) {
    const Bytes raw = PatternedFloppy();
    const Bytes file = ImdOfRaw(raw, Floppy720());
    const auto decoded = imd::Decode(file);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    Bytes changed = raw;
    // Every fifth sector: uniform ones get one byte changed, the others all become 0xE5.
    for (std::size_t sector = 0; sector < raw.size() / kBytes; sector += 5) {
        const auto at = static_cast<std::ptrdiff_t>(sector * kBytes);
        if (sector % 3 == 0) {
            changed[sector * kBytes + 100] ^= 0xFF;
        } else {
            std::fill(changed.begin() + at,
                      changed.begin() + at + static_cast<std::ptrdiff_t>(kBytes),
                      std::uint8_t{0xE5});
        }
    }
    const Bytes written = imd::Encode(file, decoded.value(), changed);
    EXPECT_EQ(RawOfImd(written), changed);
    const ImdContents before = ReadImd(file);
    const ImdContents after = ReadImd(written);
    EXPECT_EQ(after.header, before.header);
    EXPECT_EQ(after.track_headers, before.track_headers);
    for (const auto& [id, record] : before.records) {
        const auto [cylinder, head, number] = id;
        const std::size_t sector = (cylinder * 2 + head) * 9 + number - 1;
        const Bytes& now = after.records.at(id);
        if (sector % 5 != 0) {
            EXPECT_EQ(now, record);
            continue;
        }
        const bool deleted = record[0] == 3 || record[0] == 4 || record[0] == 7 || record[0] == 8;
        const int expected = (sector % 3 == 0 ? 1 : 2) + (deleted ? 2 : 0);
        EXPECT_EQ(now[0], expected) << cylinder << "/" << head << "/" << number;
    }
    // What was written decodes again to what it holds.
    const auto again = imd::Decode(written);
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ(again.value().image, changed);
}

TEST(ImdImage, EveryStandardFloppyFormatDecodes) {
    struct Format {
        std::uint16_t cylinders, heads, sectors;
    };
    for (const Format format : {Format{40, 1, 8}, Format{40, 2, 9}, Format{80, 2, 15},
                                Format{80, 2, 18}, Format{80, 2, 21}, Format{80, 2, 36}}) {
        ImdWriteOptions options;
        options.cylinders = format.cylinders;
        options.heads = format.heads;
        options.sectors = format.sectors;
        const Bytes raw(std::size_t{format.cylinders} * format.heads * format.sectors * kBytes,
                        0xF6);
        const auto decoded = imd::Decode(ImdOfRaw(raw, options));
        ASSERT_TRUE(decoded.ok()) << decoded.error().text;
        EXPECT_EQ(decoded.value().image, raw);
    }
    ImdWriteOptions odd;
    odd.cylinders = 77;
    odd.sectors = 26;
    const auto refused = imd::Decode(ImdOfRaw(Bytes(77 * 2 * 26 * kBytes, 0), odd));
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("no standard floppy"), std::string::npos);
}

}  // namespace
}  // namespace velmo::test
