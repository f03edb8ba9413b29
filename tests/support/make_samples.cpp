// Makes the sample drives that `make demo` scans.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "support/boot_samples.h"
#include "support/fixtures.h"
#include "support/infect.h"
#include "support/memory_images.h"
#include "support/run_tool.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmo_make_samples DIR\n");
        return 2;
    }
    try {
        const std::filesystem::path root = argv[1];
        velmo::test::MakeSampleFolder(root / "folder");
        velmo::test::AddInfectedSamples(root / "folder");
        velmo::test::MakeFloppyOfFolder(root / "files-floppy.img", root / "folder");
        velmo::test::MakeBootSamples(root);
        velmo::test::MakeSampleMemory(root / "memory.img");
        // A game pack as collections keep them: a zip with a floppy image and loose programs.
        const std::filesystem::path pack = root / "pack";
        std::filesystem::create_directories(pack / "DISCOS");
        std::filesystem::copy_file(root / "files-floppy.img", pack / "DISCOS" / "JOGOS1.IMG");
        velmo::test::AddInfectedSamples(pack);
        velmo::test::RunToolOrThrow(
            {"env", "-C", pack.string(), "zip", "-q", "-r", "-X", "../game-pack.zip", "."});
        std::filesystem::remove_all(pack);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmo_make_samples: %s\n", error.what());
        return 1;
    }
    return 0;
}
