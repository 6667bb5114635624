/*
 * Pins down, to the last rounding, one step of the Mandelbrot iteration and the test for staying
 * inside a radius of 10. Both main tests walk a table of rows, pass each coordinate through
 * opaque() and compare the outcome with the row, whose text names the failing case. The rows sit
 * where a fused, reordered or double-precision evaluation would give another answer. A last check
 * shows in double precision that one such row really depends on float rounding.
 */
#include "Point.hpp"
#include "support/Sequences.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Equality of bits tells -0 from +0, which == on floats would treat as equal.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct StepCase {
    const char* why;
    Point c;
    Point z;
    Point expected;
};

TEST(MandelbrotStep, MatchesEveryBitOfTheSevenRoundedOperations)
{
    // In the fourth row x is 1 + 2^-12, whose exact square is 1 + 2^-11 + 2^-24. As a float this
    // ties and rounds to 1 + 2^-11, so subtracting 1 leaves exactly 2^-11; a fused operation would
    // keep the 2^-24.
    const StepCase cases[] = {
        {"from origin the next term is c", {0.5f, -0.25f}, {0.0f, 0.0f}, {0.5f, -0.25f}},
        {"from origin a -0 of c becomes +0", {-0.0f, -0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}},
        {"the new x is not fed into the new y", {0.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 2.0f}},
        {"x*x rounds on its own: no fused or wider difference",
         {0.0f, 0.0f},
         {1.0f + 0x1p-12f, 1.0f},
         {0x1p-11f, 2.0f + 0x1p-11f}},
        {"c joins only the rounded difference and the rounded product",
         {0x1p-30f, -2.0f},
         {1.0f + 0x1p-12f, 1.0f + 0x1p-12f},
         {0x1p-30f, 0x1p-10f}},
        {"x+x overflows before it meets y", {0.0f, 0.0f}, {0x1p127f, 0.25f}, {infinity, infinity}},
        {"cx joins only the real part, cy only the imaginary", {3.0f, 5.0f}, {2.0f, 0.5f}, {6.75f, 7.0f}},
    };
    for (const StepCase& row : cases) {
        SCOPED_TRACE(row.why);
        const Point c{opaque(row.c.x), opaque(row.c.y)};
        const Point z{opaque(row.z.x), opaque(row.z.y)};
        const Point next = mandelbrotStep(c, z);
        EXPECT_EQ(bits(next.x), bits(row.expected.x));
        EXPECT_EQ(bits(next.y), bits(row.expected.y));
    }
}

struct InsideCase {
    const char* why;
    Point z;
    bool inside;
};

TEST(IsInside, HoldsOnlyBelowOneHundredAfterRounding)
{
    const float below10 = std::nextafter(10.0f, 0.0f);
    const float below8 = std::nextafter(8.0f, 0.0f);
    // This is 6 - 2^-21. Its square rounds to 36 - 2^-18, and adding 64 gives 100 - 2^-18, halfway
    // between two floats. The tie goes to the even one, 100, so the point counts as outside.
    const float below6 = std::nextafter(6.0f, 0.0f);
    const InsideCase cases[] = {
        {"origin", {0.0f, 0.0f}, true},
        {"negative zeros", {-0.0f, -0.0f}, true},
        {"(10, 0) lies on the radius", {10.0f, 0.0f}, false},
        {"(0, 10) lies on the radius", {0.0f, 10.0f}, false},
        {"(-10, 0) lies on the radius", {-10.0f, 0.0f}, false},
        {"(6, 8) lies on the radius", {6.0f, 8.0f}, false},
        {"(8, 6) lies on the radius", {8.0f, 6.0f}, false},
        {"(-6, -8) lies on the radius", {-6.0f, -8.0f}, false},
        {"just below 10 squares below 100", {below10, 0.0f}, true},
        {"6 and just below 8 sum just below 100", {6.0f, below8}, true},
        {"just below 6 and 8 tie to 100 and fail", {below6, 8.0f}, false},
        {"8 and just below 6 tie to 100 and fail", {8.0f, below6}, false},
        {"NaN in x", {nan, 0.0f}, false},
        {"NaN in y", {0.0f, nan}, false},
        {"infinite x", {infinity, 0.0f}, false},
        {"negative infinite y", {0.0f, -infinity}, false},
        {"a square that overflows", {0.0f, 1e20f}, false},
        {"infinity with NaN", {infinity, nan}, false},
    };
    for (const InsideCase& row : cases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(isInside(Point{opaque(row.z.x), opaque(row.z.y)}), row.inside);
    }
}

TEST(IsInside, TieCaseIsBelowOneHundredInDoublePrecision)
{
    // Guards the case above: it only shows single-precision rounding if the
    // exact sum really lies below 100.
    const auto x = static_cast<double>(std::nextafter(6.0f, 0.0f));
    EXPECT_LT(x * x + 64.0, 100.0);
}

}  // namespace
