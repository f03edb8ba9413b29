/*
 * Feeds a KeyDecoder the bytes that a terminal or a pipe would deliver and checks the PC key bytes
 * that come out. The usual path is Feed, then Incomplete to see whether a started sequence still
 * waits for its end, then Timeout where that wait must be cut, and last TakeAll to drain the keys
 * for comparison. A key without a character comes out as two bytes, 0 and its scan code, so
 * expected lists count bytes and not key presses. Ctrl-C travels apart from the keys and is read
 * through TakeBreak. A decoder carries state from one Feed to the next, so cases never share one.
 */
#include "machine/host/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo {
namespace {

using Keys = std::vector<std::uint8_t>;

// Empties the caller's decoder, asking HasKey before each TakeKey so that it never takes from an
// empty queue. It does not call Timeout, so a sequence still waiting for bytes adds nothing to the
// list.
Keys TakeAll(KeyDecoder& decoder) {
    Keys keys;
    while (decoder.HasKey()) {
        keys.push_back(decoder.TakeKey());
    }
    return keys;
}

// The two-byte form of a key without a character: F1 is {0, 0x3B}, while a letter is a single
// byte.
Keys Extended(std::uint8_t scan_code) {
    return {0, scan_code};
}

// A row of the tables below; what names the row in a failure message. The bytes come from a C
// string literal and so end at the first zero byte, which means a row cannot hold a NUL. Empty
// keys mean that the input is consumed and gives nothing.
struct KeyCase {
    const char* what;
    std::string bytes;
    Keys keys;
};

// Bytes that a terminal sends complete in one read: each yields its keys at once, with no
// wait for more input.
TEST(KeyDecoder, CompleteSequencesGiveTheirPcKeysAtOnce) {
    // Several spellings share one key, and a modifier does not change it: \x1b[1;5A gives 0, 0x48
    // just as \x1b[A does. UTF-8 characters turn into their code page 437 byte: C3 A7 is U+00E7,
    // which is 0x87 there. A whole sequence without a PC key must vanish entirely, so that none of
    // its bytes show up as typed text.
    const KeyCase cases[] = {
        {"Enter", "\r", {key_enter}},
        {"letter", "a", {'a'}},
        {"digit", "7", {'7'}},
        {"Backspace (DEL)", "\x7f", {key_backspace}},
        {"Backspace (^H)", "\b", {key_backspace}},
        {"Tab", "\t", {9}},
        {"F1 xterm", "\x1bOP", Extended(0x3B)},
        {"F2 xterm", "\x1bOQ", Extended(0x3C)},
        {"F3 xterm", "\x1bOR", Extended(0x3D)},
        {"F4 xterm", "\x1bOS", Extended(0x3E)},
        {"F1 vt220", "\x1b[11~", Extended(0x3B)},
        {"F2 vt220", "\x1b[12~", Extended(0x3C)},
        {"F3 vt220", "\x1b[13~", Extended(0x3D)},
        {"F4 vt220", "\x1b[14~", Extended(0x3E)},
        {"F5", "\x1b[15~", Extended(0x3F)},
        {"F6", "\x1b[17~", Extended(0x40)},
        {"F7", "\x1b[18~", Extended(0x41)},
        {"F8", "\x1b[19~", Extended(0x42)},
        {"F9", "\x1b[20~", Extended(0x43)},
        {"F10", "\x1b[21~", Extended(0x44)},
        {"F11", "\x1b[23~", Extended(0x85)},
        {"F12", "\x1b[24~", Extended(0x86)},
        {"F1 Linux console", "\x1b[[A", Extended(0x3B)},
        {"F2 Linux console", "\x1b[[B", Extended(0x3C)},
        {"F3 Linux console", "\x1b[[C", Extended(0x3D)},
        {"F4 Linux console", "\x1b[[D", Extended(0x3E)},
        {"F5 Linux console", "\x1b[[E", Extended(0x3F)},
        {"Up", "\x1b[A", Extended(0x48)},
        {"Down", "\x1b[B", Extended(0x50)},
        {"Right", "\x1b[C", Extended(0x4D)},
        {"Left", "\x1b[D", Extended(0x4B)},
        {"Up, cursor key application mode", "\x1bOA", Extended(0x48)},
        {"Down, cursor key application mode", "\x1bOB", Extended(0x50)},
        {"Right, cursor key application mode", "\x1bOC", Extended(0x4D)},
        {"Left, cursor key application mode", "\x1bOD", Extended(0x4B)},
        {"Home xterm", "\x1b[H", Extended(0x47)},
        {"Home application mode", "\x1bOH", Extended(0x47)},
        {"Home vt220", "\x1b[1~", Extended(0x47)},
        {"Home rxvt", "\x1b[7~", Extended(0x47)},
        {"End xterm", "\x1b[F", Extended(0x4F)},
        {"End application mode", "\x1bOF", Extended(0x4F)},
        {"End vt220", "\x1b[4~", Extended(0x4F)},
        {"End rxvt", "\x1b[8~", Extended(0x4F)},
        {"PgUp", "\x1b[5~", Extended(0x49)},
        {"PgDn", "\x1b[6~", Extended(0x51)},
        {"Ins", "\x1b[2~", Extended(0x52)},
        {"Del", "\x1b[3~", Extended(0x53)},
        {"Ctrl-Up", "\x1b[1;5A", Extended(0x48)},
        {"Shift-Left", "\x1b[1;2D", Extended(0x4B)},
        {"Alt-End", "\x1b[1;3F", Extended(0x4F)},
        {"Shift-F1", "\x1b[1;2P", Extended(0x3B)},
        {"Ctrl-F4", "\x1b[1;5S", Extended(0x3E)},
        {"Ctrl-F5", "\x1b[15;5~", Extended(0x3F)},
        {"Shift-F12", "\x1b[24;2~", Extended(0x86)},
        {"Ctrl-Del", "\x1b[3;5~", Extended(0x53)},
        {"Alt-x: Esc, then x", "\x1bx", {key_escape, 'x'}},
        {"Esc, then Enter", "\x1b\r", {key_escape, key_enter}},
        {"two keys in one read", "\rx", {key_enter, 'x'}},
        {"two sequences in one read", "\x1b[A\x1bOP", {0, 0x48, 0, 0x3B}},
        {"a key, a function key, a key", "a\x1b[21~b", {'a', 0, 0x44, 'b'}},
        {"c cedilla", "\xc3\xa7", {0x87}},
        {"C cedilla", "\xc3\x87", {0x80}},
        {"e acute", "\xc3\xa9", {0x82}},
        {"a acute", "\xc3\xa1", {0xA0}},
        {"n tilde", "\xc3\xb1", {0xA4}},
        {"pound sign", "\xc2\xa3", {0x9C}},
        {"box corner", "\xe2\x94\x8c", {0xDA}},
        {"text with accents", "voc\xc3\xaa", {'v', 'o', 'c', 0x88}},
        {"a character code page 437 lacks", "\xe2\x82\xac", {}},
        {"a character outside the BMP", "\xf0\x9f\x98\x80", {}},
        {"a key code page 437 lacks, then a key",
         "\xe2\x82\xac"
         "a",
         {'a'}},
        {"a sequence for a key the PC lacks", "\x1b[25~", {}},
        {"a private sequence", "\x1b[?1;2c", {}},
        {"a mouse report", "\x1b[<0;12;5M", {}},
        {"a private sequence, then a key", "\x1b[?1;2cz", {'z'}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDecoder decoder;
        decoder.Feed(c.bytes);
        // Nothing may be left waiting, or the last key would be held up until a timeout.
        EXPECT_FALSE(decoder.Incomplete());
        EXPECT_EQ(TakeAll(decoder), c.keys);
        // No row holds byte 3, so a break here would be a false one.
        EXPECT_FALSE(decoder.TakeBreak());
    }
}

// Escape alone is ambiguous until the terminal has had time to send the rest of a sequence:
// the key comes only when no more bytes arrive.
TEST(KeyDecoder, LoneEscapeIsTheEscKeyOnlyAfterTheTimeout) {
    KeyDecoder decoder;
    decoder.Feed("\x1b");
    // The decoder cannot yet tell the Esc key from the first byte of something like \x1b[A.
    EXPECT_FALSE(decoder.HasKey());
    EXPECT_TRUE(decoder.Incomplete());
    decoder.Timeout();
    EXPECT_FALSE(decoder.Incomplete());
    EXPECT_EQ(TakeAll(decoder), Keys{key_escape});
}

TEST(KeyDecoder, TimeoutTakesCutOffSequencesAsTheyStand) {
    // After a timeout the bytes of an unfinished escape sequence count as typed keys, while an
    // unfinished UTF-8 character is dropped. In the last row Esc ends the broken character and
    // then starts a wait of its own, so one key remains.
    const KeyCase cases[] = {
        {"Esc twice", "\x1b\x1b", {key_escape, key_escape}},
        {"Esc, then O", "\x1bO", {key_escape, 'O'}},
        {"Esc, then [", "\x1b[", {key_escape, '['}},
        {"Esc, then [[", "\x1b[[", {key_escape, '[', '['}},
        {"a key, then Esc", "q\x1b", {'q', key_escape}},
        {"a lone UTF-8 lead byte", "\xc3", {}},
        {"a UTF-8 lead byte, then Esc", "\xc3\x1b", {key_escape}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDecoder decoder;
        decoder.Feed(c.bytes);
        // Checked before Timeout, to show that it is the timeout that settles the input.
        EXPECT_TRUE(decoder.Incomplete());
        decoder.Timeout();
        EXPECT_FALSE(decoder.Incomplete());
        EXPECT_EQ(TakeAll(decoder), c.keys);
    }
}

// A read may end anywhere inside a sequence; the key comes when its last byte does.
TEST(KeyDecoder, SequencesSplitAcrossReadsGiveOneKey) {
    const std::vector<std::string> sequences = {
        "\x1bOP", "\x1b[21~", "\x1b[[E", "\x1b[1;5A", "\x1b[15;5~", "\xe2\x94\x8c", "\xc3\xa7",
    };
    for (const std::string& sequence : sequences) {
        KeyDecoder whole;
        whole.Feed(sequence);
        const Keys expected = TakeAll(whole);
        // Without this a decoder that gave no keys at all would pass, since an empty list equals
        // an empty list.
        ASSERT_FALSE(expected.empty());
        // Both parts are non-empty: the three bytes of \x1bOP are cut after 1 and after 2.
        for (std::size_t cut = 1; cut < sequence.size(); ++cut) {
            SCOPED_TRACE(testing::PrintToString(sequence) + " cut after " + std::to_string(cut));
            KeyDecoder decoder;
            decoder.Feed(sequence.substr(0, cut));
            EXPECT_FALSE(decoder.HasKey());
            EXPECT_TRUE(decoder.Incomplete());
            decoder.Feed(sequence.substr(cut));
            EXPECT_FALSE(decoder.Incomplete());
            EXPECT_EQ(TakeAll(decoder), expected);
        }
    }
}

TEST(KeyDecoder, ByteByByteFeedDecodesLikeOneRead) {
    // Seven keys, four of them extended, make the eleven bytes expected below. F2 comes twice,
    // once as \x1bOQ and once in the Linux console form.
    const std::string bytes = "a\x1b[A\xc3\xa7\x1bOQ\x1b[24~\x1b[[B\r";
    KeyDecoder decoder;
    for (char byte : bytes) {
        // No Timeout comes between the bytes, so an Esc at the end of one Feed must still join the
        // bytes of the next.
        decoder.Feed(std::string(1, byte));
    }
    EXPECT_EQ(TakeAll(decoder), (Keys{'a', 0, 0x48, 0x87, 0, 0x3C, 0, 0x86, 0, 0x3C, key_enter}));
}

TEST(KeyDecoder, CtrlCIsABreakAndNoKey) {
    KeyDecoder decoder;
    decoder.Feed("\x03");
    EXPECT_FALSE(decoder.HasKey());
    EXPECT_TRUE(decoder.TakeBreak());
    // Taking the break clears it.
    EXPECT_FALSE(decoder.TakeBreak());
}

TEST(KeyDecoder, CtrlCAmongKeysLeavesTheOtherKeys) {
    KeyDecoder decoder;
    // The literal is split because a hex escape takes in all hex digits that follow: \x03b would
    // be the single character 0x3B, a semicolon.
    decoder.Feed(
        "a\x03"
        "b");
    EXPECT_TRUE(decoder.TakeBreak());
    EXPECT_EQ(TakeAll(decoder), (Keys{'a', 'b'}));
}

// A Ctrl-C that cuts into an escape or UTF-8 sequence is still a break, at once.
TEST(KeyDecoder, CtrlCInsideASequenceIsNotSwallowed) {
    // One input for each point at which a sequence can be waiting: after Esc, after its
    // introducers, inside the parameters, and after one or two bytes of a UTF-8 character.
    const std::vector<std::string> inputs = {"\x1b\x03",   "\x1bO\x03",  "\x1b[\x03",
                                             "\x1b[[\x03", "\x1b[1\x03", "\x1b[1;5\x03",
                                             "\x1b[?\x03", "\xc3\x03",   "\xe2\x94\x03"};
    for (const std::string& input : inputs) {
        SCOPED_TRACE(testing::PrintToString(input));
        KeyDecoder decoder;
        decoder.Feed(input);
        EXPECT_TRUE(decoder.TakeBreak());
    }
}

TEST(KeyDecoder, BrokenUtf8DoesNotHoldBackTheNextKey) {
    // A byte that cannot continue the character drops what was collected and is then decoded
    // afresh. In the last row 'd' is 0x64, outside the continuation range 0x80 to 0xBF, so E2 94
    // goes and 'd' stays.
    const KeyCase cases[] = {
        {"a lead byte, then a letter",
         "\xc3"
         "a",
         {'a'}},
        {"a stray continuation byte",
         "\xa7"
         "b",
         {'b'}},
        {"a byte that never starts UTF-8",
         "\xff"
         "c",
         {'c'}},
        {"a three-byte lead cut short",
         "\xe2\x94"
         "d",
         {'d'}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDecoder decoder;
        decoder.Feed(c.bytes);
        EXPECT_FALSE(decoder.Incomplete());
        EXPECT_EQ(TakeAll(decoder), c.keys);
    }
}

TEST(KeyDecoder, DiscardKeysDropsWaitingKeysAndPartSequences) {
    KeyDecoder decoder;
    // Leaves two finished keys and the start of \x1b[2~ (Ins). Both must go, or later input would
    // be read as the rest of the old sequence.
    decoder.Feed("ab\x1b[2");
    decoder.DiscardKeys();
    EXPECT_FALSE(decoder.HasKey());
    EXPECT_FALSE(decoder.Incomplete());
}

// Bytes from a pipe are keys as they stand: no escape decoding and no break.
TEST(KeyDecoder, RawKeysAreTakenAsTheyStand) {
    KeyDecoder decoder;
    // Through Feed these bytes would be the start of a sequence, a break and a UTF-8 lead byte.
    for (std::uint8_t key : {std::uint8_t{0x1b}, std::uint8_t{3}, std::uint8_t{0xC3}}) {
        decoder.PushRaw(key);
    }
    EXPECT_FALSE(decoder.Incomplete());
    EXPECT_FALSE(decoder.TakeBreak());
    EXPECT_EQ(TakeAll(decoder), (Keys{0x1b, 3, 0xC3}));
}

TEST(KeyDecoder, KeysComeOutInTheOrderTheyCameIn) {
    KeyDecoder decoder;
    decoder.Feed("\x1b[B");
    // PushRaw and Feed must fill one queue; with a queue for each, 'r' could overtake the arrow
    // key or fall behind 's'.
    decoder.PushRaw('r');
    decoder.Feed("s");
    ASSERT_TRUE(decoder.HasKey());
    EXPECT_EQ(decoder.TakeKey(), 0);
    // The scan code of the extended key is the next key.
    ASSERT_TRUE(decoder.HasKey());
    EXPECT_EQ(decoder.TakeKey(), scan_down);
    EXPECT_EQ(TakeAll(decoder), (Keys{'r', 's'}));
}

}  // namespace
}  // namespace velmo
