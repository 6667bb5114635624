#include "TextEncoder.hpp"

#include <langinfo.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

// The characters' own memory is handed to iconv as UTF-32LE.
static_assert(std::endian::native == std::endian::little, "char32_t must be stored little-endian");
static_assert(sizeof(char32_t) == 4);

namespace {

// Compared with the seven built-in names, which are ASCII, so only ASCII
// letters can make a difference.
char asciiUpperCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isSurrogate(char32_t c) { return static_cast<std::uint32_t>(c) - 0xD800u < 0x800u; }

// No UTF form can carry a surrogate or a value beyond U+10FFFF.
bool isScalarValue(char32_t c) { return !isSurrogate(c) && c <= 0x10FFFF; }

std::span<const unsigned char> byteOrderMark(EncoderKind kind)
{
    static constexpr unsigned char utf16Mark[] = {0xFE, 0xFF};
    static constexpr unsigned char utf32Mark[] = {0x00, 0x00, 0xFE, 0xFF};
    switch (kind) {
    case EncoderKind::Utf16WithMark: return utf16Mark;
    case EncoderKind::Utf32WithMark: return utf32Mark;
    default: return {};
    }
}

// Each form gives the length of a character's bytes, so that a character
// that does not fit is never begun, and then stores them.
struct Utf8Form {
    static std::size_t length(std::uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

    static void put(std::uint32_t c, unsigned char* out)
    {
        const auto byte = [](std::uint32_t value) { return static_cast<unsigned char>(value); };
        switch (length(c)) {
        case 1: out[0] = byte(c); return;
        case 2:
            out[0] = byte(0xC0u | c >> 6);
            out[1] = byte(0x80u | (c & 0x3Fu));
            return;
        case 3:
            out[0] = byte(0xE0u | c >> 12);
            out[1] = byte(0x80u | (c >> 6 & 0x3Fu));
            out[2] = byte(0x80u | (c & 0x3Fu));
            return;
        default:
            out[0] = byte(0xF0u | c >> 18);
            out[1] = byte(0x80u | (c >> 12 & 0x3Fu));
            out[2] = byte(0x80u | (c >> 6 & 0x3Fu));
            out[3] = byte(0x80u | (c & 0x3Fu));
        }
    }
};

enum class ByteOrder { BigEndian, LittleEndian };

template <ByteOrder order, std::size_t width>
void putUnit(std::uint32_t unit, unsigned char* out)
{
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t shift = order == ByteOrder::BigEndian ? 8 * (width - 1 - i) : 8 * i;
        out[i] = static_cast<unsigned char>(unit >> shift);
    }
}

template <ByteOrder order>
struct Utf16Form {
    static std::size_t length(std::uint32_t c) { return c < 0x10000 ? 2 : 4; }

    static void put(std::uint32_t c, unsigned char* out)
    {
        if (c < 0x10000) return putUnit<order, 2>(c, out);
        const std::uint32_t offset = c - 0x10000;
        putUnit<order, 2>(0xD800u | offset >> 10, out);
        putUnit<order, 2>(0xDC00u | (offset & 0x3FFu), out + 2);
    }
};

template <ByteOrder order>
struct Utf32Form {
    static std::size_t length(std::uint32_t) { return 4; }

    static void put(std::uint32_t c, unsigned char* out) { putUnit<order, 4>(c, out); }
};

// Encodes characters into room after the written bytes already there.
template <class Form>
Encoded encodeInForm(std::span<const char32_t> characters, std::span<unsigned char> room, std::size_t written)
{
    std::size_t consumed = 0;
    for (const char32_t character : characters) {
        const auto c = static_cast<std::uint32_t>(character);
        if (!isScalarValue(c)) return {EncodeOutcome::InvalidCharacter, consumed, written};
        const std::size_t length = Form::length(c);
        if (length > room.size() - written) return {EncodeOutcome::OutputFull, consumed, written};
        Form::put(c, room.data() + written);
        written += length;
        ++consumed;
    }
    return {EncodeOutcome::InputUsedUp, consumed, written};
}

// The bytes the mark took, or nothing when it does not fit whole. Kinds
// without a mark take none.
std::optional<std::size_t> writeMarkOnce(TextEncoder& encoder, std::span<unsigned char> room)
{
    if (encoder.markWritten) return 0;
    const std::span<const unsigned char> mark = byteOrderMark(encoder.kind);
    if (room.size() < mark.size()) return std::nullopt;
    if (!mark.empty()) std::memcpy(room.data(), mark.data(), mark.size());
    encoder.markWritten = true;
    return mark.size();
}

Encoded encodeBuiltIn(TextEncoder& encoder, std::span<const char32_t> characters, std::span<unsigned char> room)
{
    const std::optional<std::size_t> markLength = writeMarkOnce(encoder, room);
    if (!markLength) return {EncodeOutcome::OutputFull, 0, 0};
    const std::size_t written = *markLength;
    switch (encoder.kind) {
    case EncoderKind::Utf8: return encodeInForm<Utf8Form>(characters, room, written);
    case EncoderKind::Utf16WithMark:
    case EncoderKind::Utf16BigEndian: return encodeInForm<Utf16Form<ByteOrder::BigEndian>>(characters, room, written);
    case EncoderKind::Utf16LittleEndian:
        return encodeInForm<Utf16Form<ByteOrder::LittleEndian>>(characters, room, written);
    case EncoderKind::Utf32WithMark:
    case EncoderKind::Utf32BigEndian: return encodeInForm<Utf32Form<ByteOrder::BigEndian>>(characters, room, written);
    case EncoderKind::Utf32LittleEndian:
        return encodeInForm<Utf32Form<ByteOrder::LittleEndian>>(characters, room, written);
    case EncoderKind::Iconv: break;
    }
    return {EncodeOutcome::InputUsedUp, 0, written};
}

EncodeOutcome iconvStopOutcome(int errorNumber)
{
    switch (errorNumber) {
    case EILSEQ: return EncodeOutcome::InvalidCharacter;
    case E2BIG: return EncodeOutcome::OutputFull;
    // Only an incomplete character at the end of the input, which whole
    // 4-byte characters never leave.
    case EINVAL: return EncodeOutcome::InputUsedUp;
    default: throw EncoderFailure{errorNumber};
    }
}

Encoded encodeWithIconv(const IconvHandle& converter, std::span<const char32_t> characters,
                        std::span<unsigned char> room)
{
    // A null input pointer would ask iconv for the closing shift sequence
    // and reset it; an empty run has nothing to convert anyway.
    if (characters.empty()) return {EncodeOutcome::InputUsedUp, 0, 0};
    char* in = const_cast<char*>(reinterpret_cast<const char*>(characters.data()));
    std::size_t inLeft = characters.size_bytes();
    // glibc's iconv refuses a null output pointer even with no room.
    char spare = 0;
    char* out = room.empty() ? &spare : reinterpret_cast<char*>(room.data());
    std::size_t outLeft = room.size();
    const std::size_t result = ::iconv(converter.get(), &in, &inLeft, &out, &outLeft);
    const int errorNumber = errno;
    const std::size_t consumed = (characters.size_bytes() - inLeft) / sizeof(char32_t);
    const std::size_t written = room.size() - outLeft;
    if (result != static_cast<std::size_t>(-1)) return {EncodeOutcome::InputUsedUp, consumed, written};
    return {iconvStopOutcome(errorNumber), consumed, written};
}

IconvHandle openConverter(const std::string& codesetName)
{
    const iconv_t descriptor = ::iconv_open(codesetName.c_str(), "UTF-32LE");
    const int errorNumber = errno;  // before the throw allocates
    if (descriptor == reinterpret_cast<iconv_t>(-1)) throw EncoderFailure{errorNumber};
    return IconvHandle{descriptor};
}

}  // namespace

IconvHandle::IconvHandle(IconvHandle&& other) noexcept : descriptor{std::exchange(other.descriptor, invalid())} {}

IconvHandle& IconvHandle::operator=(IconvHandle&& other) noexcept
{
    if (this != &other) {
        reset();
        descriptor = std::exchange(other.descriptor, invalid());
    }
    return *this;
}

void IconvHandle::reset() noexcept
{
    if (descriptor == invalid()) return;
    // iconv_close fails only for a descriptor that is not open, and this one
    // is; there would be nothing left to release either way.
    static_cast<void>(::iconv_close(std::exchange(descriptor, invalid())));
}

std::string normalisedCodesetName(std::string_view codesetName)
{
    std::string normalised;
    normalised.reserve(codesetName.size());
    for (const char c : codesetName)
        if (c != '-') normalised.push_back(asciiUpperCase(c));
    return normalised;
}

EncoderKind encoderKindFor(std::string_view codesetName)
{
    static constexpr std::pair<std::string_view, EncoderKind> builtIn[] = {
        {"UTF8", EncoderKind::Utf8},
        {"UTF16", EncoderKind::Utf16WithMark},
        {"UTF16BE", EncoderKind::Utf16BigEndian},
        {"UTF16LE", EncoderKind::Utf16LittleEndian},
        {"UTF32", EncoderKind::Utf32WithMark},
        {"UTF32BE", EncoderKind::Utf32BigEndian},
        {"UTF32LE", EncoderKind::Utf32LittleEndian},
    };
    const std::string normalised = normalisedCodesetName(codesetName);
    for (const auto& [name, kind] : builtIn)
        if (normalised == name) return kind;
    return EncoderKind::Iconv;
}

const std::string& localeCodesetName()
{
    // Read once, after start-up has taken the locale from the environment.
    static const std::string name = [] {
        const char* codeset = ::nl_langinfo(CODESET);
        return std::string{codeset != nullptr ? codeset : ""};
    }();
    return name;
}

TextEncoder openEncoder(std::string_view codesetName)
{
    const EncoderKind kind = encoderKindFor(codesetName);
    if (kind != EncoderKind::Iconv) return TextEncoder{.kind = kind, .markWritten = false, .converter = {}};
    // The name goes to iconv as the system gave it, not normalised.
    return TextEncoder{.kind = kind, .markWritten = false, .converter = openConverter(std::string{codesetName})};
}

TextEncoder openLocaleEncoder() { return openEncoder(localeCodesetName()); }

Encoded encodeCharacters(TextEncoder& encoder, std::span<const char32_t> characters, std::span<unsigned char> room)
{
    if (encoder.kind == EncoderKind::Iconv) return encodeWithIconv(encoder.converter, characters, room);
    return encodeBuiltIn(encoder, characters, room);
}

void closeEncoder(TextEncoder& encoder) noexcept { encoder.converter.reset(); }

std::optional<std::string> inLocaleEncoding(std::string_view asciiText)
{
    TextEncoder encoder = openLocaleEncoder();
    std::vector<char32_t> characters;
    for (const char c : asciiText) characters.push_back(static_cast<unsigned char>(c));
    // No encoding takes more than 16 bytes for an ASCII character, or for its mark.
    std::vector<unsigned char> bytes(16 * characters.size() + 16);
    const Encoded encoded = encodeCharacters(encoder, characters, bytes);
    closeEncoder(encoder);
    if (encoded.outcome != EncodeOutcome::InputUsedUp) return std::nullopt;
    return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(encoded.written));
}
