#include "machine/host/keys.h"

#include "machine/cp437.h"

namespace velmo {

namespace {

constexpr char byte_escape = '\x1b';
constexpr char byte_ctrl_c = '\x03';
constexpr char byte_delete = '\x7f';

// The scan code of "ESC [ n ~", by n.
std::uint8_t TildeKey(int number) {
    switch (number) {
        case 1:
        case 7:
            return scan_home;
        case 2:
            return scan_insert;
        case 3:
            return scan_delete;
        case 4:
        case 8:
            return scan_end;
        case 5:
            return scan_page_up;
        case 6:
            return scan_page_down;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            return static_cast<std::uint8_t>(scan_f1 + (number - 11));
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
            return static_cast<std::uint8_t>(scan_f1 + 5 + (number - 17));
        case 23:
            return scan_f11;
        case 24:
            return scan_f12;
        default:
            return 0;
    }
}

// The scan code of a final letter: "ESC [ A", "ESC O P" and their kin.
std::uint8_t LetterKey(char letter) {
    switch (letter) {
        case 'A':
            return scan_up;
        case 'B':
            return scan_down;
        case 'C':
            return scan_right;
        case 'D':
            return scan_left;
        case 'H':
            return scan_home;
        case 'F':
            return scan_end;
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            return static_cast<std::uint8_t>(scan_f1 + (letter - 'P'));
        default:
            return 0;
    }
}

// The last byte of an escape sequence.
bool IsFinalByte(char c) {
    return c >= 0x40 && c <= 0x7E;
}

// A control code (Ctrl-C among them) is never part of an escape sequence: it cuts the
// sequence short and counts as typed.
bool IsControlByte(char c) {
    const auto code = static_cast<std::uint8_t>(c);
    return code < 0x20 || code == 0x7F;
}

// True when the bytes are the start of a UTF-8 sequence whose rest has not come yet.
bool IsUtf8Prefix(std::string_view bytes) {
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    std::size_t length = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
    } else {
        return false;
    }
    if (bytes.size() >= length) {
        return false;
    }
    for (std::size_t at = 1; at < bytes.size(); ++at) {
        if ((static_cast<std::uint8_t>(bytes[at]) & 0xC0) != 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

void KeyDecoder::Feed(std::string_view bytes) {
    pending_ += bytes;
    Decode(false);
}

void KeyDecoder::Timeout() {
    Decode(true);
}

std::uint8_t KeyDecoder::TakeKey() {
    const std::uint8_t key = keys_.front();
    keys_.pop_front();
    return key;
}

void KeyDecoder::DiscardKeys() {
    keys_.clear();
    pending_.clear();
}

bool KeyDecoder::TakeBreak() {
    const bool seen = break_seen_;
    break_seen_ = false;
    return seen;
}

void KeyDecoder::PushExtended(std::uint8_t scan_code) {
    if (scan_code != 0) {
        keys_.push_back(0);
        keys_.push_back(scan_code);
    }
}

void KeyDecoder::Decode(bool timed_out) {
    while (!pending_.empty()) {
        const char first = pending_[0];
        if (first == byte_escape) {
            const std::size_t used = DecodeEscape(timed_out);
            if (used == 0) {
                return;
            }
            pending_.erase(0, used);
            continue;
        }
        const auto code = static_cast<std::uint8_t>(first);
        if (code >= 0x80) {
            char32_t code_point = 0;
            const std::size_t length = DecodeUtf8(pending_, code_point);
            if (length == 0) {
                // Wait for the rest of a sequence that may still be coming; drop a broken one.
                if (!timed_out && IsUtf8Prefix(pending_)) {
                    return;
                }
                pending_.erase(0, 1);
                continue;
            }
            if (auto mapped = Cp437FromCodePoint(code_point)) {
                keys_.push_back(*mapped);
            }
            pending_.erase(0, length);
            continue;
        }
        if (first == byte_ctrl_c) {
            break_seen_ = true;
        } else if (first == byte_delete) {
            keys_.push_back(key_backspace);
        } else {
            keys_.push_back(code);
        }
        pending_.erase(0, 1);
    }
}

std::size_t KeyDecoder::DecodeEscape(bool timed_out) {
    if (pending_.size() == 1) {
        return WaitOrEscape(timed_out);
    }
    const char introducer = pending_[1];
    if (introducer == 'O') {
        return DecodeSingleShift(timed_out);
    }
    if (introducer != '[') {
        // ESC and then an ordinary key (Alt held): the Esc key, then that key.
        return PushEscape();
    }
    if (pending_.size() >= 3 && pending_[2] == '[') {
        return DecodeConsoleFunctionKey(timed_out);
    }
    return DecodeControlSequence(timed_out);
}

std::size_t KeyDecoder::PushEscape() {
    keys_.push_back(key_escape);
    return 1;
}

std::size_t KeyDecoder::WaitOrEscape(bool timed_out) {
    return timed_out ? PushEscape() : 0;
}

std::size_t KeyDecoder::DecodeSingleShift(bool timed_out) {
    if (pending_.size() < 3) {
        return WaitOrEscape(timed_out);
    }
    if (!IsFinalByte(pending_[2])) {
        // Alt and O, then another key.
        return PushEscape();
    }
    PushExtended(LetterKey(pending_[2]));
    return 3;
}

std::size_t KeyDecoder::DecodeConsoleFunctionKey(bool timed_out) {
    if (pending_.size() < 4) {
        return WaitOrEscape(timed_out);
    }
    const char letter = pending_[3];
    if (!IsFinalByte(letter)) {
        return 3;
    }
    if (letter >= 'A' && letter <= 'E') {
        PushExtended(static_cast<std::uint8_t>(scan_f1 + (letter - 'A')));
    }
    return 4;
}

std::size_t KeyDecoder::DecodeControlSequence(bool timed_out) {
    // Parameter bytes (0x30 to 0x3F), intermediate bytes (0x20 to 0x2F), then a final byte
    // from 0x40 to 0x7E. Keys send only digits and ";" as parameters: the first parameter
    // tells the key of "ESC [ n ~", and those after it (the modifiers) are passed over. A
    // sequence with any other parameter or intermediate byte (a private mode report, a mouse
    // report) is no key and is dropped whole.
    constexpr std::size_t longest_sequence = 16;
    int first_parameter = 0;
    bool in_first_parameter = true;
    bool key_form = true;
    for (std::size_t at = 2; at < pending_.size() && at < longest_sequence; ++at) {
        const char c = pending_[at];
        if (c >= '0' && c <= '9') {
            if (in_first_parameter && first_parameter < 9999) {
                first_parameter = first_parameter * 10 + (c - '0');
            }
            continue;
        }
        if (c == ';') {
            in_first_parameter = false;
            continue;
        }
        if (IsFinalByte(c)) {
            if (key_form) {
                PushExtended(c == '~' ? TildeKey(first_parameter) : LetterKey(c));
            }
            return at + 1;
        }
        if (IsControlByte(c) || static_cast<std::uint8_t>(c) >= 0x80) {
            // What came so far is dropped; the byte that cut it short is read again.
            return at;
        }
        key_form = false;
    }
    if (pending_.size() >= longest_sequence || timed_out) {
        // Too long or cut off: the Esc key, the rest as ordinary bytes.
        return PushEscape();
    }
    return 0;
}

}  // namespace velmo
