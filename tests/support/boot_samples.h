// The infected disk images among the sample drives of `make demo`.
#pragma once

#include <filesystem>

namespace velmo::test {

// boot-floppy.img: a 1.44 MB floppy with a few clean programs, its boot sector infected by
// Stoned; boot-hd.img: a 20 MiB hard disk with one FAT16 partition and a few clean programs,
// its master boot record infected by Ayrton Senna.
void MakeBootSamples(const std::filesystem::path& root);

}  // namespace velmo::test
