/*
 * Checks the escape count and the printed character of single points against a plain walk along
 * the orbit. The walk may look at 40 terms while the count stops at 29, so the two agree until
 * that cap is reached. A second test pins the first orbit terms to values worked out by hand,
 * which binary32 holds exactly.
 */
#include "EscapeCount.hpp"
#include "Grid.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

namespace {

// Index of the first term of c's orbit that fails the escape test, looking
// at no more than `terms` terms; `terms` when all of them pass.
std::int64_t firstFailingTerm(Point c, std::int64_t terms)
{
    Orbit z = orbit(c);
    for (std::int64_t k = 0; k < terms; ++k)
        if (!isInside(*z.next())) return k;
    return terms;
}

struct PointCase {
    const char* why;
    Point c;
    std::int64_t count;
    char32_t character;
    std::int64_t firstFailing;  // looking at 40 terms
};

TEST(PointCharacter, CountsLeadingInsideTermsUpToTheLastRampIndex)
{
    const auto& xs = columnValues();
    const auto ys = rowValues();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // The inside test excludes the radius 10 itself: for (6, 8) the squares give 36 + 64 = 100,
    // and z1 already fails.
    const PointCase cases[] = {
        {"origin never escapes", origin, 29, U'$', 40},
        {"c on the radius fails at z1", {10.0f, 0.0f}, 1, U' ', 1},
        {"(6, 8) is on the radius too", {6.0f, 8.0f}, 1, U' ', 1},
        {"the grid's first point", {-2.25f, -1.5f}, 3, U'.', 3},
        {"line 12, character 67: only z29 would fail", {xs[66], ys[11]}, 29, U'$', 29},
        {"line 19, character 11: z28 fails", {xs[10], ys[18]}, 28, U'*', 28},
        {"line 19, character 12: only z29 would fail", {xs[11], ys[18]}, 29, U'$', 29},
        {"a NaN component fails at z1", {nan, 0.0f}, 1, U' ', 1},
        {"an infinite component fails at z1", {0.0f, -infinity}, 1, U' ', 1},
    };
    for (const PointCase& row : cases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(escapeCount(row.c), row.count);
        EXPECT_EQ(pointCharacter(row.c), row.character);
        EXPECT_EQ(firstFailingTerm(row.c, 40), row.firstFailing);
    }
}

TEST(Orbit, StartsAtOriginAndFollowsTheStep)
{
    const Point c{-2.25f, -1.5f};
    Orbit z = orbit(c);
    const Point z0 = *z.next();
    const Point z1 = *z.next();
    const Point z2 = *z.next();
    // Comparing the bits of both components at once also rules out a negative zero, which == would
    // accept.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(z0), 0u);
    EXPECT_EQ(z1.x, -2.25f);
    EXPECT_EQ(z1.y, -1.5f);
    // Real part: 5.0625 - 2.25 - 2.25 = 0.5625. Imaginary part: 2 * 3.375 - 1.5 = 5.25. No step
    // rounds.
    EXPECT_EQ(z2.x, 9.0f / 16.0f);
    EXPECT_EQ(z2.y, 21.0f / 4.0f);
}

}  // namespace
