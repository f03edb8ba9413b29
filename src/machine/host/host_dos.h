// The DOS file services over the host's drives: drive letters, the current drive and the
// current directory of each drive, directory searches and open files.
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "machine/host/sha256.h"
#include "machine/host/volume.h"
#include "machine/services.h"

namespace velmo {

inline constexpr int drive_letter_count = 26;

// What a drive letter is given by the host, for the hint about a letter with nothing on it.
enum class DriveKind : std::uint8_t { folder, disk };

class HostDos final : public DosServices {
public:
    // hints receives the one-line hints about unattached drives (standard error).
    explicit HostDos(std::FILE* hints);

    // Attaches a volume as a drive letter.
    void Attach(char letter, std::unique_ptr<Volume> volume);
    // The current drive is the first attached one in letter order, at its root.
    void ChooseStartDrive();
    // Makes the changes of every attached volume final. The walk of the files calls it by
    // moving on (SearchFirst, SearchNext, ChangeDirectory): a file's examination, its repair
    // and the restoring of its attribute are then one transaction.
    void CommitVolumes();

    // What the run's report says of the file an examination last closed: the host file it lives
    // in, and the digests of its bytes before its first change and at the close (equal when it
    // was not changed).
    struct FileFacts {
        std::string host_path;
        std::optional<Digest> before;
        std::optional<Digest> after;
    };
    // From now on the bytes of every file are digested before its first change and at its
    // close (only the report needs this).
    void KeepFileFacts() { keep_facts_ = true; }
    // The facts of the file closed last; the digests of one that was not changed are taken
    // now. Nothing when no file was closed since the last call.
    std::optional<FileFacts> TakeClosedFileFacts();
    // The run ended inside a file's examination: the facts of that file (the one still open,
    // else the one closed last) as the run leaves it, its changes rolled back: "after" is
    // "before", the digest of its bytes before their first change.
    std::optional<FileFacts> TakeFactsAtEnd();
    // Where a directory that could not be listed is told (the run's report), or nowhere.
    void SetReport(ReportServices* report) { report_ = report; }

    // The file closed last needs no facts.
    void ForgetClosedFile() { closed_.reset(); }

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
    struct Drive {
        std::unique_ptr<Volume> volume;
        DosPath directory;  // the drive's current directory
    };
    struct Location {
        Drive* drive = nullptr;
        DosPath path;
    };

    // The drive of a letter (upper case), or the error a PC gives for a letter without one.
    Result<Drive*> DriveOf(char letter);
    // A DOS name resolved against the current drive and its current directory; what it points
    // to holds until the next call.
    Result<const Location*> Resolve(std::string_view name);
    Status ResolveAnew(std::string_view name, Location& location);
    // A directory as the report names it: "C:\", "C:\GAMES".
    [[nodiscard]] std::string Shown(const Location& location) const;
    VolumeFile* FileOf(FileHandle file);

    std::FILE* hints_;
    std::array<std::optional<Drive>, drive_letter_count> drives_;
    // The indexes of the attached drives, in letter order.
    std::vector<int> attached_;
    int current_drive_ = -1;
    // The open files by handle (an empty place is a free handle).
    std::array<std::unique_ptr<VolumeFile>, 256> files_;
    // What the last name resolved to, and that name when it had a drive and a root (the
    // resolution then holds for it).
    Location resolved_;
    std::string last_name_;
    bool last_name_valid_ = false;
    // Where the last part of that name begins, and whether it named an entry (the last part
    // of the resolved path).
    std::size_t last_tail_start_ = 0;
    bool last_tail_is_part_ = false;
    std::string upper_name_;

    // Where an open file lies, and its digest before its first change.
    struct Opened {
        Volume* volume = nullptr;
        DosPath path;
        std::optional<Digest> before;
        bool changed = false;
    };
    // The whole file's digest as the volume shows it now.
    static std::optional<Digest> DigestOf(Volume& volume, const DosPath& path);
    // Before a file's first change: its digest as it is.
    void NoteChange(FileHandle file);
    bool keep_facts_ = false;
    ReportServices* report_ = nullptr;
    // The directories told as not listed, each once ("E:\\SUB").
    std::set<std::string> unlisted_;
    // The directories said to hold more entries than DOS reads of one.
    std::set<std::string> cut_;
    std::map<FileHandle, Opened> opened_;
    std::optional<Opened> closed_;
};

}  // namespace velmo
