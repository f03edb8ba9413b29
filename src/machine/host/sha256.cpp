/*
 * Wraps OpenSSL's SHA-256 for bytes in memory and for whole files, and writes digests as hex text;
 * a hash takes any number of Update calls and then one Final.
 */
#include "machine/host/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace velmo {

namespace {

EVP_MD_CTX* Context(void* context) {
    return static_cast<EVP_MD_CTX*>(context);
}

// 1 MiB, so a large image is hashed without being held in memory whole.
constexpr std::size_t file_piece_bytes = 1 << 20;

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(Context(context_), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(Context(context_));
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(Context(context_), bytes.data(), bytes.size());
}

Digest Sha256::Final() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(Context(context_), digest.data(), &length);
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
