// The file phase over a generated folder tree of 100,000 files (7 in 10 of them candidates),
// beside a baseline that only walks the tree and reads the blocks that the checks read of a
// clean COM program. Both report candidate files per second.
//
//   build/bench/velmo_bench [--benchmark_filter=...]
//   VELMO_BENCH_FILES=5000 build/bench/velmo_bench   # a smaller tree
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "filescan/scan_files.h"
#include "machine/host/folder_volume.h"
#include "machine/host/host_dos.h"
#include "machine/host/host_machine.h"
#include "support/fake_machine.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using velmo::test::TempDir;

int FileCount() {
    const char* text = std::getenv("VELMO_BENCH_FILES");
    return text != nullptr ? std::atoi(text) : 100000;
}

// A tree of 100 files per directory, 7 in 10 of them candidates, two levels deep.
struct Tree {
    Tree() {
        const int files = FileCount();
        const velmo::test::Bytes program = velmo::test::CleanComProgram("bench");
        for (int i = 0; i < files; ++i) {
            const fs::path directory =
                dir.path() / ("D" + std::to_string(i / 1000)) / ("S" + std::to_string(i / 100));
            if (i % 100 == 0) {
                fs::create_directories(directory);
            }
            const char* extension = (i % 10) < 7 ? ".COM" : ".TXT";
            velmo::test::WriteFile(directory / ("F" + std::to_string(i) + extension), program);
            candidates += (i % 10) < 7 ? 1 : 0;
        }
    }
    TempDir dir;
    int candidates = 0;
};

Tree& SharedTree() {
    static Tree tree;
    return tree;
}

void BM_FilePhase(benchmark::State& state) {
    Tree& tree = SharedTree();
    for (auto _ : state) {
        velmo::HostDos dos(nullptr);
        auto volume = velmo::FolderVolume::Open(tree.dir.path().string(), false);
        dos.Attach('E', std::move(volume.value()));
        dos.ChooseStartDrive();
        velmo::bench::ScanPass(dos, 'E');
    }
    state.counters["files/s"] = benchmark::Counter(
        static_cast<double>(tree.candidates) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FilePhase)->Unit(benchmark::kMillisecond);

void WalkBaseline(int directory_fd, int& examined) {
    DIR* listing = ::fdopendir(::dup(directory_fd));
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (entry->d_type == DT_DIR) {
            const int child = ::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            WalkBaseline(child, examined);
            ::close(child);
        } else if (name.find(".COM") != std::string::npos) {
            // What the walk and the five COM checks read of a clean program: the 16-byte
            // header, the size, four 32-byte headers, the 1024-byte block at the start and
            // the one at the jump target (past the end here).
            const int file = ::openat(directory_fd, name.c_str(), O_RDONLY);
            std::array<char, 1024> block{};
            struct stat status {};
            benchmark::DoNotOptimize(::pread(file, block.data(), 16, 0));
            benchmark::DoNotOptimize(::fstat(file, &status));
            for (int i = 0; i < 4; ++i) {
                benchmark::DoNotOptimize(::pread(file, block.data(), 32, 0));
            }
            benchmark::DoNotOptimize(::pread(file, block.data(), block.size(), 0));
            const auto target = static_cast<off_t>(static_cast<unsigned char>(block[1]) +
                                                   256 * static_cast<unsigned char>(block[2]) + 3);
            benchmark::DoNotOptimize(::pread(file, block.data(), block.size(), target));
            ::close(file);
            ++examined;
        }
    }
    ::closedir(listing);
}

void BM_Baseline(benchmark::State& state) {
    Tree& tree = SharedTree();
    for (auto _ : state) {
        int examined = 0;
        const int root = ::open(tree.dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        WalkBaseline(root, examined);
        ::close(root);
        benchmark::DoNotOptimize(examined);
    }
    state.counters["files/s"] = benchmark::Counter(
        static_cast<double>(tree.candidates) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
