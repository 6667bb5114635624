/*
 * Checks the picture as a whole, then the sequences it is built from. Text is drawn out of a
 * sequence once, kept, and cut into lines for the checks of shape, symmetry and single characters.
 * The later tests feed short or counted sequences into the row and point builders to see how far
 * they read and where they end.
 */
#include "PictureText.hpp"
#include "support/Picture.hpp"
#include "support/Sequences.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

template <Sequence S>
auto drain(S s)
{
    std::vector<typename S::value_type> elements;
    while (auto e = s.next()) elements.push_back(*e);
    return elements;
}

template <Sequence S>
std::u32string text(S s)
{
    std::u32string characters;
    while (auto c = s.next()) characters.push_back(*c);
    return characters;
}

std::vector<std::u32string> lines(const std::u32string& picture)
{
    std::vector<std::u32string> result;
    // A line is taken only when its line feed is found, so an unterminated rest would be left out
    // and show up as a missing line.
    for (std::size_t start = 0, end; (end = picture.find(U'\n', start)) != std::u32string::npos; start = end + 1)
        result.push_back(picture.substr(start, end - start));
    return result;
}

const std::u32string& picture()
{
    static const std::u32string whole = text(pictureText());
    return whole;
}

TEST(PictureText, IsTheRecordedPicture) { EXPECT_EQ(utf8(picture()), pictureUtf8()); }

TEST(PictureText, HasThirtySevenLinesOfSeventyNineCharacters)
{
    const std::u32string& whole = picture();
    // 79 characters and the line feed make 80 per line, the last line included.
    EXPECT_EQ(whole.size(), 37u * 80u);
    EXPECT_EQ(whole.back(), U'\n');
    EXPECT_EQ(std::count(whole.begin(), whole.end(), U'\n'), 37);
    EXPECT_EQ(whole.find(U'\r'), std::u32string::npos);
    EXPECT_EQ(std::count(whole.begin(), whole.end(), U'\u269B'), 16);
    const auto rows = lines(whole);
    ASSERT_EQ(rows.size(), 37u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.size(), 79u);
        EXPECT_TRUE(std::all_of(row.begin(), row.end(),
                                [](char32_t c) { return characterRamp().find(c) != std::u32string_view::npos; }));
    }
}

TEST(PictureText, FirstLineIsTheFarRowOfFullStopsAndGraves)
{
    const auto first = lines(picture()).front();
    EXPECT_EQ(first, std::u32string(28, U'.') + std::u32string(44, U'`') + std::u32string(7, U'.'));
}

TEST(PictureText, ReadsTheSameFromTheBottomUp)
{
    const auto rows = lines(picture());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(k + 1);
        // The row values mirror only nearly, with an offset of 3 * 2^-21 between partners, yet the
        // characters come out equal. The index 36 - k relies on there being 37 lines.
        EXPECT_EQ(rows[k], rows[36 - k]);
    }
}

TEST(PictureText, MiddleLineShowsItsRowIsNotExactlyZero)
{
    // The middle row lies at 3 * 2^-22, not at zero. On the real axis both columns, near -1.98 and
    // -1.87, belong to the Mandelbrot set and never escape, while the tiny imaginary part is
    // enough to make them escape before the cap.
    const auto middle = lines(picture())[18];
    EXPECT_EQ(middle[7], U'0');
    EXPECT_EQ(middle[10], U'*');
    const auto onTheAxis = text(pictureRow(0.0f));
    EXPECT_EQ(onTheAxis[7], U'$');
    EXPECT_EQ(onTheAxis[10], U'$');
}

TEST(PictureRows, TakesExactlyAsManyRowValuesAsLines)
{
    std::int64_t asked = 0;
    const auto all = text(LinesText{pictureRows(Counted{coordinateSequence(rowStart, rowSecond), asked}, rowCount)});
    // A 38th request would mean that the builder reads a row value ahead of its limit.
    EXPECT_EQ(asked, 37);
    EXPECT_EQ(all, pictureCharacters());
}

TEST(PictureRows, EndsQuietlyWhenTheValuesRunOut)
{
    const float ys[] = {0.0f, 1.0f};
    // Five rows are allowed but only two values exist, and the shorter of the two decides.
    EXPECT_EQ(drain(pictureRows(SpanSequence<float>{ys}, 5)).size(), 2u);
}

TEST(RowPoints, PairsEachRealPartWithTheLinesImaginaryPart)
{
    EXPECT_TRUE(drain(rowPoints(1.0f, SpanSequence<float>{{}})).empty());
    // A tiny value that is not zero; comparing bits shows that it reaches every point unrounded.
    const float y = std::bit_cast<float>(0x34C00000u);
    const auto points = drain(rowPoints(y, SpanSequence<float>{columnValues()}));
    ASSERT_EQ(points.size(), 79u);
    EXPECT_EQ(points.front().x, -2.25f);
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(points[i].x), std::bit_cast<std::uint32_t>(columnValues()[i]));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(points[i].y), 0x34C00000u);
    }
}

}  // namespace
