// libFuzzer target: any bytes as a program file on a small FAT12 floppy built in memory (512-
// byte clusters, one chain from cluster 2). The bytes go once as a COM file (when they do not
// begin with "MZ") and once as an EXE file (their first two bytes made "MZ"): to each check of
// the set on its own, over a fresh image, and then through the file phase's walk of the drive,
// which runs the whole set.
//
// Asserted after every run: the program did not end (the image cannot fail a read or write);
// a file no check found anything in is unchanged, byte for byte; a repaired file is no longer
// than it was; and the FAT is consistent: both copies agree, the file's chain starts in range,
// has no loop and holds exactly as many clusters as its size needs (none for an empty file),
// and every other cluster is free. Crashes, sanitizer reports and hangs are findings.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "filescan/freddy.h"
#include "filescan/jerusalem.h"
#include "filescan/natas.h"
#include "filescan/scan_files.h"
#include "filescan/trojecto1561.h"
#include "filescan/trojecto872.h"
#include "machine/bytes.h"
#include "machine/host/host_dos.h"
#include "machine/host/image_drive.h"
#include "support/fake_machine.h"
#include "support/fat_builder.h"

namespace velmo::test {
namespace {

constexpr std::uint32_t cluster_count = 40;
constexpr std::size_t cluster_bytes = 512;
// The longest file the volume holds, with room to spare.
constexpr std::size_t file_limit_bytes = 32 * cluster_bytes;
constexpr std::uint32_t first_cluster = 2;
constexpr std::size_t entry_bytes = 32;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "file_fuzz: %s\n", what);
        std::abort();
    }
}

std::uint32_t Fat12Entry(const Bytes& bytes, std::uint64_t fat_offset, std::uint32_t cluster) {
    const std::uint64_t at = fat_offset + cluster + cluster / 2;
    const auto pair = static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8));
    return (cluster & 1U) != 0 ? pair >> 4 : pair & 0x0FFFU;
}

// The file as the FAT and its directory entry say after the run, every invariant of the FAT
// checked on the way.
Bytes FileOnVolume(const FatImage& layout, const Bytes& bytes) {
    const std::uint64_t fat0 = layout.FatOffset(0);
    const std::uint64_t fat1 = layout.FatOffset(1);
    const std::uint64_t fat_bytes = std::uint64_t{layout.sectors_per_fat()} * 512;
    Require(std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(fat0),
                       bytes.begin() + static_cast<std::ptrdiff_t>(fat0 + fat_bytes),
                       bytes.begin() + static_cast<std::ptrdiff_t>(fat1)),
            "the two FAT copies differ");
    const std::uint64_t root = fat0 + 2 * fat_bytes;
    const std::uint32_t start = load_le16(bytes, root + 0x1A);
    const std::uint32_t size = load_le32(bytes, root + 0x1C);
    Require(bytes[root + entry_bytes] == 0, "a second directory entry appeared");

    std::vector<bool> in_chain(cluster_count + 2, false);
    std::uint32_t length = 0;
    if (start != 0) {
        std::uint32_t cluster = start;
        for (;;) {
            Require(cluster >= 2 && cluster < cluster_count + 2, "a chain cluster out of range");
            Require(!in_chain[cluster], "a chain that loops");
            in_chain[cluster] = true;
            ++length;
            const std::uint32_t next = Fat12Entry(bytes, fat0, cluster);
            if (next >= 0xFF8) {
                break;
            }
            cluster = next;
        }
    }
    Require(length == (size + cluster_bytes - 1) / cluster_bytes,
            "the chain's length does not match the file's size");
    for (std::uint32_t cluster = 2; cluster < cluster_count + 2; ++cluster) {
        Require(in_chain[cluster] || Fat12Entry(bytes, fat0, cluster) == 0,
                "a cluster in use outside the file's chain");
    }

    Bytes contents;
    for (std::uint32_t cluster = start; contents.size() < size;
         cluster = Fat12Entry(bytes, fat0, cluster)) {
        const std::uint64_t at = layout.ClusterOffset(cluster);
        const std::size_t take = std::min<std::size_t>(cluster_bytes, size - contents.size());
        contents.insert(contents.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
    }
    return contents;
}

// The floppy holding the file, attached as A: and made the working directory.
struct Floppy {
    Floppy(const Bytes& file, const std::string& name) : layout(Shape()), dos(nullptr), fake(dos) {
        layout.AddFile(FatImage::root, name, first_cluster, file);
        drive = ImageDrive::FromStore(layout.Store(), 'A', false, {});
        dos.Attach('A', drive->MakeVolume(drive));
        dos.ChooseStartDrive();
        Require(dos.ChangeDirectory("A:\\").ok(), "the floppy's root cannot be entered");
    }

    static FatShape Shape() {
        FatShape shape;
        shape.cluster_count = cluster_count;
        shape.media = 0xF0;
        return shape;
    }

    // Runs the code, which must not end the program, then checks the volume against the file
    // put on it and returns what the file now holds.
    Bytes After(const Bytes& file, bool found) {
        const Bytes contents = FileOnVolume(layout, drive->store().bytes());
        if (!found) {
            Require(contents == file, "a file nothing was found in was changed");
        } else {
            Require(contents.size() <= file.size(), "a repair made the file longer");
        }
        return contents;
    }

    FatImage layout;
    std::shared_ptr<ImageDrive> drive;
    HostDos dos;
    FakeMachine fake;
};

void RunWithoutExit(const std::function<void()>& code) {
    Require(ExitCodeOf(code) == -1, "the program ended on an image that cannot fail");
}

void Exercise(const Bytes& file, const std::string& name, std::span<const FileCheck> checks) {
    for (const FileCheck check : checks) {
        Floppy floppy(file, name);
        bool found = false;
        RunWithoutExit([&] {
            auto opened = floppy.dos.OpenFile("A:\\" + name, OpenMode::read_write);
            Require(opened.ok(), "the file cannot be opened");
            found = check(floppy.fake.machine, opened.value());
            Require(floppy.dos.CloseFile(opened.value()).ok(), "the file cannot be closed");
        });
        (void)floppy.After(file, found);
    }

    // The file phase: the walk finds the file and runs the set the signature picks.
    Floppy floppy(file, name);
    RunWithoutExit([&] { ScanFiles(floppy.fake.machine, "A:"); });
    const bool found = floppy.fake.speaker.beeps > 0;
    Require(floppy.fake.speaker.beeps <= 1, "one file found more than once");
    const Bytes after = floppy.After(file, found);

    // A second walk over what the first one left finds nothing more to change, unless the
    // first one repaired something: a file can hold one virus in another.
    if (!found) {
        return;
    }
    RunWithoutExit([&] { ScanFiles(floppy.fake.machine, "A:"); });
    (void)floppy.After(after, floppy.fake.speaker.beeps > 1);
}

constexpr std::array<FileCheck, 5> com_checks = {
    CheckNatasCom, CheckTrojecto1561Com, CheckTrojecto872, CheckFreddyCom, CheckJerusalemCom};
constexpr std::array<FileCheck, 4> exe_checks = {CheckNatasExe, CheckTrojecto1561Exe,
                                                 CheckFreddyExe, CheckJerusalemExe};

}  // namespace
}  // namespace velmo::test

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmo::test;
    Bytes file(data, data + std::min(size, file_limit_bytes));
    const bool exe_signature = file.size() >= 2 && file[0] == 'M' && file[1] == 'Z';
    if (!exe_signature) {
        Exercise(file, "TESTE.COM", com_checks);
    }
    while (file.size() < 2) {
        file.push_back(0);
    }
    file[0] = 'M';
    file[1] = 'Z';
    Exercise(file, "TESTE.EXE", exe_checks);
    return 0;
}
