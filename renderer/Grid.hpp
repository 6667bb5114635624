#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

// One axis of the sampling grid: a, b, and then each value the latest added
// to itself less the one before, every operation rounded to binary32.
// The sequence has no end.
class CoordinateSequence {
public:
    using value_type = float;

    constexpr CoordinateSequence(float a, float b) : before{a}, latest{b} {}

    constexpr std::optional<float> next()
    {
        if (taken < 2) return taken++ == 0 ? before : latest;
        const float s = latest + latest;
        const float value = s - before;
        before = latest;
        latest = value;
        return value;
    }

private:
    float before;
    float latest;
    int taken = 0;
};

constexpr CoordinateSequence coordinateSequence(float a, float b) { return {a, b}; }

// The start values, held as their exact bits: each second value is a rounded
// constant, and the picture's middle line depends on that rounding.
inline constexpr float columnStart = std::bit_cast<float>(0xC0100000u);   // -2.25
inline constexpr float columnSecond = std::bit_cast<float>(0xC00D89D9u);  // -2.2115386
inline constexpr float rowStart = std::bit_cast<float>(0xBFC00000u);      // -1.5
inline constexpr float rowSecond = std::bit_cast<float>(0xBFB55555u);     // -1.4166666

inline constexpr std::int64_t columnCount = 79;
inline constexpr std::int64_t rowCount = 37;

// The first N values of an axis.
template <std::size_t N>
constexpr std::array<float, N> firstValues(CoordinateSequence axis)
{
    std::array<float, N> values{};
    for (float& value : values) value = *axis.next();
    return values;
}

// The real parts of the columns, formed on first use and shared by every line.
inline const std::array<float, columnCount>& columnValues()
{
    static const auto values = firstValues<columnCount>(coordinateSequence(columnStart, columnSecond));
    return values;
}

// The imaginary parts of the lines, top to bottom.
constexpr std::array<float, rowCount> rowValues()
{
    return firstValues<rowCount>(coordinateSequence(rowStart, rowSecond));
}
