#include "machine/host/archive_library.h"

#include <cstdio>
#include <string>

#include "machine/host/shared_library.h"

namespace velmo {

const ArchiveLibrary& Archive() {
    static const ArchiveLibrary library = [] {
        ArchiveLibrary bound;
        // The soname of libarchive 3, whose interface velmo is built on.
        const std::string soname = "libarchive.so.13";
        void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr,
                         "velmo: %s cannot be loaded: no file is read as compressed or as an "
                         "archive\n",
                         soname.c_str());
            return bound;
        }
        bool all = true;
        // NOLINTNEXTLINE(bugprone-macro-parentheses)
#define VELMO_ARCHIVE_BIND(name) all = BindSymbol(handle, #name, bound.name) && all;
        VELMO_ARCHIVE_FUNCTIONS(VELMO_ARCHIVE_BIND)
#undef VELMO_ARCHIVE_BIND
        bound.loaded = all;
        return bound;
    }();
    return library;
}

ArchiveNames::ArchiveNames(bool utf8) {
    static const locale_t utf8_names = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    static const locale_t plain_names = ::newlocale(LC_CTYPE_MASK, "C", locale_t{});
    const locale_t names = utf8 ? utf8_names : plain_names;
    if (names != locale_t{}) {
        previous_ = ::uselocale(names);
    }
}

ArchiveNames::~ArchiveNames() {
    if (previous_ != locale_t{}) {
        ::uselocale(previous_);
    }
}

}  // namespace velmo
