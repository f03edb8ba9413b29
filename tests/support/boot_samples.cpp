#include "support/boot_samples.h"

#include "support/boot_infect.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/run_tool.h"

namespace velmo::test {

void MakeBootSamples(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    // The floppy keeps the restore area in its reserved sectors, so that the copy Stoned saved
    // there spoils no directory entry.
    const BootDisk floppy = MakeBootFloppy(root / "boot-floppy.img", 1440, true);
    CopyIn(floppy.image, CleanComProgram("Disquete de jogos"), "JOGO.COM");
    MakeDir(floppy.image, "UTIL");
    CopyIn(floppy.image, CleanExeProgram("Utilitario"), "UTIL\\FORMATA.EXE");
    Infect(floppy, BootVirus::stoned);

    const BootDisk hard_disk = MakeBootHardDisk(root / "boot-hd.img");
    CopyIn(hard_disk.image, CleanComProgram("Disco rigido"), "COMMAND.COM");
    MakeDir(hard_disk.image, "DOS");
    CopyIn(hard_disk.image, CleanExeProgram("Editor"), "DOS\\EDIT.EXE");
    Infect(hard_disk, BootVirus::ayrton_senna);

    // A virtual machine's disk: a hard disk of its own, kept as qcow2.
    const std::filesystem::path raw_vm_disk = root / "vm-disk.raw";
    const BootDisk vm_disk = MakeBootHardDisk(raw_vm_disk);
    CopyIn(vm_disk.image, CleanComProgram("Maquina virtual"), "COMMAND.COM");
    Infect(vm_disk, BootVirus::natas);
    RunToolOrThrow({"qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", raw_vm_disk.string(),
                    (root / "vm-disk.qcow2").string()});
    std::filesystem::remove(raw_vm_disk);

    std::filesystem::remove(floppy.image.mtoolsrc);
    std::filesystem::remove(hard_disk.image.mtoolsrc);
    std::filesystem::remove(vm_disk.image.mtoolsrc);
    std::filesystem::remove(root / ".mcwd");
}

}  // namespace velmo::test
