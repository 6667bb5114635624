#pragma once

#include <bit>
#include <cfloat>
#include <limits>

// Points of the plane and the two pieces of binary32 arithmetic done on them.
// Each expression below is written as single operations in a fixed grouping:
// the build forbids contraction, so no step is fused or held wider.

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<float>::digits == 24,
              "the picture is defined by IEEE binary32 arithmetic, and float is another format here");
static_assert(FLT_EVAL_METHOD == 0,
              "every operation must round to binary32: wider intermediates (x87, -mfpmath=387) change the picture");

struct Point {
    float x;  // real part
    float y;  // imaginary part
};

// The square of the escape radius 10, held as its exact bits.
inline constexpr float escapeRadiusSquared = std::bit_cast<float>(0x42C80000u);

// One step of z -> z^2 + c. Both parts read the old z; the difference is
// formed from the two rounded squares, and c is added last.
constexpr Point mandelbrotStep(Point c, Point z)
{
    const float p = z.x * z.x;
    const float q = z.y * z.y;
    const float d = p - q;
    const float t = z.x + z.x;
    const float u = t * z.y;
    return Point{d + c.x, u + c.y};
}

// True when the squared magnitude, rounded to binary32, lies strictly below
// escapeRadiusSquared; an unordered sum (NaN) is not inside.
constexpr bool isInside(Point z)
{
    const float p = z.x * z.x;
    const float q = z.y * z.y;
    const float s = p + q;
    return s < escapeRadiusSquared;
}
