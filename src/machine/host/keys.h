// Turns the bytes a terminal sends for key presses into PC keys: a character code, or 0 and
// then the key's scan code for a function or cursor key.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace velmo {

inline constexpr std::uint8_t key_enter = 13;
inline constexpr std::uint8_t key_escape = 27;
inline constexpr std::uint8_t key_backspace = 8;

// PC scan codes of the keys that yield no character.
inline constexpr std::uint8_t scan_f1 = 0x3B;  // F1 to F10 are 0x3B to 0x44
inline constexpr std::uint8_t scan_f11 = 0x85;
inline constexpr std::uint8_t scan_f12 = 0x86;
inline constexpr std::uint8_t scan_home = 0x47;
inline constexpr std::uint8_t scan_up = 0x48;
inline constexpr std::uint8_t scan_page_up = 0x49;
inline constexpr std::uint8_t scan_left = 0x4B;
inline constexpr std::uint8_t scan_right = 0x4D;
inline constexpr std::uint8_t scan_end = 0x4F;
inline constexpr std::uint8_t scan_down = 0x50;
inline constexpr std::uint8_t scan_page_down = 0x51;
inline constexpr std::uint8_t scan_insert = 0x52;
inline constexpr std::uint8_t scan_delete = 0x53;

class KeyDecoder {
public:
    // Bytes from a terminal in raw mode. Ctrl-C (3) is Ctrl-Break: it is not a key.
    void Feed(std::string_view bytes);
    // No more bytes came in time: an incomplete sequence is taken as it stands (a lone ESC is
    // the Esc key).
    void Timeout();
    // True while the bytes fed end inside an escape or UTF-8 sequence.
    [[nodiscard]] bool Incomplete() const { return !pending_.empty(); }

    // A key as it stands, with no decoding.
    void PushRaw(std::uint8_t key) { keys_.push_back(key); }

    [[nodiscard]] bool HasKey() const { return !keys_.empty(); }
    std::uint8_t TakeKey();
    void DiscardKeys();
    // True once Ctrl-C has been seen; cleared by taking it.
    bool TakeBreak();

private:
    void Decode(bool timed_out);
    // Each returns the length consumed from pending_, 0 when more bytes are needed.
    // pending_ starts with ESC: which kind of sequence follows.
    std::size_t DecodeEscape(bool timed_out);
    // ESC O and a letter (SS3): the cursor keys and F1 to F4 of some terminals.
    std::size_t DecodeSingleShift(bool timed_out);
    // ESC [ [ and a letter: F1 to F5 of the Linux console.
    std::size_t DecodeConsoleFunctionKey(bool timed_out);
    // ESC [, parameters and a final byte (CSI): the cursor, editing and function keys.
    std::size_t DecodeControlSequence(bool timed_out);
    // A sequence cut short: nothing yet, or once the wait is over the Esc key alone.
    std::size_t WaitOrEscape(bool timed_out);
    // The Esc key alone; what follows ESC is read as keys of its own.
    std::size_t PushEscape();
    void PushExtended(std::uint8_t scan_code);

    std::string pending_;
    std::deque<std::uint8_t> keys_;
    bool break_seen_ = false;
};

}  // namespace velmo
