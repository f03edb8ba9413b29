#include "machine/host/vm_disk.h"

#include <fcntl.h>
#include <libnbd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "machine/host/durable_io.h"
#include "machine/host/shared_library.h"
#include "machine/host/unique_fd.h"

namespace velmo::vmdisk {

namespace {

// libnbd, loaded the first time a virtual machine disk is opened: it brings a TLS stack whose
// loading would be most of the program's start, and most runs open no such disk.
struct Nbd {
    decltype(&::nbd_create) create = nullptr;
    decltype(&::nbd_close) close = nullptr;
    decltype(&::nbd_get_error) get_error = nullptr;
    decltype(&::nbd_get_errno) get_errno = nullptr;
    decltype(&::nbd_connect_systemd_socket_activation) connect_systemd_socket_activation = nullptr;
    decltype(&::nbd_get_size) get_size = nullptr;
    decltype(&::nbd_is_read_only) is_read_only = nullptr;
    decltype(&::nbd_get_block_size) get_block_size = nullptr;
    decltype(&::nbd_shutdown) shutdown = nullptr;
    decltype(&::nbd_pread) pread = nullptr;
    decltype(&::nbd_pwrite) pwrite = nullptr;
    decltype(&::nbd_flush) flush = nullptr;
    bool loaded = false;
};

// The library by its soname (libnbd keeps soname 0 for its stable API); nothing bound when it
// cannot be loaded, and then no such disk can be read.
const Nbd& Library() {
    static const Nbd library = [] {
        Nbd bound;
        void* handle = ::dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return bound;
        }
        bound.loaded = BindSymbol(handle, "nbd_create", bound.create) &&
                       BindSymbol(handle, "nbd_close", bound.close) &&
                       BindSymbol(handle, "nbd_get_error", bound.get_error) &&
                       BindSymbol(handle, "nbd_get_errno", bound.get_errno) &&
                       BindSymbol(handle, "nbd_connect_systemd_socket_activation",
                                  bound.connect_systemd_socket_activation) &&
                       BindSymbol(handle, "nbd_get_size", bound.get_size) &&
                       BindSymbol(handle, "nbd_is_read_only", bound.is_read_only) &&
                       BindSymbol(handle, "nbd_get_block_size", bound.get_block_size) &&
                       BindSymbol(handle, "nbd_shutdown", bound.shutdown) &&
                       BindSymbol(handle, "nbd_pread", bound.pread) &&
                       BindSymbol(handle, "nbd_pwrite", bound.pwrite) &&
                       BindSymbol(handle, "nbd_flush", bound.flush);
        return bound;
    }();
    return library;
}

// The most one request to the server moves.
constexpr std::size_t request_bytes = 4 << 20;
// The most of a VMDK's embedded descriptor that is read, and where QEMU looks for its parent
// (the descriptor area after the sparse header, 20 sectors).
constexpr std::uint64_t vmdk_descriptor_limit = 1 << 20;
constexpr std::uint64_t vmdk_parent_area = 0x200;
constexpr std::uint64_t vmdk_parent_area_bytes = std::uint64_t{20} * 512;
constexpr std::uint64_t vhd_footer_bytes = 512;
constexpr std::uint64_t vhdx_region_table = 0x30000;
constexpr std::uint64_t vhdx_table_bytes = 0x10000;

constexpr std::array<std::uint8_t, 16> vhdx_metadata_region = {
    0x06, 0xa2, 0x7c, 0x8b, 0x90, 0x47, 0x9a, 0x4b, 0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e};
constexpr std::array<std::uint8_t, 16> vhdx_file_parameters = {
    0x37, 0x67, 0xa1, 0xca, 0x36, 0xfa, 0x43, 0x4d, 0xb3, 0xb6, 0x33, 0xf0, 0xaa, 0x44, 0xe7, 0x6b};
constexpr std::array<std::uint8_t, 16> vhdx_virtual_disk_size = {
    0x24, 0x42, 0xa5, 0x2f, 0x1b, 0xcd, 0x76, 0x48, 0xb2, 0x11, 0x5d, 0xbe, 0xd8, 0x3b, 0xf4, 0xb8};
constexpr std::array<std::uint8_t, 16> vhdx_parent_locator = {
    0x2d, 0x5f, 0xd3, 0xa8, 0x0b, 0xb3, 0x4d, 0x45, 0xab, 0xf7, 0xd3, 0xd8, 0x48, 0x34, 0xab, 0x0c};
constexpr std::uint32_t vhdx_has_parent = 2;
constexpr std::uint64_t qcow2_external_data_file = 4;
// The descriptor qemu-nbd inherits lies above those the socket activation hands it (3 on).
constexpr int inherited_fd_lowest = 10;

// Reads length bytes at offset, fewer at the end of the file; nothing on an error.
std::vector<std::uint8_t> ReadAt(int fd, std::uint64_t offset, std::uint64_t length,
                                 std::uint64_t file_size) {
    if (offset >= file_size) {
        return {};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(length, file_size - offset)));
    if (!durable::ReadAllAt(fd, bytes, offset)) {
        return {};
    }
    return bytes;
}

std::uint64_t Big(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | bytes[at + i];
    }
    return value;
}

std::uint64_t Little(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i > 0; --i) {
        value = (value << 8) | bytes[at + i - 1];
    }
    return value;
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
    return bytes.size() >= at + text.size() &&
           std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char want, std::uint8_t have) {
                          return static_cast<std::uint8_t>(want) == have;
                      });
}

Examined Refuse(Format format, const std::string& why) {
    return Examined{format, std::string(DisplayName(format)) + " disk " + why, 0};
}

Examined ExamineQcow2(std::span<const std::uint8_t> header) {
    if (header.size() < 72) {
        return Refuse(Format::qcow2, "with a truncated header");
    }
    const std::uint64_t version = Big(header, 4, 4);
    if (version != 2 && version != 3) {
        return Refuse(Format::qcow2, "of version " + std::to_string(version));
    }
    if (Big(header, 8, 8) != 0) {
        return Refuse(Format::qcow2, "whose header names a backing file");
    }
    if (Big(header, 32, 4) != 0) {
        return Refuse(Format::qcow2, "that is encrypted");
    }
    if (version == 3) {
        if (header.size() < 80) {
            return Refuse(Format::qcow2, "with a truncated header");
        }
        if ((Big(header, 72, 8) & qcow2_external_data_file) != 0) {
            return Refuse(Format::qcow2, "whose header names an external data file");
        }
    }
    return Examined{Format::qcow2, {}, Big(header, 24, 8)};
}

// The value of key=value on a descriptor line, quotes taken off; nothing for another key.
std::optional<std::string> DescriptorValue(std::string_view line, std::string_view key) {
    if (line.substr(0, key.size()) != key) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
        rest.remove_prefix(1);
    }
    if (rest.empty() || rest.front() != '=') {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    std::string value;
    for (char c : rest) {
        if (c != '"' && c != ' ' && c != '\t' && c != '\r') {
            value += c;
        }
    }
    return value;
}

// Whether the text of a sparse VMDK's descriptor lets the disk be opened: fails, telling why,
// when it names a parent disk or extents in other files.
Result<void, HostError> CheckVmdkDescriptor(std::span<const std::uint8_t> text) {
    const std::string whole(text.begin(), std::find(text.begin(), text.end(), 0));
    std::size_t extents = 0;
    std::size_t start = 0;
    while (start < whole.size()) {
        std::size_t end = whole.find('\n', start);
        if (end == std::string::npos) {
            end = whole.size();
        }
        std::string_view line(whole.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (line.find("parentFileNameHint") != std::string_view::npos) {
            return HostError{"whose descriptor names a parent disk"};
        }
        if (auto parent = DescriptorValue(line, "parentCID")) {
            std::string lower = *parent;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower != "ffffffff") {
                return HostError{"whose descriptor names a parent disk"};
            }
        }
        if (auto type = DescriptorValue(line, "createType")) {
            if (*type != "monolithicSparse" && *type != "streamOptimized") {
                return HostError{"of type " + *type + ", whose extents are other files"};
            }
        }
        for (std::string_view access : {"RW ", "RDONLY ", "NOACCESS "}) {
            if (line.substr(0, access.size()) == access) {
                ++extents;
                // The one extent of a sparse disk is the disk itself.
                if (line.find(" SPARSE ") == std::string_view::npos) {
                    return HostError{
                        "whose descriptor names an extent of another kind (another file)"};
                }
            }
        }
    }
    if (extents > 1) {
        return HostError{"whose descriptor names extents in other files"};
    }
    return {};
}

Examined ExamineVmdk(int fd, std::span<const std::uint8_t> header, std::uint64_t file_size) {
    if (header.size() < 44) {
        return Refuse(Format::vmdk, "with a truncated header");
    }
    // A sparse header of no capacity stands for its descriptor, whose extents are then opened.
    if (Little(header, 12, 8) == 0) {
        return Refuse(Format::vmdk, "of no capacity, whose descriptor names its extents");
    }
    // Both where the header puts its descriptor and where QEMU looks for a parent.
    const std::uint64_t descriptor = Little(header, 28, 8) * 512;
    const std::uint64_t descriptor_bytes =
        std::min(Little(header, 36, 8) * 512, vmdk_descriptor_limit);
    for (const auto& [offset, length] : {std::pair{descriptor, descriptor_bytes},
                                         std::pair{vmdk_parent_area, vmdk_parent_area_bytes}}) {
        if (offset == 0 || length == 0) {
            continue;
        }
        const Result<void, HostError> checked =
            CheckVmdkDescriptor(ReadAt(fd, offset, length, file_size));
        if (!checked.ok()) {
            return Refuse(Format::vmdk, checked.error().text);
        }
    }
    return Examined{Format::vmdk, {}, Little(header, 12, 8) * 512};
}

Examined ExamineVdi(std::span<const std::uint8_t> header) {
    if (header.size() < 0x178) {
        return Refuse(Format::vdi, "with a truncated header");
    }
    const std::uint64_t type = Little(header, 0x4c, 4);
    if (type == 4 || type == 3) {
        return Refuse(Format::vdi, "that is a differencing disk (it names a parent)");
    }
    if (type != 1 && type != 2) {
        return Refuse(Format::vdi, "of image type " + std::to_string(type));
    }
    return Examined{Format::vdi, {}, Little(header, 0x170, 8)};
}

Examined ExamineVhd(std::span<const std::uint8_t> footer) {
    if (footer.size() < 64) {
        return Refuse(Format::vhd, "with a truncated footer");
    }
    const std::uint64_t type = Big(footer, 60, 4);
    if (type == 4) {
        return Refuse(Format::vhd, "that is a differencing disk (it names a parent)");
    }
    if (type != 2 && type != 3) {
        return Refuse(Format::vhd, "of disk type " + std::to_string(type));
    }
    return Examined{Format::vhd, {}, Big(footer, 48, 8)};
}

Examined ExamineVhdx(int fd, std::uint64_t file_size) {
    const std::vector<std::uint8_t> regions =
        ReadAt(fd, vhdx_region_table, vhdx_table_bytes, file_size);
    if (regions.size() < 16 || !StartsWith(regions, 0, "regi")) {
        return Refuse(Format::vhdx, "whose region table cannot be read");
    }
    const std::uint64_t region_count = std::min<std::uint64_t>(Little(regions, 8, 4), 2047);
    std::optional<std::uint64_t> metadata;
    for (std::uint64_t i = 0; i < region_count; ++i) {
        const auto at = static_cast<std::size_t>(16 + i * 32);
        if (at + 32 > regions.size()) {
            break;
        }
        if (std::equal(vhdx_metadata_region.begin(), vhdx_metadata_region.end(),
                       regions.begin() + static_cast<std::ptrdiff_t>(at))) {
            metadata = Little(regions, at + 16, 8);
        }
    }
    if (!metadata) {
        return Refuse(Format::vhdx, "without metadata");
    }
    const std::vector<std::uint8_t> table = ReadAt(fd, *metadata, vhdx_table_bytes, file_size);
    if (table.size() < 32 || !StartsWith(table, 0, "metadata")) {
        return Refuse(Format::vhdx, "whose metadata cannot be read");
    }
    const std::uint64_t entries = std::min<std::uint64_t>(Little(table, 10, 2), 2047);
    std::optional<std::uint32_t> flags;
    std::uint64_t size = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const auto at = static_cast<std::size_t>(32 + i * 32);
        if (at + 32 > table.size()) {
            break;
        }
        const auto id = std::span(table).subspan(at, 16);
        const std::uint64_t item = *metadata + Little(table, at + 16, 4);
        if (std::equal(vhdx_parent_locator.begin(), vhdx_parent_locator.end(), id.begin())) {
            return Refuse(Format::vhdx, "with a parent locator (a differencing disk)");
        }
        if (std::equal(vhdx_file_parameters.begin(), vhdx_file_parameters.end(), id.begin())) {
            const std::vector<std::uint8_t> value = ReadAt(fd, item, 8, file_size);
            if (value.size() == 8) {
                flags = static_cast<std::uint32_t>(Little(value, 4, 4));
            }
        }
        if (std::equal(vhdx_virtual_disk_size.begin(), vhdx_virtual_disk_size.end(), id.begin())) {
            const std::vector<std::uint8_t> value = ReadAt(fd, item, 8, file_size);
            if (value.size() == 8) {
                size = Little(value, 0, 8);
            }
        }
    }
    if (!flags) {
        return Refuse(Format::vhdx, "whose file parameters cannot be read");
    }
    if ((*flags & vhdx_has_parent) != 0) {
        return Refuse(Format::vhdx, "that is a differencing disk (it names a parent)");
    }
    return Examined{Format::vhdx, {}, size};
}

// Moves length bytes in requests the server takes, each made by step(done, count); a failed
// request sets errno from the server's error.
template <typename Step>
Status Requests(std::size_t length, Step step) {
    for (std::size_t done = 0; done < length;) {
        const std::size_t count = std::min(request_bytes, length - done);
        if (step(done, count) != 0) {
            errno = Library().get_errno() != 0 ? Library().get_errno() : EIO;
            return Status::Failure(dos_general_failure);
        }
        done += count;
    }
    return {};
}

// libnbd's last error, or the fallback when it tells none.
std::string LastError(const char* fallback) {
    const char* error = Library().get_error();
    return error != nullptr ? error : fallback;
}

// Starts qemu-nbd on the file open on inherited_fd and connects handle to it: the size of the
// disk it serves.
Result<std::uint64_t, HostError> ConnectServer(nbd_handle* handle, int inherited_fd, Format format,
                                               Access access) {
    // qemu-nbd opens the very file that was examined, through a descriptor it inherits (a
    // file put in its place since is not reached), by an absolute path, into which it reads
    // no option, protocol ("nbd:...") or JSON ("json:...").
    const std::string absolute = "/proc/self/fd/" + std::to_string(inherited_fd);
    std::vector<std::string> words = {"qemu-nbd"};
    if (access == Access::read_unlocked) {
        // QEMU's lock is left off by the file's own options, which name the format and the
        // file protocol as well; the path holds no comma, which would end its option.
        words.insert(words.end(),
                     {"--image-opts", "--cache=writeback", "--shared=1", "--read-only", "--",
                      "driver=" + std::string(QemuName(format)) +
                          ",file.driver=file,file.filename=" + absolute + ",file.locking=off"});
    } else {
        words.insert(words.end(), {"--format=" + std::string(QemuName(format)), "--cache=writeback",
                                   "--shared=1"});
        if (access == Access::read) {
            words.emplace_back("--read-only");
        }
        words.emplace_back("--");
        words.push_back(absolute);
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // qemu-nbd starts with the ending signals blocked, and keeps them so: the signals of the
    // terminal (Ctrl-C, a hangup) reach the whole process group, and the server must outlive
    // them while velmo completes or rolls back the repair in progress. It ends when velmo
    // disconnects, or dies.
    sigset_t ending;
    sigset_t before;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&ending, signal);
    }
    (void)pthread_sigmask(SIG_BLOCK, &ending, &before);
    const int connected = Library().connect_systemd_socket_activation(handle, argv.data());
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (connected != 0) {
        return HostError{LastError("qemu-nbd cannot serve it")};
    }
    const std::int64_t size = Library().get_size(handle);
    if (size < 0) {
        return HostError{LastError("its size is not told")};
    }
    return static_cast<std::uint64_t>(size);
}

}  // namespace

std::string_view QemuName(Format format) {
    switch (format) {
        case Format::qcow2:
            return "qcow2";
        case Format::vmdk:
            return "vmdk";
        case Format::vdi:
            return "vdi";
        case Format::vhd:
            return "vpc";
        case Format::vhdx:
            return "vhdx";
        case Format::none:
            break;
    }
    return "raw";
}

std::string_view DisplayName(Format format) {
    switch (format) {
        case Format::qcow2:
            return "a qcow2";
        case Format::vmdk:
            return "a VMDK";
        case Format::vdi:
            return "a VDI";
        case Format::vhd:
            return "a VHD";
        case Format::vhdx:
            return "a VHDX";
        case Format::none:
            break;
    }
    return "a raw";
}

Examined Examine(int fd, std::uint64_t file_size) {
    const std::vector<std::uint8_t> header = ReadAt(fd, 0, 512, file_size);
    if (StartsWith(header, 0, "QFI\xfb")) {
        return ExamineQcow2(header);
    }
    if (StartsWith(header, 0, "KDMV")) {
        return ExamineVmdk(fd, header, file_size);
    }
    if (StartsWith(header, 0, "# Disk DescriptorFile")) {
        return Refuse(Format::vmdk, "descriptor, whose extents are other files");
    }
    if (StartsWith(header, 0, "<<< ") && header.size() >= 0x44 &&
        Little(header, 0x40, 4) == 0xbeda107f) {
        return ExamineVdi(header);
    }
    if (StartsWith(header, 0, "vhdxfile")) {
        return ExamineVhdx(fd, file_size);
    }
    if (StartsWith(header, 0, "conectix")) {
        return ExamineVhd(header);
    }
    if (file_size >= vhd_footer_bytes) {
        const std::vector<std::uint8_t> footer =
            ReadAt(fd, file_size - vhd_footer_bytes, vhd_footer_bytes, file_size);
        if (StartsWith(footer, 0, "conectix")) {
            return ExamineVhd(footer);
        }
    }
    return {};
}

Examined ExamineFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        return {};
    }
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end <= 0) {
        return {};
    }
    return Examine(fd.get(), static_cast<std::uint64_t>(end));
}

Format FormatOf(std::span<const std::uint8_t> bytes) {
    // Examine reads a header, a footer and the tables they point to: a file of the same size
    // holding the first bytes and the footer tells the format (the rest of it is a hole).
    constexpr std::size_t head_bytes = std::size_t{4} << 20;
    const UniqueFd fd(::memfd_create("velmo-examine", MFD_CLOEXEC));
    const std::size_t head = std::min(bytes.size(), head_bytes);
    const std::size_t tail = std::min<std::size_t>(bytes.size() - head, vhd_footer_bytes);
    if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0 ||
        !durable::WriteAllAt(fd.get(), bytes.first(head), 0) ||
        !durable::WriteAllAt(fd.get(), bytes.last(tail), bytes.size() - tail)) {
        return Format::none;
    }
    return Examine(fd.get(), bytes.size()).format;
}

bool ServerInstalled() {
    if (!Library().loaded) {
        return false;
    }
    const char* path = std::getenv("PATH");
    const std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string_view::npos) {
            end = folders.size();
        }
        std::string folder(folders.substr(start, end - start));
        start = end + 1;
        const std::string program = (folder.empty() ? std::string(".") : folder) + "/qemu-nbd";
        if (::access(program.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

Result<std::unique_ptr<NbdDisk>, HostError> NbdDisk::Start(int fd, Format format, Access access) {
    if (!Library().loaded) {
        return HostError{"libnbd (libnbd.so.0) cannot be loaded"};
    }
    nbd_handle* handle = Library().create();
    if (handle == nullptr) {
        return HostError{LastError("libnbd cannot start")};
    }
    std::unique_ptr<NbdDisk> disk(new NbdDisk(handle));
    const UniqueFd inherited(::fcntl(fd, F_DUPFD, inherited_fd_lowest));
    if (!inherited.valid()) {
        return HostError{"its descriptor cannot be handed on"};
    }
    VELMO_ASSIGN_OR_RETURN(disk->size_, ConnectServer(handle, inherited.get(), format, access));
    if (access == Access::write && Library().is_read_only(handle) != 0) {
        return HostError{"qemu-nbd serves it read-only"};
    }
    // The smallest request the server takes whole (a VHDX disk's is a sector).
    const std::int64_t minimum = Library().get_block_size(handle, LIBNBD_SIZE_MINIMUM);
    disk->block_ = minimum > 0 ? static_cast<std::uint64_t>(minimum) : 1;
    if (disk->size_ % disk->block_ != 0) {
        return HostError{"its size is no whole number of the server's blocks"};
    }
    return disk;
}

NbdDisk::~NbdDisk() {
    (void)Library().shutdown(handle_, 0);
    Library().close(handle_);
}

Result<NbdDisk::Blocks> NbdDisk::BlocksAround(std::uint64_t offset, std::size_t count) const {
    if (offset > size_ || count > size_ - offset) {
        errno = EIO;
        return Status::Failure(dos_general_failure);
    }
    return Blocks{offset / block_ * block_, (offset + count + block_ - 1) / block_ * block_};
}

Status NbdDisk::Read(std::uint64_t offset, std::span<std::uint8_t> bytes) {
    VELMO_ASSIGN_OR_RETURN(const Blocks blocks, BlocksAround(offset, bytes.size()));
    const auto [first, end] = blocks;
    if (first == offset && end == offset + bytes.size()) {
        return Transfer(offset, bytes);
    }
    // The server takes whole blocks only: the blocks around the bytes are read.
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(end - first));
    VELMO_TRY(Transfer(first, std::span<std::uint8_t>(whole)));
    std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(offset - first), bytes.size(),
                bytes.begin());
    return {};
}

Status NbdDisk::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    VELMO_ASSIGN_OR_RETURN(const Blocks blocks, BlocksAround(offset, bytes.size()));
    const auto [first, end] = blocks;
    if (first == offset && end == offset + bytes.size()) {
        return Transfer(offset, bytes);
    }
    // The blocks around the bytes are read, changed and written whole.
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(end - first));
    VELMO_TRY(Transfer(first, std::span<std::uint8_t>(whole)));
    std::copy(bytes.begin(), bytes.end(),
              whole.begin() + static_cast<std::ptrdiff_t>(offset - first));
    return Transfer(first, std::span<const std::uint8_t>(whole));
}

Status NbdDisk::Transfer(std::uint64_t offset, std::span<std::uint8_t> into) {
    return Requests(into.size(), [&](std::size_t done, std::size_t count) {
        return Library().pread(handle_, into.data() + done, count, offset + done, 0);
    });
}

Status NbdDisk::Transfer(std::uint64_t offset, std::span<const std::uint8_t> from) {
    return Requests(from.size(), [&](std::size_t done, std::size_t count) {
        return Library().pwrite(handle_, from.data() + done, count, offset + done, 0);
    });
}

bool NbdDisk::Flush() {
    if (Library().flush(handle_, 0) != 0) {
        errno = Library().get_errno() != 0 ? Library().get_errno() : EIO;
        return false;
    }
    return true;
}

}  // namespace velmo::vmdisk
