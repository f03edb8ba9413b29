#include "filescan/mz_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

namespace velmo::test {
namespace {

using Header = std::array<std::uint8_t, 32>;

Header WithEntry(std::uint16_t header_paragraphs, std::uint16_t cs) {
    Header header{};
    header[0x08] = static_cast<std::uint8_t>(header_paragraphs & 0xFF);
    header[0x09] = static_cast<std::uint8_t>(header_paragraphs >> 8);
    header[0x16] = static_cast<std::uint8_t>(cs & 0xFF);
    header[0x17] = static_cast<std::uint8_t>(cs >> 8);
    return header;
}

struct SignedCase {
    std::uint16_t header_paragraphs;
    std::uint16_t cs;
    std::optional<std::uint32_t> position;
};

TEST(MzHeader, SignedEntrySegmentTakesBothWordsSignedAndRefusesANegativeSum) {
    const std::array<SignedCase, 6> cases = {{
        {0x0020, 0x0000, 512},
        {0x0020, 0x0010, 768},
        {0x0020, 0xFFF0, 256},  // CS -16: 256 bytes before the end of the header
        {0x0002, 0xFFF0, std::nullopt},
        {0x8000, 0x0000, std::nullopt},  // header paragraphs -32768
        {0x7FFF, 0x7FFF, 1048544},
    }};
    for (const SignedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.header_paragraphs << " " << c.cs);
        EXPECT_EQ(mz::SignedEntrySegmentPosition(WithEntry(c.header_paragraphs, c.cs)), c.position);
    }
}

TEST(MzHeader, UnsignedEntryTakesEveryWordUnsignedWithTheIp) {
    EXPECT_EQ(mz::UnsignedEntryPosition(0x0020, 0x0000, 0x0000), 512U);
    EXPECT_EQ(mz::UnsignedEntryPosition(0x0020, 0xFFF0, 0x0010), 1048848U);
    EXPECT_EQ(mz::UnsignedEntryPosition(0xFFFF, 0xFFFF, 0xFFFF), 2162655U);
}

struct SizeCase {
    std::uint32_t size_bytes;
    std::uint16_t pages;
    std::uint16_t last_page_bytes;
};

TEST(MzHeader, LoadImageSizeIsWholePagesAndThePartLastPage) {
    const std::array<SizeCase, 6> cases = {{
        {0, 0, 0},
        {1, 1, 1},
        {512, 1, 0},
        {513, 2, 1},
        {1561, 4, 25},
        {0x2000000, 0, 0},  // 65536 pages, kept to 16 bits
    }};
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size_bytes);
        Header header{};
        header.fill(0xEE);
        mz::StoreLoadImageSize(header, c.size_bytes);
        EXPECT_EQ(header[0x02] | (header[0x03] << 8), c.last_page_bytes);
        EXPECT_EQ(header[0x04] | (header[0x05] << 8), c.pages);
        EXPECT_EQ(header[0x06], 0xEE);  // the fields after them stay as they were
        EXPECT_EQ(header[0x01], 0xEE);
    }
}

TEST(MzHeader, SignatureIsTheTwoLettersInOrder) {
    EXPECT_TRUE(mz::StartsWithSignature(std::array<std::uint8_t, 2>{'M', 'Z'}));
    EXPECT_FALSE(mz::StartsWithSignature(std::array<std::uint8_t, 2>{'Z', 'M'}));
    EXPECT_FALSE(mz::StartsWithSignature(std::array<std::uint8_t, 2>{'M', 'z'}));
}

}  // namespace
}  // namespace velmo::test
