/*
 * Turns a point of the plane into its picture character: the orbit's leading run inside the escape
 * radius, capped at the ramp's last index, is itself the index.
 */
#include "EscapeCount.hpp"

std::u32string_view characterRamp()
{
    static const auto ramp = decodeUtf8(characterRampBytes);
    return ramp.text();
}

std::int64_t maxEscapeCount()
{
    static const std::int64_t count = lastIndexOf(characterRamp());
    return count;
}

char32_t firstRampCharacter()
{
    static const char32_t first = characterRamp().front();
    return first;
}

std::int64_t escapeCount(Point c)
{
    return boundedLength(LeadingWhile{orbit(c), isInside}, maxEscapeCount(), 0);
}

char32_t pointCharacter(Point c)
{
    const std::int64_t limit = maxEscapeCount();
    // With a one-character ramp the limit is 0, so no orbit is run.
    if (limit <= 0) return firstRampCharacter();
    return characterRamp()[static_cast<std::size_t>(escapeCount(c))];
}
