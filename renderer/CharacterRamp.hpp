#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The picture's characters by escape count, stored as UTF-8 and a NUL.
// Index 14 (U+269B ATOM SYMBOL) takes three of its bytes.
inline constexpr char characterRampBytes[] = "  ,.`\"~:;-!|?/\xE2\x9A\x9B<>X+={^0#%&@8*$";

// Characters decoded from N bytes of UTF-8 (a terminating NUL included); a
// text never has more characters than bytes.
template <std::size_t N>
struct DecodedText {
    std::array<char32_t, N> characters{};
    std::size_t length = 0;

    constexpr std::u32string_view text() const { return {characters.data(), length}; }
};

// Decodes the well-formed UTF-8 of a built-in constant up to its NUL. Only
// constants of this program come here, so malformed input is not looked for.
template <std::size_t N>
constexpr DecodedText<N> decodeUtf8(const char (&bytes)[N])
{
    DecodedText<N> decoded;
    for (std::size_t i = 0; bytes[i] != '\0';) {
        const auto lead = static_cast<unsigned char>(bytes[i++]);
        const std::size_t trailing = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        char32_t c = trailing == 0 ? lead : lead & (0x3Fu >> trailing);
        for (std::size_t k = 0; k < trailing; ++k) c = (c << 6) | (static_cast<unsigned char>(bytes[i++]) & 0x3Fu);
        decoded.characters[decoded.length++] = c;
    }
    return decoded;
}

// The index of a ramp's last character: its length less one, so that a ramp
// of one character allows no count at all.
constexpr std::int64_t lastIndexOf(std::u32string_view ramp)
{
    std::int64_t length = 0;
    for ([[maybe_unused]] char32_t c : ramp) ++length;
    return length - 1;
}

// Decoded on first use and shared by every point of the picture.
inline std::u32string_view characterRamp()
{
    static const auto ramp = decodeUtf8(characterRampBytes);
    return ramp.text();
}

inline std::int64_t maxEscapeCount()
{
    static const std::int64_t count = lastIndexOf(characterRamp());
    return count;
}

inline char32_t firstRampCharacter()
{
    static const char32_t first = characterRamp().front();
    return first;
}
