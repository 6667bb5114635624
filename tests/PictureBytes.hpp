#pragma once

#include "PictureText.hpp"

#include <string>
#include <string_view>

// UTF-8 of text, written out here so that the tests do not lean on the
// encoders they check.
inline std::string utf8(std::u32string_view text)
{
    std::string bytes;
    const auto byte = [&](char32_t value) { bytes += static_cast<char>(value); };
    for (const char32_t c : text) {
        if (c < 0x80) {
            byte(c);
        } else if (c < 0x800) {
            byte(0xC0 | c >> 6);
            byte(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            byte(0xE0 | c >> 12);
            byte(0x80 | (c >> 6 & 0x3F));
            byte(0x80 | (c & 0x3F));
        } else {
            byte(0xF0 | c >> 18);
            byte(0x80 | (c >> 12 & 0x3F));
            byte(0x80 | (c >> 6 & 0x3F));
            byte(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

// The picture's characters, in order.
inline const std::u32string& pictureCharacters()
{
    static const std::u32string text = [] {
        std::u32string all;
        auto characters = pictureText();
        while (const auto c = characters.next()) all += *c;
        return all;
    }();
    return text;
}

// The picture as a UTF-8 locale gets it.
inline const std::string& pictureUtf8()
{
    static const std::string bytes = utf8(pictureCharacters());
    return bytes;
}
