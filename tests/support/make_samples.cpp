// Makes the sample drives that `make demo` scans.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "support/boot_samples.h"
#include "support/fixtures.h"
#include "support/infect.h"
#include "support/memory_images.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmo_make_samples DIR\n");
        return 2;
    }
    try {
        const std::filesystem::path root = argv[1];
        velmo::test::MakeSampleFolder(root / "folder");
        velmo::test::AddInfectedSamples(root / "folder");
        // The floppy copies the folder as it stands now, so this call must come after both calls
        // that fill the folder.
        velmo::test::MakeFloppyOfFolder(root / "files-floppy.img", root / "folder");
        velmo::test::MakeBootSamples(root);
        velmo::test::MakeSampleMemory(root / "memory.img");
    } catch (const std::exception& error) {
        // A failure returns 1 and wrong usage 2; main does not remove samples finished before the
        // failure.
        std::fprintf(stderr, "velmo_make_samples: %s\n", error.what());
        return 1;
    }
    return 0;
}
