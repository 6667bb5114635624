#pragma once

#include "EscapeCount.hpp"
#include "Grid.hpp"
#include "Point.hpp"
#include "Sequence.hpp"

#include <cstdint>
#include <optional>
#include <utility>

// The points of one line: each real part of xs paired with the line's
// imaginary part y.
struct OnRow {
    float y;

    constexpr Point operator()(float x) const { return Point{x, y}; }
};

template <SequenceOf<float> Xs>
constexpr auto rowPoints(float y, Xs xs)
{
    return Mapped{std::move(xs), OnRow{y}};
}

// The characters of one line, without its line feed.
inline auto pictureRow(float y)
{
    return Mapped{rowPoints(y, SpanSequence<float>{columnValues()}), [](Point c) { return pointCharacter(c); }};
}

using PictureRow = decltype(pictureRow(0.0f));

// The lines of the first count row values, count being 1 or more; no row
// value after the count-th is asked for.
template <SequenceOf<float> Values>
class PictureRows {
public:
    using value_type = PictureRow;

    constexpr PictureRows(Values rowValues, std::int64_t lines) : values{std::move(rowValues)}, count{lines} {}

    std::optional<PictureRow> next()
    {
        if (ended) return std::nullopt;
        const std::optional<float> y = values.next();
        if (!y) {
            ended = true;
            return std::nullopt;
        }
        if (count < 2)
            ended = true;
        else
            --count;
        return pictureRow(*y);
    }

private:
    Values values;
    std::int64_t count;
    bool ended = false;
};

template <SequenceOf<float> Values>
PictureRows<Values> pictureRows(Values values, std::int64_t count)
{
    return PictureRows<Values>{std::move(values), count};
}

// The lines one after another, each followed by a line feed.
template <SequenceOf<PictureRow> Rows>
class LinesText {
public:
    using value_type = char32_t;

    constexpr explicit LinesText(Rows lines) : rows{std::move(lines)} {}

    std::optional<char32_t> next()
    {
        if (!line && !(line = rows.next())) return std::nullopt;
        if (auto c = line->next()) return c;
        line.reset();
        return U'\n';
    }

private:
    Rows rows;
    std::optional<PictureRow> line;
};

// The whole picture, one character at a time: 37 lines of 79 characters,
// from the lowest imaginary part down the page.
inline auto pictureText() { return LinesText{pictureRows(coordinateSequence(rowStart, rowSecond), rowCount)}; }
