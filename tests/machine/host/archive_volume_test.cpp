// The members of an archive that are no disk image as a DOS drive held in memory: their paths
// as its tree, aliases for the names that are no 8.3 names, the members it cannot hold named,
// and what the run changed written into the archive anew.
#include "machine/host/archive_volume.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/host/unique_fd.h"
#include "support/fixtures.h"
#include "support/run_tool.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Problems final : public ReportServices {
public:
    void Problem(ProblemKind kind, std::string_view /*object*/, std::string_view detail) override {
        EXPECT_EQ(kind, ProblemKind::not_examined);
        details.emplace_back(detail);
    }
    std::vector<std::string> details;
};

// A zip made by Python's zipfile: names that no archiver makes on purpose.
fs::path MakeZip(const TempDir& dir) {
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("GAMES/JOGO.COM", b"\x90" * 100)
    z.writestr("GAMES/um jogo de nome longo.com", b"\xC3" * 50)
    z.writestr("GAMES/", b"")
    z.writestr("LEIAME.TXT", b"texto")
    z.writestr("LEIAME.TXT", b"outro")
    z.writestr("../fora.txt", b"x")
    z.writestr("/abs.txt", b"x")
    z.writestr("LEIAME.TXT/DENTRO.TXT", b"x")
    ro = zipfile.ZipInfo("SO.COM")
    ro.external_attr = (0o100444 << 16)
    z.writestr(ro, b"\xCD\x20")
    link = zipfile.ZipInfo("ELO")
    link.external_attr = (0o120777 << 16)
    z.writestr(link, "/etc/passwd")
)";
    const fs::path zip = dir / "a.zip";
    RunToolOrThrow({"/usr/bin/python3", "-W", "ignore", "-c", script, zip.string()});
    return zip;
}

ArchiveContents Contents(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return ReadArchiveMembers(fd.get(), true);
}

std::vector<std::string> Names(ArchiveVolume& volume, const DosPath& directory) {
    auto listed = volume.List(directory);
    EXPECT_TRUE(listed.ok());
    std::vector<std::string> names;
    for (const VolumeEntry& entry : listed.value()) {
        names.push_back(entry.name);
    }
    return names;
}

TEST(ArchiveVolume, IsTheMembersTreeWithAliasesAndNamesWhatItCannotHold) {
    TempDir dir;
    const fs::path zip = MakeZip(dir);
    const ArchiveContents contents = Contents(zip);
    ASSERT_TRUE(contents.archive);
    EXPECT_TRUE(contents.writable);
    ArchiveVolume volume(zip.string(), contents, false);
    Problems problems;
    volume.SetReport(&problems);
    EXPECT_THAT(Names(volume, {}), ElementsAre("GAMES", "LEIAME.TXT", "SO.COM"));
    EXPECT_THAT(Names(volume, {"GAMES"}), ElementsAre(".", "..", "JOGO.COM", "UMJOGO~1.COM"));
    EXPECT_EQ(volume.HostPathOf({"GAMES", "UMJOGO~1.COM"}),
              zip.string() + "!GAMES/um jogo de nome longo.com");
    EXPECT_TRUE(volume.CheckDirectory({"GAMES"}).ok());
    EXPECT_FALSE(volume.CheckDirectory({"LEIAME.TXT"}).ok());
    ASSERT_EQ(problems.details.size(), 1U);
    const std::string& detail = problems.details[0];
    EXPECT_THAT(detail, HasSubstr("LEIAME.TXT (its path is another member's)"));
    EXPECT_THAT(detail, HasSubstr("../fora.txt (no plain path)"));
    EXPECT_THAT(detail, HasSubstr("/abs.txt (no plain path)"));
    EXPECT_THAT(detail, HasSubstr("LEIAME.TXT/DENTRO.TXT (its path is another member's)"));
    EXPECT_THAT(detail, HasSubstr("ELO (no regular file)"));
    // Once for the run.
    (void)volume.List({});
    EXPECT_EQ(problems.details.size(), 1U);
    // The first member of a name is the one the drive holds.
    auto file = volume.Open({"LEIAME.TXT"}, OpenMode::read_only);
    ASSERT_TRUE(file.ok());
    std::vector<std::uint8_t> bytes(16);
    auto got = file.value()->Read(bytes);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + got.value()), "texto");
    EXPECT_EQ(volume.GetAttr({"SO.COM"}).value() & attr_read_only, attr_read_only);
}

TEST(ArchiveVolume, KeepsWhatAClosedFileChangedAndWritesItIntoTheArchiveAnew) {
    TempDir dir;
    const fs::path zip = MakeZip(dir);
    const ArchiveContents contents = Contents(zip);
    ArchiveVolume volume(zip.string(), contents, false);
    const Bytes repaired(40, 0x41);
    {
        auto file = volume.Open({"GAMES", "JOGO.COM"}, OpenMode::read_write);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file.value()->Write(repaired).ok());
        ASSERT_TRUE(file.value()->Truncate().ok());
        // Not yet closed: nothing changed.
        EXPECT_TRUE(volume.Changed().empty());
        ASSERT_TRUE(file.value()->Close().ok());
    }
    {
        // A file never closed (the run ended inside a repair) changes nothing.
        auto file = volume.Open({"LEIAME.TXT"}, OpenMode::read_write);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file.value()->Write(repaired).ok());
    }
    // A read-only member does not open for writing, as on DOS.
    EXPECT_EQ(volume.Open({"SO.COM"}, OpenMode::read_write).status().error(), dos_access_denied);
    const auto changed = volume.Changed();
    ASSERT_EQ(changed.size(), 1U);
    EXPECT_EQ(changed.begin()->first, 0U);  // JOGO.COM is the archive's first member
    EXPECT_EQ(changed.begin()->second, repaired);

    const UniqueFd in(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    const fs::path written = dir / "written.zip";
    {
        const UniqueFd out(::open(written.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(WriteRepairedArchive(in.get(), out.get(), changed).ok());
    }
    const ArchiveContents again = Contents(written);
    ASSERT_EQ(again.members.size(), contents.members.size());
    for (std::size_t i = 0; i < contents.members.size(); ++i) {
        SCOPED_TRACE(contents.members[i].name);
        EXPECT_EQ(again.members[i].name, contents.members[i].name);
        EXPECT_EQ(again.members[i].mode, contents.members[i].mode);
        EXPECT_EQ(again.members[i].bytes, i == 0 ? repaired : contents.members[i].bytes);
    }
}

// tar -C DIR . stores the root itself first, as "./" (and its members as ./NAME): the root is
// the drive's, no member left unexamined.
TEST(ArchiveVolume, TheDotEntryOfATarIsTheRootItself) {
    TempDir dir;
    fs::create_directories(dir / "src" / "DOCS");
    WriteFile(dir / "src" / "PROG.COM", Bytes(100, 0x90));
    WriteFile(dir / "src" / "DOCS" / "LEIAME.TXT", std::string("texto"));
    const fs::path tar = dir / "dot.tar";
    RunToolOrThrow({"tar", "-cf", tar.string(), "-C", (dir / "src").string(), "."});
    const ArchiveContents contents = Contents(tar);
    ASSERT_TRUE(contents.archive);
    ASSERT_FALSE(contents.members.empty());
    EXPECT_EQ(contents.members.front().name, "./");
    ArchiveVolume volume(tar.string(), contents, false);
    Problems problems;
    volume.SetReport(&problems);
    auto names = Names(volume, {});
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("DOCS", "PROG.COM"));
    EXPECT_THAT(Names(volume, {"DOCS"}), ElementsAre(".", "..", "LEIAME.TXT"));
    EXPECT_TRUE(problems.details.empty()) << problems.details.front();
}

TEST(ArchiveVolume, UnderReadOnlyEveryWriteIsRefused) {
    TempDir dir;
    const fs::path zip = MakeZip(dir);
    ArchiveVolume volume(zip.string(), Contents(zip), true);
    auto file = volume.Open({"GAMES", "JOGO.COM"}, OpenMode::read_write);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.value()->Write(Bytes(4, 0)).status().error(), dos_write_protected);
    EXPECT_EQ(volume.SetAttr({"GAMES", "JOGO.COM"}, 0).error(), dos_write_protected);
    EXPECT_TRUE(volume.Changed().empty());
}

}  // namespace
}  // namespace velmo::test
