/*
 * Pins the coordinates of the picture's columns and rows to exact binary32 values. The second
 * start value of an axis is already rounded, and its error is repeated with every step, so the
 * tests fix the resulting drift instead of tolerating it. Bit patterns are compared where equality
 * of values would be too weak.
 */
#include "Grid.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST(CoordinateSequence, BeginsWithItsStartValuesUnchanged)
{
    // The last pair holds a negative zero and the smallest subnormal, which a careless addition or
    // a flush to zero would change.
    const float starts[][2] = {{columnStart, columnSecond}, {rowStart, rowSecond}, {-0.0f, 0x1p-149f}};
    for (const auto& start : starts) {
        CoordinateSequence axis = coordinateSequence(start[0], start[1]);
        EXPECT_EQ(bits(*axis.next()), bits(start[0]));
        EXPECT_EQ(bits(*axis.next()), bits(start[1]));
    }
}

TEST(CoordinateSequence, CarriesEachRoundingIntoLaterValues)
{
    const float b = 0.1f;
    const auto values = firstValues<5>(coordinateSequence(0.0f, b));
    EXPECT_EQ(bits(values[2]), bits(0.2f));
    EXPECT_EQ(bits(values[3]), bits(0.3f));
    EXPECT_EQ(bits(4.0f * b), bits(0.4f));
    // The value fits a step taken from the two latest values: 0.3f - 0.2f is 0.1f + 2^-27, and
    // adding that to 0.3f gives a tie that rounds up. Adding 0.1f again and again would end at
    // 0.4f instead.
    EXPECT_EQ(bits(values[4]), bits(std::nextafter(4.0f * b, 1.0f)));
}

TEST(ColumnValues, AreEvenlySpacedFromTheRoundedSecondValue)
{
    const auto& xs = columnValues();
    ASSERT_EQ(xs.size(), 79u);
    EXPECT_EQ(bits(xs[0]), 0xC0100000u);
    EXPECT_EQ(bits(xs[1]), 0xC00D89D9u);
    // In units of 2^-22 the nominal step 3/78 is 161319.38 and is rounded to 161319. Over 78 steps
    // the lost 0.3846 adds up to 30 units, which is 15 * 2^-21.
    EXPECT_EQ(xs[78], 0.75f - 15 * 0x1p-21f);
    const float step = xs[1] - xs[0];
    for (std::size_t i = 1; i < xs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(xs[i] - xs[i - 1], step);
        EXPECT_NE(xs[i], 0.0f);
    }
    EXPECT_LT(xs[58], 0.0f);
    EXPECT_GT(xs[59], 0.0f);
}

TEST(RowValues, DriftPastTheNominalGridAndMirrorOnlyNearly)
{
    const auto ys = rowValues();
    ASSERT_EQ(ys.size(), 37u);
    EXPECT_EQ(bits(ys[0]), 0xBFC00000u);
    EXPECT_EQ(bits(ys[1]), 0xBFB55555u);
    EXPECT_EQ(ys[18], 3 * 0x1p-22f);
    EXPECT_EQ(ys[36], 1.5f + 3 * 0x1p-21f);
    EXPECT_LT(ys[17], 0.0f);
    for (std::size_t i = 0; i < ys.size(); ++i) {
        SCOPED_TRACE(i);
        // In units of 2^-23 the step 1/12 rounds up from 699050.67 to 699051, so 36 steps gain 12
        // units, or 3 * 2^-21. Mirrored rows therefore miss zero by that sum.
        EXPECT_EQ(ys[i] + ys[36 - i], 3 * 0x1p-21f);
        if (i > 0) {
            EXPECT_EQ(ys[i] - ys[i - 1], ys[1] - ys[0]);
        }
    }
}

TEST(GridValues, DifferFromTheRoundedNominalGridExceptTheStartValues)
{
    const auto& xs = columnValues();
    const auto ys = rowValues();
    int columnsOff = 0;
    int rowsOff = 0;
    for (std::size_t i = 0; i < xs.size(); ++i)
        columnsOff += xs[i] != static_cast<float>(-2.25 + 3.0 * static_cast<double>(i) / 78.0);
    for (std::size_t i = 0; i < ys.size(); ++i)
        rowsOff += ys[i] != static_cast<float>(-1.5 + 3.0 * static_cast<double>(i) / 36.0);
    // The two columns that agree are the start values; from the third on, the repeated error
    // shows.
    EXPECT_EQ(columnsOff, 77);
    EXPECT_EQ(rowsOff, 35);
}

}  // namespace
