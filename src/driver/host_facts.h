// What the command line needs to know of the host objects it names, asked in one place: the
// parser decides, this looks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machine/host/durable_io.h"

namespace velmo {

struct HostObject {
    bool exists = false;
    bool directory = false;
    std::uint64_t size_bytes = 0;  // a block device's too
    dev_t device = 0;
    ino_t inode = 0;
    // Neither a regular file, a directory nor a block device (a FIFO, a socket, a character
    // device): nothing velmo attaches, and opening it may wait for ever (a FIFO with no writer).
    bool special = false;
};

// An image member of an archive: its name as stored, its size and its number (from 1, in
// archive order). Or, with archive set, an archive within the archive, numbered among those
// (from 1). Of a member of an archive within the archive, the name is the nested one
// ("INNER.ZIP!DISK.IMG"), and the number counts it among those of the archive named.
struct ArchiveImage {
    std::string name;
    std::uint64_t size_bytes = 0;
    unsigned number = 0;
    bool archive = false;
};

class HostFacts {
public:
    virtual ~HostFacts() = default;
    [[nodiscard]] virtual HostObject Examine(const std::string& path) const = 0;
    // Whether the user may read the object (and, for a directory, list it).
    [[nodiscard]] virtual bool CanRead(const std::string& path, bool directory) const = 0;
    [[nodiscard]] virtual durable::Emptiness EmptinessAt(const std::string& path) const = 0;
    // The size of the disk an image file holds: a virtual machine disk's own, a compressed
    // image's once decompressed (any size past the largest floppy's for a larger one), else the
    // file's.
    [[nodiscard]] virtual std::uint64_t DiskSize(const std::string& path,
                                                 const HostObject& object) const = 0;
    // An ImageDisk file is a floppy, whatever its size.
    [[nodiscard]] virtual bool IsImageDiskFile(const std::string& path) const = 0;
    // Of an archive (a regular file that is no virtual machine disk or ImageDisk file, told by
    // its content): its image members and the archives within it, in the order they are met;
    // nothing when the file is no archive.
    [[nodiscard]] virtual std::optional<std::vector<ArchiveImage>> ArchiveImages(
        const std::string& path) const = 0;
    // The whole text of a file, or of standard input for "-"; nothing when it cannot be read.
    [[nodiscard]] virtual std::optional<std::string> ReadText(const std::string& source) const = 0;
};

// The facts of the host velmo runs on.
class SystemHostFacts final : public HostFacts {
public:
    [[nodiscard]] HostObject Examine(const std::string& path) const override;
    [[nodiscard]] bool CanRead(const std::string& path, bool directory) const override;
    [[nodiscard]] durable::Emptiness EmptinessAt(const std::string& path) const override;
    [[nodiscard]] std::uint64_t DiskSize(const std::string& path,
                                         const HostObject& object) const override;
    [[nodiscard]] bool IsImageDiskFile(const std::string& path) const override;
    [[nodiscard]] std::optional<std::vector<ArchiveImage>> ArchiveImages(
        const std::string& path) const override;
    [[nodiscard]] std::optional<std::string> ReadText(const std::string& source) const override;
};

}  // namespace velmo
