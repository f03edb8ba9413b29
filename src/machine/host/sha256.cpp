#include "machine/host/sha256.h"

#include <nettle/version.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "machine/host/shared_library.h"

namespace velmo {

namespace {

// 1 MiB, so a large image is hashed without being held in memory whole.
constexpr std::size_t file_piece_bytes = 1 << 20;

// Nettle 3's library; loaded when a run first makes a digest (most runs make none, and loading
// it, with the processor probe of its start, is a fifth of a short run's time).
static_assert(NETTLE_VERSION_MAJOR == 3, "velmo is built on the interface of nettle 3");
constexpr const char* nettle_soname = "libnettle.so.8";

struct NettleLibrary {
    decltype(&nettle_sha256_init) init = nullptr;
    decltype(&nettle_sha256_update) update = nullptr;
    decltype(&nettle_sha256_digest) digest = nullptr;
};

const NettleLibrary& Nettle() {
    static const NettleLibrary library = [] {
        NettleLibrary bound;
        void* handle = ::dlopen(nettle_soname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr || !BindSymbol(handle, "nettle_sha256_init", bound.init) ||
            !BindSymbol(handle, "nettle_sha256_update", bound.update) ||
            !BindSymbol(handle, "nettle_sha256_digest", bound.digest)) {
            // No digest, no backup manifest, no report that names what it changed: nothing of
            // the run may go on without them.
            std::fprintf(stderr, "velmo: %s cannot be loaded: no digest of an object can be made\n",
                         nettle_soname);
            std::exit(EXIT_FAILURE);
        }
        return bound;
    }();
    return library;
}

}  // namespace

Sha256::Sha256() {
    Nettle().init(&context_);
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
    Nettle().update(&context_, bytes.size(), bytes.data());
}

Digest Sha256::Final() {
    Digest digest{};
    Nettle().digest(&context_, digest.size(), digest.data());
    return digest;
}

Digest Sha256Of(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.Update(bytes);
    return hash.Final();
}

// Reads by pread from offset 0, so the descriptor's own position neither matters nor moves. An
// empty file gives the digest of no bytes; a read error gives no digest.
std::optional<Digest> Sha256OfFile(int fd) {
    Sha256 hash;
    std::vector<std::uint8_t> piece(file_piece_bytes);
    off_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(fd, piece.data(), piece.size(), offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        // A read may return less than asked, so only the bytes that came are hashed.
        hash.Update(std::span(piece).first(static_cast<std::size_t>(count)));
        offset += count;
    }
    return hash.Final();
}

std::string HexOf(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        // High half first, with leading zeros kept: 0x0F gives "0f".
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

}  // namespace velmo
