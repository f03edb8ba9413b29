#include "machine/host/sha256.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmo {

namespace {

constexpr std::size_t file_piece_bytes = 1 << 20;

}  // namespace

Sha256::Sha256() {
    sha256_init(&context_);
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
    sha256_update(&context_, bytes.size(), bytes.data());
}

Digest Sha256::Final() {
    Digest digest{};
    sha256_digest(&context_, digest.size(), digest.data());
    return digest;
}

Digest Sha256Of(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.Update(bytes);
    return hash.Final();
}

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
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

}  // namespace velmo
