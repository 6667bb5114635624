/*
 * Checks that the character ramp and its UTF-8 decoder count decoded characters rather than bytes,
 * so the highest escape count stays a valid ramp index.
 */
#include "CharacterRamp.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(CharacterRamp, HoldsThirtyCharactersWithTheAtomAsOne)
{
    const std::u32string_view ramp = characterRamp();
    EXPECT_EQ(ramp, std::u32string_view{U"  ,.`\"~:;-!|?/\u269B<>X+={^0#%&@8*$"});
    // Fatal on mismatch, so the indexing below never runs past a shorter ramp.
    ASSERT_EQ(ramp.size(), 30u);
    EXPECT_EQ(ramp[14], U'\u269B');
    EXPECT_EQ(ramp[15], U'<');
    // 29 one-byte characters, three bytes for the atom and the terminating NUL make 33.
    EXPECT_EQ(sizeof characterRampBytes, 33u);
    EXPECT_EQ(maxEscapeCount(), 29);
    EXPECT_EQ(firstRampCharacter(), U' ');
}

TEST(CharacterRamp, LastIndexCountsDecodedCharactersNotBytes)
{
    static constexpr auto one = decodeUtf8("x");
    // Sequences of 1, 2, 3, 4 and 1 bytes: 11 bytes decode to five characters, so the last index
    // is 4.
    static constexpr auto mixed = decodeUtf8("a\xC3\xA9\xE2\x9A\x9B\xF0\x9F\x98\x80z");
    EXPECT_EQ(lastIndexOf(one.text()), 0);
    EXPECT_EQ(mixed.text(), std::u32string_view{U"a\u00E9\u269B\U0001F600z"});
    EXPECT_EQ(lastIndexOf(mixed.text()), 4);
}

}  // namespace
