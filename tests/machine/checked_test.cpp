/*
 * Pins down the exact text of a runtime error, whose code is padded to three digits, and the range
 * 2 to 99 in which RepeatChar repeats; the other counts tried give an empty string.
 */
#include "machine/checked.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(RuntimeError, ThreeDigitsAndTheOperation) {
    EXPECT_EQ(RuntimeErrorText(2, "ChangeDirectory"), "Runtime error 002 at ChangeDirectory.");
    EXPECT_EQ(RuntimeErrorText(152, "ChangeDirectory"), "Runtime error 152 at ChangeDirectory.");
}

TEST(RepeatChar, CountsFromTwoToNinetyNine) {
    EXPECT_EQ(RepeatChar('.', 2), "..");
    EXPECT_EQ(RepeatChar(' ', 80).size(), 80U);
    EXPECT_EQ(RepeatChar('.', 99).size(), 99U);
    for (int count : {-1, 0, 1, 100, 200}) {
        EXPECT_EQ(RepeatChar('.', count), "") << count;
    }
}

}  // namespace
}  // namespace velmo
