// The boot-record phase in-process, on real images made by mkfs.fat and sfdisk and infected by
// the fixtures: what each check recognises, what it writes back, what it prints, and how it
// meets a disk that fails (a test double that fails chosen sectors a chosen number of times).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bootscan/natas_boot.h"
#include "bootscan/scan_boot_record.h"
#include "machine/host/host_dos.h"
#include "machine/host/host_machine.h"
#include "machine/host/image_drive.h"
#include "support/boot_infect.h"
#include "support/fake_machine.h"
#include "support/fixtures.h"
#include "support/flaky_disks.h"
#include "support/images.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using Kind = DiskCall::Kind;

// End of a repaired line for the viruses other than Natas, whose line closes with a shorter text
// that RepairedLine and the Natas tests spell out themselves.
const std::string kRemoval = "     [ * RETIRADO * ]     ";
// Holds neither bell nor line end, because the number of bells before it differs: the cases below
// expect one, or two when Ayrton Senna's repair fails.
const std::string kWriteError = " ERRO ! \"Write protect\" ou Erro Gravacao.";
const std::string kNothingFound = "[ NADA ENCONTRADO ]  \n";
const std::string kReadError = "\aErro na Leitura...!\n";
// The complete output of a scan whose first read of sector 1 fails for good, three bells included.
// When Natas's second sector is the unreadable one, the detection text stands before it.
const std::string kFatal =
    "\n\a\a\aERRO FATAL ! Lendo Disco. \n>> NAO CONSIGO PROCESSAR !  \nMOTIVO: \n - Disco "
    "danificado fisicamente ! \nSOLUCAO: \n - Utilize um corretor de disco ou.\n - Descarte o "
    "disco transferindo suas informacoes para outro.\n\n";

// The text expected as soon as a virus is recognised, before the outcome of its repair is known.
// The failure tests therefore join it to an error text, and RepairedLine joins it to the removal
// text. Spaces and brackets differ from virus to virus and are compared exactly.
std::string DetectionText(BootVirus virus) {
    switch (virus) {
        case BootVirus::natas:
            return " Contaminado: NATAS (boot) ";
        case BootVirus::lendro_kelly:
            return "[ Contaminado LendroKelly ]";
        case BootVirus::joshi_b:
            return "[ Contaminado: Joshi B ]";
        case BootVirus::ayrton_senna:
            return " Contaminado: AYRTON SENNA ";
        case BootVirus::stoned:
            return "[ Contaminado: STONED ]";
        case BootVirus::michelangelo:
            return "[ Contaminado: MICHELANGELO ]";
    }
    // Reached only by a value outside the enumerators; it gives every path a return value.
    return "";
}

// The whole line a repair leaves.
std::string RepairedLine(const Infection& infection) {
    // Natas has its own form: no numbers, and one space before the bracket on top of the one that
    // ends its detection text.
    if (infection.virus == BootVirus::natas) {
        return DetectionText(infection.virus) + " [ * RETIRADO * ]\n";
    }
    return DetectionText(infection.virus) + infection.numbers + kRemoval + "\n";
}

// Drive, cylinder, head, sector. Sectors count from 1, so this is the first sector of the disk,
// found at byte 0 of an image.
SectorAddress Sector1(std::uint8_t drive) {
    return {drive, 0, 0, 1};
}

// Any number not listed gives D, which in these tests means 0x81. A further drive number would
// need its own case to get a letter of its own.
char LetterOf(std::uint8_t drive) {
    switch (drive) {
        case 0x00:
            return 'A';
        case 0x01:
            return 'B';
        case 0x80:
            return 'C';
        default:
            return 'D';
    }
}

// The machine of one boot-record phase: real images as BIOS disks behind the flaky double.
struct BootMachine {
    // The machine is given the flaky double, not the disks themselves, so that all disk calls of
    // the phase are logged and can be made to fail. With no failures scripted, the calls reach the
    // images.
    BootMachine() : dos(stderr), machine{flaky, memory, dos, console, keyboard, speaker, program} {}

    // The function returns void because ASSERT_TRUE needs that. A failed assertion leaves this
    // helper only: the calling test goes on, with no disk attached.
    void Attach(std::uint8_t drive, const fs::path& image, bool read_only = false) {
        auto opened = ImageDrive::Open(image.string(), LetterOf(drive), read_only, std::nullopt);
        ASSERT_TRUE(opened.ok()) << image;
        disks.Attach(drive, opened.value());
    }
    // The exit code the phase ended the program with, or -1 when it returned.
    int Scan(std::uint8_t drive) {
        // As the drive loop does: a phase that returns has made its repair final; one that ends
        // the program leaves it to be rolled back when the disks go.
        return ExitCodeOf([&] {
            // The commit follows the scan inside the same call, so it is skipped when the phase
            // ends the program instead of returning.
            ScanBootRecord(machine, drive);
            machine.disk.CommitChanges();
        });
    }
    // Everything written, bells and line ends included.
    [[nodiscard]] std::string Output() const {
        // Joins the separate writes in the order they were made, so the tests compare the text as
        // a whole and do not depend on how the phase splits it.
        return std::accumulate(console.texts.begin(), console.texts.end(), std::string());
    }

    // Members are built in the order of declaration: the disks before the double that wraps them,
    // and the machine last because its initialiser uses the others. Keep that order when adding a
    // member.
    HostDisks disks;
    FlakyDisks flaky{disks};
    NoMemory memory;
    HostDos dos;
    FakeConsole console;
    FakeKeyboard keyboard;
    FakeSpeaker speaker;
    FakeProgram program;
    Machine machine;
};

// Listed in the order in which the checks run: the tests below count reads on the basis that
// LendroKelly is second and Stoned fifth.
const std::vector<BootVirus> kViruses = {BootVirus::natas,   BootVirus::lendro_kelly,
                                         BootVirus::joshi_b, BootVirus::ayrton_senna,
                                         BootVirus::stoned,  BootVirus::michelangelo};

// A place to put a disk: the kind of image to make and the BIOS drive number to attach it to.
struct Medium {
    const char* what;
    int floppy_kib;  // 0 for a hard disk
    std::uint8_t drive;
};

// BIOS numbers floppies from 0x00 and hard disks from 0x80. Both hard disks are needed, because
// the Natas result differs between them.
const std::vector<Medium> kMedia = {
    {"360 KiB floppy in A:", 360, 0x00},
    {"1.44 MB floppy in B:", 1440, 0x01},
    {"hard disk 0x80", 0, 0x80},
    {"hard disk 0x81", 0, 0x81},
};

// Returns a disk that is not infected yet. The virus matters only for the layout of a floppy, so
// pass the one that Infect will be given afterwards; for a disk that stays clean, any virus
// without a restore area gives the ordinary layout.
BootDisk MakeDisk(const fs::path& path, const Medium& medium, BootVirus virus) {
    if (medium.floppy_kib == 0) {
        return MakeBootHardDisk(path);
    }
    // The restore area of Stoned and Michelangelo is the second sector of the root directory
    // of a floppy formatted the usual way: the copy the virus keeps there spoils that
    // directory before any repair. These floppies keep it in their reserved sectors instead,
    // so that the file system can be held against fsck.fat afterwards.
    const bool restore_area = virus == BootVirus::stoned || virus == BootVirus::michelangelo;
    return MakeBootFloppy(path, medium.floppy_kib, restore_area);
}

// Every sector of the image that differs between the two.
std::vector<std::uint64_t> ChangedSectors(const Bytes& before, const Bytes& after) {
    // Collects sector numbers, not byte offsets, in ascending order, so that a caller can compare
    // the result with a list written in that order. The two arguments are meant to be the same
    // image before and after a scan, and so of equal length.
    std::vector<std::uint64_t> changed;
    for (std::size_t at = 0; at + kSectorSize <= before.size() && at < after.size();
         at += kSectorSize) {
        if (!std::equal(before.begin() + static_cast<std::ptrdiff_t>(at),
                        before.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize),
                        after.begin() + static_cast<std::ptrdiff_t>(at))) {
            // The offset divided by the sector size: 0 stands for sector 1 of cylinder 0, head 0.
            changed.push_back(at / kSectorSize);
        }
    }
    return changed;
}

TEST(BootChecks, EachVirusIsFoundAndRepairedOnEveryMedium) {
    TempDir dir;
    const Bytes program = CleanComProgram("Boot");
    for (const Medium& medium : kMedia) {
        for (const BootVirus virus : kViruses) {
            const std::string what = VirusName(virus) + " on the " + medium.what;
            const fs::path path = dir / "disco.img";
            const BootDisk disk = MakeDisk(path, medium, virus);
            CopyIn(disk.image, program, "JOGO.COM");
            const Infection infection = Infect(disk, virus);
            const Bytes before = ReadFile(path);

            BootMachine run;
            run.Attach(medium.drive, path);
            EXPECT_EQ(run.Scan(medium.drive), -1) << what;

            // Natas is looked for on the first hard disk only: on 0x81 nothing is found.
            if (virus == BootVirus::natas && medium.drive == 0x81) {
                EXPECT_EQ(run.Output(), kNothingFound) << what;
                EXPECT_EQ(run.speaker.beeps, 0) << what;
                EXPECT_THAT(ReadFile(path), SameBytes(before)) << what;
                continue;
            }
            EXPECT_EQ(run.Output(), RepairedLine(infection)) << what;
            EXPECT_EQ(run.speaker.beeps, 1) << what;
            EXPECT_TRUE(ReadSectorAt(path, 0) == infection.repaired_sector) << what;
            // Nothing but sector 1 (and the partition's boot sector that Ayrton Senna changed)
            // is written.
            std::vector<std::uint64_t> expected_changes = {0};
            if (!infection.repaired_partition_sector.empty()) {
                EXPECT_TRUE(ReadSectorAt(path, infection.partition_offset) ==
                            infection.repaired_partition_sector)
                    << what;
                expected_changes.push_back(infection.partition_offset / kSectorSize);
            }
            EXPECT_EQ(ChangedSectors(before, ReadFile(path)), expected_changes) << what;

            // The disk is clean now to every check, and its files are whole.
            BootMachine again;
            again.Attach(medium.drive, path);
            EXPECT_EQ(again.Scan(medium.drive), -1) << what;
            EXPECT_EQ(again.Output(), kNothingFound) << what;
            EXPECT_THAT(CopyOut(disk.image, "JOGO.COM"), SameBytes(program)) << what;
            if (medium.floppy_kib != 0 || virus == BootVirus::ayrton_senna) {
                const auto [clean, report] = FsckClean(disk.image);
                EXPECT_TRUE(clean) << what << ": " << report;
            }
        }
    }
}

TEST(BootChecks, ACleanDriveGivesOneNothingFoundLine) {
    TempDir dir;
    for (const Medium& medium : kMedia) {
        const fs::path path = dir / "limpo.img";
        // Natas is named here merely to get the ordinary floppy layout; nothing is infected.
        const BootDisk disk = MakeDisk(path, medium, BootVirus::natas);
        BootMachine run;
        run.Attach(medium.drive, path);
        EXPECT_EQ(run.Scan(medium.drive), -1) << medium.what;
        EXPECT_EQ(run.Output(), kNothingFound) << medium.what;
        EXPECT_EQ(run.flaky.Count(Kind::write), 0) << medium.what;
        // Every check reads sector 1 afresh; only the first read comes after a reset.
        EXPECT_EQ(run.flaky.CallsOn(Kind::read, Sector1(medium.drive)).size(), 6U) << medium.what;
        EXPECT_EQ(run.flaky.Count(Kind::reset), 1) << medium.what;
        EXPECT_EQ(run.flaky.calls.front().kind, Kind::reset) << medium.what;
    }
}

// A 1.44 MB floppy in A: infected by the virus, attached to a fresh machine.
struct InfectedFloppy {
    // The image is made and infected in the initialiser list, each member using the one before it:
    // path, then disk, then infection. The declarations below must keep that order. Stoned and
    // Michelangelo get a floppy with a restore area, as in MakeDisk.
    InfectedFloppy(const TempDir& dir, BootVirus virus, const std::string& name = "a.img")
        : path(dir / name),
          disk(MakeBootFloppy(path, 1440,
                              virus == BootVirus::stoned || virus == BootVirus::michelangelo)),
          infection(Infect(disk, virus)) {}
    fs::path path;
    BootDisk disk;
    Infection infection;
};

TEST(BootChecks, SectorOneReadOnTheSixthAttemptIsScannedNormally) {
    TempDir dir;
    const InfectedFloppy floppy(dir, BootVirus::stoned);
    BootMachine run;
    run.Attach(0, floppy.path);
    // Five failures are the most that a read survives: the sixth attempt is the last one made.
    run.flaky.FailReads(Sector1(0), 5);
    EXPECT_EQ(run.Scan(0), -1);
    EXPECT_EQ(run.Output(), RepairedLine(floppy.infection));
    EXPECT_TRUE(ReadSectorAt(floppy.path, 0) == floppy.infection.repaired_sector);
    // Six attempts of the Natas check, each after a reset, then one read by each later check.
    const auto reads = run.flaky.CallsOn(Kind::read, Sector1(0));
    // Six reads by the Natas check, then one each by LendroKelly, Joshi B, Ayrton Senna and
    // Stoned: 6 + 4 = 10. Stoned is found, so Michelangelo's check makes no read. The assertion
    // has to stop the test here, since the loop indexes the first six.
    ASSERT_EQ(reads.size(), 10U);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(reads[i].succeeded, i == 5) << i;
        // Resets and reads alternate from the first call on, so attempt i has its reset at index
        // 2i and its read at 2i + 1.
        EXPECT_EQ(run.flaky.calls[2 * i].kind, Kind::reset) << i;
    }
}

TEST(BootChecks, SectorOneUnreadableSixTimesEndsTheProgramWithTheFatalReport) {
    // The second hard disk too: its sector 1 is read first, though Natas is not looked for there.
    TempDir dir;
    for (const std::uint8_t drive : std::vector<std::uint8_t>{0x00, 0x81}) {
        const fs::path path = dir / "d.img";
        const BootDisk disk =
            drive == 0x00 ? MakeBootFloppy(path, 1440, true) : MakeBootHardDisk(path);
        Infect(disk, BootVirus::stoned);
        const Bytes before = ReadFile(path);
        BootMachine run;
        run.Attach(drive, path);
        run.flaky.FailReads(Sector1(drive), 6);
        EXPECT_EQ(run.Scan(drive), 1) << int{drive};
        EXPECT_EQ(run.Output(), kFatal) << int{drive};
        EXPECT_EQ(run.speaker.beeps, 0) << int{drive};
        EXPECT_EQ(run.flaky.Count(Kind::read), 6) << int{drive};
        EXPECT_EQ(run.flaky.Count(Kind::reset), 6) << int{drive};
        EXPECT_THAT(ReadFile(path), SameBytes(before)) << int{drive};
    }
}

// The rule depends on the check. LendroKelly and Ayrton Senna pass over a failed round silently
// and the next check runs; Joshi B, Stoned and Michelangelo write the read error and end the
// phase. In no case does the program end.
TEST(BootChecks, ALaterCheckThatCannotReadSectorOneEndsOrPassesAsItsOwnRuleSays) {
    // One read passes the Natas check; then the script fails whole rounds of six attempts.
    const std::string six = "xxxxxx";
    // In a script, each letter settles one read of sector 1, in order: o succeeds and x fails.
    // Reads beyond its end succeed.
    struct Case {
        const char* what;
        std::string script;
        std::string output;
        std::size_t reads;
    };
    // The read counts follow from the scripts. Case two: 1 + 6 + 1 + 6 + 6 = 20, and nothing after
    // Stoned's error. Case four: the script covers 14 reads, then Stoned and Michelangelo read
    // once each, giving 16.
    const std::vector<Case> cases = {
        {"LendroKelly writes nothing and Joshi B reports", "o" + six + six, kReadError, 13},
        {"Ayrton Senna writes nothing and Stoned reports", "o" + six + "o" + six + six, kReadError,
         20},
        {"Michelangelo reports", "o" + six + "o" + six + "o" + six, kReadError, 21},
        {"only LendroKelly and Ayrton Senna fail", "o" + six + "o" + six, kNothingFound, 16},
    };
    TempDir dir;
    const fs::path path = dir / "limpo.img";
    // One image serves all the cases, because none of them writes to it.
    MakeBootFloppy(path, 360);
    for (const Case& c : cases) {
        BootMachine run;
        run.Attach(0, path);
        run.flaky.ScriptReads(Sector1(0), c.script);
        EXPECT_EQ(run.Scan(0), -1) << c.what;
        EXPECT_EQ(run.Output(), c.output) << c.what;
        EXPECT_EQ(run.flaky.Count(Kind::read), static_cast<int>(c.reads)) << c.what;
        EXPECT_EQ(run.flaky.Count(Kind::write), 0) << c.what;
    }
}

TEST(BootChecks, RepairWritesAreRetriedSixTimes) {
    TempDir dir;
    struct Case {
        BootVirus virus;
        int failures;
        std::string output;  // after the detection text
        int exit_code;
        bool repaired;
    };
    // Five failures leave the sixth attempt to succeed; six use up the attempts. A failed write
    // ends the program, with exit code 0, only for Ayrton Senna; for the others the phase returns.
    const std::vector<Case> cases = {
        {BootVirus::stoned, 5, kRemoval + "\n", -1, true},
        {BootVirus::stoned, 6, "\a" + kWriteError + "\n", -1, false},
        {BootVirus::michelangelo, 6, "\a" + kWriteError + "\n", -1, false},
        {BootVirus::lendro_kelly, 5, kRemoval + "\n", -1, true},
        {BootVirus::lendro_kelly, 6, "\a" + kWriteError + "\n", -1, false},
        {BootVirus::joshi_b, 6, "\a" + kWriteError + "\n", -1, false},
        {BootVirus::ayrton_senna, 5, kRemoval + "\n", -1, true},
        {BootVirus::ayrton_senna, 6, "\a\a" + kWriteError + "\n", 0, false},
    };
    for (const Case& c : cases) {
        const std::string what = VirusName(c.virus) + " " + std::to_string(c.failures);
        // Made anew for each case, since the case before may have repaired the image at this path.
        const InfectedFloppy floppy(dir, c.virus);
        BootMachine run;
        run.Attach(0, floppy.path);
        run.flaky.FailWrites(Sector1(0), c.failures);
        EXPECT_EQ(run.Scan(0), c.exit_code) << what;
        // Nothing is expected between the detection text and the outcome, so infection.numbers has
        // no place here, unlike on a hard disk with Ayrton Senna.
        EXPECT_EQ(run.Output(), DetectionText(c.virus) + c.output) << what;
        // Six writes either way: five failures and the success that follows, or six failures.
        EXPECT_EQ(run.flaky.Count(Kind::write), c.failures == 6 ? 6 : c.failures + 1) << what;
        EXPECT_TRUE(ReadSectorAt(floppy.path, 0) == (c.repaired ? floppy.infection.repaired_sector
                                                                : floppy.infection.infected_sector))
            << what;
    }
}

TEST(BootChecks, AyrtonSennaPartitionSectorWriteFailureEndsTheProgram) {
    TempDir dir;
    const fs::path path = dir / "disco.img";
    const BootDisk disk = MakeBootHardDisk(path);
    const Infection infection = Infect(disk, BootVirus::ayrton_senna);
    BootMachine run;
    run.Attach(0x80, path);
    // Head 1, sector 1 is where the partition of this image begins. Sector 1 of the disk is left
    // writable, so the first of the two repair writes succeeds and the second uses up its six
    // attempts.
    run.flaky.FailWrites({0x80, 0, 1, 1}, 6);
    EXPECT_EQ(run.Scan(0x80), 0);
    // The numbers are already on the line when the write fails, so they stand between the
    // detection text and the error.
    EXPECT_EQ(run.Output(), DetectionText(BootVirus::ayrton_senna) + infection.numbers + "\a\a" +
                                kWriteError + "\n");
    // Sector 1 had been rewritten already.
    EXPECT_TRUE(ReadSectorAt(path, 0) == infection.repaired_sector);
    EXPECT_FALSE(ReadSectorAt(path, infection.partition_offset) ==
                 infection.repaired_partition_sector);
}

TEST(BootChecks, NatasWritesOnceOnAFloppyAndReadsTheSectorBack) {
    TempDir dir;
    for (const bool fail : {false, true}) {
        const InfectedFloppy floppy(dir, BootVirus::natas);
        BootMachine run;
        run.Attach(0, floppy.path);
        if (fail) {
            // One failure is enough, because the Natas repair does not retry its write.
            run.flaky.FailWrites(Sector1(0), 1);
        }
        EXPECT_EQ(run.Scan(0), -1);
        const std::string line = DetectionText(BootVirus::natas) + " [ * RETIRADO * ]\n";
        // The repaired line is the same in both cases; a failed write adds the error line after
        // it.
        EXPECT_EQ(run.Output(), fail ? line + "\a>> ERRO I/O NO DISCO ! <<\n" : line);
        // reset, write; reset, read back: a single attempt each.
        const std::vector<DiskCall> tail(run.flaky.calls.end() - 4, run.flaky.calls.end());
        EXPECT_EQ(tail, (std::vector<DiskCall>{{Kind::reset, {0, 0, 0, 0}, true},
                                               {Kind::write, Sector1(0), !fail},
                                               {Kind::reset, {0, 0, 0, 0}, true},
                                               {Kind::read, Sector1(0), true}}));
        EXPECT_TRUE(ReadSectorAt(floppy.path, 0) ==
                    (fail ? floppy.infection.infected_sector : floppy.infection.repaired_sector));
    }
}

// The hard disk differs from the floppy in the second write, which follows only a successful first
// one: two writes in all, or one when the first fails.
TEST(BootChecks, NatasWritesTheHardDiskTwiceOnlyWhenTheFirstWriteSucceeds) {
    TempDir dir;
    for (const bool fail : {false, true}) {
        const fs::path path = dir / "disco.img";
        const Infection infection = Infect(MakeBootHardDisk(path), BootVirus::natas);
        BootMachine run;
        run.Attach(0x80, path);
        if (fail) {
            run.flaky.FailWrites(Sector1(0x80), 1);
        }
        EXPECT_EQ(run.Scan(0x80), -1);
        const std::string line = DetectionText(BootVirus::natas) + " [ * RETIRADO * ]\n";
        EXPECT_EQ(run.Output(), fail ? line + "\a>> ERRO I/O NO DISCO ! <<\n" : line);
        EXPECT_EQ(run.flaky.Count(Kind::write), fail ? 1 : 2);
        EXPECT_TRUE(ReadSectorAt(path, 0) ==
                    (fail ? infection.infected_sector : infection.repaired_sector));
        // The template over bytes 0 to 255, the rest exactly as it was read.
        const Bytes now = ReadSectorAt(path, 0);
        if (!fail) {
            const auto loader = CleanMbrCode();
            // Compared over the length of the template; the bytes from 256 on are held against the
            // infected sector instead, so a repair that replaced the whole sector would fail here.
            EXPECT_TRUE(std::equal(loader.begin(), loader.end(), now.begin()));
            EXPECT_TRUE(
                std::equal(now.begin() + 256, now.end(), infection.infected_sector.begin() + 256));
        }
    }
}

TEST(BootChecks, NatasSecondSectorUnreadableEndsTheProgramAfterTheDetectionText) {
    TempDir dir;
    const InfectedFloppy floppy(dir, BootVirus::natas);
    const Bytes& infected = floppy.infection.infected_sector;
    // The infected sector holds the address packed as BIOS takes it: the low eight cylinder bits
    // at 0x5A, and at 0x59 the sector in the low six bits with cylinder bits 8 and 9 above them.
    // For example, 0x41 at 0x59 and 0x05 at 0x5A give cylinder 0x105 and sector 1. The head is at
    // 0x5D.
    const SectorAddress second{
        0, static_cast<std::uint16_t>(infected[0x5A] | (infected[0x59] >> 6) << 8), infected[0x5D],
        static_cast<std::uint8_t>(infected[0x59] & 0x3F)};
    BootMachine run;
    run.Attach(0, floppy.path);
    run.flaky.FailReads(second, 6);
    EXPECT_EQ(run.Scan(0), 1);
    // The virus is recognised from sector 1 alone, so its text comes out before the second sector
    // is read; the fatal report then follows on the same line.
    EXPECT_EQ(run.Output(), DetectionText(BootVirus::natas) + kFatal);
    EXPECT_EQ(run.flaky.CallsOn(Kind::read, second).size(), 6U);
    EXPECT_EQ(run.flaky.Count(Kind::write), 0);
}

TEST(BootChecks, NatasWithAZeroKeyPutsTheStoredBytesBackUnchanged) {
    TempDir dir;
    const InfectedFloppy floppy(dir, BootVirus::natas);
    const Bytes& infected = floppy.infection.infected_sector;
    // The two high cylinder bits in byte 0x59 can be left out here: a 1.44 MB floppy has 80
    // cylinders, so the number fits in byte 0x5A.
    const std::uint64_t second =
        OffsetOf(floppy.disk.geometry, infected[0x5A], infected[0x5D], infected[0x59] & 0x3F);
    Bytes kept = ReadSectorAt(floppy.path, second);
    // Byte 0x46 of the second sector is the key, and the 41 stored bytes follow it from 0x47 to
    // 0x6F. They are set to the run 0x10 to 0x38, so a byte that was changed or shifted would
    // show.
    kept[0x46] = 0;
    for (std::size_t n = 0; n < 41; ++n) {
        kept[0x47 + n] = static_cast<std::uint8_t>(0x10 + n);
    }
    WriteSectorAt(floppy.path, second, kept);
    BootMachine run;
    run.Attach(0, floppy.path);
    EXPECT_EQ(run.Scan(0), -1);
    // The rest of sector 1 has to stay as the virus left it; only 0x3E to 0x66 take the stored
    // bytes.
    Bytes expected = infected;
    for (std::size_t n = 0; n < 41; ++n) {
        expected[0x3E + n] = static_cast<std::uint8_t>(0x10 + n);
    }
    EXPECT_TRUE(ReadSectorAt(floppy.path, 0) == expected);
}

TEST(BootChecks, NatasPatternIsLookedForFromOffsetZeroTo448) {
    const std::vector<std::uint8_t> code = {0xE8, 0x00, 0x00, 0xBF, 0x40, 0x00, 0x8E, 0xDF, 0x83};
    for (const std::size_t at : {0U, 1U, 200U, 447U, 448U, 449U, 450U, 503U}) {
        SectorBuffer sector{};
        sector.fill(0xE8);
        for (std::size_t i = 0; i < code.size(); ++i) {
            sector[at + i] = code[i];
        }
        EXPECT_EQ(FindNatasBootCode(sector), at <= 448) << at;
    }
    // Eight of the nine bytes are not enough.
    SectorBuffer sector{};
    for (std::size_t i = 0; i < code.size(); ++i) {
        sector[100 + i] = code[i];
    }
    sector[108] = 0x84;
    EXPECT_FALSE(FindNatasBootCode(sector));
}

// Fails, six times over, the sector that a repair needs to read. The phase must then write the
// read error, return, and leave unwritten whatever depended on that sector.
TEST(BootChecks, SavedCopyThatCannotBeReadIsNotWrittenAndTheLineIsEnded) {
    TempDir dir;
    struct Case {
        BootVirus virus;
        // Which saved sector fails: the copy, or the Ayrton Senna hard-disk step's D or C.
        std::function<SectorAddress(const Bytes& infected)> failing;
        bool hard_disk;
        bool sector_1_repaired;
    };
    const std::vector<Case> cases = {
        {BootVirus::lendro_kelly,
         [](const Bytes& a) {
             // LendroKelly keeps the address in bytes 0x1C (sector and high cylinder bits), 0x1D
             // (low cylinder bits) and 0x1F (head).
             return SectorAddress{0, static_cast<std::uint16_t>(a[0x1D] | (a[0x1C] >> 6) << 8),
                                  a[0x1F], static_cast<std::uint8_t>(a[0x1C] & 0x3F)};
         },
         false, false},
        {BootVirus::joshi_b,
         [](const Bytes& a) {
             // Seven is added to the packed byte before it is split, so the sum is what gives both
             // sector and high cylinder bits: 0x41 becomes 0x48, that is sector 8 with cylinder
             // bit 8 set.
             const auto cl = static_cast<std::uint8_t>(a[0x34] + 7);
             return SectorAddress{0, static_cast<std::uint16_t>(a[0x33] | (cl >> 6) << 8), 0,
                                  static_cast<std::uint8_t>(cl & 0x3F)};
         },
         false, false},
        {BootVirus::ayrton_senna,
         [](const Bytes& a) {
             return SectorAddress{0, static_cast<std::uint16_t>(a[0x1F] | (a[0x1E] >> 6) << 8), 0,
                                  static_cast<std::uint8_t>(a[0x1E] & 0x3F)};
         },
         false, false},
        {BootVirus::ayrton_senna,
         [](const Bytes& a) {
             // On a hard disk, the sector needed is the one after that named in byte 0x1E. It is
             // read after sector 1 has been rewritten, hence the one write expected.
             return SectorAddress{0x80, a[0x1F], 0,
                                  static_cast<std::uint8_t>((a[0x1E] & 0x3F) + 1)};
         },
         true, true},
        {BootVirus::ayrton_senna,
         [](const Bytes&) {
             // The partition's boot sector, at a fixed place whatever the infected sector says.
             return SectorAddress{0x80, 0, 1, 1};
         },
         true, true},
    };
    for (const Case& c : cases) {
        const std::string what = VirusName(c.virus) + (c.hard_disk ? " hard disk" : " floppy");
        const fs::path path = dir / "d.img";
        const BootDisk disk = c.hard_disk ? MakeBootHardDisk(path) : MakeBootFloppy(path, 1440);
        const Infection infection = Infect(disk, c.virus);
        const Bytes before = ReadFile(path);
        const std::uint8_t drive = c.hard_disk ? 0x80 : 0x00;
        BootMachine run;
        run.Attach(drive, path);
        const SectorAddress failing = c.failing(infection.infected_sector);
        run.flaky.FailReads(failing, 6);
        EXPECT_EQ(run.Scan(drive), -1) << what;
        // No numbers are expected, even on the hard disk: the error comes before they are written.
        EXPECT_EQ(run.Output(), DetectionText(c.virus) + kReadError) << what;
        EXPECT_EQ(run.flaky.CallsOn(Kind::read, failing).size(), 6U) << what;
        EXPECT_EQ(run.flaky.Count(Kind::write), c.sector_1_repaired ? 1 : 0) << what;
        // Where sector 1 was already rewritten, that change stays; otherwise the image has to be
        // identical.
        EXPECT_EQ(ChangedSectors(before, ReadFile(path)), c.sector_1_repaired
                                                              ? std::vector<std::uint64_t>{0}
                                                              : std::vector<std::uint64_t>{})
            << what;
    }
}

TEST(BootChecks, JoshiNamingAnotherDriveIsRepairedFromTheDriveBeingScanned) {
    // A floppy infected in A: and put in B:: its sector names drive 0.
    TempDir dir;
    const InfectedFloppy infected(dir, BootVirus::joshi_b, "b.img");
    const fs::path other = dir / "a.img";
    MakeBootFloppy(other, 1440);
    const Bytes other_before = ReadFile(other);
    ASSERT_EQ(infected.infection.infected_sector[0x35], 0x00);
    BootMachine run;
    run.Attach(0, other);
    run.Attach(1, infected.path);
    EXPECT_EQ(run.Scan(1), -1);
    EXPECT_EQ(run.Output(), RepairedLine(infected.infection));
    EXPECT_TRUE(ReadSectorAt(infected.path, 0) == infected.infection.repaired_sector);
    for (const DiskCall& call : run.flaky.calls) {
        EXPECT_EQ(call.address.drive, 1);
    }
    EXPECT_THAT(ReadFile(other), SameBytes(other_before));
}

TEST(BootChecks, DamagedRestoreAreaEndsTheProgramWithoutAWrite) {
    TempDir dir;
    struct Case {
        const char* what;
        BootVirus virus;
        bool hard_disk;
        std::function<void(const fs::path&, std::uint64_t restore, FlakyDisks&)> damage;
    };
    const std::vector<Case> cases = {
        {"Stoned floppy without 55 AA", BootVirus::stoned, false,
         [](const fs::path& p, std::uint64_t at, FlakyDisks&) {
             Bytes sector = ReadSectorAt(p, at);
             sector[0x1FF] = 0x00;
             WriteSectorAt(p, at, sector);
         }},
        {"Michelangelo hard disk without 55 AA", BootVirus::michelangelo, true,
         [](const fs::path& p, std::uint64_t at, FlakyDisks&) {
             Bytes sector = ReadSectorAt(p, at);
             sector[0x1FE] = 0xAA;
             sector[0x1FF] = 0x55;
             WriteSectorAt(p, at, sector);
         }},
        {"Stoned hard disk unreadable", BootVirus::stoned, true,
         [](const fs::path&, std::uint64_t, FlakyDisks& flaky) {
             flaky.FailReads({0x80, 0, 0, 7}, 6);
         }},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / "d.img";
        const BootDisk disk =
            c.hard_disk ? MakeBootHardDisk(path) : MakeBootFloppy(path, 360, true);
        Infect(disk, c.virus);
        BootMachine run;
        run.Attach(c.hard_disk ? 0x80 : 0x00, path);
        const std::uint64_t restore =
            c.hard_disk ? OffsetOf(disk.geometry, 0, 0, 7) : OffsetOf(disk.geometry, 0, 1, 3);
        c.damage(path, restore, run.flaky);
        const Bytes before = ReadFile(path);
        EXPECT_EQ(run.Scan(c.hard_disk ? 0x80 : 0x00), 0) << c.what;
        EXPECT_EQ(run.Output(), DetectionText(c.virus) +
                                    "Area de Restauracao Danificada ! \nVirus Nao Retirado ! \n")
            << c.what;
        EXPECT_EQ(run.flaky.Count(Kind::write), 0) << c.what;
        EXPECT_THAT(ReadFile(path), SameBytes(before)) << c.what;
    }
}

TEST(BootChecks, ARestoreAreaEndingIn55AAIsWrittenBackWhateverElseItHolds) {
    TempDir dir;
    const InfectedFloppy floppy(dir, BootVirus::michelangelo);
    const std::uint64_t restore = OffsetOf(floppy.disk.geometry, 0, 1, 3);
    // Zeros apart from the signature, so nothing else in the sector could make it acceptable. It
    // is written back all the same: the two last bytes are the whole test of a restore area.
    Bytes odd(kSectorSize, 0x00);
    odd[0x1FE] = 0x55;
    odd[0x1FF] = 0xAA;
    WriteSectorAt(floppy.path, restore, odd);
    BootMachine run;
    run.Attach(0, floppy.path);
    EXPECT_EQ(run.Scan(0), -1);
    EXPECT_TRUE(ReadSectorAt(floppy.path, 0) == odd);
}

TEST(BootChecks, ASignatureMatchingInSevenPlacesOnlyIsNotReported) {
    TempDir dir;
    for (const std::size_t offset : {0x7FU, 0x80U, 0xFBU, 0xFCU, 0xFDU, 0x106U, 0x107U, 0x108U}) {
        const InfectedFloppy floppy(dir, BootVirus::stoned);
        Bytes sector = floppy.infection.infected_sector;
        sector[offset] = static_cast<std::uint8_t>(sector[offset] ^ 0x01);
        WriteSectorAt(floppy.path, 0, sector);
        BootMachine run;
        run.Attach(0, floppy.path);
        EXPECT_EQ(run.Scan(0), -1) << offset;
        EXPECT_EQ(run.Output(), kNothingFound) << offset;
    }
}

TEST(BootChecks, ASectorWithTwoVirusesIsRepairedOnceByTheFirstCheckInTheOrder) {
    TempDir dir;
    const InfectedFloppy floppy(dir, BootVirus::lendro_kelly);
    // The Stoned bytes as well (the fifth check; LendroKelly is the second).
    Bytes sector = floppy.infection.infected_sector;
    // These eight bytes complete the Stoned signature and leave the LendroKelly infection
    // recognisable, so both checks would match this sector.
    sector[0x7F] = 0xB1;
    sector[0x80] = 0x03;
    sector[0xFB] = 0xB9;
    sector[0xFC] = 0x07;
    sector[0xFD] = 0x00;
    sector[0x106] = 0xB9;
    sector[0x107] = 0x03;
    sector[0x108] = 0x00;
    WriteSectorAt(floppy.path, 0, sector);
    BootMachine run;
    run.Attach(0, floppy.path);
    EXPECT_EQ(run.Scan(0), -1);
    EXPECT_EQ(run.Output(), RepairedLine(floppy.infection));
    EXPECT_EQ(run.speaker.beeps, 1);
    EXPECT_EQ(run.flaky.Count(Kind::write), 1);
    // One read by the Natas check and one by LendroKelly's. The phase ends there, so Stoned's
    // check does not get to see the sector.
    EXPECT_EQ(run.flaky.CallsOn(Kind::read, Sector1(0)).size(), 2U);
}

TEST(BootChecks, AyrtonSennaOnAFloppyRewritesOnlySectorOne) {
    TempDir dir;
    const InfectedFloppy floppy(dir, BootVirus::ayrton_senna);
    BootMachine run;
    run.Attach(0, floppy.path);
    EXPECT_EQ(run.Scan(0), -1);
    EXPECT_EQ(run.Output(), DetectionText(BootVirus::ayrton_senna) + kRemoval + "\n");
    // On a hard disk the same virus needs a second write, to the partition's boot sector; a floppy
    // has no such step, and no numbers appear on its line.
    EXPECT_EQ(run.flaky.Count(Kind::write), 1);
}

}  // namespace
}  // namespace velmo::test
