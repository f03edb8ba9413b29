// velmo: the program's entry on a Linux host.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "driver/command_line.h"
#include "driver/drive_loop.h"
#include "machine/cp437.h"
#include "machine/host/backup_directory.h"
#include "machine/host/backup_restore.h"
#include "machine/host/durable_io.h"
#include "machine/host/folder_volume.h"
#include "machine/host/gdb_memory.h"
#include "machine/host/host_dos.h"
#include "machine/host/host_machine.h"
#include "machine/host/image_drive.h"
#include "machine/host/memory_image.h"
#include "machine/host/output_directory.h"
#include "machine/host/run_safety.h"
#include "machine/host/terminal.h"

namespace {

// The BIOS drive number of a disk letter: A 0x00, B 0x01, C 0x80, D 0x81.
std::uint8_t BiosDriveOf(char letter) {
    return letter <= 'B' ? static_cast<std::uint8_t>(letter - 'A')
                         : static_cast<std::uint8_t>(0x80 + (letter - 'C'));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmo;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = ParseCommandLine(arguments);
    if (const auto* early = std::get_if<EarlyExit>(&parsed)) {
        std::fputs(early->standard_output.c_str(), stdout);
        std::fputs(early->standard_error.c_str(), stderr);
        return early->code;
    }
    const CommandLine& line = std::get<CommandLine>(parsed);
    if (line.restore_dir) {
        return RestoreBackup(*line.restore_dir, stdout, stderr);
    }

    // What the run may change, and where the originals go: the one place it is decided.
    BackupDirectory backup_directory(line.backup_dir, stderr);
    const bool overlay = line.dry_run || line.output_dir.has_value();
    const RunSafety safety{
        .read_only = line.read_only,
        .overlay = overlay,
        .backups = (line.no_backup || overlay) ? nullptr : &backup_directory,
        .messages = stderr,
    };
    // The attached objects whose overlay changes --output writes, with their prefix below DIR
    // ("" for an image or memory image, the drive letter for a folder).
    std::vector<std::pair<std::string, Overlaid*>> overlaid;

    HostDos dos(stderr);
    HostDisks disks;
    for (const Attachment& disk : line.disks) {
        std::optional<DiskGeometry> geometry;
        for (const Geometry& given : line.geometries) {
            if (given.letter == disk.letter) {
                geometry = DiskGeometry{given.cylinders, given.heads, given.sectors};
            }
        }
        auto drive = ImageDrive::Open(disk.path, disk.letter, safety, geometry);
        if (!drive.ok()) {
            std::fprintf(stderr, "velmo: --disk %c=%s: cannot be opened\n", disk.letter,
                         disk.path.c_str());
            return exit_usage;
        }
        overlaid.emplace_back("", &drive.value()->store());
        disks.Attach(BiosDriveOf(disk.letter), drive.value());
        dos.Attach(disk.letter, drive.value()->MakeVolume(drive.value()));
    }
    for (const Attachment& folder : line.folders) {
        auto volume = FolderVolume::Open(folder.path, safety);
        if (!volume.ok()) {
            std::fprintf(stderr, "velmo: --folder %c=%s: cannot be opened\n", folder.letter,
                         folder.path.c_str());
            return exit_usage;
        }
        overlaid.emplace_back(std::string(1, folder.letter), volume.value().get());
        dos.Attach(folder.letter, std::move(volume.value()));
    }
    std::unique_ptr<MemoryImage> memory_image;
    std::unique_ptr<RemoteMemory> remote_memory;
    if (line.memory && line.memory->rfind(gdb_prefix, 0) == 0) {
        RemoteMemoryOpened opened =
            RemoteMemory::Open(line.memory->substr(gdb_prefix.size()), safety);
        if (!opened.memory) {
            std::fprintf(stderr, "velmo: --memory %s: %s\n", line.memory->c_str(),
                         opened.error.c_str());
            return exit_usage;
        }
        remote_memory = std::move(opened.memory);
    } else if (line.memory) {
        MemoryImageOpened opened = MemoryImage::Open(*line.memory, safety);
        if (!opened.image) {
            std::fprintf(stderr, "velmo: --memory %s: %s\n", line.memory->c_str(),
                         opened.error.c_str());
            return exit_usage;
        }
        memory_image = std::move(opened.image);
        overlaid.emplace_back("", memory_image.get());
    }
    dos.ChooseStartDrive();
    if (line.output_dir) {
        std::fprintf(stderr,
                     "velmo: dry run: nothing attached is written; the changed objects are "
                     "written to %s at the end\n",
                     durable::Shown(*line.output_dir).c_str());
    } else if (line.dry_run) {
        std::fprintf(stderr,
                     "velmo: dry run: nothing attached is written; the report is what a real run "
                     "would show\n");
    }
    for (const std::string& warning : line.warnings) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
    if (memory_image && !memory_image->writable() && !safety.overlay) {
        // The memory phase disarms what it finds all the same, in a private copy, so that the
        // drives after it see the memory as it would then be; the report of such a disarm is
        // not true of the file, and the user is told so.
        std::fprintf(stderr,
                     "velmo: warning: --memory %s is write-protected: what the memory phase "
                     "disarms is changed in a private copy only, the image stays as it was\n",
                     line.memory->c_str());
    }
    if (remote_memory && !remote_memory->writable() && !safety.overlay) {
        std::fprintf(stderr,
                     "velmo: warning: --memory %s is write-protected: what the memory phase "
                     "disarms is changed in a private copy only, the machine stays as it was\n",
                     line.memory->c_str());
    }

    std::vector<HostParameter> parameters;
    parameters.reserve(line.parameters.size());
    for (const DriveParameter& parameter : line.parameters) {
        parameters.push_back(HostParameter{Utf8ToCp437(parameter.typed), parameter.drive});
    }
    HostProgram program(std::move(parameters));

    InstallSignalHandlers();
    TerminalOptions options;
    options.mode = line.console.value_or(isatty(STDOUT_FILENO) != 0 ? ConsoleMode::terminal
                                                                    : ConsoleMode::plain);
    options.quiet = line.quiet;
    options.batch = line.batch;
    HostTerminal terminal(options, program);
    NoMemory no_memory;
    MemoryServices* memory = &no_memory;
    if (memory_image) {
        memory = memory_image.get();
    } else if (remote_memory) {
        memory = remote_memory.get();
    }
    Machine machine{disks, *memory, dos, terminal, terminal, terminal, program};

    int code = 0;
    try {
        RunProgram(machine);
    } catch (const ProgramExit& exit) {
        code = exit.code;
    }
    terminal.Finish();
    if (line.output_dir) {
        const Status written = WriteOutput(*line.output_dir, overlaid, stderr);
        if (!written.ok() && code == 0) {
            code = written.error();
        }
    }
    // Every way out comes here: the drives and the memory image go now, and with them any repair
    // still in progress is rolled back (a fatal report that ended the program in the middle of
    // one leaves nothing half done).
    dos = HostDos(stderr);
    disks = HostDisks();
    memory_image.reset();
    backup_directory.Finish(stderr);
    return code;
}
