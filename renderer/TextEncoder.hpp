#pragma once

#include <iconv.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Characters to bytes in the locale's character encoding. The three UTF forms
// are encoded here; any other codeset goes through the system's iconv.
// An encoder does no I/O: it fills the room it is given and says why it
// stopped, and the caller decides what that means.

enum class EncodeOutcome {
    InputUsedUp,       // every character handed over is encoded
    OutputFull,        // the room left cannot take the next character's bytes
    InvalidCharacter,  // the next character has no representation, or is a surrogate
};

struct Encoded {
    EncodeOutcome outcome;
    std::size_t consumed;  // characters, always a prefix of the run
    std::size_t written;   // bytes, at the start of the room
};

enum class EncoderKind {
    Utf8,
    Utf16WithMark,  // FE FF once, then big-endian
    Utf16BigEndian,
    Utf16LittleEndian,
    Utf32WithMark,  // 00 00 FE FF once, then big-endian
    Utf32BigEndian,
    Utf32LittleEndian,
    Iconv,
};

// Raised when iconv_open or iconv fails; carries the call's errno.
struct EncoderFailure {
    int errorNumber;
};

// The codeset name without hyphens, in upper case: the form the built-in
// encoders are chosen by.
std::string normalisedCodesetName(std::string_view codesetName);

EncoderKind encoderKindFor(std::string_view codesetName);

// nl_langinfo(CODESET), read the first time an encoder is needed.
const std::string& localeCodesetName();

// Owns an iconv conversion descriptor; closes it when released.
class IconvHandle {
public:
    IconvHandle() = default;
    explicit IconvHandle(iconv_t handle) : descriptor{handle} {}
    IconvHandle(IconvHandle&& other) noexcept;
    IconvHandle& operator=(IconvHandle&& other) noexcept;
    ~IconvHandle() { reset(); }

    iconv_t get() const { return descriptor; }
    void reset() noexcept;

private:
    iconv_t descriptor = invalid();

    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }
};

class TextEncoder {
public:
    EncoderKind kind;
    bool markWritten = false;
    IconvHandle converter;  // for the iconv kind only
};

// A fresh encoder for the named codeset; for the iconv kind a fresh
// descriptor converting from "UTF-32LE" to the name as given. Raises
// EncoderFailure when iconv_open fails.
TextEncoder openEncoder(std::string_view codesetName);

// openEncoder for localeCodesetName().
TextEncoder openLocaleEncoder();

// Encodes characters into room, whole characters only. A byte-order mark
// goes first, once in the encoder's life, and only when it fits whole.
// Raises EncoderFailure when iconv fails other than on the character or room.
Encoded encodeCharacters(TextEncoder& encoder, std::span<const char32_t> characters, std::span<unsigned char> room);

void closeEncoder(TextEncoder& encoder) noexcept;

// An ASCII text in the locale's encoding, through an encoder of its own;
// nothing when a character has no representation. Raises EncoderFailure.
std::optional<std::string> inLocaleEncoding(std::string_view asciiText);
