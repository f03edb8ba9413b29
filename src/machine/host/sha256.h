// SHA-256 digests of objects, for the backup manifest and the report.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmo {

using Digest = std::array<std::uint8_t, 32>;

// Hashes bytes fed in pieces.
class Sha256 {
public:
    Sha256();

    void Update(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Digest Final();

private:
    sha256_ctx context_{};
};

[[nodiscard]] Digest Sha256Of(std::span<const std::uint8_t> bytes);
// The digest of a file's bytes from offset 0 to its end, read with pread (the position of the
// descriptor is left alone); nothing when it cannot be read.
[[nodiscard]] std::optional<Digest> Sha256OfFile(int fd);
// Lower-case hexadecimal, 64 characters.
[[nodiscard]] std::string HexOf(const Digest& digest);

}  // namespace velmo
