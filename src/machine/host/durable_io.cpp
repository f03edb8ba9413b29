#include "machine/host/durable_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>
#include <vector>

namespace velmo::durable {

namespace {

constexpr std::size_t copy_piece_bytes = 1 << 20;
constexpr int hidden_name_attempts = 100;

UniqueFd OpenDirectoryAt(int directory_fd, const char* name, bool follow, int& error) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    UniqueFd fd(::openat(directory_fd, name, flags));
    error = fd.valid() ? 0 : errno;
    return fd;
}

UniqueFd WalkDirectories(int start_fd, std::span<const std::string> components, mode_t mode,
                         bool follow, int& error) {
    UniqueFd current(::fcntl(start_fd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        error = errno;
        return current;
    }
    for (const std::string& component : components) {
        if (::mkdirat(current.get(), component.c_str(), mode) == 0) {
            // The new directory's entry lasts once its parent is synced.
            if (::fsync(current.get()) != 0) {
                error = errno;
                return UniqueFd();
            }
        } else if (errno != EEXIST) {
            error = errno;
            return UniqueFd();
        }
        UniqueFd next = OpenDirectoryAt(current.get(), component.c_str(), follow, error);
        if (!next.valid()) {
            return next;
        }
        current = std::move(next);
    }
    error = 0;
    return current;
}

std::vector<std::string> SplitSlashes(std::string_view path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        components.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// The length of the UTF-8 sequence at text[at], or 0 when it is not one.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (first < 0x80) {
        return 1;
    }
    if ((first & 0xE0) == 0xC0) {
        length = 2;
        value = first & 0x1FU;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        value = first & 0x0FU;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        value = first & 0x07U;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(at + i) & 0x3FU);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    constexpr std::array<std::uint32_t, 5> least = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return 0;
    }
    return length;
}

}  // namespace

int SyncDirectory(int directory_fd) {
    return ::fsync(directory_fd) == 0 ? 0 : errno;
}

int SyncDirectoryAt(const std::string& path) {
    int error = 0;
    const UniqueFd fd = OpenDirectoryAt(AT_FDCWD, path.c_str(), true, error);
    return fd.valid() ? SyncDirectory(fd.get()) : error;
}

UniqueFd MakeDirectories(const std::string& path, mode_t mode, int& error) {
    if (path.empty()) {
        error = ENOENT;
        return UniqueFd();
    }
    std::vector<std::string> components;
    for (std::string& component : SplitSlashes(path)) {
        if (!component.empty() && component != ".") {
            components.push_back(std::move(component));
        }
    }
    UniqueFd start = OpenDirectoryAt(AT_FDCWD, path.front() == '/' ? "/" : ".", true, error);
    if (!start.valid()) {
        return start;
    }
    return WalkDirectories(start.get(), components, mode, true, error);
}

UniqueFd MakeDirectoriesBelow(int directory_fd, std::span<const std::string> components,
                              mode_t mode, int& error) {
    return WalkDirectories(directory_fd, components, mode, false, error);
}

UniqueFd OpenBelow(int directory_fd, std::span<const std::string> components, int flags,
                   int& error) {
    if (components.empty()) {
        error = ENOENT;
        return UniqueFd();
    }
    UniqueFd parent(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
    if (!parent.valid()) {
        error = errno;
        return parent;
    }
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        UniqueFd next = OpenDirectoryAt(parent.get(), components[i].c_str(), false, error);
        if (!next.valid()) {
            return next;
        }
        parent = std::move(next);
    }
    UniqueFd fd(
        ::openat(parent.get(), components.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
    error = fd.valid() ? 0 : errno;
    return fd;
}

std::optional<std::vector<std::string>> PlainComponents(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') {
        return std::nullopt;
    }
    std::vector<std::string> components = SplitSlashes(relative);
    for (const std::string& component : components) {
        if (component.empty() || component == "." || component == ".." ||
            component.find('\0') != std::string::npos) {
            return std::nullopt;
        }
    }
    return components;
}

int WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && errno == EAGAIN) {
            pollfd out{fd, POLLOUT, 0};
            (void)::poll(&out, 1, 100);
            continue;
        }
        if (count <= 0) {
            return count < 0 ? errno : EIO;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return 0;
}

int WriteAll(int fd, std::string_view text) {
    return WriteAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

int ReadToEnd(int fd, std::string& text, std::uint64_t limit) {
    std::array<char, 65536> piece{};
    for (;;) {
        const ssize_t count = ::read(fd, piece.data(), piece.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return errno;
        }
        if (count == 0) {
            return 0;
        }
        if (text.size() + static_cast<std::size_t>(count) > limit) {
            return EFBIG;
        }
        text.append(piece.data(), static_cast<std::size_t>(count));
    }
}

namespace {

// Transfers all of bytes at offset by `call` (pread or pwrite), again after a signal; false,
// errno set (EIO when a call took nothing), when they are not all transferred.
template <typename Byte, typename Call>
bool TransferAllAt(std::span<Byte> bytes, std::uint64_t offset, Call call) {
    while (!bytes.empty()) {
        const ssize_t count = call(bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            if (count == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
    return true;
}

}  // namespace

bool ReadAllAt(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset) {
    return TransferAllAt(bytes, offset, [fd](std::uint8_t* data, std::size_t size, off_t at) {
        return ::pread(fd, data, size, at);
    });
}

bool WriteAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    return TransferAllAt(bytes, offset, [fd](const std::uint8_t* data, std::size_t size, off_t at) {
        return ::pwrite(fd, data, size, at);
    });
}

int CopyWhole(int from_fd, int to_fd, Sha256* hash) {
    std::vector<std::uint8_t> piece(copy_piece_bytes);
    off_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(from_fd, piece.data(), piece.size(), offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return errno;
        }
        if (count == 0) {
            return 0;
        }
        const auto bytes = std::span(piece).first(static_cast<std::size_t>(count));
        if (hash != nullptr) {
            hash->Update(bytes);
        }
        if (const int error = WriteAll(to_fd, bytes); error != 0) {
            return error;
        }
        offset += count;
    }
}

int RenameNoReplace(int from_directory_fd, const char* from_name, int to_directory_fd,
                    const char* to_name) {
    if (::renameat2(from_directory_fd, from_name, to_directory_fd, to_name, RENAME_NOREPLACE) ==
        0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    struct stat status {};
    if (::fstatat(to_directory_fd, to_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return ::renameat(from_directory_fd, from_name, to_directory_fd, to_name) == 0 ? 0 : errno;
}

UniqueFd CreateHidden(int directory_fd, std::string_view tag, mode_t mode, std::string& name,
                      int& error) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < hidden_name_attempts; ++attempt) {
        std::array<unsigned char, 6> random{};
        if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
            error = errno == 0 ? EIO : errno;
            return UniqueFd();
        }
        name = ".velmo-" + std::string(tag) + "-";
        for (const unsigned char value : random) {
            name += letters[value % (sizeof letters - 1)];
        }
        UniqueFd fd(::openat(directory_fd, name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.valid()) {
            error = 0;
            return fd;
        }
        if (errno != EEXIST) {
            error = errno;
            return fd;
        }
    }
    error = EEXIST;
    return UniqueFd();
}

std::string OwnTag(std::string_view tag) {
    return std::string(tag) + "-" + std::to_string(::getpid());
}

void RemoveEndedHidden(int directory_fd, std::string_view tag) {
    const std::string prefix = ".velmo-" + std::string(tag) + "-";
    const int listing = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        return;
    }
    std::vector<std::string> ended;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        // PID, in decimal without a leading zero, a dash and the six random letters.
        const std::string_view rest = name.substr(prefix.size());
        pid_t pid = 0;
        const auto [end, failure] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        const auto digits = static_cast<std::size_t>(end - rest.data());
        if (failure != std::errc() || digits == 0 || rest.front() == '0' || pid <= 0 ||
            rest.size() != digits + 7 || rest[digits] != '-' ||
            !std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(digits) + 1, rest.end(),
                         [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); })) {
            continue;
        }
        struct stat status {};
        const uid_t user = ::geteuid();
        if (::fstatat(listing, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
            (user != 0 && status.st_uid != user)) {
            continue;
        }
        if (::kill(pid, 0) == 0 || errno != ESRCH) {
            continue;
        }
        ended.emplace_back(name);
    }
    for (const std::string& name : ended) {
        (void)::unlinkat(listing, name.c_str(), 0);
    }
    ::closedir(entries);
}

Emptiness EmptinessOf(int directory_fd) {
    const int listing = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        return Emptiness::unreadable;
    }
    // The duplicate shares its position with the original: the listing starts at the top.
    ::rewinddir(entries);
    Emptiness emptiness = Emptiness::empty;
    errno = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            emptiness = Emptiness::not_empty;
            break;
        }
    }
    if (errno != 0 && emptiness == Emptiness::empty) {
        emptiness = Emptiness::unreadable;
    }
    ::closedir(entries);
    return emptiness;
}

Emptiness EmptinessAt(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return errno == ENOENT ? Emptiness::absent : Emptiness::unreadable;
    }
    if (!S_ISDIR(status.st_mode)) {
        return Emptiness::not_a_directory;
    }
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() ? EmptinessOf(fd.get()) : Emptiness::unreadable;
}

bool IsUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = Utf8Length(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string Shown(std::string_view path) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string shown;
    std::size_t at = 0;
    while (at < path.size()) {
        const auto byte = static_cast<unsigned char>(path[at]);
        const std::size_t length = Utf8Length(path, at);
        // U+0080 to U+009F are control characters too (U+009B starts a terminal command).
        const bool c1_control =
            length == 2 && byte == 0xC2 && static_cast<unsigned char>(path[at + 1]) < 0xA0;
        if (length == 0 || byte < 0x20 || byte == 0x7F || c1_control) {
            for (std::size_t i = 0; i < (c1_control ? 2U : 1U); ++i) {
                const auto escaped = static_cast<unsigned char>(path[at + i]);
                shown += "\\x";
                shown += digits[escaped >> 4];
                shown += digits[escaped & 0x0F];
            }
            at += c1_control ? 2 : 1;
            continue;
        }
        shown.append(path.substr(at, length));
        at += length;
    }
    return shown;
}

bool LockedByOther(int fd, bool take) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;
    if (take) {
        // A file system without locks gives another error: the file is used unlocked.
        return ::fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES);
    }
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace velmo::durable
