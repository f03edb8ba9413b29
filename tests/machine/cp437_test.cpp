// The glyphs of code page 437 against a list of its own, written as the characters the PC's
// text screen shows, row by row: each row is the sixteen codes from its first.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "machine/cp437.h"

namespace velmo {
namespace {

// Code 0 has no glyph of its own; velmo shows it as a blank, the screen's empty cell.
constexpr std::array<std::u32string_view, 16> screen_rows = {
    U" ☺☻♥♦♣♠•◘○◙♂♀♪♫☼", U"►◄↕‼¶§▬↨↑↓→←∟↔▲▼",  U" !\"#$%&'()*+,-./", U"0123456789:;<=>?",
    U"@ABCDEFGHIJKLMNO", U"PQRSTUVWXYZ[\\]^_", U"`abcdefghijklmno",  U"pqrstuvwxyz{|}~⌂",
    U"ÇüéâäàåçêëèïîìÄÅ", U"ÉæÆôöòûùÿÖÜ¢£¥₧ƒ",  U"áíóúñÑªº¿⌐¬½¼¡«»",  U"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐",
    U"└┴┬├─┼╞╟╚╔╩╦╠═╬╧", U"╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀",  U"αßΓπΣσµτΦΘΩδ∞φε∩",  U"≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0",
};

char32_t Listed(unsigned code) {
    return screen_rows[code / 16][code % 16];
}

TEST(Cp437, EveryCodeHasTheGlyphOfTheScreen) {
    for (const std::u32string_view row : screen_rows) {
        ASSERT_EQ(row.size(), 16U);
    }
    for (unsigned code = 0; code < 256; ++code) {
        EXPECT_EQ(static_cast<std::uint32_t>(Cp437Glyph(static_cast<std::uint8_t>(code))),
                  static_cast<std::uint32_t>(Listed(code)))
            << "code 0x" << std::hex << code;
    }
}

// Typed text never becomes a control code: the glyphs of codes 1 to 31 and 127 lead nowhere.
TEST(Cp437, EveryGlyphOfAPrintableCodeLeadsBackToItsCode) {
    for (unsigned code = 1; code < 256; ++code) {
        const auto back = Cp437FromCodePoint(Listed(code));
        if (code < 0x20 || code == 0x7F) {
            EXPECT_FALSE(back.has_value()) << "code 0x" << std::hex << code;
            continue;
        }
        ASSERT_TRUE(back.has_value()) << "code 0x" << std::hex << code;
        EXPECT_EQ(*back, code) << "code 0x" << std::hex << code;
    }
}

// A screen's row shown again glyph by glyph: every code's glyph leads back to the code, the
// control codes' included; code 0, shown as a blank, comes back as one.
TEST(Cp437, TheGlyphsOfAScreensRowLeadBackToItsCodes) {
    std::string codes;
    for (unsigned code = 1; code < 256; ++code) {
        codes += static_cast<char>(code);
    }
    EXPECT_EQ(Cp437FromGlyphs(Cp437ToUtf8(codes)), codes);
    EXPECT_EQ(Cp437FromGlyphs(Cp437ToUtf8(std::string(1, '\0'))), " ");
    EXPECT_EQ(Cp437FromGlyphs("a\xE2\x82 \xF0\x9F\x98\x80"), "a?? ?");
}

}  // namespace
}  // namespace velmo
