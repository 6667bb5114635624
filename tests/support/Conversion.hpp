/*
 * Converts text between encodings through iconv and throws std::runtime_error when that fails. The
 * other helpers all end in converted. They treat a char32_t string as UTF-32LE bytes, which holds
 * on a little-endian machine.
 */
#pragma once

// Expected bytes come from glibc's iconv, so that the tests do not lean on the
// encoders they check.

#include <iconv.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

inline std::string converted(std::string bytes, const std::string& to, const std::string& from = "UTF-8")
{
    const iconv_t converter = ::iconv_open(to.c_str(), from.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error{"no iconv from " + from + " to " + to};
    // Room for four bytes out per byte in, as ASCII needs from UTF-8 to UTF-32LE: 3 bytes become
    // 12.
    std::string result(4 * bytes.size(), '\0');
    char* in = bytes.data();
    std::size_t inLeft = bytes.size();
    char* out = result.data();
    std::size_t outLeft = result.size();
    const bool done = ::iconv(converter, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1);
    // The close stands first in the test, so the descriptor is released even when the conversion
    // failed.
    if (::iconv_close(converter) != 0 || !done)
        throw std::runtime_error{"iconv from " + from + " to " + to + " failed"};
    result.resize(result.size() - outLeft);
    return result;
}

inline std::string encodedIn(const std::string& codeset, std::u32string_view text)
{
    return converted({reinterpret_cast<const char*>(text.data()), sizeof(char32_t) * text.size()}, codeset, "UTF-32LE");
}

inline std::string utf8(std::u32string_view text) { return encodedIn("UTF-8", text); }

inline std::u32string decodedUtf8(const std::string& bytes)
{
    const std::string units = converted(bytes, "UTF-32LE");
    std::u32string text(units.size() / sizeof(char32_t), U'\0');
    std::memcpy(text.data(), units.data(), units.size());
    return text;
}
