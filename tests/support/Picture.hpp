#pragma once

// The expected picture, from tests/picture.txt and never from the code under
// test. That file has the SHA-256 of an independent computation:
// 1f7e59a3eb3da05fcebf87d504da533f06d6bd8c5185951bf5c80d907c55895d

#include "Conversion.hpp"
#include "Files.hpp"

#include <sstream>
#include <string>
#include <vector>

// The picture as a UTF-8 locale gets it.
inline const std::string& pictureUtf8()
{
    static const std::string bytes = contents(OSTRALE_PICTURE);
    return bytes;
}

inline const std::u32string& pictureCharacters()
{
    static const std::u32string text = decodedUtf8(pictureUtf8());
    return text;
}

// The picture's lines in UTF-8, each with its line feed.
inline std::vector<std::string> pictureLines()
{
    std::vector<std::string> lines;
    std::istringstream in{pictureUtf8()};
    for (std::string line; std::getline(in, line);) lines.push_back(line + '\n');
    return lines;
}

// What an encoding without U+269B leaves in the file: everything before
// the first atom symbol.
inline std::string pictureBeforeFirstAtom() { return pictureUtf8().substr(0, 454); }
