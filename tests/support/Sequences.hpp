#pragma once

#include "Sequence.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

// Passes the elements of a sequence on and counts how often it was asked.
template <Sequence S>
class Counted {
public:
    using value_type = typename S::value_type;

    Counted(S s, std::int64_t& counter) : source{std::move(s)}, asked{&counter} {}

    std::optional<value_type> next()
    {
        ++*asked;
        return source.next();
    }

private:
    S source;
    std::int64_t* asked;
};

// length elements, or without end when length is negative.
class Ints {
public:
    using value_type = int;

    explicit Ints(std::int64_t length) : left{length} {}

    std::optional<int> next()
    {
        if (left == 0) return std::nullopt;
        if (left > 0) --left;
        return 0;
    }

private:
    std::int64_t left;
};

// A text that calls onAsk with the index of each position asked for, the end
// included, before answering.
class Scripted {
public:
    using value_type = char32_t;

    explicit Scripted(std::u32string text, std::function<void(std::size_t)> hook = {})
        : characters{std::move(text)}, onAsk{std::move(hook)}
    {
    }

    std::optional<char32_t> next()
    {
        if (onAsk) onAsk(position);
        if (position == characters.size()) return std::nullopt;
        return characters[position++];
    }

private:
    std::u32string characters;
    std::function<void(std::size_t)> onAsk;
    std::size_t position = 0;
};

// Reads a float through a volatile, so the compiler cannot fold the
// arithmetic under test at compile time and the machine code is what runs.
inline float opaque(float value)
{
    volatile float copy = value;
    return copy;
}
