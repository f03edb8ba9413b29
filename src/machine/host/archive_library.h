// libarchive, loaded the first time a file may be compressed or an archive (dlopen): its own
// libraries (an XML parser with its Unicode tables among them) would otherwise be loaded at
// every start, and most runs read no such file.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

namespace velmo {

// The library's functions velmo calls, each bound under its own name.
// One list for the members and their binding.
#define VELMO_ARCHIVE_FUNCTIONS(X)           \
    X(archive_entry_clone)                   \
    X(archive_entry_filetype)                \
    X(archive_entry_free)                    \
    X(archive_entry_hardlink)                \
    X(archive_entry_mode)                    \
    X(archive_entry_mtime)                   \
    X(archive_entry_new)                     \
    X(archive_entry_pathname)                \
    X(archive_entry_pathname_utf8)           \
    X(archive_entry_set_filetype)            \
    X(archive_entry_set_pathname)            \
    X(archive_entry_set_perm)                \
    X(archive_entry_set_size)                \
    X(archive_entry_symlink)                 \
    X(archive_error_string)                  \
    X(archive_filter_code)                   \
    X(archive_filter_count)                  \
    X(archive_filter_name)                   \
    X(archive_format)                        \
    X(archive_read_data)                     \
    X(archive_read_free)                     \
    X(archive_read_new)                      \
    X(archive_read_next_header)              \
    X(archive_read_open_fd)                  \
    X(archive_read_open_memory)              \
    X(archive_read_support_filter_bzip2)     \
    X(archive_read_support_filter_gzip)      \
    X(archive_read_support_filter_lzma)      \
    X(archive_read_support_filter_xz)        \
    X(archive_read_support_filter_zstd)      \
    X(archive_read_support_format_7zip)      \
    X(archive_read_support_format_gnutar)    \
    X(archive_read_support_format_lha)       \
    X(archive_read_support_format_raw)       \
    X(archive_read_support_format_tar)       \
    X(archive_read_support_format_zip)       \
    X(archive_write_add_filter)              \
    X(archive_write_close)                   \
    X(archive_write_data)                    \
    X(archive_write_finish_entry)            \
    X(archive_write_free)                    \
    X(archive_write_header)                  \
    X(archive_write_new)                     \
    X(archive_write_open)                    \
    X(archive_write_set_bytes_in_last_block) \
    X(archive_write_set_format)              \
    X(archive_write_set_format_raw)

struct ArchiveLibrary {
    // A member's name is the function's: no parentheses can stand around a declarator.
    // NOLINTNEXTLINE(bugprone-macro-parentheses)
#define VELMO_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
    VELMO_ARCHIVE_FUNCTIONS(VELMO_ARCHIVE_MEMBER)
#undef VELMO_ARCHIVE_MEMBER
    // False when the library cannot be loaded: then no file is read as compressed or archived.
    bool loaded = false;
};

// The library, loaded at the first call (once, for the whole run).
[[nodiscard]] const ArchiveLibrary& Archive();

// While one lives, the thread's character set is UTF-8 (its other locale settings those of the
// C locale): the library converts every member's name between what the archive stores (UTF-16
// in a 7-Zip archive, UTF-8 in a zip or pax one) and the thread's character set, and the C
// locale velmo runs in has no letter past ASCII, so that a member named "café.com" would have
// no name. Every reader and writer of the library lives within one. Without such a locale on
// the system it changes nothing. One made with utf8 false sets the C locale's character set
// back while it lives: a zip writer flags a name past ASCII as UTF-8 under UTF-8, and a name
// stored in a DOS code page is written without that flag.
class ArchiveNames {
public:
    explicit ArchiveNames(bool utf8 = true);
    ~ArchiveNames();
    ArchiveNames(const ArchiveNames&) = delete;
    ArchiveNames& operator=(const ArchiveNames&) = delete;

private:
    locale_t previous_ = nullptr;
};

}  // namespace velmo
