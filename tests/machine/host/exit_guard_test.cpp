// The modes velmo changes for an examination: put back on the way out, and, around a
// suspension, put back and taken up again.
#include "machine/host/exit_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/fixtures.h"

namespace velmo::test {
namespace {

mode_t ModeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

TEST(ExitGuard, ASuspensionPutsTheOldModeBackAndTheResumptionTakesItUpAgain) {
    TempDir dir;
    const auto file = dir / "READONLY.COM";
    WriteFile(file, std::string("x"));
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    // As the folder drive does it: remembered, then made writable by its owner.
    const int token = exit_guard::RememberMode(directory, "READONLY.COM", 0444);
    ::close(directory);
    ASSERT_GE(token, 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    exit_guard::RestoreModes();
    EXPECT_EQ(ModeOf(file), 0444U) << "while velmo is stopped";
    exit_guard::RetakeModes();
    EXPECT_EQ(ModeOf(file), 0644U) << "once velmo goes on";
    exit_guard::Forget(token);
    // Forgotten, it is left as it is.
    exit_guard::RestoreModes();
    EXPECT_EQ(ModeOf(file), 0644U);
}

}  // namespace
}  // namespace velmo::test
