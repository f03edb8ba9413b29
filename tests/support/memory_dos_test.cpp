// The in-memory DOS drive against the host's DOS: the same calls on the same tree, laid out in
// a host folder and in a FAT image, give the same answers and error numbers.
#include "support/memory_dos.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <sstream>

#include "machine/host/fat_volume.h"
#include "machine/host/folder_volume.h"
#include "machine/host/host_dos.h"
#include "machine/host/image_drive.h"
#include "support/dos_double.h"
#include "support/fat_builder.h"
#include "support/fixtures.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr std::uint8_t read_only_file = attr_archive | attr_read_only;

// 3 March 1995 10:20:30 and 17 August 2001 23:58:58.
constexpr std::uint32_t time_1995 =
    (((1995U - 1980) << 9 | 3U << 5 | 3U) << 16) | (10U << 11 | 20U << 5 | 15U);
constexpr std::uint32_t time_2001 =
    (((2001U - 1980) << 9 | 8U << 5 | 17U) << 16) | (23U << 11 | 58U << 5 | 29U);

// What both kinds of drive can hold.
std::vector<DosItem> CommonTree() {
    return {
        DosFile("A.COM", "hello", attr_archive, time_1995),
        DosFile("B.EXE", PatternBytes(6000, 3), attr_archive, time_2001),
        DosFile("RO.COM", "locked", read_only_file),
        DosFile("EMPTY.SYS", ""),
        DosFile("NOTES", "no extension"),
        DosDirectory("SUB", attr_directory, time_2001),
        DosFile("SUB\\X.COM", "x"),
        DosDirectory("SUB\\DEEP", attr_directory, time_1995),
        DosFile("SUB\\DEEP\\Y.BIN", PatternBytes(700, 9)),
        DosDirectory("ZERO"),
    };
}

// What a FAT disk holds besides: hidden and system files and directories, and a label.
std::vector<DosItem> FatTree() {
    std::vector<DosItem> tree = {DosLabel("VELMODSK")};
    for (DosItem& item : CommonTree()) {
        tree.push_back(std::move(item));
    }
    tree.push_back(DosFile("HID.COM", "hidden", attr_archive | attr_hidden));
    tree.push_back(DosFile("SYS.SYS", "system", attr_hidden | attr_system | attr_read_only));
    tree.push_back(DosFile("PLAIN.DAT", "no bits", 0));
    tree.push_back(DosDirectory("HIDDIR", attr_directory | attr_hidden));
    tree.push_back(DosFile("HIDDIR\\IN.COM", "in"));
    tree.push_back(DosFile("SUB\\SYSX.BIN", "s", attr_system));
    return tree;
}

// ---- The same tree on the host ----

time_t HostTime(std::uint32_t stamp) {
    const std::uint32_t date = stamp >> 16;
    const std::uint32_t time = stamp & 0xFFFF;
    struct tm local {};
    local.tm_year = static_cast<int>((date >> 9) + 80);
    local.tm_mon = static_cast<int>(((date >> 5) & 0x0F) - 1);
    local.tm_mday = static_cast<int>(date & 0x1F);
    local.tm_hour = static_cast<int>(time >> 11);
    local.tm_min = static_cast<int>((time >> 5) & 0x3F);
    local.tm_sec = static_cast<int>((time & 0x1F) * 2);
    local.tm_isdst = -1;
    return std::mktime(&local);
}

fs::path HostPath(const fs::path& root, const std::string& dos_path) {
    fs::path path = root;
    std::stringstream parts(dos_path);
    for (std::string part; std::getline(parts, part, '\\');) {
        path /= part;
    }
    return path;
}

// The tree as a host folder: read-only files lose their write permissions, and every entry
// gets the modification time of its stamp (directories last, the deepest first).
void MakeFolder(const fs::path& root, const std::vector<DosItem>& tree) {
    for (const DosItem& item : tree) {
        const fs::path path = HostPath(root, item.path);
        if ((item.attribute & attr_directory) != 0) {
            fs::create_directories(path);
        } else {
            WriteFile(path, item.bytes);
        }
    }
    for (auto item = tree.rbegin(); item != tree.rend(); ++item) {
        const fs::path path = HostPath(root, item->path);
        const std::array<struct timespec, 2> times = {
            {{HostTime(item->time_stamp), 0}, {HostTime(item->time_stamp), 0}}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0) << item->path;
        if ((item->attribute & attr_read_only) != 0) {
            ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        }
    }
}

void PutStamp(Bytes& image, std::uint64_t entry, std::uint32_t stamp) {
    const auto at = static_cast<std::size_t>(entry);
    image.at(at + 0x16) = static_cast<std::uint8_t>(stamp & 0xFF);
    image.at(at + 0x17) = static_cast<std::uint8_t>((stamp >> 8) & 0xFF);
    image.at(at + 0x18) = static_cast<std::uint8_t>((stamp >> 16) & 0xFF);
    image.at(at + 0x19) = static_cast<std::uint8_t>(stamp >> 24);
}

// The tree as a FAT12 floppy, entries in the order described with their attributes and
// stamps; "." and ".." carry their directory's stamp.
FatImage MakeFat(const std::vector<DosItem>& tree) {
    FatImage image(StandardFloppyShape(1440));
    std::map<std::string, std::uint32_t> directories = {{"", FatImage::root}};
    std::uint32_t next_cluster = 2;
    for (const DosItem& item : tree) {
        const std::size_t cut = item.path.rfind('\\');
        const std::string parent = cut == std::string::npos ? "" : item.path.substr(0, cut);
        const std::string name = cut == std::string::npos ? item.path : item.path.substr(cut + 1);
        const std::uint32_t in = directories.at(parent);
        std::uint64_t entry = 0;
        if ((item.attribute & attr_directory) != 0) {
            const std::uint32_t cluster = next_cluster++;
            entry = image.AddDirectory(in, name, cluster);
            directories[item.path] = cluster;
            PutStamp(image.bytes(), image.ClusterOffset(cluster), item.time_stamp);
            PutStamp(image.bytes(), image.ClusterOffset(cluster) + 32, item.time_stamp);
        } else if ((item.attribute & attr_volume) != 0) {
            entry = image.AddEntry(in, name, attr_volume, 0, 0);
        } else {
            entry = image.AddFile(in, name, next_cluster, item.bytes);
            next_cluster += static_cast<std::uint32_t>(
                (item.bytes.size() + image.cluster_bytes() - 1) / image.cluster_bytes());
        }
        image.bytes().at(static_cast<std::size_t>(entry) + 0x0B) = item.attribute;
        PutStamp(image.bytes(), entry, item.time_stamp);
    }
    return image;
}

// The host's DOS over the tree, and the in-memory one, as drive E:.
struct Pair {
    Pair(DriveKind kind, const std::vector<DosItem>& tree, bool write_protected)
        : memory(tree, MemoryDosOptions{
                           .letter = 'E', .kind = kind, .write_protected = write_protected}) {
        if (kind == DriveKind::folder) {
            MakeFolder(dir.path(), tree);
            auto volume = FolderVolume::Open(dir.path().string(), write_protected);
            EXPECT_TRUE(volume.ok());
            host.Attach('E', std::move(volume.value()));
        } else {
            image = ImageDrive::FromStore(MakeFat(tree).Store(), 'E', write_protected, {});
            EXPECT_NE(image->file_system(), nullptr);
            host.Attach('E', image->MakeVolume(image));
        }
        host.ChooseStartDrive();
    }

    TempDir dir;
    std::shared_ptr<ImageDrive> image;
    HostDos host{nullptr};
    MemoryDos memory;
};

// ---- The answers, as texts ----

// The parts of an answer, blank between them, in the order of the calls that give them: the
// operands of << are evaluated from left to right, those of + in any order.
class Answer {
public:
    Answer& operator<<(const std::string& part) {
        text_ += (text_.empty() ? "" : " ") + part;
        return *this;
    }
    // NOLINTNEXTLINE(google-explicit-constructor): a lambda's answer is its text.
    operator std::string() const { return text_; }

private:
    std::string text_;
};

std::string Code(const Status& status) {
    return status.ok() ? "ok" : "error " + std::to_string(status.error());
}

std::string Hex(unsigned value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

std::string Attr(DosServices& dos, std::string_view name) {
    const auto got = dos.GetFileAttr(name);
    return got.ok() ? "attr " + Hex(got.value()) : Code(got.status());
}

// Every entry the search delivers (name, attribute, size and, when asked for, the stamp), then
// the error that ended it.
std::string Search(DosServices& dos, std::string_view pattern, std::uint8_t mask,
                   bool stamps = true) {
    SearchRecord record;
    std::string listed;
    Status status = dos.SearchFirst(pattern, mask, record);
    while (status.ok()) {
        listed += record.name + " " + Hex(record.attribute) + " " +
                  std::to_string(record.size_bytes) +
                  (stamps ? " " + Hex(record.time_stamp) : std::string()) + "; ";
        status = dos.SearchNext(record);
    }
    return listed + Code(status);
}

std::string Open(DosServices& dos, std::string_view name, OpenMode mode) {
    const auto opened = dos.OpenFile(name, mode);
    if (!opened.ok()) {
        return Code(opened.status());
    }
    return Answer() << "handle " + std::to_string(opened.value())
                    << Code(dos.CloseFile(opened.value()));
}

// The count of bytes, then the bytes themselves, or a digest of more than 32 of them.
std::string Shown(std::span<const std::uint8_t> bytes) {
    std::string shown = "read " + std::to_string(bytes.size()) + ":";
    if (bytes.size() > 32) {
        std::uint32_t digest = 2166136261U;
        for (const std::uint8_t byte : bytes) {
            digest = (digest ^ byte) * 16777619U;
        }
        return shown + " digest " + Hex(digest);
    }
    for (const std::uint8_t byte : bytes) {
        shown += " " + Hex(byte);
    }
    return shown;
}

// One read of `count` bytes from `position` of the file: what it gave, and the file's length.
std::string ReadAt(DosServices& dos, std::string_view name, std::uint32_t position,
                   std::size_t count) {
    const auto opened = dos.OpenFile(name, OpenMode::read_only);
    if (!opened.ok()) {
        return Code(opened.status());
    }
    Answer answer;
    answer << Code(dos.SeekFile(opened.value(), position));
    std::vector<std::uint8_t> buffer(count, 0xEE);
    const auto read = dos.ReadBlock(opened.value(), buffer);
    answer << (read.ok() ? Shown(std::span(buffer).first(read.value())) : Code(read.status()));
    const auto length = dos.FileLength(opened.value());
    answer << "length " + (length.ok() ? std::to_string(length.value()) : Code(length.status()));
    return answer << Code(dos.CloseFile(opened.value()));
}

// Every byte of a file, read through DOS in blocks of 5120.
std::string Contents(DosServices& dos, std::string_view name) {
    const auto opened = dos.OpenFile(name, OpenMode::read_only);
    if (!opened.ok()) {
        return Code(opened.status());
    }
    Bytes contents;
    std::array<std::uint8_t, 5120> block{};
    Status status;
    for (;;) {
        const auto read = dos.ReadBlock(opened.value(), block);
        status = read.status();
        if (!read.ok() || read.value() == 0) {
            break;
        }
        contents.insert(contents.end(), block.begin(), block.begin() + read.value());
    }
    return Answer() << Code(status) << Shown(contents) << Code(dos.CloseFile(opened.value()));
}

struct Call {
    const char* name;
    std::function<std::string(DosServices&)> run;
    // What it must answer on both; empty when the answers are only compared.
    std::string want;
};

// Runs every call in order on both DOSes and compares each answer.
void ExpectSameAnswers(DriveKind kind, const std::vector<DosItem>& tree, bool write_protected,
                       const std::vector<Call>& calls) {
    Pair pair(kind, tree, write_protected);
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        const std::string host = call.run(pair.host);
        const std::string memory = call.run(pair.memory);
        EXPECT_EQ(memory, host);
        if (!call.want.empty()) {
            EXPECT_EQ(host, call.want);
        }
    }
    EXPECT_EQ(pair.memory.OpenFileCount(), 0U);
}

// The calls whose answers are the same on a folder and on a FAT disk's common part.
std::vector<Call> CommonCalls() {
    return {
        // Listings and masks.
        {"root, everything",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\*.*", 0x3F); }, ""},
        {"root, plain files only",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\*.*", 0); }, ""},
        {"root, directories",
         [](DosServices& dos) -> std::string { return Search(dos, "\\*.*", attr_directory); }, ""},
        {"subdirectory with its dot entries",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\SUB\\*.*", 0x3F); }, ""},
        {"empty subdirectory",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\ZERO\\*.*", 0x10); }, ""},
        {"dot entries without the directory bit",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\ZERO\\*.*", 0); },
         "error 18"},
        {"patterns", [](DosServices& dos) -> std::string { return Search(dos, "E:\\*.COM", 0); },
         ""},
        {"question marks",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\?.*", 0x10); }, ""},
        {"star in the name",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\E*.S*", 0); }, ""},
        {"no extension",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\NOTES", 0); }, ""},
        {"star alone", [](DosServices& dos) -> std::string { return Search(dos, "E:\\*", 0x10); },
         ""},
        {"a dot", [](DosServices& dos) -> std::string { return Search(dos, "E:\\SUB\\.", 0x10); },
         ""},
        {"lower case",
         [](DosServices& dos) -> std::string { return Search(dos, "e:\\sub\\deep\\*.bin", 0); },
         ""},
        {"relative to the current directory",
         [](DosServices& dos) -> std::string { return Search(dos, "SUB\\*.*", 0x10); }, ""},
        {"up and back",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\SUB\\..\\SUB\\*.*", 0); },
         ""},
        {"no match", [](DosServices& dos) -> std::string { return Search(dos, "E:\\*.XYZ", 0x3F); },
         "error 18"},
        {"empty name part",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\SUB\\", 0x3F); },
         "error 18"},
        {"missing directory",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\NONE\\*.*", 0x3F); },
         "error 3"},
        {"a file as the directory",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\A.COM\\*.*", 0x3F); },
         "error 3"},
        {"above the root",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\..\\*.*", 0x3F); },
         "error 3"},
        {"another drive",
         [](DosServices& dos) -> std::string { return Search(dos, "C:\\*.*", 0x3F); }, "error 15"},
        {"an empty floppy drive",
         [](DosServices& dos) -> std::string { return Search(dos, "A:\\*.*", 0x3F); }, "error 152"},
        {"cut at 79 characters",
         [](DosServices& dos) -> std::string {
             // "*.COM" loses its last three characters: "*." finds the names without extension.
             return Search(dos, "E:\\SUB\\" + std::string(70, '\\') + "*.COM", attr_directory);
         },
         ""},
        {"next without a search",
         [](DosServices& dos) -> std::string {
             SearchRecord record;
             return Code(dos.SearchNext(record));
         },
         "error 18"},
        {"a failed search leaves the record's entry",
         [](DosServices& dos) -> std::string {
             SearchRecord record;
             (void)dos.SearchFirst("E:\\A.COM", 0, record);
             const Status status = dos.SearchFirst("E:\\*.XYZ", 0, record);
             return Answer() << Code(status) << record.name << Code(dos.SearchNext(record));
         },
         "error 18 A.COM error 18"},

        // Attributes.
        {"attribute of a file",
         [](DosServices& dos) -> std::string { return Attr(dos, "E:\\A.COM"); }, "attr 20"},
        {"attribute of a read-only file",
         [](DosServices& dos) -> std::string { return Attr(dos, "RO.COM"); }, "attr 21"},
        {"attribute of a directory",
         [](DosServices& dos) -> std::string { return Attr(dos, "E:\\SUB\\DEEP"); }, "attr 10"},
        {"attribute through a dot",
         [](DosServices& dos) -> std::string { return Attr(dos, "E:\\SUB\\."); }, "attr 10"},
        {"attribute of the root", [](DosServices& dos) -> std::string { return Attr(dos, "E:\\"); },
         "error 3"},
        {"attribute of a missing file",
         [](DosServices& dos) -> std::string { return Attr(dos, "E:\\NO.COM"); }, "error 2"},
        {"attribute on a missing path",
         [](DosServices& dos) -> std::string { return Attr(dos, "E:\\NONE\\A.COM"); }, "error 3"},
        {"attribute below a file",
         [](DosServices& dos) -> std::string { return Attr(dos, "E:\\A.COM\\X"); }, "error 3"},
        {"read-only set, read back and cleared",
         [](DosServices& dos) -> std::string {
             return Answer() << Code(dos.SetFileAttr("E:\\A.COM", read_only_file))
                             << Attr(dos, "E:\\A.COM") << Code(dos.SetFileAttr("E:\\A.COM", 0x20))
                             << Attr(dos, "E:\\A.COM");
         },
         "ok attr 21 ok attr 20"},
        {"read-only cleared and read back",
         [](DosServices& dos) -> std::string {
             return Answer() << Code(dos.SetFileAttr("E:\\RO.COM", attr_archive))
                             << Attr(dos, "E:\\RO.COM");
         },
         "ok attr 20"},
        {"a read-only file made writable opens for writing",
         [](DosServices& dos) -> std::string {
             return Open(dos, "E:\\RO.COM", OpenMode::read_write);
         },
         "handle 5 ok"},
        {"read-only put back",
         [](DosServices& dos) -> std::string {
             return Answer() << Code(dos.SetFileAttr("E:\\RO.COM", read_only_file))
                             << Attr(dos, "E:\\RO.COM");
         },
         "ok attr 21"},
        {"set on a missing file",
         [](DosServices& dos) -> std::string {
             return Code(dos.SetFileAttr("E:\\NO.COM", attr_archive));
         },
         "error 2"},

        // Opening.
        {"open for reading",
         [](DosServices& dos) -> std::string {
             return Open(dos, "E:\\A.COM", OpenMode::read_only);
         },
         "handle 5 ok"},
        {"open a missing file",
         [](DosServices& dos) -> std::string {
             return Open(dos, "E:\\NO.COM", OpenMode::read_only);
         },
         "error 2"},
        {"open on a missing path",
         [](DosServices& dos) -> std::string {
             return Open(dos, "E:\\NONE\\A.COM", OpenMode::read_only);
         },
         "error 3"},
        {"open a directory",
         [](DosServices& dos) -> std::string { return Open(dos, "E:\\SUB", OpenMode::read_only); },
         "error 5"},
        {"open a directory for writing",
         [](DosServices& dos) -> std::string {
             return Open(dos, "E:\\SUB\\DEEP", OpenMode::read_write);
         },
         "error 5"},
        {"open the root",
         [](DosServices& dos) -> std::string { return Open(dos, "E:\\", OpenMode::read_only); },
         "error 5"},
        {"open a read-only file for writing",
         [](DosServices& dos) -> std::string {
             return Open(dos, "E:\\RO.COM", OpenMode::read_write);
         },
         "error 5"},
        {"open a read-only file for reading",
         [](DosServices& dos) -> std::string {
             return Open(dos, "E:\\RO.COM", OpenMode::read_only);
         },
         "handle 5 ok"},
        {"open on another drive",
         [](DosServices& dos) -> std::string {
             return Open(dos, "D:\\A.COM", OpenMode::read_only);
         },
         "error 15"},
        {"handles run out after 250",
         [](DosServices& dos) -> std::string {
             std::vector<FileHandle> handles;
             handles.reserve(250);
             for (int i = 0; i < 250; ++i) {
                 handles.push_back(dos.OpenFile("E:\\A.COM", OpenMode::read_only).value_or(0));
             }
             Answer answer;
             answer << std::to_string(handles.front()) + " to " + std::to_string(handles.back())
                    << "then" << Open(dos, "E:\\A.COM", OpenMode::read_only) << "missing"
                    << Open(dos, "E:\\NO.COM", OpenMode::read_only);
             (void)dos.CloseFile(handles[3]);
             answer << "after a close" << Open(dos, "E:\\A.COM", OpenMode::read_only);
             for (const FileHandle handle : handles) {
                 (void)dos.CloseFile(handle);
             }
             return answer;
         },
         "5 to 254 then error 4 missing error 4 after a close handle 8 ok"},

        // Reading and seeking.
        {"read a whole file",
         [](DosServices& dos) -> std::string { return Contents(dos, "E:\\A.COM"); },
         "ok read 5: 68 65 6c 6c 6f ok"},
        {"read a file of two blocks",
         [](DosServices& dos) -> std::string { return Contents(dos, "E:\\B.EXE"); }, ""},
        {"read across the end",
         [](DosServices& dos) -> std::string { return ReadAt(dos, "E:\\A.COM", 3, 16); },
         "ok read 2: 6c 6f length 5 ok"},
        {"read at the end",
         [](DosServices& dos) -> std::string { return ReadAt(dos, "E:\\A.COM", 5, 16); },
         "ok read 0: length 5 ok"},
        {"read past the end",
         [](DosServices& dos) -> std::string { return ReadAt(dos, "E:\\A.COM", 4000, 16); },
         "ok read 0: length 5 ok"},
        {"read an empty file",
         [](DosServices& dos) -> std::string { return ReadAt(dos, "E:\\EMPTY.SYS", 0, 16); },
         "ok read 0: length 0 ok"},
        {"read from the middle of a large file",
         [](DosServices& dos) -> std::string { return ReadAt(dos, "E:\\B.EXE", 5115, 8); }, ""},
        {"read a block of 5120",
         [](DosServices& dos) -> std::string { return ReadAt(dos, "E:\\B.EXE", 0, 5120); }, ""},
        {"read deep",
         [](DosServices& dos) -> std::string {
             return ReadAt(dos, "E:\\SUB\\DEEP\\Y.BIN", 690, 20);
         },
         ""},
        {"calls on a closed handle",
         [](DosServices& dos) -> std::string {
             std::array<std::uint8_t, 4> buffer{};
             const FileHandle handle = dos.OpenFile("E:\\A.COM", OpenMode::read_only).value_or(0);
             (void)dos.CloseFile(handle);
             return Answer() << Code(dos.CloseFile(handle)) << Code(dos.SeekFile(handle, 0))
                             << Code(dos.FileLength(handle).status())
                             << Code(dos.ReadBlock(handle, buffer).status())
                             << Code(dos.WriteBlock(handle, buffer).status())
                             << Code(dos.TruncateFile(handle));
         },
         "error 6 error 6 error 6 error 6 error 6 error 6"},
        {"write and cut through a handle opened for reading",
         [](DosServices& dos) -> std::string {
             const std::array<std::uint8_t, 2> bytes = {'z', 'z'};
             const FileHandle handle = dos.OpenFile("E:\\A.COM", OpenMode::read_only).value_or(0);
             return Answer() << Code(dos.WriteBlock(handle, bytes).status())
                             << Code(dos.TruncateFile(handle)) << Code(dos.CloseFile(handle))
                             << Contents(dos, "E:\\A.COM");
         },
         "error 5 error 5 ok ok read 5: 68 65 6c 6c 6f ok"},

        // Writing and cutting.
        {"write over, past the end, and cut",
         [](DosServices& dos) -> std::string {
             const FileHandle handle = dos.OpenFile("E:\\A.COM", OpenMode::read_write).value_or(0);
             const std::array<std::uint8_t, 3> bytes = {'A', 'B', 'C'};
             return Answer() << Code(dos.SeekFile(handle, 1))
                             << "wrote " +
                                    std::to_string(dos.WriteBlock(handle, bytes).value_or(99))
                             << Code(dos.SeekFile(handle, 8))
                             << "wrote " +
                                    std::to_string(dos.WriteBlock(handle, bytes).value_or(99))
                             << "length " + std::to_string(dos.FileLength(handle).value_or(99))
                             << Code(dos.SeekFile(handle, 9)) << Code(dos.TruncateFile(handle))
                             << "length " + std::to_string(dos.FileLength(handle).value_or(99))
                             << Code(dos.CloseFile(handle)) << Contents(dos, "E:\\A.COM")
                             << Attr(dos, "E:\\A.COM");
         },
         "ok wrote 3 ok wrote 3 length 11 ok ok length 9 ok "
         "ok read 9: 68 41 42 43 6f 0 0 0 41 ok attr 20"},
        {"cut past the end lengthens",
         [](DosServices& dos) -> std::string {
             const FileHandle handle =
                 dos.OpenFile("E:\\SUB\\X.COM", OpenMode::read_write).value_or(0);
             return Answer() << Code(dos.SeekFile(handle, 4)) << Code(dos.TruncateFile(handle))
                             << Code(dos.CloseFile(handle)) << Contents(dos, "E:\\SUB\\X.COM");
         },
         "ok ok ok ok read 4: 78 0 0 0 ok"},
        {"cut to nothing",
         [](DosServices& dos) -> std::string {
             const FileHandle handle = dos.OpenFile("E:\\B.EXE", OpenMode::read_write).value_or(0);
             return Answer() << Code(dos.TruncateFile(handle)) << Code(dos.CloseFile(handle))
                             << Contents(dos, "E:\\B.EXE");
         },
         "ok ok ok read 0: ok"},
        {"the listing after the writes, without stamps",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\*.*", 0x3F, false); }, ""},

        // The current directory.
        {"working directory at the start",
         [](DosServices& dos) -> std::string {
             return dos.GetWorkingDirectory().value_or("failed");
         },
         "E:\\"},
        {"change into a subdirectory",
         [](DosServices& dos) -> std::string {
             return Answer() << Code(dos.ChangeDirectory("E:\\SUB"))
                             << dos.GetWorkingDirectory().value_or("failed") << Attr(dos, "X.COM")
                             << Search(dos, "*.*", 0x10, false);
         },
         ""},
        {"change relative, then up",
         [](DosServices& dos) -> std::string {
             return Answer() << Code(dos.ChangeDirectory("deep"))
                             << dos.GetWorkingDirectory().value_or("failed")
                             << Code(dos.ChangeDirectory("..\\.."))
                             << dos.GetWorkingDirectory().value_or("failed");
         },
         "ok E:\\SUB\\DEEP ok E:\\"},
        {"change to a missing directory",
         [](DosServices& dos) -> std::string {
             return Answer() << Code(dos.ChangeDirectory("E:\\NONE"))
                             << dos.GetWorkingDirectory().value_or("failed");
         },
         "error 3 E:\\"},
        {"change to a file",
         [](DosServices& dos) -> std::string { return Code(dos.ChangeDirectory("E:\\A.COM")); },
         "error 3"},
        {"change above the root",
         [](DosServices& dos) -> std::string { return Code(dos.ChangeDirectory("..")); },
         "error 3"},
        {"change to other drives",
         [](DosServices& dos) -> std::string {
             return Answer() << Code(dos.ChangeDirectory("C:\\")) << Code(dos.ChangeDirectory("B:"))
                             << Code(dos.ChangeDirectory("E:"))
                             << dos.GetWorkingDirectory().value_or("failed");
         },
         "error 15 error 152 ok E:\\"},
    };
}

TEST(MemoryDosConformance, AnswersAsTheHostDosOnAFolder) {
    std::vector<Call> calls = CommonCalls();
    const std::vector<Call> folder_calls = {
        {"a directory keeps its one bit",
         [](DosServices& dos) -> std::string {
             return Answer() << Code(dos.SetFileAttr("E:\\SUB", 0x27)) << Attr(dos, "E:\\SUB");
         },
         "ok attr 10"},
        {"a file keeps only the read-only bit",
         [](DosServices& dos) -> std::string {
             return Answer() << Code(dos.SetFileAttr("E:\\NOTES", 0x27)) << Attr(dos, "E:\\NOTES")
                             << Code(dos.SetFileAttr("E:\\NOTES", 0x06)) << Attr(dos, "E:\\NOTES");
         },
         "ok attr 21 ok attr 20"},
    };
    calls.insert(calls.end(), folder_calls.begin(), folder_calls.end());
    ExpectSameAnswers(DriveKind::folder, CommonTree(), false, calls);
}

TEST(MemoryDosConformance, AnswersAsTheHostDosOnAFatDisk) {
    // The listings with stamps come before any write: a file written is stamped with the time
    // of its close, which differs between the two drives.
    std::vector<Call> calls = {
        {"root with the label, hidden and system entries",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\*.*", 0x3F); }, ""},
        {"root without the label",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\*.*", 0x37); }, ""},
        {"hidden only",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\*.*", attr_hidden); }, ""},
        {"system without hidden",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\SUB\\*.*", attr_system); },
         ""},
        {"the label alone",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\VELMODSK", 0x08); }, ""},
        {"inside a hidden directory",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\HIDDIR\\*.*", 0); }, ""},
        {"attributes as stored",
         [](DosServices& dos) -> std::string {
             return Answer() << Attr(dos, "E:\\HID.COM") << Attr(dos, "E:\\SYS.SYS")
                             << Attr(dos, "E:\\PLAIN.DAT") << Attr(dos, "E:\\HIDDIR");
         },
         "attr 22 attr 7 attr 0 attr 12"},
        {"the label is no file",
         [](DosServices& dos) -> std::string { return Attr(dos, "E:\\VELMODSK"); }, "error 2"},
        {"the label does not open",
         [](DosServices& dos) -> std::string {
             return Open(dos, "E:\\VELMODSK", OpenMode::read_only);
         },
         "error 2"},
    };
    const std::vector<Call> common = CommonCalls();
    calls.insert(calls.end(), common.begin(), common.end());
    const std::vector<Call> changes = {
        {"hidden and system set; the directory bit stays",
         [](DosServices& dos) -> std::string {
             return Answer() << Code(dos.SetFileAttr("E:\\PLAIN.DAT", 0x1F))
                             << Attr(dos, "E:\\PLAIN.DAT")
                             << Code(dos.SetFileAttr("E:\\HIDDIR", attr_archive))
                             << Attr(dos, "E:\\HIDDIR");
         },
         "ok attr 7 ok attr 30"},
        {"a system file opens for writing",
         [](DosServices& dos) -> std::string {
             return Open(dos, "E:\\SUB\\SYSX.BIN", OpenMode::read_write);
         },
         "handle 5 ok"},
        {"a written file is marked for backup",
         [](DosServices& dos) -> std::string {
             const Status cleared = dos.SetFileAttr("E:\\HID.COM", attr_hidden);
             const FileHandle handle =
                 dos.OpenFile("E:\\HID.COM", OpenMode::read_write).value_or(0);
             const std::array<std::uint8_t, 1> byte = {'H'};
             (void)dos.WriteBlock(handle, byte);
             (void)dos.CloseFile(handle);
             return Answer() << Code(cleared) << Attr(dos, "E:\\HID.COM");
         },
         "ok attr 22"},
    };
    calls.insert(calls.end(), changes.begin(), changes.end());
    ExpectSameAnswers(DriveKind::disk, FatTree(), false, calls);
}

// On a write-protected drive: the attribute changes and writes that DOS refuses.
std::vector<Call> WriteProtectedCalls() {
    return {
        {"set an attribute",
         [](DosServices& dos) -> std::string { return Code(dos.SetFileAttr("E:\\A.COM", 0x21)); },
         "error 150"},
        {"open for writing, write, cut",
         [](DosServices& dos) -> std::string {
             const auto opened = dos.OpenFile("E:\\A.COM", OpenMode::read_write);
             if (!opened.ok()) {
                 return Code(opened.status());
             }
             const std::array<std::uint8_t, 1> byte = {'X'};
             return Answer() << Code(dos.WriteBlock(opened.value(), byte).status())
                             << Code(dos.TruncateFile(opened.value()))
                             << Code(dos.CloseFile(opened.value())) << Contents(dos, "E:\\A.COM");
         },
         "error 150 error 150 ok ok read 5: 68 65 6c 6c 6f ok"},
        {"a read-only file still refuses writing",
         [](DosServices& dos) -> std::string {
             return Open(dos, "E:\\RO.COM", OpenMode::read_write);
         },
         "error 5"},
        {"the listing is as it was",
         [](DosServices& dos) -> std::string { return Search(dos, "E:\\*.*", 0x3F); }, ""},
    };
}

TEST(MemoryDosConformance, AnswersAsTheHostDosOnAWriteProtectedFolder) {
    std::vector<Call> calls = WriteProtectedCalls();
    calls.push_back(
        {"set on a missing file, refused before it is looked for",
         [](DosServices& dos) -> std::string { return Code(dos.SetFileAttr("E:\\NO.COM", 0x20)); },
         "error 150"});
    ExpectSameAnswers(DriveKind::folder, CommonTree(), true, calls);
}

TEST(MemoryDosConformance, AnswersAsTheHostDosOnAWriteProtectedFatDisk) {
    std::vector<Call> calls = WriteProtectedCalls();
    calls.push_back(
        {"set on a missing file, looked for first",
         [](DosServices& dos) -> std::string { return Code(dos.SetFileAttr("E:\\NO.COM", 0x20)); },
         "error 2"});
    ExpectSameAnswers(DriveKind::disk, FatTree(), true, calls);
}

// ---- The drive itself ----

TEST(MemoryDos, ItsTreeReadsBackWhatTheCallsLeft) {
    MemoryDos dos({DosFile("A.COM", "abc"), DosFile("SUB\\B.COM", "b", read_only_file)});
    EXPECT_THAT(dos.Tree(), ElementsAre(DosFile("A.COM", "abc"), DosDirectory("SUB"),
                                        DosFile("SUB\\B.COM", "b", read_only_file)));
    ASSERT_TRUE(dos.SetFileAttr("E:\\SUB\\B.COM", attr_archive).ok());
    const FileHandle handle = dos.OpenFile("E:\\A.COM", OpenMode::read_write).value_or(0);
    const std::array<std::uint8_t, 2> bytes = {'X', 'Y'};
    ASSERT_EQ(dos.WriteBlock(handle, bytes).value_or(0), 2);
    // Seen at once, before the close.
    EXPECT_EQ(dos.BytesOf("E:\\A.COM"), Bytes({'X', 'Y', 'c'}));
    EXPECT_EQ(dos.OpenFileCount(), 1U);
    ASSERT_TRUE(dos.CloseFile(handle).ok());
    EXPECT_EQ(dos.OpenFileCount(), 0U);
    EXPECT_EQ(dos.BytesOf("a.com"), Bytes({'X', 'Y', 'c'}));
    EXPECT_EQ(dos.AttributeOf("SUB\\B.COM"), attr_archive);
    EXPECT_EQ(dos.AttributeOf("SUB"), attr_directory);
    EXPECT_EQ(dos.BytesOf("SUB"), std::nullopt);
    EXPECT_EQ(dos.BytesOf("NONE.COM"), std::nullopt);
    EXPECT_EQ(dos.AttributeOf("SUB\\NONE"), std::nullopt);
    // The written file carries the time of its close.
    EXPECT_NE(dos.Tree().front().time_stamp, default_dos_time);
}

TEST(MemoryDos, AFullDriveGivesShortWrites) {
    MemoryDos dos({DosFile("A.COM", "abcd")}, MemoryDosOptions{.capacity_bytes = 6});
    const FileHandle handle = dos.OpenFile("E:\\A.COM", OpenMode::read_write).value_or(0);
    const std::array<std::uint8_t, 4> bytes = {'1', '2', '3', '4'};
    ASSERT_TRUE(dos.SeekFile(handle, 3).ok());
    EXPECT_EQ(dos.WriteBlock(handle, bytes).value_or(99), 3);
    EXPECT_EQ(dos.WriteBlock(handle, bytes).value_or(99), 0);
    ASSERT_TRUE(dos.CloseFile(handle).ok());
    EXPECT_EQ(dos.BytesOf("A.COM"), Bytes({'a', 'b', 'c', '1', '2', '3'}));
}

TEST(MemoryDos, RefusesADescriptionItCannotHold) {
    const std::vector<std::vector<DosItem>> refused = {
        {DosFile("LONGFILENAME.COM", "")},
        {DosFile("lower.com", "")},
        {DosFile("A.COM", ""), DosFile("A.COM\\B.COM", "")},
        {DosFile("A.COM", ""), DosFile("A.COM", "")},
        {DosFile("H.COM", "", attr_archive | attr_hidden)},
        {DosLabel("LABEL")},
        {DosDirectory("D", attr_directory | attr_system)},
    };
    for (const std::vector<DosItem>& description : refused) {
        EXPECT_THROW(MemoryDos dos(description), std::invalid_argument) << description[0].path;
    }
    EXPECT_NO_THROW(MemoryDos dos({DosLabel("LABEL"), DosFile("H.COM", "", attr_hidden)},
                                  MemoryDosOptions{.kind = DriveKind::disk}));
}

TEST(MemoryDos, TheDoubleRecordsAndFailsCallsOverIt) {
    MemoryDos memory({DosFile("A.COM", "abc")});
    DosDouble dos(memory);
    dos.StartRecording();
    const FileHandle handle = dos.OpenFile("E:\\A.COM", OpenMode::read_write).value_or(0);
    std::array<std::uint8_t, 2> buffer{};
    dos.fail_reads = true;
    EXPECT_EQ(dos.ReadBlock(handle, buffer).error(), dos_general_failure);
    dos.disk_room_bytes = 1;
    EXPECT_EQ(dos.WriteBlock(handle, buffer).value_or(99), 1);
    ASSERT_TRUE(dos.CloseFile(handle).ok());
    EXPECT_THAT(dos.calls(), ElementsAre("OpenFile E:\\A.COM 2", "ReadBlock 5 2", "WriteBlock 5 2",
                                         "CloseFile 5"));
    EXPECT_EQ(memory.BytesOf("A.COM"), Bytes({0, 'b', 'c'}));
}

}  // namespace
}  // namespace velmo::test
