// The file checks on files of a drive: every virus and form found with its texts and repaired
// to the clean host byte for byte, the edges of each layout, and the lookalikes that must be
// left alone. The files lie on an in-memory drive that answers as a host folder does; the
// write-protected drive is a host folder attached read-only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "filescan/check_sets.h"
#include "filescan/freddy.h"
#include "filescan/jerusalem.h"
#include "filescan/natas.h"
#include "filescan/scan_files.h"
#include "filescan/trojecto1561.h"
#include "filescan/trojecto872.h"
#include "machine/checked.h"
#include "machine/host/folder_volume.h"
#include "machine/host/host_dos.h"
#include "support/fake_machine.h"
#include "support/fixtures.h"
#include "support/folder_drive.h"
#include "support/infect.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Writes the low byte first, as DOS headers and x86 operands have it: 0x1234 becomes 34 12. at()
// throws when either byte lies outside, so a wrong position cannot lengthen or damage the sample.
void Put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes.at(at) = static_cast<std::uint8_t>(value & 0xFF);
    bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

// Reverses Put16: the bytes 50 01 give 0x0150. The bytes are widened to int before the shift, so
// the high byte is not lost.
std::uint16_t Get16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

// One check run on a file with the given contents.
struct CheckRun {
    // found stays false when the check ends the program before it returns, so exit_code has to be
    // looked at to tell that from a plain no-find; -1 means the check returned.
    bool found = false;
    int exit_code = -1;
    std::string written;
    Bytes after;
};

CheckRun RunCheck(FileCheck check, const Bytes& contents) {
    MemoryDrive drive({DosFile("TESTE.COM", contents)});
    CheckRun run;
    auto opened = drive.dos.OpenFile("E:\\TESTE.COM", OpenMode::read_write);
    EXPECT_TRUE(opened.ok());
    run.exit_code = ExitCodeOf([&] { run.found = check(drive.fake.machine, opened.value()); });
    (void)drive.dos.CloseFile(opened.value());
    run.written = drive.Written();
    run.after = drive.BytesOf("TESTE.COM");
    return run;
}

// Fills the name column up to 40 characters: E:\DOIS.COM has 11 and gets 29 dots. A name longer
// than 40 would ask for a negative count.
std::string Dots(const std::string& name) {
    return RepeatChar('.', 40 - static_cast<int>(name.size()));
}

// ---- Every virus and form, through the walk ----

TEST(FileChecks, EveryInfectedSampleIsReportedOnItsLineCountedOnceAndRepairedToItsHost) {
    for (const InfectedSample& sample : InfectedSamples()) {
        SCOPED_TRACE(sample.name);
        MemoryDrive drive({DosFile(sample.name, sample.infected)});
        EXPECT_EQ(drive.Scan(), -1);
        const std::string name = "E:\\" + sample.name;
        EXPECT_THAT(drive.Written(), HasSubstr(name + Dots(name) + sample.report + "\n"));
        EXPECT_THAT(drive.Written(), HasSubstr("Encontrado:[ 1 ] Contaminado(s)."));
        EXPECT_EQ(drive.fake.speaker.beeps, 1);
        EXPECT_THAT(drive.BytesOf(sample.name), SameBytes(sample.clean));
    }
}

TEST(FileChecks, CleanHostsAreLeftAlone) {
    std::vector<DosItem> files;
    for (const InfectedSample& sample : InfectedSamples()) {
        files.push_back(DosFile(sample.name, sample.clean));
    }
    MemoryDrive drive(files);
    EXPECT_EQ(drive.Scan(), -1);
    EXPECT_THAT(drive.Written(), HasSubstr("Encontrado:[ 0 ] Contaminado(s)."));
    EXPECT_EQ(drive.fake.speaker.beeps, 0);
    for (const InfectedSample& sample : InfectedSamples()) {
        EXPECT_THAT(drive.BytesOf(sample.name), SameBytes(sample.clean)) << sample.name;
    }
}

TEST(FileChecks, TwoFindsInOneFileShowBothTextsWithOneBeepAndOneCount) {
    struct Double {
        std::string name;
        Bytes clean;
        Bytes infected;
        std::string report;
    };
    const Bytes com = HostCom(1200);
    const Bytes exe = HostExe(1104);
    const std::vector<Double> doubles = {
        {"DOIS.COM", com, InfectNatasCom(InfectJerusalemCom(com)),
         "Cont. NATAS 4744/TridenT [*RETIRADO*] virus: JERUSALEM (Sexta Feira 13)\n"
         "[*RETIRADO*]  \n"},
        {"DOIS.EXE", exe, InfectNatasExe(InfectJerusalemExe(exe)),
         "Cont. NATAS 4744/TridenT [*RETIRADO*]  Virus: JERUSALEM (Sexta Feira 13 )\n"
         "[*RETIRADO*]\n"},
    };
    for (const Double& file : doubles) {
        SCOPED_TRACE(file.name);
        MemoryDrive drive({DosFile(file.name, file.infected)});
        EXPECT_EQ(drive.Scan(), -1);
        const std::string name = "E:\\" + file.name;
        EXPECT_THAT(drive.Written(), HasSubstr(name + Dots(name) + file.report + "\n"));
        EXPECT_THAT(drive.Written(), HasSubstr("Encontrado:[ 1 ] Contaminado(s)."));
        EXPECT_EQ(drive.fake.speaker.beeps, 1);
        EXPECT_THAT(drive.BytesOf(file.name), SameBytes(file.clean));
    }
}

TEST(FileChecks, RepairOnAWriteProtectedDriveEndsAtItsFirstWriteWithTheFileUntouched) {
    for (const InfectedSample& sample : InfectedSamples()) {
        SCOPED_TRACE(sample.name);
        FolderDrive drive(true);
        WriteFile(drive.dir / sample.name, sample.infected);
        EXPECT_EQ(drive.Scan(), 1);
        // The detection text, then the fatal report: the line ended, an empty line, two bells.
        const std::string detection = sample.report.substr(0, sample.report.find("[*") - 1);
        const std::string name = "E:\\" + sample.name;
        std::string shown = name;
        shown += Dots(name);
        shown += detection;
        shown += "\n\n\a\a>>> ERRO FATAL: LENDO/GRAVANDO DISCO ! \n";
        EXPECT_THAT(drive.Written(), HasSubstr(shown));
        EXPECT_THAT(drive.Written(), Not(HasSubstr("RETIRADO")));
        EXPECT_THAT(
            drive.Written(),
            testing::EndsWith("\nPersistindo o erro Ligue par HOT-LINE de seu revendedor.\n"));
        EXPECT_EQ(drive.fake.speaker.beeps, 0);
        EXPECT_THAT(ReadFile(drive.dir / sample.name), SameBytes(sample.infected));
    }
}

// ---- Natas 4744/TridenT ----

TEST(NatasCom, ExaminesFilesFrom5767BytesOn) {
    // The body adds 4744 bytes, so these hosts give files of 5766 and 5767 bytes, one on each side
    // of the limit.
    for (const std::size_t host_bytes : {std::size_t{1022}, std::size_t{1023}}) {
        const Bytes host = HostCom(host_bytes);
        const Bytes infected = InfectNatasCom(host);
        const CheckRun run = RunCheck(CheckNatasCom, infected);
        EXPECT_EQ(run.found, infected.size() == 5767) << infected.size();
        // A find must give back the host, and a file below the limit must keep even its infected
        // contents.
        EXPECT_TRUE(run.after == (run.found ? host : infected));
    }
}

TEST(NatasCom, MatchingFirstThreeBytesStillCount) {
    Bytes file = HostCom(6000);
    file[0] = 0xE9;
    // The repair takes the last 24 bytes as the saved start of the host and puts them back at
    // position 0. Here they equal the present start, jump included, which must not be taken as a
    // reason to skip the file.
    std::copy_n(file.begin(), 24, file.end() - 24);
    const CheckRun run = RunCheck(CheckNatasCom, file);
    EXPECT_TRUE(run.found);
    EXPECT_EQ(run.after.size(), 6000U - 4744U);
    EXPECT_TRUE(std::equal(run.after.begin(), run.after.begin() + 24, file.end() - 24));
}

TEST(NatasCom, NoNearJumpNoFind) {
    Bytes file = InfectNatasCom(HostCom(1500));
    // Everything else is a complete infection; only the opcode changes from the near jump E9 to
    // the short jump EB.
    file[0] = 0xEB;
    const CheckRun run = RunCheck(CheckNatasCom, file);
    EXPECT_FALSE(run.found);
    EXPECT_EQ(run.written, "");
    EXPECT_TRUE(run.after == file);
}

TEST(NatasExe, OnlyTheMarkFollowedByMZCounts) {
    const Bytes host = HostExe(1200);
    Bytes swapped = InfectNatasExe(host);
    // The header copy fills the last 24 bytes, so its first two letters stand 24 and 23 bytes
    // before the end. Swapping them leaves the rest of the infection whole and tests the order
    // alone.
    swapped[swapped.size() - 24] = 'Z';
    swapped[swapped.size() - 23] = 'M';
    const CheckRun wrong = RunCheck(CheckNatasExe, swapped);
    EXPECT_FALSE(wrong.found);
    EXPECT_TRUE(wrong.after == swapped);
    const CheckRun right = RunCheck(CheckNatasExe, InfectNatasExe(host));
    EXPECT_TRUE(right.found);
    EXPECT_EQ(right.written, "Cont. NATAS 4744/TridenT [*RETIRADO*]  ");
    EXPECT_TRUE(right.after == host);
}

TEST(NatasExe, AFileTooShortForTheBodyIsNotInfected) {
    // The mark and a header copy at the end, but fewer bytes than the body has: nothing could
    // be cut off.
    for (const std::size_t size :
         {std::size_t{3}, std::size_t{24}, std::size_t{25}, std::size_t{4743}}) {
        // 4743 is one byte less than the body of 4744. The smaller sizes test the distances
        // counted back from the end, which must not lead before the start of the file.
        Bytes file(size, 0);
        file[0] = 'M';
        if (size >= 3) {
            // The mark belongs 25 bytes before the end. In a file of 3 or 24 bytes that would lie
            // before its start, so min puts it at position 0, over the M written above. With 4743
            // bytes it stands at 4718.
            file[size - std::min<std::size_t>(size, 25)] = 0x00;
        }
        if (size >= 25) {
            file[size - 24] = 'M';
            file[size - 23] = 'Z';
        }
        const CheckRun run = RunCheck(CheckNatasExe, file);
        EXPECT_FALSE(run.found) << size;
        EXPECT_TRUE(run.after == file) << size;
    }
}

// ---- Jerusalem ----

TEST(JerusalemCom, HostOfEveryLengthIsMovedBackExactly) {
    // One block, exactly one block, more than one, and hosts whose moved positions pass 64 KiB.
    for (const std::size_t host_bytes :
         {std::size_t{32}, std::size_t{5120}, std::size_t{5121}, std::size_t{12345},
          std::size_t{63248 - 1808}, std::size_t{65296}, std::size_t{70000}}) {
        // The host lies behind a body of 1808 bytes and is moved to the front in blocks of 5120. A
        // host of 12345 bytes takes two full blocks and a rest of 2105. With 65296 bytes the last
        // one read stands beyond 65536, so 16-bit positions would not do.
        const Bytes host = HostCom(host_bytes);
        const CheckRun run = RunCheck(CheckJerusalemCom, InfectJerusalemCom(host));
        EXPECT_TRUE(run.found) << host_bytes;
        EXPECT_EQ(run.after.size(), host_bytes);
        EXPECT_TRUE(run.after == host) << host_bytes;
    }
}

TEST(JerusalemCom, ABodyWithoutHostLeavesAnEmptyFile) {
    // The lower edge: the file is all virus, and cutting it off leaves length zero, which is still
    // a find and a valid repair.
    const CheckRun run = RunCheck(CheckJerusalemCom, InfectJerusalemCom({}));
    EXPECT_TRUE(run.found);
    EXPECT_TRUE(run.after.empty());
}

TEST(JerusalemCom, JumpWithoutTheEntryCodeIsNoFind) {
    Bytes file = InfectJerusalemCom(HostCom(100));
    // Changes only the last of the eight entry bytes at 0x95. The jump still leads there, so the
    // comparison has to cover all eight.
    file[0x95 + 7] = 0xE1;
    const CheckRun run = RunCheck(CheckJerusalemCom, file);
    EXPECT_FALSE(run.found);
    EXPECT_EQ(run.written, "");
    EXPECT_TRUE(run.after == file);
}

TEST(JerusalemCom, JumpWordsFromFFFDWrapToTheStartOfTheFile) {
    // Without the wrap the target would be 65536 to 65538, where the entry code stands.
    for (std::uint16_t jump = 0xFFFD; jump != 0; ++jump) {
        // jump takes the values 0xFFFD, 0xFFFE and 0xFFFF; the next increment wraps the 16-bit
        // counter to 0 and ends the loop. 70000 bytes leave room for the entry code past 64 KiB.
        Bytes file = HostCom(70000);
        file[0] = 0xE9;
        Put16(file, 1, jump);
        const std::array<std::uint8_t, 8> entry = {0xFC, 0xB4, 0xE0, 0xCD, 0x21, 0x80, 0xFC, 0xE0};
        // The sum is computed as int and does not wrap, so the code lands at 65536 to 65538. The
        // check, counting in 16 bits, must look at 0 to 2 instead and find nothing there.
        std::copy(entry.begin(), entry.end(), file.begin() + (jump + 3));
        const CheckRun run = RunCheck(CheckJerusalemCom, file);
        EXPECT_FALSE(run.found) << jump;
        EXPECT_TRUE(run.after == file);
    }
}

TEST(JerusalemCom, AMatchInAFileShorterThanTheBodyIsNotInfected) {
    Bytes file = InfectJerusalemCom({});
    // One byte less than the 1808 of the body. The entry code still matches, but removing the body
    // would leave a length below zero.
    file.resize(1807);
    const CheckRun run = RunCheck(CheckJerusalemCom, file);
    EXPECT_FALSE(run.found);
    EXPECT_EQ(run.written, "");
    EXPECT_TRUE(run.after == file);
}

TEST(JerusalemCom, EntryCodeCutShortByTheEndOfTheFileIsNoFind) {
    Bytes file = InfectJerusalemCom(HostCom(2000));
    // The jump leads to the last seven bytes; what would be the eighth was never read.
    Put16(file, 1, static_cast<std::uint16_t>(file.size() - 7 - 3));
    // The first seven of the eight entry bytes, placed at the very end. The jump word counts from
    // position 3, behind the jump itself, which is why 3 is subtracted along with the 7.
    const std::array<std::uint8_t, 7> entry = {0xFC, 0xB4, 0xE0, 0xCD, 0x21, 0x80, 0xFC};
    std::copy(entry.begin(), entry.end(), file.end() - 7);
    const CheckRun run = RunCheck(CheckJerusalemCom, file);
    EXPECT_FALSE(run.found);
    EXPECT_TRUE(run.after == file);
}

TEST(JerusalemExe, RepairPutsTheEntryWordsSizeAndAZeroChecksumIntoTheHeader) {
    // 2064 bytes are four pages of 512 and 16 more. The repaired header must therefore give 16
    // bytes in the last page and 5 pages, as the partly filled page counts too.
    const Bytes host = HostExe(2048 + 16);
    const Bytes infected = InfectJerusalemExe(host);
    // A condition of the test: were the checksum zero already, the comparison with the host could
    // not show that the repair clears it.
    ASSERT_NE(Get16(infected, 0x12), 0);
    const CheckRun run = RunCheck(CheckJerusalemExe, infected);
    EXPECT_TRUE(run.found);
    EXPECT_EQ(run.written, "Virus: JERUSALEM (Sexta Feira 13 )\n[*RETIRADO*]\n");
    EXPECT_EQ(Get16(run.after, 0x02), 16);
    EXPECT_EQ(Get16(run.after, 0x04), 5);
    EXPECT_TRUE(run.after == host);
}

TEST(JerusalemExe, CodeSegmentFFF0LiesBeforeTheEndOfTheHeader) {
    // A header of 32 paragraphs; CS FFF0h puts the code segment 256 bytes before its end.
    Bytes file = HostExe(2048);
    // 32 paragraphs of 16 bytes make a header of 512 bytes. FFF0h read as a signed word is -16
    // paragraphs, so the code segment starts at 512 - 256 = 256. Read as unsigned it would lie far
    // beyond the file.
    Put16(file, 0x08, 0x0020);
    Put16(file, 0x16, 0xFFF0);
    file[256] = 0xE9;
    const std::array<std::uint8_t, 8> entry = {0xFC, 0xB4, 0xE0, 0xCD, 0x21, 0x80, 0xFC, 0xE0};
    std::copy(entry.begin(), entry.end(), file.begin() + 256 + 0x95);
    // The saved entry words in the order SP, SS, IP, CS. Four different values show any mix-up,
    // since the header has SS before SP, at 0x0E and 0x10, and IP and CS at 0x14 and 0x16.
    Put16(file, 256 + 0x43, 0x1111);
    Put16(file, 256 + 0x45, 0x2222);
    Put16(file, 256 + 0x47, 0x3333);
    Put16(file, 256 + 0x49, 0x4444);
    const CheckRun run = RunCheck(CheckJerusalemExe, file);
    EXPECT_TRUE(run.found);
    // The file is cut where the code segment began, although that lies inside the header. ASSERT
    // stops here on another length, because the header words below are then meaningless.
    ASSERT_EQ(run.after.size(), 256U);
    EXPECT_EQ(Get16(run.after, 0x02), 256);
    EXPECT_EQ(Get16(run.after, 0x04), 1);
    EXPECT_EQ(Get16(run.after, 0x0E), 0x2222);
    EXPECT_EQ(Get16(run.after, 0x10), 0x1111);
    EXPECT_EQ(Get16(run.after, 0x12), 0);
    EXPECT_EQ(Get16(run.after, 0x14), 0x3333);
    EXPECT_EQ(Get16(run.after, 0x16), 0x4444);
}

TEST(JerusalemExe, ACodeSegmentBeforeTheFileIsNoFind) {
    Bytes file = HostExe(2048);
    // The sum is -14 paragraphs, or position -224, where nothing can be read. The check has to
    // refuse it and not wrap it to a large position.
    Put16(file, 0x16, 0xFFF0);  // 2 + (-16) paragraphs
    const CheckRun run = RunCheck(CheckJerusalemExe, file);
    EXPECT_FALSE(run.found);
    EXPECT_TRUE(run.after == file);
}

// ---- Trojecto ----

TEST(Trojecto1561Com, JumpWordFFFFLeadsPast64KiB) {
    // The jump word counts from position 3, and 3 + 0xFFFF = 65538, exactly the length of this
    // host, where the body begins. Unlike the Jerusalem check, this one must not wrap the target
    // at 64 KiB.
    const Bytes host = HostCom(65538);
    const Bytes infected = InfectTrojecto1561Com(host, 0x3D);
    ASSERT_EQ(Get16(infected, 1), 0xFFFF);
    const CheckRun run = RunCheck(CheckTrojecto1561Com, infected);
    EXPECT_TRUE(run.found);
    EXPECT_TRUE(run.after == host);
}

TEST(Trojecto1561Com, ABodyCutShortBeforeItsSavedBytesIsNoFind) {
    const Bytes host = HostCom(600);
    Bytes infected = InfectTrojecto1561Com(host, 0x3D);
    // The jump still leads to the body, but only its first 288 bytes remain. Without the saved
    // bytes the start of the host cannot be restored, so nothing may be changed.
    infected.resize(host.size() + 288);
    const CheckRun run = RunCheck(CheckTrojecto1561Com, infected);
    EXPECT_FALSE(run.found);
    EXPECT_TRUE(run.after == infected);
}

TEST(Trojecto1561Exe, SizeFieldsLoseThreePagesAnd25Bytes) {
    // The words at 0x02 and 0x04: bytes in the last page and number of pages. The body of 1561
    // bytes is 3 pages of 512 and 25 bytes, which is what the repair takes off.
    struct Case {
        std::uint16_t last_page, pages, want_last_page, want_pages;
    };
    // The plain case; a borrow from the low byte of each word; fewer than 25 bytes in the
    // last page (the virus's bytes began it); a full last page.
    for (const Case& c :
         {Case{0x0150, 0x0010, 0x0137, 0x000D}, Case{0x0110, 0x0101, 0x00F7, 0x00FE},
          Case{0x000A, 0x0010, 0x01F1, 0x000C}, Case{0x0000, 0x0010, 0x01E7, 0x000D}}) {
        // The size words are overwritten after infection and no longer fit the real length. The
        // check still finds the virus and calculates from the words themselves, not from the
        // length of the file.
        Bytes infected = InfectTrojecto1561Exe(HostExe(1200), 0x5C);
        Put16(infected, 0x02, c.last_page);
        Put16(infected, 0x04, c.pages);
        const CheckRun run = RunCheck(CheckTrojecto1561Exe, infected);
        EXPECT_TRUE(run.found);
        // With 0x000A, 10 - 25 falls below zero, so a page is borrowed: 10 + 512 - 25 = 497, or
        // 0x01F1, and the pages drop by four, from 16 to 12. A zero stands for a full page: 512 -
        // 25 = 487, or 0x01E7, with three pages less and no borrow.
        EXPECT_EQ(Get16(run.after, 0x02), c.want_last_page) << c.last_page;
        EXPECT_EQ(Get16(run.after, 0x04), c.want_pages) << c.pages;
    }
}

TEST(Trojecto1561Exe, OnlyTheSizeAndEntryFieldsChange) {
    const Bytes host = HostExe(1200);
    Bytes infected = InfectTrojecto1561Exe(host, 0x5C);
    Put16(infected, 0x12, 0xBEEF);  // the checksum is not the check's to mend
    const CheckRun run = RunCheck(CheckTrojecto1561Exe, infected);
    EXPECT_TRUE(run.found);
    EXPECT_EQ(run.written, "Cont.TROJECTO1561/ATHENAS [*RETIRADO*]");
    Bytes want = host;
    // The expected file is the host with the altered checksum alone, so every other byte must have
    // come back. The Jerusalem repair would have put zero here.
    Put16(want, 0x12, 0xBEEF);
    EXPECT_TRUE(run.after == want);
}

TEST(Trojecto1561Exe, AFileShorterThanTheBodyIsNotInfected) {
    // One byte less than the body of 1561, so even with the entry code in place there is no whole
    // body to cut off.
    Bytes file = HostExe(1560);
    const std::array<std::uint8_t, 8> entry = {0x06, 0x1E, 0x50, 0x53, 0x51, 0xE8, 0x01, 0x00};
    std::copy(entry.begin(), entry.end(), file.begin() + 64);
    const CheckRun run = RunCheck(CheckTrojecto1561Exe, file);
    EXPECT_FALSE(run.found);
    EXPECT_TRUE(run.after == file);
}

TEST(Trojecto872, OperandsOutsideTheFileAreNoFind) {
    // Below 261 the virus would start before the file; 8100h and FFFFh lead past its end.
    for (const std::uint16_t operand : {std::uint16_t{0x0000}, std::uint16_t{0x0104},
                                        std::uint16_t{0x8100}, std::uint16_t{0xFFFF}}) {
        Bytes file = InfectTrojecto872(HostCom(600));
        Put16(file, 1, operand);
        const CheckRun run = RunCheck(CheckTrojecto872, file);
        EXPECT_FALSE(run.found) << operand;
        EXPECT_TRUE(run.after == file);
    }
}

TEST(Trojecto872, OperandOf261FindsTheBodyAtTheStart) {
    // MOV AX,0105h; PUSH AX; RET: the body starts at file position 0.
    Bytes file(872, 0);
    const std::array<std::uint8_t, 14> entry = {0xBF, 0x00, 0x01, 0xB9, 0x05, 0x00, 0xFC,
                                                0xF3, 0xA4, 0x33, 0xC0, 0x8E, 0xD8, 0x8B};
    // The 14 signature bytes stand 16 bytes into the body. With the body at position 0 they fill
    // 16 to 29, clear of the five bytes of entry code written next.
    std::copy(entry.begin(), entry.end(), file.begin() + 16);
    file[0] = 0xB8;
    Put16(file, 1, 0x0105);
    file[3] = 0x50;
    file[4] = 0xC3;
    const CheckRun run = RunCheck(CheckTrojecto872, file);
    EXPECT_TRUE(run.found);
    // The file is exactly the 872 bytes of the body, so the cut at position 0 leaves nothing.
    EXPECT_TRUE(run.after.empty());
}

TEST(Trojecto872, AHostOf32763BytesOrMoreIsFoundAndRepaired) {
    // From a host of 32,763 bytes on, the entry's offset is 8100h or more: an offset in the
    // program's segment, not a step back.
    for (const std::size_t host_bytes : {32762U, 32763U, 40000U, 65000U}) {
        SCOPED_TRACE(host_bytes);
        const Bytes host = HostCom(host_bytes);
        const Bytes infected = InfectTrojecto872(host);
        ASSERT_EQ(Get16(infected, 1), host_bytes + 261);
        const CheckRun run = RunCheck(CheckTrojecto872, infected);
        EXPECT_TRUE(run.found);
        EXPECT_EQ(run.written, "Contam. TROJECTO 872  [*RETIRADO*]  ");
        EXPECT_TRUE(run.after == host);
    }
}

TEST(Trojecto872, SignatureCutShortIsNoFind) {
    Bytes infected = InfectTrojecto872(HostCom(600));
    // The signature ends 30 bytes into the body. Keeping 29 removes just its last byte, so a match
    // would have to use a byte that was never read.
    infected.resize(600 + 29);
    const CheckRun run = RunCheck(CheckTrojecto872, infected);
    EXPECT_FALSE(run.found);
    EXPECT_TRUE(run.after == infected);
}

// ---- Freddy Krueger: the decryptor analysis ----

FreddyScan ScanOf(std::initializer_list<std::pair<std::size_t, std::vector<std::uint8_t>>> parts,
                  std::uint16_t read_count = freddy_block_bytes) {
    // Builds a block by hand: each part is copied to its position, and read_count says how many
    // bytes count as read. The two are independent, so a part may reach past the read count.
    // Positions are not checked; callers must stay inside the block.
    FreddyScan scan;
    for (const auto& [at, bytes] : parts) {
        std::copy(bytes.begin(), bytes.end(), scan.block.begin() + static_cast<std::ptrdiff_t>(at));
    }
    scan.read_count = read_count;
    return scan;
}

TEST(FreddyAnalysis, MovDiWithoutMovSiDiSetsNoPointer) {
    // 89 F7 copies SI to DI, the opposite of the 89 FE that has to go with a DI pointer. The
    // operand is still noted as 0x0210, so di_pointer and not di_operand tells whether a pointer
    // was found.
    FreddyScan scan = ScanOf({{0, {0xBF, 0x10, 0x02}}, {10, {0x89, 0xF7}}});
    FindPointer(scan);
    EXPECT_FALSE(scan.di_pointer);
    EXPECT_FALSE(scan.si_pointer);
    EXPECT_EQ(scan.di_operand, 0x0210);
}

TEST(FreddyAnalysis, OpcodesAreSeenUpToIndex96) {
    std::uint16_t operand = 0;
    // 96 is the last index at which an opcode counts; its operand at 97 and 98 is still read. One
    // index further on the search fails and leaves the caller's variable alone, which the reset to
    // 0 before the next call makes visible.
    EXPECT_TRUE(FindOperand(ScanOf({{96, {0xBE, 0x34, 0x12}}}), 0xBE, operand));
    EXPECT_EQ(operand, 0x1234);
    operand = 0;
    EXPECT_FALSE(FindOperand(ScanOf({{97, {0xBE, 0x34, 0x12}}}), 0xBE, operand));
    EXPECT_EQ(operand, 0);
    // The last occurrence wins.
    EXPECT_TRUE(
        FindOperand(ScanOf({{3, {0xBE, 0x01, 0x00}}, {40, {0xBE, 0x02, 0x00}}}), 0xBE, operand));
    EXPECT_EQ(operand, 2);
}

TEST(FreddyAnalysis, BytesTheReadDidNotDeliverNeverMatch) {
    std::uint16_t operand = 0;
    // The instruction fills 10 to 12. A read of 12 bytes ends before its high operand byte, and 13
    // is the first count that covers it. The pair and the rotation at 10 and 11 likewise need 12.
    EXPECT_FALSE(FindOperand(ScanOf({{10, {0xBF, 0x34, 0x12}}}, 12), 0xBF, operand));
    EXPECT_TRUE(FindOperand(ScanOf({{10, {0xBF, 0x34, 0x12}}}, 13), 0xBF, operand));
    EXPECT_FALSE(FindPair(ScanOf({{10, {0x89, 0xFE}}}, 11), 0x89, 0xFE));
    EXPECT_EQ(FindRotation(ScanOf({{10, {0xD1, 0xC0}}}, 11), 0), RotationKind::none);
    // The window to decrypt must lie wholly within the bytes read. It is 97 bytes for a byte key,
    // so 3 + 97 = 100 just fits and 4 does not; for a word key it is 49 words, and 2 + 98 = 100
    // fits.
    FreddyScan scan = ScanOf({}, 100);
    EXPECT_FALSE(DecryptBytes(scan, 4, 0x55));
    EXPECT_TRUE(DecryptBytes(scan, 3, 0x55));
    EXPECT_FALSE(DecryptWords(scan, 3, 0x55));
    EXPECT_TRUE(DecryptWords(scan, 2, 0x55));
}

TEST(FreddyAnalysis, RotationIsSeenWithin48BytesAfterTheKeyOperand) {
    // D0 rotates a byte and D1 a word; C0 turns left and C8 right. The rows take the first and the
    // last position at which a rotation counts, and the first one too late.
    struct Case {
        std::vector<std::uint8_t> key;
        std::size_t rotation_at;
        std::vector<std::uint8_t> rotation;
        RotationKind want;
    };
    // XOR AL at 10 (operand at 11): positions 12 to 60; XOR AX at 10: 13 to 61.
    const std::vector<Case> cases = {
        {{0x34, 0x77}, 12, {0xD0, 0xC0}, RotationKind::rol_byte},
        {{0x34, 0x77}, 60, {0xD0, 0xC8}, RotationKind::ror_byte},
        {{0x34, 0x77}, 61, {0xD0, 0xC8}, RotationKind::none},
        {{0x35, 0x77, 0x66}, 61, {0xD1, 0xC0}, RotationKind::rol_word},
        {{0x35, 0x77, 0x66}, 13, {0xD1, 0xC8}, RotationKind::ror_word},
        {{0x35, 0x77, 0x66}, 62, {0xD1, 0xC8}, RotationKind::none},
    };
    for (const Case& c : cases) {
        FreddyScan scan = ScanOf({{10, c.key}, {c.rotation_at, c.rotation}});
        // Both searches run in every case, byte key first. A search that meets no opcode of its
        // own must keep the rotation already found, or the byte rows would end with none.
        FindByteKey(scan);
        FindWordKey(scan);
        EXPECT_EQ(scan.rotation, c.want) << c.rotation_at;
    }
}

TEST(FreddyAnalysis, TheLastXorAxSetsTheRotationEvenWithAZeroKey) {
    // The byte key at 10 is followed by its rotation at 14. The XOR AX at 70 has no rotation after
    // it, and its result replaces the earlier one although its key is zero; byte_key itself is
    // kept.
    FreddyScan scan = ScanOf({{10, {0x34, 0x42}}, {14, {0xD0, 0xC0}}, {70, {0x35, 0x00, 0x00}}});
    FindByteKey(scan);
    EXPECT_EQ(scan.rotation, RotationKind::rol_byte);
    FindWordKey(scan);
    EXPECT_EQ(scan.byte_key, 0x42);
    EXPECT_EQ(scan.word_key, 0);
    EXPECT_EQ(scan.rotation, RotationKind::none);
}

TEST(FreddyAnalysis, ARotationOfTheOtherWidthDecryptsByXorAlone) {
    FreddyScan bytes = ScanOf({{0, {0x81, 0x81}}});
    // 0x81 XOR 0x01 is 0x80. Had a rotation to the left been applied as well, the result would be
    // 0x01.
    bytes.rotation = RotationKind::rol_word;
    ASSERT_TRUE(DecryptBytes(bytes, 0, 0x01));
    EXPECT_EQ(bytes.block[0], 0x80);
    FreddyScan words = ScanOf({{0, {0x01, 0x80}}});
    words.rotation = RotationKind::ror_byte;
    ASSERT_TRUE(DecryptWords(words, 0, 0x0000));
    EXPECT_EQ(words.block[0], 0x01);
    EXPECT_EQ(words.block[1], 0x80);
    // The zero key left the word at 0x8001, so this step shows the rotation alone: one place to
    // the left brings the top bit round to the bottom and gives 0x0003.
    words.rotation = RotationKind::rol_word;
    ASSERT_TRUE(DecryptWords(words, 0, 0x0000));
    EXPECT_EQ(Get16(Bytes(words.block.begin(), words.block.begin() + 2), 0), 0x0003);
}

// ---- Freddy Krueger: every decryptor form, on files ----

std::vector<FreddyForm> EveryFreddyForm() {
    // Three pointer forms, two key widths and five rotations give 30 forms.
    std::vector<FreddyForm> forms;
    for (const FreddyPointer pointer :
         {FreddyPointer::di, FreddyPointer::si, FreddyPointer::both}) {
        for (const bool word_key : {false, true}) {
            for (int rotation = 0; rotation <= 4; ++rotation) {
                FreddyForm form;
                form.pointer = pointer;
                form.word_key = word_key;
                // Both keys differ from zero, because a zero key is not taken as an infection.
                form.key = word_key ? 0xA55A : 0x6E;
                form.rotation = rotation;
                forms.push_back(form);
            }
        }
    }
    return forms;
}

TEST(FreddyCom, EveryDecryptorFormIsRepairedToTheHost) {
    const Bytes host = HostCom(900);
    for (const FreddyForm& form : EveryFreddyForm()) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(form.pointer) << form.word_key << form.rotation);
        const CheckRun run = RunCheck(CheckFreddyCom, InfectFreddyCom(host, form));
        EXPECT_TRUE(run.found);
        // The brackets of this text have blanks inside, unlike those of the other viruses.
        EXPECT_EQ(run.written, "Contam.FREDDY KRUEGER  [* RETIRADO *]");
        EXPECT_TRUE(run.after == host);
    }
}

TEST(FreddyExe, EveryDecryptorFormIsRepairedToTheHost) {
    Bytes host = HostExe(1600);
    Put16(host, 0x12, 0x7777);  // the checksum stays as it is
    for (const FreddyForm& form : EveryFreddyForm()) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(form.pointer) << form.word_key << form.rotation);
        const CheckRun run = RunCheck(CheckFreddyExe, InfectFreddyExe(host, form));
        EXPECT_TRUE(run.found);
        EXPECT_TRUE(run.after == host);
    }
}

TEST(FreddyCom, LookalikesAreLeftAlone) {
    const Bytes host = HostCom(900);
    // The decryptor is appended directly behind the host, so the length of the host is the
    // position of its first byte, from which the changes below count.
    const std::size_t entry = host.size();
    struct Lookalike {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    // Each change breaks one condition in an otherwise complete infection, so a failure points to
    // the condition that is no longer checked.
    const std::vector<Lookalike> lookalikes = {
        {"no MOV SI,DI", [entry](Bytes& file) { file[entry + 5] = 0x8B; }},
        {"no key", [entry](Bytes& file) { file[entry + 9] = 0x90; }},
        {"zero key", [entry](Bytes& file) { Put16(file, entry + 10, 0); }},
        {"pointer at 97",
         [entry](Bytes& file) {
             // Moves the three bytes that load the pointer from index 0 to 97, one past the last
             // index searched, and then overwrites the old opcode so that it is not found there.
             std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(entry), 3,
                         file.begin() + static_cast<std::ptrdiff_t>(entry + 97));
             file[entry] = 0x90;
         }},
        {"jump past the end", [](Bytes& file) { Put16(file, 1, 0xF000); }},
        {"window past the block",
         [entry](Bytes& file) {
             // The pointer is a memory address, and a COM file is loaded at 0x100, so the window
             // starts 927 bytes behind the entry. 49 words from there end at 1025, one byte more
             // than the block holds.
             Put16(file, entry + 1, static_cast<std::uint16_t>(entry + 0x100 + 927));
         }},
    };
    for (const Lookalike& lookalike : lookalikes) {
        Bytes file = InfectFreddyCom(host);
        lookalike.change(file);
        const CheckRun run = RunCheck(CheckFreddyCom, file);
        EXPECT_FALSE(run.found) << lookalike.name;
        // No text may appear either: the detection is printed only once all conditions hold.
        EXPECT_EQ(run.written, "") << lookalike.name;
        EXPECT_TRUE(run.after == file) << lookalike.name;
    }
}

TEST(FreddyCom, AWindowEndingAtTheBlockEndIsUsed) {
    // 49 words from 926 end with the block's last byte.
    const Bytes host = HostCom(900);
    FreddyForm form;
    // The highest start that fits, since 926 + 98 = 1024. 927 is refused in
    // LookalikesAreLeftAlone.
    form.window_start = 926;
    const CheckRun run = RunCheck(CheckFreddyCom, InfectFreddyCom(host, form));
    EXPECT_TRUE(run.found);
    EXPECT_TRUE(run.after == host);
}

TEST(FreddyExe, AnEntryPastTheEndIsNoFindAndTheFileIsNotExtended) {
    // The second read delivers nothing: what the block still holds is the file's own start.
    Bytes file = HostExe(1200);
    Put16(file, 0x16, 0x1000);
    const std::array<std::uint8_t, 7> decryptor = {0xBF, 0x40, 0x00, 0x89, 0xFE, 0x34, 0x11};
    // 0x20 lies within the indexes searched, and these bytes form a pointer and a key. A check
    // that ignored the empty second read would find them in the left-over block.
    std::copy(decryptor.begin(), decryptor.end(), file.begin() + 0x20);
    const CheckRun run = RunCheck(CheckFreddyExe, file);
    EXPECT_FALSE(run.found);
    EXPECT_TRUE(run.after == file);
}

TEST(FreddyExe, ARepairThatWouldStartTheProgramAtOrPastTheCutIsNoFind) {
    // The host has 1600 bytes and a header of 2 paragraphs: the virus begins, and the cut
    // falls, at 1600. The restored entry is 16 x (2 + CS) + IP.
    struct Case {
        std::uint16_t cs, ip;
        bool found;
    };
    const std::vector<Case> cases = {
        {0x0060, 0x001F, true},   // 1599, the host's last byte
        {0x0000, 0x061F, true},   // 1599 from CS 0
        {0x0060, 0x0020, false},  // 1600, the virus's first byte
        {0x0062, 0x0000, false},  // 1600, from IP 0
        {0x0060, 0x0021, false},  // 1601
        {0x1000, 0x0000, false},  // far past the file
        {0xFFFF, 0xFFFF, false},  // the largest words, unsigned
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cs << ":" << c.ip);
        Bytes host = HostExe(1600);
        Put16(host, 0x14, c.ip);
        Put16(host, 0x16, c.cs);
        const Bytes infected = InfectFreddyExe(host);
        const CheckRun run = RunCheck(CheckFreddyExe, infected);
        EXPECT_EQ(run.found, c.found);
        EXPECT_EQ(run.written, c.found ? "Contam.FREDDY KRUEGER  [* RETIRADO *]" : "");
        EXPECT_TRUE(run.after == (c.found ? host : infected));
    }
}

TEST(FreddyExe, ARandomProgramWhoseEntryReadsAsADecryptorIsLeftAlone) {
    const Bytes file = FreddyLookalikeExe();
    // What makes it hostile: the analysis finds a decryptor at the entry, and the entry that
    // it would restore lies past the cut.
    constexpr std::uint32_t cut = 16 * (2 + 0x80);
    FreddyScan scan;
    std::copy_n(file.begin() + cut, freddy_block_bytes, scan.block.begin());
    scan.read_count = freddy_block_bytes;
    FindPointer(scan);
    FindByteKey(scan);
    FindWordKey(scan);
    ASSERT_TRUE(scan.si_pointer);
    ASSERT_EQ(scan.si_operand, 0x02FC);
    ASSERT_EQ(scan.word_key, 0x79E0);
    ASSERT_TRUE(DecryptWords(scan, scan.si_operand, scan.word_key));
    const Bytes window(scan.block.begin() + scan.si_operand,
                       scan.block.begin() + scan.si_operand + 6);
    ASSERT_GE(16U * (2U + Get16(window, 4)) + Get16(window, 2), cut);

    const CheckRun run = RunCheck(CheckFreddyExe, file);
    EXPECT_FALSE(run.found);
    EXPECT_EQ(run.written, "");
    EXPECT_TRUE(run.after == file);
}

TEST(FreddyExe, ANegativeEntryIsNoFind) {
    Bytes file = InfectFreddyExe(HostExe(1200));
    // As a signed word this is -16 paragraphs, which puts the entry before the start of the file.
    // The rest of the infection is whole, so only the position can prevent the find.
    Put16(file, 0x16, 0xFFF0);
    const CheckRun run = RunCheck(CheckFreddyExe, file);
    EXPECT_FALSE(run.found);
    EXPECT_TRUE(run.after == file);
}

}  // namespace
}  // namespace velmo::test
