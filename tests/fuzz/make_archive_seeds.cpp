// Writes the seed corpus of the archive fuzz target into the directory given: a zip, a 7-Zip,
// tar files with three compressions, each holding a text, a directory, a link and two
// small disk images (sectors ending in the boot signature), gzip and xz files of one image, and
// archives within archives.
// Each seed is one byte (the member picked) and the file.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes SmallImage(std::uint8_t fill) {
    Bytes image(1024, fill);
    image[510] = 0x55;
    image[511] = 0xAA;
    return image;
}

void Add(archive* a, const std::string& name, unsigned type, const Bytes& bytes,
         const char* link = nullptr) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (link != nullptr) {
        archive_entry_set_symlink(entry, link);
    }
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, entry);
    if (!bytes.empty()) {
        archive_write_data(a, bytes.data(), bytes.size());
    }
    archive_entry_free(entry);
}

// extra: further members (name and bytes) after the others, an archive within among them.
Bytes Made(int format, int filter, bool archive_members,
           const std::vector<std::pair<std::string, Bytes>>& extra = {}) {
    Bytes file(1 << 20);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format(a, format);
    if (filter != ARCHIVE_FILTER_NONE) {
        archive_write_add_filter(a, filter);
    }
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, file.data(), file.size(), &used);
    if (archive_members) {
        const std::string text = "texto\n";
        Add(a, "LEIAME.TXT", AE_IFREG, Bytes(text.begin(), text.end()));
        Add(a, "DOCS/", AE_IFDIR, {});
        Add(a, "link", AE_IFLNK, {}, "../fora");
        Add(a, "a.img", AE_IFREG, SmallImage(0xF6));
        Add(a, "DOCS/b.img", AE_IFREG, SmallImage(0x00));
    } else {
        Add(a, "image", AE_IFREG, SmallImage(0xF6));
    }
    for (const auto& [name, bytes] : extra) {
        Add(a, name, AE_IFREG, bytes);
    }
    archive_write_close(a);
    archive_write_free(a);
    file.resize(used);
    return file;
}

void Write(const std::filesystem::path& path, std::uint8_t member, const Bytes& file) {
    std::ofstream out(path, std::ios::binary);
    out.put(static_cast<char>(member));
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmo_make_archive_seeds DIRECTORY\n");
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    struct Seed {
        const char* name;
        int format;
        int filter;
        bool members;
    };
    for (const Seed seed :
         {Seed{"zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, true},
          Seed{"7z", ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE, true},
          Seed{"tar.gz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP, true},
          Seed{"tar.xz", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_XZ, true},
          Seed{"tar.bz2", ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FILTER_BZIP2, true},
          Seed{"img.gz", ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_GZIP, false},
          Seed{"img.xz", ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_XZ, false}}) {
        const Bytes file = Made(seed.format, seed.filter, seed.members);
        Write(directory / (std::string(seed.name) + "-first"), 0, file);
        if (seed.members) {
            Write(directory / (std::string(seed.name) + "-second"), 2, file);
        }
    }
    // Archives within archives: a zip holding a tar.gz and a compressed image, and a 7-Zip
    // archive holding that zip (the image members within are the third and further).
    const Bytes inner = Made(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP, true);
    const Bytes packed_image = Made(ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_GZIP, false);
    const Bytes zip = Made(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, true,
                           {{"inner.tgz", inner}, {"c.img.gz", packed_image}});
    Write(directory / "zip-within-first", 0, zip);
    Write(directory / "zip-within-third", 3, zip);
    const Bytes seven = Made(ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE, false, {{"outer.zip", zip}});
    Write(directory / "7z-within-third", 3, seven);
    return 0;
}
