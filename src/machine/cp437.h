// Code page 437, the character set of the PC's text screen, and its Unicode glyphs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

[[nodiscard]] char32_t Cp437Glyph(std::uint8_t code);
// Every byte becomes the UTF-8 of its glyph (ASCII stays ASCII; 0 shows as a blank).
[[nodiscard]] std::string Cp437ToUtf8(std::string_view text);
// Unmappable characters become "?".
[[nodiscard]] std::string Utf8ToCp437(std::string_view text);
// Cp437ToUtf8 undone: the codes whose glyphs the text shows, those of codes 1 to 31 and 127
// included (for a screen's row shown again glyph by glyph, never for typed text). Unmappable
// characters become "?".
[[nodiscard]] std::string Cp437FromGlyphs(std::string_view text);
[[nodiscard]] std::optional<std::uint8_t> Cp437FromCodePoint(char32_t code_point);
// Decodes one UTF-8 sequence at the start of the text; returns its length, 0 when malformed.
std::size_t DecodeUtf8(std::string_view text, char32_t& code_point);

}  // namespace velmo
