// The memory phase on a clean 1 MiB memory image, where all nine checks run and find nothing:
// the three byte sweeps (393,210 word positions, read through the image's view of its first
// MiB) and one DOS function BBh in the CPU emulator among them, as each drive of a run meets
// it (one engine for the run); beside it the sweeps alone and one DOS call alone, on the clean
// DOS-like chain and through a resident handler in front of it. The goal: at most 0.5 ms a
// drive ("per drive").
//
//   build/bench/velmo_memory_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "bench_support.h"
#include "machine/host/host_dos.h"
#include "machine/host/host_machine.h"
#include "machine/host/memory_image.h"
#include "memscan/scan_memory.h"
#include "memscan/sweep_checks.h"
#include "support/fake_machine.h"
#include "support/fixtures.h"
#include "support/memory_images.h"

namespace {

using velmo::test::Bytes;
using velmo::test::TempDir;

struct Image {
    explicit Image(const Bytes& memory) {
        velmo::test::WriteFile(dir / "memory.img", memory);
        auto opened = velmo::MemoryImage::Open((dir / "memory.img").string(), false);
        if (!opened.ok()) {
            throw std::runtime_error(opened.error().text);
        }
        image = std::move(opened.value());
    }
    TempDir dir;
    std::unique_ptr<velmo::MemoryImage> image;
};

Image& CleanImage() {
    static Image image(velmo::test::CleanMachineMemory());
    return image;
}

Image& ResidentImage() {
    static Image image = [] {
        Bytes memory = velmo::test::CleanMachineMemory();
        velmo::test::PlantTrojecto1561(memory);
        return Image(memory);
    }();
    return image;
}

void BM_MemoryPhase(benchmark::State& state) {
    velmo::MemoryImage& memory = *CleanImage().image;
    velmo::HostDos dos(nullptr);
    velmo::HostDisks disks;
    velmo::bench::NullConsole console;
    velmo::test::FakeKeyboard keyboard;
    velmo::test::FakeSpeaker speaker;
    velmo::test::FakeProgram program;
    velmo::Machine machine{disks, memory, dos, console, keyboard, speaker, program};
    for (auto _ : state) {
        velmo::ScanMemory(machine);
    }
    state.counters["per drive"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemoryPhase)->Unit(benchmark::kMillisecond);

void BM_ByteSweeps(benchmark::State& state) {
    velmo::MemoryImage& memory = *CleanImage().image;
    constexpr std::array<std::uint16_t, 3> key_words = {0x45EB, 0x05EA, 0xACE9};
    for (auto _ : state) {
        for (std::uint16_t key_word : key_words) {
            benchmark::DoNotOptimize(velmo::HighMemorySweep(memory, key_word, {}));
        }
    }
    state.counters["word positions/s"] = benchmark::Counter(
        3.0 * 131070.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ByteSweeps)->Unit(benchmark::kMillisecond);

void BM_DosCallBBClean(benchmark::State& state) {
    velmo::MemoryImage& memory = *CleanImage().image;
    for (auto _ : state) {
        benchmark::DoNotOptimize(memory.DosCallBB());
    }
}
BENCHMARK(BM_DosCallBBClean)->Unit(benchmark::kMillisecond);

void BM_DosCallBBResident(benchmark::State& state) {
    velmo::MemoryImage& memory = *ResidentImage().image;
    for (auto _ : state) {
        benchmark::DoNotOptimize(memory.DosCallBB());
    }
}
BENCHMARK(BM_DosCallBBResident)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
