// The file phase over FAT disk images, beside the same files read out of a host folder: a
// 1.44 MB floppy holding 200 files and a 500 MB FAT32 hard disk holding 50,000 files in
// directories of 250. Each reports files per second (the candidates examined); the image runs
// also report how many bytes of the image a pass read, per candidate and per listed file.
// The images are made at start with mkfs.fat, sfdisk and mcopy -s of a generated host tree.
//
//   build/bench/velmo_image_bench [--benchmark_filter=...]
//   VELMO_BENCH_SMALL=1 build/bench/velmo_image_bench   (50 files; 2,000 on a 64 MB disk)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "filescan/scan_files.h"
#include "machine/host/folder_volume.h"
#include "machine/host/host_dos.h"
#include "machine/host/host_machine.h"
#include "machine/host/image_drive.h"
#include "support/fake_machine.h"
#include "support/fixtures.h"
#include "support/images.h"

// Builds a host tree and a FAT image with the same files, then times the file phase over each
// through a fresh HostDos. A Drive makes both in its constructor, and a function-local static
// keeps it, so the image and folder benchmarks of one size share a single build. ImagePass and
// FolderPass mount their volume before the timed loop, run ScanPass once per iteration and convert
// the totals into counters afterwards.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmo::test::TempDir;

// Only the exact text "1" selects the small layouts; "0", "yes" or an empty value leave the full
// size. The null test comes first because a std::string cannot be built from a null pointer.
bool Small() {
    const char* text = std::getenv("VELMO_BENCH_SMALL");
    return text != nullptr && std::string(text) == "1";
}

// Filled by position in FloppyDrive and HardDiskDrive, so the order of the fields matters.
// per_directory is a divisor and must not be zero.
struct Layout {
    int files;
    int per_directory;
    int directories_per_group;  // 0: the directories lie in the root
    bool floppy;
    std::uint64_t size_mib;  // hard disks only
};

// mtools on the image alone: no configuration file, no check of the geometry.
velmo::test::ToolOptions MtoolsOptions() {
    velmo::test::ToolOptions options;
    // The inherited entries are copied first, up to the null pointer that ends environ, so the
    // list keeps PATH and the like beside the two mtools settings.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.emplace_back("MTOOLSRC=/dev/null");
    environment.emplace_back("MTOOLS_SKIP_CHECK=1");
    options.environment = environment;
    return options;
}

// A host tree of program files, 7 in 10 of them candidates, and a FAT image holding the same.
struct Drive {
    explicit Drive(const Layout& layout) : floppy(layout.floppy) {
        const fs::path tree = dir / "tree";
        const velmo::test::Bytes com = velmo::test::CleanComProgram("bench");
        const velmo::test::Bytes exe = velmo::test::CleanExeProgram("bench");
        std::vector<std::string> top;
        for (int i = 0; i < layout.files; ++i) {
            // With 250 files per directory and 20 directories per group, file 5,250 gets directory
            // 21 and lands in G1/D21.
            const int directory = i / layout.per_directory;
            fs::path parent = tree;
            if (layout.directories_per_group > 0) {
                parent /= "G" + std::to_string(directory / layout.directories_per_group);
            }
            parent /= "D" + std::to_string(directory);
            // Files come in ascending order, so the first index of each directory creates it,
            // parents included, before anything is written there.
            if (i % layout.per_directory == 0) {
                fs::create_directories(parent);
            }
            // The last digit picks the kind: 0 to 3 .COM, 4 to 6 .EXE, 7 to 9 .TXT. The .TXT files
            // hold the EXE bytes but are not counted as candidates, so 200 files give 140.
            const int kind = i % 10;
            const char* extension = kind < 4 ? ".COM" : kind < 7 ? ".EXE" : ".TXT";
            velmo::test::WriteFile(parent / ("F" + std::to_string(i) + extension),
                                   kind < 4 ? com : exe);
            candidates += kind < 7 ? 1 : 0;
        }
        listed = layout.files;
        // Only the top level is listed, since mcopy -s descends into the directories by itself.
        for (const auto& entry : fs::directory_iterator(tree)) {
            top.push_back(entry.path().string());
        }

        folder = tree.string();
        image = (dir / "disk.img").string();
        std::string target = image;
        if (layout.floppy) {
            // A floppy has no partition table: the file system starts at byte 0, and target stays
            // the plain image path.
            velmo::test::RunToolOrThrow({"mkfs.fat", "-C", image, "1440"});
        } else {
            const std::uint64_t sectors = layout.size_mib * 1024 * 1024 / 512;
            // resize_file needs an existing file, so an empty one is written first and then
            // extended.
            velmo::test::WriteFile(image, velmo::test::Bytes());
            fs::resize_file(image, sectors * 512);
            velmo::test::ToolOptions table;
            table.standard_input = "label: dos\nstart=2048, type=c\n";
            velmo::test::RunToolOrThrow({"sfdisk", "--quiet", image}, table);
            // The offset is in sectors but the size is in 1 KiB blocks, hence the halving: 500 MiB
            // is 1,024,000 sectors, which leaves 510,976 blocks behind the first 2,048 sectors.
            velmo::test::RunToolOrThrow({"mkfs.fat", "-F", "32", "-h", "2048", "--offset=2048",
                                         image, std::to_string((sectors - 2048) / 2)});
            // mtools takes the partition's start in bytes after "@@", here 1,048,576.
            target = image + "@@" + std::to_string(2048 * 512);
        }
        std::vector<std::string> copy = {"mcopy", "-s", "-i", target};
        copy.insert(copy.end(), top.begin(), top.end());
        copy.emplace_back("::");
        velmo::test::RunToolOrThrow(copy, MtoolsOptions());
    }

    // Tree and image both lie inside this directory, so the two paths below are good only while
    // the Drive lives.
    TempDir dir;
    bool floppy;
    std::string folder;
    std::string image;
    int candidates = 0;
    int listed = 0;
};

Drive& FloppyDrive() {
    static Drive drive(Small() ? Layout{50, 25, 0, true, 0} : Layout{200, 100, 0, true, 0});
    return drive;
}

Drive& HardDiskDrive() {
    static Drive drive(Small() ? Layout{2000, 250, 4, false, 64}
                               : Layout{50000, 250, 20, false, 500});
    return drive;
}

void ReportFiles(benchmark::State& state, const Drive& drive) {
    state.counters["files/s"] = benchmark::Counter(
        static_cast<double>(drive.candidates) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

void ImagePass(benchmark::State& state, Drive& drive) {
    const char letter = drive.floppy ? 'A' : 'C';
    auto opened = velmo::ImageDrive::Open(drive.image, letter, false, std::nullopt);
    if (!opened.ok() || opened.value()->file_system() == nullptr) {
        state.SkipWithError("the image cannot be mounted");
        return;
    }
    std::shared_ptr<velmo::ImageDrive> image = opened.value();
    velmo::HostDos dos(nullptr);
    dos.Attach(letter, image->MakeVolume(image));
    dos.ChooseStartDrive();
    // Taken after mounting, so that bytes read while opening the image stay out of the per-pass
    // figures.
    const std::uint64_t before = image->store().bytes_read();
    for (auto _ : state) {
        velmo::bench::ScanPass(dos, letter);
    }
    ReportFiles(state, drive);
    const double per_pass = static_cast<double>(image->store().bytes_read() - before) /
                            static_cast<double>(state.iterations());
    state.counters["image_bytes/pass"] = per_pass;
    state.counters["image_bytes/candidate"] = per_pass / drive.candidates;
    state.counters["image_bytes/file"] = per_pass / drive.listed;
}

void FolderPass(benchmark::State& state, Drive& drive) {
    velmo::HostDos dos(nullptr);
    auto volume = velmo::FolderVolume::Open(drive.folder, false);
    if (!volume.ok()) {
        state.SkipWithError("the folder cannot be opened");
        return;
    }
    dos.Attach('E', std::move(volume.value()));
    dos.ChooseStartDrive();
    for (auto _ : state) {
        velmo::bench::ScanPass(dos, 'E');
    }
    ReportFiles(state, drive);
}

void BM_FloppyImage(benchmark::State& state) {
    ImagePass(state, FloppyDrive());
}
BENCHMARK(BM_FloppyImage)->Unit(benchmark::kMillisecond);

void BM_FloppyFolder(benchmark::State& state) {
    FolderPass(state, FloppyDrive());
}
BENCHMARK(BM_FloppyFolder)->Unit(benchmark::kMillisecond);

void BM_HardDiskImage(benchmark::State& state) {
    ImagePass(state, HardDiskDrive());
}
BENCHMARK(BM_HardDiskImage)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_HardDiskFolder(benchmark::State& state) {
    FolderPass(state, HardDiskDrive());
}
BENCHMARK(BM_HardDiskFolder)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

// The drives are built on first use, so a filter that selects only floppy benchmarks never makes
// the hard disk image.
BENCHMARK_MAIN();
