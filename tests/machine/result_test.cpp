#include "machine/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmo {
namespace {

Result<int> Number(bool fail) {
    if (fail) {
        return Status::Failure(dos_access_denied);
    }
    return 7;
}

Result<int> Doubled(bool fail) {
    VELMO_ASSIGN_OR_RETURN(const int number, Number(fail));
    return number * 2;
}

Status Checked(bool fail) {
    VELMO_TRY(Number(fail));
    return {};
}

Result<std::unique_ptr<int>, HostError> Opened(bool fail) {
    if (fail) {
        return HostError{"cannot connect: Connection refused"};
    }
    return std::make_unique<int>(5);
}

Result<std::string, HostError> Described(bool fail) {
    VELMO_ASSIGN_OR_RETURN(std::unique_ptr<int> opened, Opened(fail));
    return "opened " + std::to_string(*opened);
}

Result<std::string, HostError> Tried(bool fail) {
    VELMO_TRY(Opened(fail));
    return std::string("tried");
}

Result<void, HostError> Started(bool fail) {
    VELMO_TRY(Opened(fail));
    return {};
}

Result<std::string, HostError> Attached(bool fail) {
    VELMO_TRY(Started(fail));
    return std::string("attached");
}

TEST(Result, ADosErrorIsHandedOnByNumber) {
    EXPECT_EQ(Doubled(false).value(), 14);
    const Result<int> failed = Doubled(true);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), dos_access_denied);
    EXPECT_TRUE(Checked(false).ok());
    EXPECT_EQ(Checked(true).error(), dos_access_denied);
}

TEST(Result, AHostErrorIsHandedOnWithItsText) {
    EXPECT_EQ(Described(false).value(), "opened 5");
    const auto failed = Described(true);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "cannot connect: Connection refused");
    EXPECT_EQ(Tried(false).value(), "tried");
    EXPECT_EQ(Tried(true).error().text, "cannot connect: Connection refused");
}

TEST(Result, AHostErrorWithoutAValueIsHandedOnWithItsText) {
    EXPECT_TRUE(Started(false).ok());
    const Result<void, HostError> failed = Started(true);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "cannot connect: Connection refused");
    EXPECT_EQ(Attached(false).value(), "attached");
    EXPECT_EQ(Attached(true).error().text, "cannot connect: Connection refused");
}

}  // namespace
}  // namespace velmo
