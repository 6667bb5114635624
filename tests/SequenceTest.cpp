/*
 * Checks that boundedLength adds to the accumulator the smaller of a sequence's length and the
 * limit, and counts through the Counted wrapper how many positions it asks for on the way.
 */
#include "Sequence.hpp"
#include "support/Sequences.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

struct BoundedCase {
    const char* why;
    std::int64_t length;  // negative: without end
    std::int64_t limit;
    std::int64_t accumulator;
    std::int64_t result;
    // One more than the positions counted when the sequence ends before the limit, as its end must
    // be asked for too: length 5 asks 6 under limit 29, but 5 under limit 5.
    std::int64_t positionsAsked;
};

TEST(BoundedLength, CountsUpToTheLimitAndAsksNoFurther)
{
    constexpr std::int64_t endless = -1;
    const BoundedCase cases[] = {
        {"an empty sequence gives the accumulator", 0, 5, 7, 7, 1},
        {"limit 1 never asks for a second position", endless, 1, 3, 4, 1},
        {"limit 29 on an endless sequence", endless, 29, 0, 29, 29},
        {"a shorter sequence is asked up to its end", 5, 29, 0, 5, 6},
        {"a sequence exactly as long as the limit", 5, 5, 0, 5, 5},
        {"a longer sequence stops at the limit", 5, 4, 10, 14, 4},
        {"the largest limit still ends with the sequence", 3, std::numeric_limits<std::int64_t>::max(), 0, 3, 4},
    };
    for (const BoundedCase& row : cases) {
        SCOPED_TRACE(row.why);
        std::int64_t asked = 0;
        EXPECT_EQ(boundedLength(Counted{Ints{row.length}, asked}, row.limit, row.accumulator), row.result);
        EXPECT_EQ(asked, row.positionsAsked);
    }
}

}  // namespace
