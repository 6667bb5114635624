/*
 * Exercises the encoders that turn UTF-32 characters into a codeset's bytes, both the built-in UTF
 * forms and those that go through iconv. The tests state input, room and expected outcome;
 * encodeInto makes one call on a guarded buffer, and expectEncoded compares the outcome, both
 * counts and the bytes. Bytes converted by glibc serve as the reference for the built-in forms. An
 * encoder carries state from call to call, such as a mark already written or a shift, so several
 * tests make successive calls on one encoder and depend on their order.
 */
#include "TextEncoder.hpp"
#include "support/Conversion.hpp"

#include <gtest/gtest.h>

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Values must lie in 0 to 255, since the cast keeps only the low eight bits: 0x1FF would become
// 0xFF.
Bytes bytes(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values) out.push_back(static_cast<unsigned char>(v));
    return out;
}

Bytes asciiBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The value iconv_open returns on failure, which an IconvHandle that owns nothing holds as well.
iconv_t noDescriptor() { return reinterpret_cast<iconv_t>(-1); }

// glibc's own converter from UTF-32LE, used as the independent reference for
// the built-in encoders.
Bytes referenceBytes(const char* toCode, std::span<const char32_t> characters)
{
    const std::string reference = encodedIn(toCode, {characters.data(), characters.size()});
    // A plain char holding 0xE2 may read as -30; the conversion to unsigned char makes it 226
    // again, so that it compares equal to an encoder's byte.
    return Bytes(reference.begin(), reference.end());
}

// Built on the first call and shared afterwards, in ascending order: 0x110000 code points less the
// 0x800 surrogates leave 1,112,064 values.
const std::vector<char32_t>& everyScalarValue()
{
    static const std::vector<char32_t> values = [] {
        std::vector<char32_t> all;
        for (char32_t c = 0; c <= 0x10FFFF; ++c)
            if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
        return all;
    }();
    return values;
}

struct Result {
    Encoded encoded;
    Bytes written;
};

// Encodes into a room of roomSize bytes at the start of a larger buffer, and
// checks that nothing beyond the bytes reported was touched.
Result encodeInto(TextEncoder& encoder, std::u32string_view characters, std::size_t roomSize)
{
    constexpr unsigned char untouched = 0xA5;
    // The eight bytes after the room are a guard: a short overrun lands in them and shows as a
    // changed value, instead of leaving the buffer.
    Bytes buffer(roomSize + 8, untouched);
    const Encoded encoded = encodeCharacters(encoder, characters, std::span{buffer}.first(roomSize));
    EXPECT_LE(encoded.consumed, characters.size());
    EXPECT_LE(encoded.written, roomSize);
    // A failed EXPECT_LE lets the test go on, so min keeps the iterator inside the buffer even
    // when the encoder reports more than the room.
    const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(encoded.written, roomSize));
    // Starts right after the reported bytes, so it covers the unused part of the room as well as
    // the guard. Half a character left behind there fails too.
    EXPECT_TRUE(std::all_of(end, buffer.end(), [](unsigned char b) { return b == untouched; }))
        << "bytes written beyond the " << encoded.written << " reported";
    return {encoded, Bytes(buffer.begin(), end)};
}

void expectEncoded(const Result& result, EncodeOutcome outcome, std::size_t consumed, const Bytes& written)
{
    EXPECT_EQ(result.encoded.outcome, outcome);
    EXPECT_EQ(result.encoded.consumed, consumed);
    EXPECT_EQ(result.encoded.written, written.size());
    EXPECT_EQ(result.written, written);
}

// Dropping hyphens and raising case is all that happens to a name: "-utf--8-" becomes UTF8 and
// finds the built-in encoder, while an underscore or a trailing space stays in the name and sends
// it to iconv.
TEST(EncoderChoice, ComparesTheNameWithoutHyphensInUpperCase)
{
    const struct {
        std::string_view name;
        std::string_view normalised;
        EncoderKind kind;
    } cases[] = {
        {"UTF-8", "UTF8", EncoderKind::Utf8},
        {"utf8", "UTF8", EncoderKind::Utf8},
        {"Utf-8", "UTF8", EncoderKind::Utf8},
        {"U-T-F-8", "UTF8", EncoderKind::Utf8},
        {"-utf--8-", "UTF8", EncoderKind::Utf8},
        {"UTF_8", "UTF_8", EncoderKind::Iconv},
        {"UTF-8 ", "UTF8 ", EncoderKind::Iconv},
        {"utf-16", "UTF16", EncoderKind::Utf16WithMark},
        {"UTF-16BE", "UTF16BE", EncoderKind::Utf16BigEndian},
        {"utf-16-le", "UTF16LE", EncoderKind::Utf16LittleEndian},
        {"UTF-32", "UTF32", EncoderKind::Utf32WithMark},
        {"UTF-32be", "UTF32BE", EncoderKind::Utf32BigEndian},
        {"UTF-32LE", "UTF32LE", EncoderKind::Utf32LittleEndian},
        {"UTF-7", "UTF7", EncoderKind::Iconv},
        {"UCS-4", "UCS4", EncoderKind::Iconv},
        {"ANSI_X3.4-1968", "ANSI_X3.41968", EncoderKind::Iconv},
        {"ISO-8859-1", "ISO88591", EncoderKind::Iconv},
        {"", "", EncoderKind::Iconv},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string{"codeset \""} + std::string{row.name} + "\"");
        EXPECT_EQ(normalisedCodesetName(row.name), row.normalised);
        EXPECT_EQ(encoderKindFor(row.name), row.kind);
    }
}

TEST(EncoderChoice, TheLocaleEncoderFollowsTheCodesetTheSystemReports)
{
    EXPECT_EQ(localeCodesetName(), ::nl_langinfo(CODESET));
    // Equal addresses show that both calls refer to one lasting string, not to a copy made for
    // each call.
    EXPECT_EQ(&localeCodesetName(), &localeCodesetName());
    TextEncoder encoder = openLocaleEncoder();
    EXPECT_EQ(encoder.kind, encoderKindFor(::nl_langinfo(CODESET)));
    closeEncoder(encoder);
}

struct BuiltInForm {
    const char* codeset;
    const char* reference;  // glibc's name for the same bytes without a mark
    Bytes mark;
};

// UTF-16 and UTF-32 without a byte order in the name come out big-endian behind a mark. Their
// reference is therefore the BE codeset, which adds no mark of its own, and the mark is compared
// separately.
const BuiltInForm builtInForms[] = {
    {"UTF-8", "UTF-8", {}},
    {"UTF-16", "UTF-16BE", bytes({0xFE, 0xFF})},
    {"UTF-16BE", "UTF-16BE", {}},
    {"UTF-16LE", "UTF-16LE", {}},
    {"UTF-32", "UTF-32BE", bytes({0x00, 0x00, 0xFE, 0xFF})},
    {"UTF-32BE", "UTF-32BE", {}},
    {"UTF-32LE", "UTF-32LE", {}},
};

TEST(BuiltInEncoders, EveryScalarValueComesOutAsGlibcEncodesIt)
{
    const std::vector<char32_t>& all = everyScalarValue();
    for (const BuiltInForm& form : builtInForms) {
        SCOPED_TRACE(form.codeset);
        TextEncoder encoder = openEncoder(form.codeset);
        // Through iconv the comparison below would only set glibc against itself.
        ASSERT_NE(encoder.kind, EncoderKind::Iconv);
        // No form needs more than four bytes for a character, so this room suffices for all of
        // them; UTF-32 with its mark fills it exactly.
        Bytes room(form.mark.size() + 4 * all.size());
        const Encoded encoded = encodeCharacters(encoder, all, room);
        EXPECT_EQ(encoded.outcome, EncodeOutcome::InputUsedUp);
        EXPECT_EQ(encoded.consumed, all.size());
        // Has to stop the test on failure, because subspan below needs an offset within the
        // written bytes.
        ASSERT_GE(encoded.written, form.mark.size());
        EXPECT_TRUE(std::equal(form.mark.begin(), form.mark.end(), room.begin()));
        const Bytes reference = referenceBytes(form.reference, all);
        const auto text = std::span{room}.first(encoded.written).subspan(form.mark.size());
        // std::mismatch gets no end for the reference, so unequal sizes must stop the test before
        // it could read past it.
        ASSERT_EQ(text.size(), reference.size());
        const auto [at, expected] = std::mismatch(text.begin(), text.end(), reference.begin());
        // The streamed message is evaluated only when the check fails, so the iterators are not
        // dereferenced at the end.
        EXPECT_TRUE(at == text.end()) << "first difference at text byte " << (at - text.begin()) << ": " << int{*at}
                                      << " instead of " << int{*expected};
        closeEncoder(encoder);
    }
}

TEST(BuiltInEncoders, StopInFrontOfASurrogateOrAValueBeyondUnicode)
{
    // The limits of the high and low surrogates with one value from between, then the first value
    // after 0x10FFFF and the largest of 32 bits.
    const char32_t invalid[] = {0xD800, 0xD83D, 0xDBFF, 0xDC00, 0xDFFF, 0x110000, 0xFFFFFFFF};
    for (const BuiltInForm& form : builtInForms) {
        for (const char32_t bad : invalid) {
            // The longest text, "U+FFFFFFFF", takes 11 bytes with its terminator.
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(bad));
            SCOPED_TRACE(std::string{form.codeset} + " before " + code);
            // A high surrogate followed by a low one is still two surrogates.
            const char32_t characters[] = {U'o', U'k', bad, 0xDE00, U'x'};
            const std::u32string_view run{characters, std::size(characters)};
            TextEncoder encoder = openEncoder(form.codeset);
            Bytes before = form.mark;
            const Bytes ok = referenceBytes(form.reference, run.substr(0, 2));
            before.insert(before.end(), ok.begin(), ok.end());
            // What precedes the bad value is still delivered: UTF-16 gives FE FF 00 6F 00 6B and
            // reports 2 consumed.
            expectEncoded(encodeInto(encoder, run, 64), EncodeOutcome::InvalidCharacter, 2, before);
            // Resuming at the bad value makes no progress, and the empty result also shows that
            // the mark is not repeated.
            expectEncoded(encodeInto(encoder, run.substr(2), 64), EncodeOutcome::InvalidCharacter, 0, {});
        }
    }
}

// In the UTF-16BE case with room for five bytes, the first character takes two and the three left
// would hold only half of the pair D83D DE00, so one character is consumed and two bytes are
// written. Input that is used up wins over a full room: an exact fit and an empty run in no room
// both give InputUsedUp.
TEST(BuiltInEncoders, FillTheRoomWithWholeCharactersOnly)
{
    const struct {
        const char* why;
        const char* codeset;
        std::u32string_view run;
        std::size_t room;
        EncodeOutcome outcome;
        std::size_t consumed;
        Bytes written;
    } cases[] = {
        {"three bytes of the atom in two", "UTF-8", U"a\u269B", 3, EncodeOutcome::OutputFull, 1, bytes({0x61})},
        {"the atom fits exactly", "UTF-8", U"a\u269B", 4, EncodeOutcome::InputUsedUp, 2,
         bytes({0x61, 0xE2, 0x9A, 0x9B})},
        {"four bytes in three", "UTF-8", U"\U0001F600", 3, EncodeOutcome::OutputFull, 0, {}},
        {"no room at all", "UTF-8", U"a", 0, EncodeOutcome::OutputFull, 0, {}},
        {"an empty run needs no room", "UTF-8", U"", 0, EncodeOutcome::InputUsedUp, 0, {}},
        {"a surrogate pair is not split", "UTF-16BE", U"a\U0001F600", 5, EncodeOutcome::OutputFull, 1,
         bytes({0x00, 0x61})},
        {"a surrogate pair fits exactly", "UTF-16LE", U"\U0001F600", 4, EncodeOutcome::InputUsedUp, 1,
         bytes({0x3D, 0xD8, 0x00, 0xDE})},
        {"four bytes in three, UTF-32", "UTF-32LE", U"ab", 7, EncodeOutcome::OutputFull, 1,
         bytes({0x61, 0x00, 0x00, 0x00})},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        TextEncoder encoder = openEncoder(row.codeset);
        expectEncoded(encodeInto(encoder, row.run, row.room), row.outcome, row.consumed, row.written);
    }
}

// One step of a sequence of calls: the room and characters given, then what must come back.
struct Call {
    std::size_t room;
    std::u32string_view run;
    EncodeOutcome outcome;
    std::size_t consumed;
    Bytes written;
};

// The mark counts as written but consumes no character. With room 3, UTF-16 writes its two bytes,
// has one left and reports OutputFull with 0 consumed; the next call then needs just two bytes for
// the space. With room 1 nothing is written, and the mark is still due on the next call.
TEST(BuiltInEncoders, WriteTheMarkWholeAndOnceInAnEncodersLife)
{
    const struct {
        const char* why;
        const char* codeset;
        std::vector<Call> calls;  // one after another on one encoder
    } cases[] = {
        {"UTF-16 waits for room for its mark",
         "UTF-16",
         {{1, U" ", EncodeOutcome::OutputFull, 0, {}},
          {4, U" ", EncodeOutcome::InputUsedUp, 1, bytes({0xFE, 0xFF, 0x00, 0x20})},
          {4, U"  ", EncodeOutcome::InputUsedUp, 2, bytes({0x00, 0x20, 0x00, 0x20})}}},
        {"UTF-16 keeps its mark when the character does not fit",
         "UTF-16",
         {{3, U" ", EncodeOutcome::OutputFull, 0, bytes({0xFE, 0xFF})},
          {2, U" ", EncodeOutcome::InputUsedUp, 1, bytes({0x00, 0x20})}}},
        {"UTF-32 waits for room for its mark",
         "utf-32",
         {{3, U" ", EncodeOutcome::OutputFull, 0, {}},
          {8, U" ", EncodeOutcome::InputUsedUp, 1, bytes({0x00, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x20})},
          {4, U" ", EncodeOutcome::InputUsedUp, 1, bytes({0x00, 0x00, 0x00, 0x20})}}},
        {"a mark even before an empty run",
         "UTF-32",
         {{4, U"", EncodeOutcome::InputUsedUp, 0, bytes({0x00, 0x00, 0xFE, 0xFF})},
          {4, U"", EncodeOutcome::InputUsedUp, 0, {}}}},
        {"UTF-8 has no mark", "UTF-8", {{1, U" ", EncodeOutcome::InputUsedUp, 1, bytes({0x20})}}},
        {"UTF-16BE has no mark", "UTF-16BE", {{2, U" ", EncodeOutcome::InputUsedUp, 1, bytes({0x00, 0x20})}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        // Opened once for the whole row, since the encoder itself remembers whether its mark is
        // out; a new one for each call would write it again.
        TextEncoder encoder = openEncoder(row.codeset);
        for (std::size_t i = 0; i < row.calls.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i + 1));
            const Call& call = row.calls[i];
            expectEncoded(encodeInto(encoder, call.run, call.room), call.outcome, call.consumed, call.written);
        }
    }
}

TEST(IconvEncoder, StopsInFrontOfTheFirstCharacterAsciiCannotHold)
{
    const std::u32string_view ascii = U"  ,.`\"~:;-!|?/<>X+={^0#%&@8*$";
    std::u32string run;
    while (run.size() < 454) run.push_back(ascii[run.size() % ascii.size()]);
    // Taken before the other characters are appended, while each one is ASCII and fits a byte of
    // the same value.
    const Bytes asciiPart(run.begin(), run.end());
    // The two atoms stand at 454 and 455, and the three ASCII characters after them at 456 to 458,
    // which gives the offsets used below.
    run += U"\u269B\u269B<>\n";

    TextEncoder encoder = openEncoder("ANSI_X3.4-1968");
    ASSERT_EQ(encoder.kind, EncoderKind::Iconv);
    // Viewed only now that the run is complete, as appending could move its storage.
    const std::u32string_view text = run;
    expectEncoded(encodeInto(encoder, text, 8096), EncodeOutcome::InvalidCharacter, 454, asciiPart);
    expectEncoded(encodeInto(encoder, text.substr(454), 8096), EncodeOutcome::InvalidCharacter, 0, {});
    // The converter goes on past the character it could not take.
    expectEncoded(encodeInto(encoder, text.substr(456), 8096), EncodeOutcome::InputUsedUp, 3, asciiBytes("<>\n"));
    closeEncoder(encoder);
}

TEST(IconvEncoder, FillsTheRoomWithWholeCharacters)
{
    TextEncoder encoder = openEncoder("ISO-8859-1");
    const std::u32string_view text = U"h\u00E9llo";
    // ISO-8859-1 takes one byte for each character, so three bytes hold three of the five. The
    // calls after this one resume at offset 3, the count consumed here.
    expectEncoded(encodeInto(encoder, text, 3), EncodeOutcome::OutputFull, 3, bytes({0x68, 0xE9, 0x6C}));
    expectEncoded(encodeInto(encoder, text.substr(3), 0), EncodeOutcome::OutputFull, 0, {});
    expectEncoded(encodeInto(encoder, text.substr(3), 2), EncodeOutcome::InputUsedUp, 2, asciiBytes("lo"));
    expectEncoded(encodeInto(encoder, U"", 0), EncodeOutcome::InputUsedUp, 0, {});
    closeEncoder(encoder);
}

// The first call writes the escape 1B 24 42 and then the character's two bytes. The second writes
// two bytes only, because the converter stays shifted between calls; resetting it would bring the
// escape again. A room of 16 leaves space to spare, so a missing shift back is not for want of
// room.
TEST(IconvEncoder, KeepsAStatefulCodesetsShiftAcrossCallsAndNeverClosesIt)
{
    TextEncoder encoder = openEncoder("ISO-2022-JP");
    // The shift into JIS X 0208 comes once, and the shift back never does.
    expectEncoded(encodeInto(encoder, U"\u65E5", 16), EncodeOutcome::InputUsedUp, 1,
                  bytes({0x1B, 0x24, 0x42, 0x46, 0x7C}));
    expectEncoded(encodeInto(encoder, U"\u672C", 16), EncodeOutcome::InputUsedUp, 1, bytes({0x4B, 0x5C}));
    closeEncoder(encoder);
}

// Gives 0 when nothing is thrown, which equals no error number, so an expected failure that does
// not come is noticed. Exceptions of other types pass through and fail the test.
int encoderFailureNumber(auto&& action)
{
    try {
        action();
    } catch (const EncoderFailure& failure) {
        return failure.errorNumber;
    }
    return 0;
}

TEST(IconvEncoder, FailsWithTheNumberOfTheFailedCall)
{
    EXPECT_EQ(encoderFailureNumber([] { openEncoder("NO-SUCH-CODESET"); }), EINVAL);
    // The underscore survives normalisation, so this name goes to iconv, which does not know it.
    EXPECT_EQ(encoderFailureNumber([] { openEncoder("UTF_8"); }), EINVAL);

    // A released encoder holds no descriptor, which iconv answers with EBADF.
    TextEncoder encoder = openEncoder("ISO-8859-1");
    closeEncoder(encoder);
    EXPECT_EQ(encoder.converter.get(), noDescriptor());
    Bytes room(8);
    EXPECT_EQ(encoderFailureNumber([&] { encodeCharacters(encoder, std::u32string_view{U"a"}, room); }), EBADF);
    // Closing again with no descriptor held must be allowed.
    closeEncoder(encoder);
}

// The descriptors are opened directly, so that get() can be compared with known values as
// ownership passes from a to b to c.
TEST(IconvHandle, HasOneOwnerAndClosesWhatItOwns)
{
    const iconv_t first = ::iconv_open("ISO-8859-1", "UTF-32LE");
    const iconv_t second = ::iconv_open("ISO-8859-1", "UTF-32LE");
    ASSERT_NE(first, noDescriptor());
    ASSERT_NE(second, noDescriptor());
    IconvHandle a{first};
    IconvHandle b{std::move(a)};
    // A handle moved from must hold nothing, or its destructor would close the descriptor that b
    // now owns.
    EXPECT_EQ(a.get(), noDescriptor());
    EXPECT_EQ(b.get(), first);
    IconvHandle c{second};
    c = std::move(b);  // closes second
    EXPECT_EQ(b.get(), noDescriptor());
    EXPECT_EQ(c.get(), first);
    // The move onto itself goes through a reference because compilers warn about the direct form.
    // The handle must keep its descriptor here, not close it first and then take back a dead one.
    auto& self = c;
    c = std::move(self);
    EXPECT_EQ(c.get(), first);
}

}  // namespace
