#pragma once

#include "Point.hpp"
#include "Sequence.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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
        for (std::size_t k = 0; k < trailing; ++k)
            c = (c << 6) | (static_cast<unsigned char>(bytes[i++]) & 0x3Fu);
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

// a plus the number of elements among the first n of s. Asks for no position
// beyond the n-th, and keeps none of the elements it counts.
template <Sequence S>
constexpr std::int64_t boundedLength(S&& s, std::int64_t n, std::int64_t a)
{
    std::int64_t counted = 0;
    while (s.next().has_value())
        if (++counted >= n) break;
    return a + counted;
}

inline constexpr Point origin{0.0f, 0.0f};

// The terms of z -> z^2 + c from origin, each computed when asked for from
// the one before; the sequence has no end.
class Orbit {
public:
    using value_type = Point;

    constexpr explicit Orbit(Point point) : c{point} {}

    constexpr std::optional<Point> next()
    {
        if (started) z = mandelbrotStep(c, z);
        started = true;
        return z;
    }

private:
    Point c;
    Point z = origin;
    bool started = false;
};

constexpr Orbit orbit(Point c) { return Orbit{c}; }

// How many leading terms of c's orbit lie inside the escape radius, counting
// no further than maxEscapeCount(), which must be 1 or more.
inline std::int64_t escapeCount(Point c)
{
    // A lambda rather than the function's address, so that the test is inlined.
    const auto inside = [](Point z) { return isInside(z); };
    return boundedLength(LeadingWhile{orbit(c), inside}, maxEscapeCount(), 0);
}

// The ramp character whose index is c's escape count.
inline char32_t pointCharacter(Point c)
{
    const std::int64_t limit = maxEscapeCount();
    if (limit <= 0) return firstRampCharacter();
    return characterRamp()[static_cast<std::size_t>(escapeCount(c))];
}
