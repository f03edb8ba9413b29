// A DOS drive held in memory: a tree of directories and files (name, attribute, bytes, time)
// laid out from a short description in the test, and read back after the run. It answers the
// DOS file services as the host's DOS does on a host folder or on a FAT disk (the same error
// numbers, listings, attribute rules and handles), without touching the host.
//
// What it leaves out: the host's permissions and owners (a file is read-only by its attribute
// alone), aliases of names that are no short names (the description gives DOS names), other
// programs changing the files, directory times that follow the changes inside them, I/O errors
// (a DosDouble wrapped around it fails the calls a test names), and more than one drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/host/host_dos.h"
#include "machine/services.h"
#include "support/fixtures.h"

namespace velmo::test {

// 1 January 2000, 12:00:00.
inline constexpr std::uint32_t default_dos_time = 0x28216000;

// One entry of a drive's description: a file, a directory or (on a FAT disk) the volume label.
// Paths are DOS names from the root, "\" between them: "GAMES\\PLAY.COM". A file's or
// directory's parents that the description does not name are made as plain directories.
struct DosItem {
    std::string path;
    std::uint8_t attribute = attr_archive;
    Bytes bytes;
    std::uint32_t time_stamp = default_dos_time;

    bool operator==(const DosItem&) const = default;
};
void PrintTo(const DosItem& item, std::ostream* out);

[[nodiscard]] DosItem DosFile(std::string path, Bytes bytes, std::uint8_t attribute = attr_archive,
                              std::uint32_t time_stamp = default_dos_time);
[[nodiscard]] DosItem DosFile(std::string path, std::string_view text,
                              std::uint8_t attribute = attr_archive,
                              std::uint32_t time_stamp = default_dos_time);
// attr_directory is always among the attribute bits.
[[nodiscard]] DosItem DosDirectory(std::string path, std::uint8_t attribute = attr_directory,
                                   std::uint32_t time_stamp = default_dos_time);
[[nodiscard]] DosItem DosLabel(std::string name);

struct MemoryDosOptions {
    char letter = 'E';
    // Which DOS the drive answers as.
    //
    // A host folder: entries listed in the byte order of their names, files 0x20 plus 0x01
    // when read-only, directories 0x10; only the read-only bit can be set. A description
    // holding other bits, or a label, is refused.
    //
    // A disk (a FAT file system): entries listed in the order described, attributes as stored,
    // a volume label; SetFileAttr cannot change the directory or volume bits, and a file
    // written is marked for backup (0x20) at its close.
    DriveKind kind = DriveKind::folder;
    // Attribute changes and writes fail with 150, as on a write-protected disk or a folder
    // attached read-only; opening for reading and writing still succeeds.
    bool write_protected = false;
    // What the files may hold together; a write past it is short, as on a full disk.
    std::size_t capacity_bytes = std::size_t{64} << 20;
};

class MemoryDos final : public DosServices {
public:
    // The drive is the current one, at its root. Throws std::invalid_argument for a description
    // the drive cannot hold (a name that is no short name, a file inside a file, a name twice).
    explicit MemoryDos(const std::vector<DosItem>& description, MemoryDosOptions options = {});
    ~MemoryDos() override;
    MemoryDos(const MemoryDos&) = delete;
    MemoryDos& operator=(const MemoryDos&) = delete;

    // Adds entries as the constructor does.
    void Add(const DosItem& item);

    // ---- Reading back ----
    // Every entry as it stands now, in the form of the description: parents before their
    // entries, each directory's entries in listing order, no "." or "..".
    [[nodiscard]] std::vector<DosItem> Tree() const;
    // The bytes of a file, or nothing when the path names no file. A path here may start with
    // the drive letter.
    [[nodiscard]] std::optional<Bytes> BytesOf(std::string_view path) const;
    // The attribute of a file or directory, or nothing when the path names neither.
    [[nodiscard]] std::optional<std::uint8_t> AttributeOf(std::string_view path) const;
    // The handles open now.
    [[nodiscard]] std::size_t OpenFileCount() const { return files_.size(); }

    // ---- The DOS file services ----
    Result<std::uint16_t> GetFileAttr(std::string_view name) override;
    Status SetFileAttr(std::string_view name, std::uint16_t attribute) override;
    Status SearchFirst(std::string_view pattern, std::uint8_t mask, SearchRecord& record) override;
    Status SearchNext(SearchRecord& record) override;
    Result<FileHandle> OpenFile(std::string_view name, OpenMode mode) override;
    Status CloseFile(FileHandle file) override;
    Status SeekFile(FileHandle file, std::uint32_t position) override;
    Result<std::uint32_t> FileLength(FileHandle file) override;
    Result<std::uint16_t> ReadBlock(FileHandle file, std::span<std::uint8_t> buffer) override;
    Result<std::uint16_t> WriteBlock(FileHandle file,
                                     std::span<const std::uint8_t> buffer) override;
    Status TruncateFile(FileHandle file) override;
    Result<std::string> GetWorkingDirectory() override;
    Status ChangeDirectory(std::string_view path) override;

private:
    struct Node;
    using Path = std::vector<std::string>;
    // Every handle works on the file's own bytes: a change shows through every handle at once.
    struct Handle {
        Node* node = nullptr;
        std::uint64_t position = 0;
        DosError write_error = dos_ok;
        bool written = false;
    };

    // The drive's path of a DOS name, against the current directory; the errors of a letter
    // that names no drive, and of ".." above the root.
    Result<Path> Resolve(std::string_view name) const;
    Status CheckLetter(char letter) const;
    // The directory a path names (3 when none does), and the entry (3 without its directory,
    // 2 without the entry; the label is no entry).
    Result<Node*> FindDirectory(const Path& path) const;
    Result<Node*> FindEntry(const Path& path) const;
    Node* FindNode(std::string_view path) const;
    Handle* FileOf(FileHandle file);
    // The open file for a write or a truncation, marked as written; the DOS error of a handle
    // that is not open or may not write.
    Result<Handle*> WritingHandle(FileHandle file);
    // Moves the file's end to `end` (zeros fill the gap), as far as the capacity allows; the end
    // reached.
    std::uint64_t Extend(Node& node, std::uint64_t end);
    [[nodiscard]] std::size_t UsedBytes() const;

    MemoryDosOptions options_;
    std::unique_ptr<Node> root_;
    Path directory_;
    std::map<FileHandle, Handle> files_;
};

}  // namespace velmo::test
