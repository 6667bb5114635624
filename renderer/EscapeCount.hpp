#pragma once

#include "CharacterRamp.hpp"
#include "Point.hpp"
#include "Sequence.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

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
