#include "support/images.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "machine/cp437.h"

// POSIX leaves this declaration to the program. MtoolsEnvironment walks the array up to its null
// entry.
extern char** environ;

namespace velmo::test {

namespace fs = std::filesystem;

namespace {

// ---- mtools ----

constexpr const char* kDrive = "v:";

// Copies the environment of the test process, leaves out the variables that could steer mtools,
// and adds its own values at the end. Because the old entries are dropped first, HOME and LC_ALL
// can't appear twice.
std::vector<std::string> MtoolsEnvironment(const DosImage& image) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        // The bare prefix MTOOLS catches MTOOLSRC and also the settings mtools accepts as
        // variables, which would compete with the configuration file. The other names include the
        // equals sign, so a variable such as HOMEPAGE is kept.
        const bool replaced = variable.starts_with("MTOOLS") || variable.starts_with("MCWD=") ||
                              variable.starts_with("HOME=") || variable.starts_with("LC_ALL=");
        if (!replaced) {
            environment.emplace_back(variable);
        }
    }
    // mtools also reads ~/.mtoolsrc and keeps its current directory in ~/.mcwd: home is the
    // configuration's own directory. Short names are printed in UTF-8, padded by characters.
    environment.push_back("MTOOLSRC=" + image.mtoolsrc.string());
    environment.push_back("HOME=" + image.mtoolsrc.parent_path().string());
    environment.push_back("LC_ALL=C.UTF-8");
    return environment;
}

// The configuration names /dev/fd/3 as the drive's file, so the image must be handed over as
// descriptor 3 in each run. Its path therefore never has to be written, or quoted, inside the
// configuration.
ToolResult RunMtools(const DosImage& image, const std::vector<std::string>& command) {
    ToolOptions options;
    options.environment = MtoolsEnvironment(image);
    options.descriptor_3 = image.image;
    return RunToolOrThrow(command, options);
}

// Turns a DOS path into one on the configured drive: "\DOS\EDIT.COM" becomes "v:/DOS/EDIT.COM".
// Leading separators are dropped before one is put back, so "DOS" and "\DOS" give the same result,
// and an empty path or a lone backslash gives the root, "v:/".
std::string MtoolsPath(const std::string& dos_path) {
    std::string path = dos_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::size_t start = path.find_first_not_of('/');
    return std::string(kDrive) + "/" + (start == std::string::npos ? "" : path.substr(start));
}

// The characters of a line of UTF-8, each as its code point (malformed bytes as themselves).
std::vector<char32_t> CodePoints(std::string_view text) {
    std::vector<char32_t> points;
    while (!text.empty()) {
        char32_t point = 0;
        std::size_t length = DecodeUtf8(text, point);
        // A zero length means that nothing could be decoded here. Taking one byte as it stands
        // keeps the loop moving towards the end of the text.
        if (length == 0) {
            point = static_cast<unsigned char>(text.front());
            length = 1;
        }
        points.push_back(point);
        text.remove_prefix(length);
    }
    return points;
}

// Encodes the characters from "from" up to, but not including, "to" as UTF-8; a "to" past the end
// is cut to the end. ParseEntryLine uses it to go back to bytes once the fixed columns have been
// cut by character.
std::string Utf8(const std::vector<char32_t>& points, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to && i < points.size(); ++i) {
        const char32_t point = points[i];
        if (point < 0x80) {
            text += static_cast<char>(point);
        } else if (point < 0x800) {
            // Two bytes carry 5 and 6 bits: U+00C7 gives 0xC0 | 3 = 0xC3, then 0x80 | 7 = 0x87.
            // The longer forms below split the code point in the same way, 6 bits to each
            // following byte.
            text += static_cast<char>(0xC0 | (point >> 6));
            text += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            text += static_cast<char>(0xE0 | (point >> 12));
            text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (point >> 18));
            text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return text;
}

// A short name's character as stored. mdir lowers the parts of a name whose case flag is set;
// the letters it can lower are ASCII's and those of code page 437 that have a capital there.
std::uint8_t StoredNameCharacter(char32_t shown) {
    // Only pairs with both letters in code page 437 belong here. A small letter without a capital
    // there, such as à, is left as shown.
    static constexpr std::array<std::pair<char32_t, char32_t>, 8> kCapitals = {{
        {U'ç', U'Ç'},
        {U'ü', U'Ü'},
        {U'é', U'É'},
        {U'ä', U'Ä'},
        {U'å', U'Å'},
        {U'æ', U'Æ'},
        {U'ö', U'Ö'},
        {U'ñ', U'Ñ'},
    }};
    char32_t stored = shown;
    if (shown >= U'a' && shown <= U'z') {
        stored = shown - U'a' + U'A';
    }
    for (const auto& [small, capital] : kCapitals) {
        if (shown == small) {
            stored = capital;
        }
    }
    // A character outside the code page becomes '?', which a DOS short name can't contain, so it
    // can't pass for a real stored byte.
    return Cp437FromCodePoint(stored).value_or(static_cast<std::uint8_t>('?'));
}

// Reads the columns without a range check, so the caller must first make sure that "to" is within
// the line. Only the padding at the end is dropped; a blank inside a name stays.
std::string StoredNamePart(const std::vector<char32_t>& points, std::size_t from, std::size_t to) {
    std::string part;
    for (std::size_t i = from; i < to; ++i) {
        part += static_cast<char>(StoredNameCharacter(points[i]));
    }
    while (!part.empty() && part.back() == ' ') {
        part.pop_back();
    }
    return part;
}

// Skips blanks, returns the text up to the next blank and leaves the position on that blank.
// ParseEntryLine depends on this to find the long name after the time. At the end of the text the
// word is empty.
std::string NextWord(std::string_view text, std::size_t& position) {
    while (position < text.size() && text[position] == ' ') {
        ++position;
    }
    const std::size_t start = position;
    while (position < text.size() && text[position] != ' ') {
        ++position;
    }
    return std::string(text.substr(start, position - start));
}

// An entry line of `mdir` (24-hour clock, dates as yyyy-mm-dd):
//   NAME.... EXT SIZE|<DIR> DATE TIME  [LONG NAME]
// The name takes 8 characters and the extension 3, each followed by a blank.
ListedEntry ParseEntryLine(const std::string& line) {
    // Columns are counted in characters, not bytes: a "Ç" in the name takes two bytes of UTF-8 but
    // one column, and would otherwise shift the extension and all that follows.
    const std::vector<char32_t> points = CodePoints(line);
    const auto malformed = [&line]() {
        return std::runtime_error("unexpected line from mdir: \"" + line + "\"");
    };
    // 8 for the name, a blank, 3 for the extension and a blank make 13 characters, with the blanks
    // at 8 and 12. This check also covers the unchecked indexing in StoredNamePart.
    if (points.size() < 13 || points[8] != U' ' || points[12] != U' ') {
        throw malformed();
    }
    ListedEntry entry;
    const std::string base = StoredNamePart(points, 0, 8);
    const std::string extension = StoredNamePart(points, 9, 12);
    // "EDIT" and "COM" join to "EDIT.COM"; without an extension no dot is added, so a directory
    // reads "JOGOS".
    entry.name = extension.empty() ? base : base + "." + extension;

    // Starts at the blank in column 12; NextWord skips it together with the padding before the
    // size.
    const std::string rest = Utf8(points, 12, points.size());
    std::size_t position = 0;
    const std::string size = NextWord(rest, position);
    const std::string date = NextWord(rest, position);
    const std::string time = NextWord(rest, position);
    const bool number = !size.empty() && std::all_of(size.begin(), size.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    // The two dashes and the colon follow from the date and clock settings that MtoolsImage
    // writes. A line laid out in another way is refused here instead of giving an entry with
    // shifted fields.
    if ((size != "<DIR>" && !number) || std::count(date.begin(), date.end(), '-') != 2 ||
        time.find(':') == std::string::npos) {
        throw malformed();
    }
    entry.is_directory = size == "<DIR>";
    // A directory has no size in the listing and is given 0. The digits were checked above, so
    // std::stoull can only fail on a number too large for it.
    entry.size = number ? std::stoull(size) : 0;
    // The time is followed by the blank where a 12-hour clock puts "a" or "p", then by a blank
    // and the long name when there is one.
    std::string_view long_name = std::string_view(rest).substr(position);
    // At most two blanks are removed, so a further blank would be kept as part of the long name.
    // Without a long name the loop stops at the end of the text and the name stays empty.
    for (int blank = 0; blank < 2 && long_name.starts_with(' '); ++blank) {
        long_name.remove_prefix(1);
    }
    entry.long_name = std::string(long_name);
    return entry;
}

// Skips the known headings and totals and hands each remaining line to ParseEntryLine. Text that
// mdir is not expected to print thus ends in an exception and isn't silently lost from the
// listing.
std::vector<ListedEntry> ParseListing(const std::string& output) {
    std::vector<ListedEntry> entries;
    std::stringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // The heading (" Volume in drive", "Directory for"), "No files" and the totals; an
        // entry line starts with its name, which never starts with a blank.
        if (line.empty() || line.front() == ' ' || line.starts_with("Directory for ") ||
            line == "No files") {
            continue;
        }
        entries.push_back(ParseEntryLine(line));
    }
    return entries;
}

// ---- Images ----

Bytes ReadAt(const fs::path& path, std::uint64_t offset, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(count);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    // The stream keeps its failed state, so this one test covers a file that didn't open, a failed
    // seek and a read that came up short. Callers get exactly the count they asked for or an
    // exception.
    if (!in) {
        throw std::runtime_error("cannot read " + std::to_string(count) + " bytes at " +
                                 std::to_string(offset) + " of " + path.string());
    }
    return bytes;
}

// Reads a little-endian number of up to 4 bytes, highest byte first: 00 02 becomes 0x02, then 0x02
// << 8 | 0x00 = 512. Reading outside the bytes throws through at().
std::uint32_t Little(const Bytes& bytes, std::size_t at, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;) {
        value = value << 8 | bytes.at(at + i);
    }
    return value;
}

// A new file of the size, all zero (and sparse), in place of whatever was there.
void MakeEmptyFile(const fs::path& path, std::uint64_t size) {
    // Removing the old file first means that another hard link to it, or the target of a symbolic
    // link, keeps its contents.
    fs::remove(path);
    WriteFile(path, Bytes{});
    fs::resize_file(path, size);
}

// Gives bare digits without a prefix or padding: 0x0C becomes "c". The parameter is 32 bits wide
// because a stream would print a std::uint8_t as a character, not as a number.
std::string Hex(std::uint32_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// Compares what the tool wrote with what was asked for. The FAT width follows from the number of
// clusters, so a size that doesn't suit the requested width shows up here, when the image is made,
// and not later in a test.
void CheckMade(const DosImage& image, int fat_bits, std::uint32_t total_sectors,
               std::uint32_t hidden_sectors, const std::string& made_by) {
    const FatLayout layout = ReadFatLayout(image.image, image.offset);
    if (layout.fat_bits != fat_bits) {
        throw std::runtime_error(made_by + " made a file system of " +
                                 std::to_string(layout.clusters) + " clusters in " +
                                 image.image.string() + ", which is FAT" +
                                 std::to_string(layout.fat_bits) +
                                 " by its cluster count, not FAT" + std::to_string(fat_bits));
    }
    // Zero means that the caller has no exact size to expect; MakeSuperfloppyImage passes it.
    if (total_sectors != 0 && layout.total_sectors != total_sectors) {
        throw std::runtime_error(made_by + " made a file system of " +
                                 std::to_string(layout.total_sectors) + " sectors in " +
                                 image.image.string() + ", not " + std::to_string(total_sectors));
    }
    // DOS adds the hidden sectors to reach the file system on the disk, so they must equal the
    // partition's first sector, or 0 when there is no partition.
    if (layout.hidden_sectors != hidden_sectors) {
        throw std::runtime_error(made_by + " wrote " + std::to_string(layout.hidden_sectors) +
                                 " hidden sectors to " + image.image.string() + ", not " +
                                 std::to_string(hidden_sectors));
    }
}

// The makers call this before they touch the image, so a wrong width leaves an existing file as it
// was.
void CheckFatBits(int fat_bits) {
    if (fat_bits != 12 && fat_bits != 16 && fat_bits != 32) {
        throw std::invalid_argument("no FAT of " + std::to_string(fat_bits) + " bits");
    }
}

// "PATH: 7 files, 6/2847 clusters", the last line of a check.
bool IsFsckSummary(std::string_view line) {
    // The last ": " is taken because the path in front of it may contain one too.
    const std::size_t colon = line.rfind(": ");
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view rest = line.substr(colon + 2);
    const auto number = [&rest]() {
        // A number needs at least one digit and some text after it. On failure nothing is removed
        // from the rest, and the same holds for the words, which lets " file, " be tried at the
        // place where " files, " didn't match.
        const std::size_t digits = rest.find_first_not_of("0123456789");
        const bool found = digits != 0 && digits != std::string_view::npos;
        rest.remove_prefix(found ? digits : 0);
        return found;
    };
    const auto word = [&rest](std::string_view expected) {
        const bool found = rest.starts_with(expected);
        rest.remove_prefix(found ? expected.size() : 0);
        return found;
    };
    return number() && (word(" files, ") || word(" file, ")) && number() && word("/") && number() &&
           word(" clusters") && rest.empty();
}

// Copies a range of a file, leaving holes where the source is all zero.
void CopyRange(const fs::path& from, std::uint64_t offset, std::uint64_t length,
               const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 20);
    std::uint64_t done = 0;
    while (done < length) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        in.read(buffer.data(), static_cast<std::streamsize>(count));
        if (!in) {
            throw std::runtime_error("cannot read " + from.string());
        }
        if (std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count),
                        [](char c) { return c == 0; })) {
            // Moving the position writes nothing, so on file systems with sparse files a zero
            // block of up to 1 MiB takes no space in the copy.
            out.seekp(static_cast<std::streamoff>(count), std::ios::cur);
        } else {
            out.write(buffer.data(), static_cast<std::streamsize>(count));
        }
        done += count;
    }
    // Closing flushes the last data, so the test after it also catches an error that appears only
    // then.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + to.string());
    }
    // A hole at the end was only skipped, not written: with 3 MiB whose last 1 MiB is zero the
    // copy is 2 MiB long until it is resized here.
    fs::resize_file(to, length);
}

}  // namespace

// ---- Images ----

DosImage MtoolsImage(const fs::path& image, std::uint64_t offset) {
    // The configuration is the image's path with ".mtoolsrc" added, in the same directory. There
    // is one for each image path, so a later call with another offset rewrites it for earlier
    // DosImage values too. The absolute path keeps the image reachable after a change of the
    // current directory.
    DosImage made;
    made.image = fs::absolute(image);
    made.offset = offset;
    made.mtoolsrc = made.image;
    made.mtoolsrc += ".mtoolsrc";
    // Settings that change what mdir prints are fixed here, whatever /etc/mtools.conf says.
    WriteFile(made.mtoolsrc,
              "# Descriptor 3 of each mtools run is the image.\n"
              "mtools_skip_check=1\n"
              "mtools_lower_case=0\n"
              "mtools_no_vfat=0\n"
              "mtools_twenty_four_hour_clock=1\n"
              "mtools_date_string=\"yyyy-mm-dd\"\n"
              "drive v: file=\"/dev/fd/3\" offset=" +
                  std::to_string(offset) + " codepage=437\n");
    return made;
}

DosImage MakeFloppyImage(const fs::path& image, int size_kib, const std::string& label) {
    std::vector<std::string> format = {"mformat"};
    // The size is settled before the file is replaced, so an unsupported one throws without harm
    // to an existing image.
    switch (size_kib) {
        case 160:
        case 180:
        case 320:
        case 360:
        case 720:
        case 1200:
        case 1440:
        case 2880:
            format.insert(format.end(), {"-f", std::to_string(size_kib)});
            break;
        case 1680:
            // This size is given by its geometry: 80 tracks, 2 heads and 21 sectors make 3360
            // sectors of 512 bytes, which is 1680 KiB.
            format.insert(format.end(), {"-t", "80", "-h", "2", "-s", "21"});
            break;
        default:
            throw std::invalid_argument("no floppy format of " + std::to_string(size_kib) + " KiB");
    }
    if (!label.empty()) {
        format.insert(format.end(), {"-v", label});
    }
    format.push_back(kDrive);
    // mformat fills an existing image and doesn't create one here, so the file must have its full
    // size before the run.
    MakeEmptyFile(image, static_cast<std::uint64_t>(size_kib) * 1024);
    DosImage made = MtoolsImage(image);
    RunMtools(made, format);
    // Two sectors to a KiB: 1440 KiB must give 2880 sectors. The supported floppy sizes are all
    // expected to be FAT12.
    CheckMade(made, 12, static_cast<std::uint32_t>(size_kib) * 2, 0, "mformat");
    return made;
}

DosImage MakeMkfsFloppyImage(const fs::path& image) {
    // With -C mkfs.fat creates the file itself and refuses one that is already there, so an old
    // image has to go first.
    std::error_code ignored;
    fs::remove(image, ignored);
    // -C makes the file; 1440 blocks of 1 KiB.
    RunToolOrThrow({"mkfs.fat", "-C", image.string(), "1440"});
    DosImage made = MtoolsImage(image);
    CheckMade(made, 12, 2880, 0, "mkfs.fat");
    return made;
}

// Makes the disk in three steps that depend on their order: an empty file, a partition table from
// sfdisk, then a file system from mkfs.fat inside the partition. The table is read back before
// formatting and the boot sector after it.
DosImage MakeHardDiskImage(const fs::path& image, std::uint64_t size_mib, int fat_bits,
                           const HardDiskOptions& options) {
    CheckFatBits(fat_bits);
    const std::uint64_t total = size_mib * 1024 * 1024 / kSectorSize;
    const std::uint64_t first = options.first_sector;
    // Sector 0 holds the partition table, so a partition can't start there. The second test leaves
    // room for at least one track and keeps the unsigned subtraction below from wrapping.
    if (first == 0 || total <= first + kHardDiskSectorsPerTrack) {
        throw std::invalid_argument("no room for a partition from sector " + std::to_string(first) +
                                    " on " + std::to_string(size_mib) + " MiB");
    }
    // Cuts the partition to whole tracks, to agree with the rounding of mkfs.fat. With tracks of
    // 63 sectors, for example, 20480 sectors less a start of 63 leave 20417, which is 324 whole
    // tracks or 20412 sectors.
    const std::uint64_t size =
        (total - first) / kHardDiskSectorsPerTrack * kHardDiskSectorsPerTrack;
    // Zero in the options means that no type was chosen; the type then follows the FAT width, so
    // 16 bits give 0x06.
    const std::uint8_t type = options.partition_type != 0 ? options.partition_type
                              : fat_bits == 12            ? 0x01
                              : fat_bits == 16            ? 0x06
                                                          : 0x0C;
    MakeEmptyFile(image, total * kSectorSize);

    ToolOptions table;
    // The script counts in sectors, and sfdisk reads the type as hexadecimal digits without a
    // prefix, as Hex gives them.
    table.standard_input = "label: dos\nunit: sectors\n\nstart=" + std::to_string(first) +
                           ", size=" + std::to_string(size) + ", type=" + Hex(type) +
                           ", bootable\n";
    RunToolOrThrow({"sfdisk", "--no-reread", "--no-tell-kernel", "--quiet", image.string()}, table);
    const Bytes mbr = ReadAt(image, 0, kSectorSize);
    // Checks the first table entry at 0x1BE field by field: active flag, type, start and length,
    // then the signature at the end of the sector. A start or length adjusted by sfdisk would put
    // the file system and its partition out of step.
    if (mbr[0x1BE] != 0x80 || mbr[0x1C2] != type || Little(mbr, 0x1C6, 4) != first ||
        Little(mbr, 0x1CA, 4) != size || mbr[0x1FE] != 0x55 || mbr[0x1FF] != 0xAA) {
        throw std::runtime_error("sfdisk did not write the partition asked for to " +
                                 image.string());
    }

    // The offset places the file system at the partition's start, -h stores the same number as
    // hidden sectors, and -g stores the geometry. The last option keeps mkfs.fat from adding a
    // partition table of its own.
    std::vector<std::string> format = {
        "mkfs.fat",
        "-F",
        std::to_string(fat_bits),
        "--offset=" + std::to_string(first),
        "-h",
        std::to_string(first),
        "-g",
        std::to_string(kHardDiskHeads) + "/" + std::to_string(kHardDiskSectorsPerTrack),
        "--mbr=n"};
    if (!options.label.empty()) {
        format.insert(format.end(), {"-n", options.label});
    }
    // Without a count of blocks mkfs.fat takes the rest of the image, and rounds it down to
    // whole tracks: the partition exactly.
    format.push_back(image.string());
    RunToolOrThrow(format);
    // mkfs.fat took the start in sectors, while DosImage and the mtools configuration count in
    // bytes.
    DosImage made = MtoolsImage(image, first * kSectorSize);
    CheckMade(made, fat_bits, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(first),
              "mkfs.fat");
    return made;
}

// Makes a hard disk image without a partition table: the file system starts at sector 0, so the
// hidden sectors are 0. The total isn't checked, since mkfs.fat may round it down to whole tracks.
DosImage MakeSuperfloppyImage(const fs::path& image, std::uint64_t size_mib, int fat_bits,
                              const std::string& label) {
    CheckFatBits(fat_bits);
    MakeEmptyFile(image, size_mib * 1024 * 1024);
    std::vector<std::string> format = {
        "mkfs.fat",
        "-F",
        std::to_string(fat_bits),
        "-h",
        "0",
        "-g",
        std::to_string(kHardDiskHeads) + "/" + std::to_string(kHardDiskSectorsPerTrack),
        "--mbr=n"};
    if (!label.empty()) {
        format.insert(format.end(), {"-n", label});
    }
    format.push_back(image.string());
    RunToolOrThrow(format);
    DosImage made = MtoolsImage(image);
    CheckMade(made, fat_bits, 0, 0, "mkfs.fat");
    return made;
}

// Reads the parameter block of the boot sector at a byte offset and derives the cluster count and
// FAT width from it. Throws std::runtime_error when the fields can't describe a FAT file system;
// FsckClean relies on that type.
FatLayout ReadFatLayout(const fs::path& image, std::uint64_t offset) {
    const Bytes sector = ReadAt(image, offset, kSectorSize);
    FatLayout layout;
    layout.bytes_per_sector = Little(sector, 11, 2);
    layout.sectors_per_cluster = sector[13];
    layout.reserved_sectors = Little(sector, 14, 2);
    layout.fat_count = sector[16];
    layout.root_entries = Little(sector, 17, 2);
    layout.total_sectors = Little(sector, 19, 2);
    // The 16-bit total is zero when the 32-bit one at 32 is in use. The FAT size below works
    // alike, with its 32-bit field at 36 for FAT32.
    if (layout.total_sectors == 0) {
        layout.total_sectors = Little(sector, 32, 4);
    }
    layout.media = sector[21];
    layout.sectors_per_fat = Little(sector, 22, 2);
    if (layout.sectors_per_fat == 0) {
        layout.sectors_per_fat = Little(sector, 36, 4);
    }
    layout.sectors_per_track = static_cast<std::uint16_t>(Little(sector, 24, 2));
    layout.heads = static_cast<std::uint16_t>(Little(sector, 26, 2));
    layout.hidden_sectors = Little(sector, 28, 4);

    const std::uint32_t bps = layout.bytes_per_sector;
    const std::uint32_t spc = layout.sectors_per_cluster;
    // The bit test accepts only powers of two for the cluster size: 8 & 7 is 0, but 6 & 5 is 4.
    const bool usable = (bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) && spc != 0 &&
                        (spc & (spc - 1)) == 0 && layout.reserved_sectors != 0 &&
                        layout.fat_count != 0 && layout.sectors_per_fat != 0;
    // Rounds the root directory up to whole sectors. This runs before "usable" is tested, so a
    // sector size of zero is replaced by 1 as the divisor; the result is then discarded by the
    // check below.
    const std::uint64_t root_sectors =
        (static_cast<std::uint64_t>(layout.root_entries) * 32 + bps - 1) / (bps == 0 ? 1 : bps);
    const std::uint64_t system_sectors =
        layout.reserved_sectors +
        static_cast<std::uint64_t>(layout.fat_count) * layout.sectors_per_fat + root_sectors;
    if (!usable || layout.total_sectors <= system_sectors) {
        throw std::runtime_error("no FAT parameter block at byte " + std::to_string(offset) +
                                 " of " + image.string());
    }
    // For a 1440 KiB floppy with 1 reserved sector, 2 FATs of 9 sectors and 224 root entries (14
    // sectors), 2880 - 33 leaves 2847 clusters of one sector, hence FAT12. The check above keeps
    // this subtraction from wrapping.
    layout.clusters = (layout.total_sectors - system_sectors) / spc;
    // The limits are exclusive: 4084 clusters are still FAT12 and 4085 are FAT16; 65524 are FAT16
    // and 65525 are FAT32.
    layout.fat_bits = layout.clusters < 4085 ? 12 : layout.clusters < 65525 ? 16 : 32;
    return layout;
}

// ---- Files inside an image ----

void CopyIn(const DosImage& image, const fs::path& host_file, const std::string& dos_path) {
    // With -o mcopy replaces an existing file without asking, which matters because no one is
    // there to answer.
    RunMtools(image, {"mcopy", "-o", host_file.string(), MtoolsPath(dos_path)});
}

void CopyIn(const DosImage& image, const Bytes& contents, const std::string& dos_path) {
    // mcopy needs a host file, so the bytes pass through a scratch directory that lasts until the
    // copy is done. The DOS path must name the file itself: for a directory mcopy would keep the
    // scratch name "contents".
    const TempDir scratch;
    const fs::path file = scratch / "contents";
    WriteFile(file, contents);
    CopyIn(image, file, dos_path);
}

void MakeDir(const DosImage& image, const std::string& dos_path) {
    RunMtools(image, {"mmd", MtoolsPath(dos_path)});
}

void RenameEntry(const fs::path& image, const std::string& made, const std::string& wanted) {
    if (made.size() != 11 || wanted.size() != 11) {
        throw std::runtime_error("a directory entry's name has 11 bytes");
    }
    std::string bytes;
    {
        std::ifstream in(image, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t at = bytes.find(made);
    if (at == std::string::npos || bytes.find(made, at + 1) != std::string::npos) {
        throw std::runtime_error("no single directory entry named " + made);
    }
    bytes.replace(at, made.size(), wanted);
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + image.string());
    }
}

// Takes changes such as "+r -a", separated by blanks, and applies them in one run. Each word is
// checked before mattrib starts, so a wrong one leaves the file's attributes as they were.
void SetAttributes(const DosImage& image, const std::string& dos_path, const std::string& changes) {
    std::vector<std::string> command = {"mattrib"};
    std::stringstream words(changes);
    std::string word;
    while (words >> word) {
        if (word.size() != 2 || (word[0] != '+' && word[0] != '-') ||
            std::strchr("rhsaRHSA", word[1]) == nullptr) {
            throw std::invalid_argument("no attribute change \"" + word + "\"");
        }
        word[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[1])));
        command.push_back(word);
    }
    command.push_back(MtoolsPath(dos_path));
    RunMtools(image, command);
}

Bytes CopyOut(const DosImage& image, const std::string& dos_path) {
    const TempDir scratch;
    const fs::path file = scratch / "contents";
    RunMtools(image, {"mcopy", "-n", MtoolsPath(dos_path), file.string()});
    // ReadFile returns no bytes for a missing file, so without this check a failed copy would look
    // like an empty file.
    if (!fs::is_regular_file(file)) {
        throw std::runtime_error("mcopy wrote no file for " + dos_path);
    }
    return ReadFile(file);
}

// The short name is held in code page 437 and is converted for printing; the long name is already
// UTF-8.
void PrintTo(const ListedEntry& entry, std::ostream* out) {
    *out << "{\"" << Cp437ToUtf8(entry.name) << "\", "
         << (entry.is_directory ? std::string("<DIR>") : std::to_string(entry.size));
    if (!entry.long_name.empty()) {
        *out << ", \"" << entry.long_name << "\"";
    }
    *out << "}";
}

// With -a hidden files are listed too, and -f skips the count of free space. The entries "." and
// ".." aren't filtered out when mdir prints them for a subdirectory.
std::vector<ListedEntry> ListDir(const DosImage& image, const std::string& dos_dir) {
    return ParseListing(
        RunMtools(image, {"mdir", "-a", "-f", MtoolsPath(dos_dir)}).standard_output);
}

std::string VolumeLabel(const DosImage& image) {
    const std::string output =
        RunMtools(image, {"mdir", "-a", "-f", MtoolsPath("")}).standard_output;
    // " Volume in drive V is LABEL" or " Volume in drive V has no label".
    constexpr std::string_view kHeading = " Volume in drive ";
    std::stringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // The two extra characters are the drive letter and the blank after it. A shorter line is
        // passed over, since there would be nothing to cut from.
        if (!line.starts_with(kHeading) || line.size() < kHeading.size() + 2) {
            continue;
        }
        const std::string_view said = std::string_view(line).substr(kHeading.size() + 2);
        if (said == "has no label") {
            return "";
        }
        if (said.starts_with("is ")) {
            std::string label = Utf8ToCp437(said.substr(3));
            // A label is padded with blanks on disk, so blanks at its end carry no meaning and are
            // removed.
            while (!label.empty() && label.back() == ' ') {
                label.pop_back();
            }
            return label;
        }
    }
    throw std::runtime_error("mdir named no volume label: " + output);
}

std::string Attributes(const DosImage& image, const std::string& dos_path) {
    const std::string output = RunMtools(image, {"mattrib", MtoolsPath(dos_path)}).standard_output;
    // "  A  SHR     V:/PATH": the letters set, then the path.
    const std::size_t colon = output.find(':');
    // More than one line means that the path matched several files, and one set of letters
    // couldn't stand for them. A colon at 0 would have no drive letter before it and would make
    // the subtraction below wrap.
    if (colon == std::string::npos || colon == 0 ||
        std::count(output.begin(), output.end(), '\n') > 1) {
        throw std::runtime_error("unexpected output from mattrib: \"" + output + "\"");
    }
    std::string letters;
    // Stops before the drive letter, which stands just left of the colon. From "  A  SHR
    // V:/PATH" this leaves the letters "ASHR", in the order mattrib prints them.
    for (const char c : output.substr(0, colon - 1)) {
        if (c == ' ') {
            continue;
        }
        if (std::strchr("ASHR", c) == nullptr) {
            throw std::runtime_error("unexpected output from mattrib: \"" + output + "\"");
        }
        letters += c;
    }
    return letters;
}

// Turns the letters that Attributes returns into the attribute byte of a directory entry: "AR"
// gives 0x20 | 0x01 = 0x21. Order and repeats don't matter, but small letters throw.
std::uint8_t AttributeBits(std::string_view letters) {
    std::uint8_t bits = 0;
    for (const char c : letters) {
        switch (c) {
            case 'R':
                bits |= 0x01;
                break;
            case 'H':
                bits |= 0x02;
                break;
            case 'S':
                bits |= 0x04;
                break;
            case 'A':
                bits |= 0x20;
                break;
            default:
                throw std::invalid_argument(std::string("no attribute letter ") + c);
        }
    }
    return bits;
}

// ---- Checking ----

std::pair<bool, std::string> FsckClean(const fs::path& image, std::uint64_t offset) {
    // Declared outside the block so that the copied file system still exists when fsck.fat runs
    // further down.
    std::optional<TempDir> scratch;
    fs::path checked = image;
    if (offset != 0) {
        // fsck.fat takes no offset: the file system is copied out, as long as its boot sector
        // says, or to the end of the image when that cannot be believed.
        const std::uint64_t image_size = fs::file_size(image);
        if (offset >= image_size) {
            throw std::invalid_argument("offset " + std::to_string(offset) +
                                        " is past the end of " + image.string());
        }
        std::uint64_t length = image_size - offset;
        try {
            const FatLayout layout = ReadFatLayout(image, offset);
            const std::uint64_t stated =
                static_cast<std::uint64_t>(layout.total_sectors) * layout.bytes_per_sector;
            // The smaller of the two lengths is used, so a boot sector that claims more than the
            // image holds doesn't make the copy read past its end.
            length = std::min(length, stated);
        } catch (const std::runtime_error&) {
        }
        scratch.emplace();
        checked = *scratch / "file-system.img";
        CopyRange(image, offset, length, checked);
    }
    // With -n fsck.fat only reports and changes nothing. Exit code 1 means that it found errors,
    // which is an answer for the caller and not a failure of the tool; from 2 on there is no
    // verdict, and that throws.
    const ToolResult result = RunTool({"fsck.fat", "-n", checked.string()});
    const std::string output = result.standard_output + result.standard_error;
    if (result.exit_code >= 2) {
        throw std::runtime_error("fsck.fat could not check " + image.string() + " (exit code " +
                                 std::to_string(result.exit_code) + "): " + output);
    }
    // An exit code of 0 isn't enough: a line other than the banner, the summary or an empty one
    // also counts as a finding. The full output is returned with the verdict so that a failing
    // test can show it.
    bool quiet = true;
    std::stringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const bool banner = line.starts_with("fsck.fat ");
        if (!line.empty() && !banner && !IsFsckSummary(line)) {
            quiet = false;
        }
    }
    return {result.exit_code == 0 && quiet, output};
}

std::pair<bool, std::string> FsckClean(const DosImage& image) {
    return FsckClean(image.image, image.offset);
}

}  // namespace velmo::test
