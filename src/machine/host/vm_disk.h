// Virtual machine disks (qcow2, VMDK, VDI, VHD, VHDX): told by their content, and read and
// written through QEMU's own block layer, a qemu-nbd that velmo starts for the disk alone and
// talks to over a socket pair (systemd socket activation), the format always named.
//
// A disk whose header names another file (a backing file, an external data file, an extent
// kept elsewhere, a parent disk) is refused before anything is started: opening it would let
// the disk reach that file, whichever host file its header names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "machine/result.h"

struct nbd_handle;

namespace velmo::vmdisk {

enum class Format { none, qcow2, vmdk, vdi, vhd, vhdx };

struct Examined {
    Format format = Format::none;
    // Why the disk is not opened (empty when it may be).
    std::string refusal;
    // The size of the disk the guest sees, as its header tells it (0 when it does not).
    std::uint64_t virtual_size = 0;
};

// The format's name for qemu-nbd's --format, and for people.
[[nodiscard]] std::string_view QemuName(Format format);
[[nodiscard]] std::string_view DisplayName(Format format);

// Tells a disk by the bytes of the file open on fd (file_size bytes long). A file of no
// virtual machine format is Format::none.
[[nodiscard]] Examined Examine(int fd, std::uint64_t file_size);
// The same for a path; a file that cannot be read is Format::none.
[[nodiscard]] Examined ExamineFile(const std::string& path);
// The format of a disk held in memory (a member of an archive), told as Examine tells it.
[[nodiscard]] Format FormatOf(std::span<const std::uint8_t> bytes);

// Whether a qemu-nbd can be started: an executable of that name on PATH.
[[nodiscard]] bool ServerInstalled();

// How qemu-nbd opens a disk: for writing or for reading, under QEMU's lock on the file as
// every program of QEMU's takes it; or for reading without that lock, when another program
// holds the disk (a virtual machine running from it) and the lock cannot be had.
enum class Access { write, read, read_unlocked };

// A qemu-nbd serving one disk, and the connection to it.
class NbdDisk {
public:
    // Starts qemu-nbd on the disk open on fd (the file examined) in the format given, opened
    // as access tells. Fails when qemu-nbd cannot be started or cannot open the disk (its
    // lines are on standard error), the error telling why.
    static Result<std::unique_ptr<NbdDisk>, HostError> Start(int fd, Format format, Access access);
    // Disconnects (qemu-nbd flushes the disk and ends) and waits for qemu-nbd.
    ~NbdDisk();
    NbdDisk(const NbdDisk&) = delete;
    NbdDisk& operator=(const NbdDisk&) = delete;

    [[nodiscard]] std::uint64_t size() const { return size_; }
    // Reads or writes within the disk's size, any bytes (the blocks around them are read and
    // written whole when the server takes whole blocks only); an error of the server is a
    // failure (162).
    Status Read(std::uint64_t offset, std::span<std::uint8_t> bytes);
    Status Write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Makes every write so far durable on the host (the disk's data and its metadata).
    [[nodiscard]] bool Flush();

private:
    explicit NbdDisk(nbd_handle* handle) : handle_(handle) {}
    // The whole blocks of the server around count bytes at offset: the first block's offset
    // and the end of the last; a failure when the bytes do not lie within the disk.
    struct Blocks {
        std::uint64_t first = 0;
        std::uint64_t end = 0;
    };
    [[nodiscard]] Result<Blocks> BlocksAround(std::uint64_t offset, std::size_t count) const;
    // Whole blocks of the server, in requests it takes.
    Status Transfer(std::uint64_t offset, std::span<std::uint8_t> into);
    Status Transfer(std::uint64_t offset, std::span<const std::uint8_t> from);
    nbd_handle* handle_;
    std::uint64_t size_ = 0;
    std::uint64_t block_ = 1;
};

}  // namespace velmo::vmdisk
