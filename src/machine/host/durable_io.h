// Host file operations that survive a crash: whole copies synced before they count, directories
// synced after an entry is added or renamed, and walks below a directory that follow no
// symbolic link. Each returns 0 or the errno of the call that failed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/host/sha256.h"
#include "machine/host/unique_fd.h"

namespace velmo::durable {

// Syncs a directory, so that the entries made or renamed in it last.
int SyncDirectory(int directory_fd);
int SyncDirectoryAt(const std::string& path);

// mkdir -p: every missing directory of path is made with mode; the existing ones are followed
// as the system follows them. The descriptor of the last one, or an invalid one with error set.
UniqueFd MakeDirectories(const std::string& path, mode_t mode, int& error);

// Below directory_fd: each component a directory, made with mode when missing; a symbolic link
// on the way is refused (ELOOP or ENOTDIR).
UniqueFd MakeDirectoriesBelow(int directory_fd, std::span<const std::string> components,
                              mode_t mode, int& error);

// Opens the last component below directory_fd with flags (O_NOFOLLOW is added), the others as
// directories, following no symbolic link on the way.
UniqueFd OpenBelow(int directory_fd, std::span<const std::string> components, int flags,
                   int& error);

// The components of a relative path made of plain names: nothing when it is empty or
// absolute, or when a component is empty, "." or "..".
[[nodiscard]] std::optional<std::vector<std::string>> PlainComponents(std::string_view relative);

// Writes all the bytes at the descriptor's position, again after a signal, and after a wait
// (up to 100 ms at a time) when a non-blocking output is full: 0, or the errno of the write
// that failed (EIO when one took nothing). Safe in a signal handler.
int WriteAll(int fd, std::span<const std::uint8_t> bytes);
// The same, of text.
int WriteAll(int fd, std::string_view text);
// Reads from the descriptor's position to its end into text (again after a signal): 0, the
// errno of the read that failed, or EFBIG once text would hold more than `limit` bytes.
int ReadToEnd(int fd, std::string& text, std::uint64_t limit = UINT64_MAX);
// Reads all of bytes from offset on (pread, again after a signal); false, errno set (EIO at the
// end of the file), when they are not all there.
[[nodiscard]] bool ReadAllAt(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset);
// Writes all of bytes at offset (pwrite, again after a signal); false, errno set, when a write
// failed or took nothing.
[[nodiscard]] bool WriteAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// Copies from_fd's bytes from offset 0 to its end (by pread) to to_fd's position; when hash is
// given, the bytes copied are fed to it.
int CopyWhole(int from_fd, int to_fd, Sha256* hash);

// Renames without replacing an entry of the same name (EEXIST then); on a file system that
// cannot promise it, the name is checked first.
int RenameNoReplace(int from_directory_fd, const char* from_name, int to_directory_fd,
                    const char* to_name);

// A fresh hidden name ".velmo-TAG-XXXXXX" made in directory_fd with O_CREAT | O_EXCL and mode;
// name receives it.
UniqueFd CreateHidden(int directory_fd, std::string_view tag, mode_t mode, std::string& name,
                      int& error);

// The tag of the hidden names this process makes that a later process may remove once it has
// ended: TAG-PID.
[[nodiscard]] std::string OwnTag(std::string_view tag);
// Removes from directory_fd what CreateHidden made under OwnTag(tag) in a process that has
// ended (a run killed midway): ".velmo-TAG-PID-XXXXXX" exactly, a regular file of one link of
// this process's user (of any user, for root). Anything else is left, the user's own files
// that merely start so among them.
void RemoveEndedHidden(int directory_fd, std::string_view tag);

// What stands at a path that should be an empty directory, or nothing.
enum class Emptiness : std::uint8_t { absent, empty, not_empty, not_a_directory, unreadable };
[[nodiscard]] Emptiness EmptinessAt(const std::string& path);
[[nodiscard]] Emptiness EmptinessOf(int directory_fd);

// True when the bytes are UTF-8 (as JSON strings must be).
[[nodiscard]] bool IsUtf8(std::string_view text);

// A path for a message line: control characters and bytes that are not UTF-8 as \xNN, so that
// a name cannot move the cursor or clear the screen.
[[nodiscard]] std::string Shown(std::string_view path);

// Whether another program holds a lock on the file open at fd (a virtual machine running from
// it, another velmo), which keeps it from this run's writes. With `take` (fd open for writing),
// the run's own whole-file write lock is taken on it, held while fd stays open, and conflicts
// with any other; else a lock is only looked for. A file system without locks: none.
[[nodiscard]] bool LockedByOther(int fd, bool take);
// What such a file is for the run, as its line says.
inline constexpr const char* locked_by_other_words =
    "in use by another program (a virtual machine or another velmo): write-protected for this "
    "run";

}  // namespace velmo::durable
