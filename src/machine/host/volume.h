// A file system as DOS sees it, behind one drive letter: a host folder, or a FAT volume inside
// a disk image. Paths are lists of DOS names from the root, already free of "." and "..".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "machine/result.h"
#include "machine/services.h"

namespace velmo {

using DosPath = std::vector<std::string>;

struct VolumeEntry {
    std::string name;  // NAME.EXT
    std::uint8_t attribute = 0;
    std::uint32_t time_stamp = 0;
    std::uint32_t size_bytes = 0;
};

// One open file of a volume, with its own position.
class VolumeFile {
public:
    virtual ~VolumeFile() = default;
    virtual Result<std::uint16_t> Read(std::span<std::uint8_t> buffer) = 0;
    virtual Result<std::uint16_t> Write(std::span<const std::uint8_t> buffer) = 0;
    virtual Status Seek(std::uint32_t position) = 0;
    virtual Result<std::uint32_t> Length() = 0;
    virtual Status Truncate() = 0;
    virtual Status Close() = 0;
};

class Volume {
public:
    virtual ~Volume() = default;
    // Opens what is attached afresh: the next pass may find another medium at the same place.
    virtual Status Reopen() = 0;
    // The entries of a directory in listing order; "." and ".." come first in every
    // subdirectory.
    virtual Result<std::vector<VolumeEntry>> List(const DosPath& directory) = 0;
    // Succeeds when the path names a directory (the root included).
    virtual Status CheckDirectory(const DosPath& directory) = 0;
    // Whether the directory holds more entries than DOS reads of one (65536): List gives the
    // first ones, and those past them are never examined.
    [[nodiscard]] virtual bool HoldsMoreThanListed(const DosPath& /*directory*/) { return false; }
    virtual Result<std::uint8_t> GetAttr(const DosPath& path) = 0;
    virtual Status SetAttr(const DosPath& path, std::uint8_t attribute) = 0;
    virtual Result<std::unique_ptr<VolumeFile>> Open(const DosPath& path, OpenMode mode) = 0;
    // The changes made so far form a complete repair: they are made final. A volume that
    // changes its files in place, or keeps no transaction, has nothing to do.
    virtual Status Commit() { return {}; }
    // The host file that holds the path, for the run's report: a folder's own file, or the
    // image the file system lies on. Empty when the path names nothing.
    [[nodiscard]] virtual std::string HostPathOf(const DosPath& /*path*/) { return {}; }
};

}  // namespace velmo
