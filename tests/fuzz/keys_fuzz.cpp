// libFuzzer target: any bytes as what a terminal sends, through the key decoder three ways:
// fed whole, then a timeout; fed in pieces (of sizes the input's first byte picks), then a
// timeout; and fed in the same pieces with a timeout after each.
//
// Asserted: once a timeout has come nothing is left pending (every byte is a key, dropped or
// Ctrl-C); no byte yields more than one key on the average (an extended key is two codes from
// at least three bytes); and, without timeouts between them, pieces decode exactly as the
// whole does. Crashes, sanitizer reports and hangs are findings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "machine/host/keys.h"

namespace velmo {
namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "keys_fuzz: %s\n", what);
        std::abort();
    }
}

struct Decoded {
    std::vector<std::uint8_t> keys;
    bool break_seen = false;
};

void TakeAll(KeyDecoder& decoder, Decoded& decoded) {
    while (decoder.HasKey()) {
        decoded.keys.push_back(decoder.TakeKey());
    }
    decoded.break_seen = decoder.TakeBreak() || decoded.break_seen;
}

// The piece sizes, 1 to 8 bytes, from a small generator seeded by the input's first byte.
std::vector<std::size_t> Pieces(std::string_view bytes) {
    std::vector<std::size_t> sizes;
    std::uint32_t state = bytes.empty() ? 1U : static_cast<std::uint8_t>(bytes[0]) + 1U;
    for (std::size_t at = 0; at < bytes.size();) {
        state = state * 1103515245U + 12345U;
        const std::size_t size = std::min<std::size_t>((state >> 16) % 8 + 1, bytes.size() - at);
        sizes.push_back(size);
        at += size;
    }
    return sizes;
}

Decoded InPieces(std::string_view bytes, bool timeout_after_each) {
    KeyDecoder decoder;
    Decoded decoded;
    std::size_t at = 0;
    for (const std::size_t size : Pieces(bytes)) {
        decoder.Feed(bytes.substr(at, size));
        at += size;
        if (timeout_after_each) {
            decoder.Timeout();
            Require(!decoder.Incomplete(), "bytes left pending after a timeout");
        }
        TakeAll(decoder, decoded);
    }
    decoder.Timeout();
    Require(!decoder.Incomplete(), "bytes left pending after a timeout");
    TakeAll(decoder, decoded);
    return decoded;
}

void Exercise(std::string_view bytes) {
    KeyDecoder whole;
    whole.Feed(bytes);
    Decoded before_timeout;
    TakeAll(whole, before_timeout);
    whole.Timeout();
    Require(!whole.Incomplete(), "bytes left pending after a timeout");
    Decoded decoded = before_timeout;
    TakeAll(whole, decoded);
    Require(decoded.keys.size() <= bytes.size(), "more keys than bytes");

    const Decoded pieces = InPieces(bytes, false);
    Require(pieces.keys == decoded.keys, "pieces decoded otherwise than the whole");
    Require(pieces.break_seen == decoded.break_seen, "pieces saw Ctrl-C otherwise than the whole");

    const Decoded timed = InPieces(bytes, true);
    Require(timed.keys.size() <= bytes.size(), "more keys than bytes");

    // Discarding leaves nothing behind.
    KeyDecoder discarded;
    discarded.Feed(bytes);
    discarded.DiscardKeys();
    Require(!discarded.HasKey() && !discarded.Incomplete(), "keys left after a discard");
}

}  // namespace
}  // namespace velmo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmo::Exercise(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
