#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

// A sequence produced on demand: each call of next() computes and yields the
// following element, or nothing once the sequence has ended. Nothing is
// computed before it is asked for, and an ended sequence stays ended.
// clang-format off
template <class S>
concept Sequence = requires(S s) {
    typename S::value_type;
    { s.next() } -> std::same_as<std::optional<typename S::value_type>>;
};
// clang-format on

template <class S, class T>
concept SequenceOf = Sequence<S> && std::same_as<typename S::value_type, T>;

// The elements of a span, front to back.
template <class T>
class SpanSequence {
public:
    using value_type = T;

    constexpr explicit SpanSequence(std::span<const T> elements) : rest{elements} {}

    constexpr std::optional<T> next()
    {
        if (rest.empty()) return std::nullopt;
        const T element = rest.front();
        rest = rest.subspan(1);
        return element;
    }

private:
    std::span<const T> rest;
};

// f applied to each element of s, when that element is asked for.
template <Sequence S, class F>
class Mapped {
public:
    using value_type = std::invoke_result_t<F&, typename S::value_type>;

    constexpr Mapped(S s, F f) : source{std::move(s)}, function{std::move(f)} {}

    constexpr std::optional<value_type> next()
    {
        if (auto element = source.next()) return std::invoke(function, *element);
        return std::nullopt;
    }

private:
    S source;
    F function;
};

// The leading elements of s for which holds(element) is true; the first one
// that fails ends the sequence and is not part of it.
template <Sequence S, class Predicate>
class LeadingWhile {
public:
    using value_type = typename S::value_type;

    constexpr LeadingWhile(S s, Predicate p) : source{std::move(s)}, holds{std::move(p)} {}

    constexpr std::optional<value_type> next()
    {
        if (ended) return std::nullopt;
        auto element = source.next();
        if (!element || !std::invoke(holds, *element)) {
            ended = true;
            return std::nullopt;
        }
        return element;
    }

private:
    S source;
    Predicate holds;
    bool ended = false;
};

// a plus the number of elements among the first n of s. Asks for no position
// beyond the n-th, and keeps none of the elements it counts.
template <Sequence S>
constexpr std::int64_t boundedLength(S&& s, std::int64_t n, std::int64_t a)
{
    std::int64_t counted = 0;
    while (s.next().has_value())
        if (++counted >= n) break;
    return a + counted;
}
