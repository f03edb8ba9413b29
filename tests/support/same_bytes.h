// Byte buffers compared so that a failure tells where they part: EXPECT_THAT(ReadFile(path),
// SameBytes(before)) prints the first differing offset, the two bytes there and the sizes.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <span>
#include <sstream>
#include <string>

namespace velmo::test {

// "" for the same bytes; else where the first difference is, and the sizes when they differ.
inline std::string FirstDifference(std::span<const std::uint8_t> actual,
                                   std::span<const std::uint8_t> expected) {
    std::ostringstream out;
    const std::size_t common = std::min(actual.size(), expected.size());
    std::size_t at = 0;
    while (at < common && actual[at] == expected[at]) {
        ++at;
    }
    if (at < common) {
        out << std::hex << "first differs at offset 0x" << at << ": 0x" << int{actual[at]}
            << " instead of 0x" << int{expected[at]};
    } else if (actual.size() != expected.size()) {
        out << std::hex << "first differs at offset 0x" << at << ", where the "
            << (actual.size() < expected.size() ? "bytes end" : "expected bytes end");
    } else {
        return "";
    }
    out << std::dec << " (" << actual.size() << " bytes, " << expected.size() << " expected)";
    return out.str();
}

MATCHER_P(SameBytes, expected, "is the same bytes") {
    const std::string difference =
        FirstDifference(std::span<const std::uint8_t>(arg.data(), arg.size()),
                        std::span<const std::uint8_t>(expected.data(), expected.size()));
    *result_listener << difference;
    return difference.empty();
}

}  // namespace velmo::test
