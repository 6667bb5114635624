/*
 * Moves whole files to and from strings, byte for byte.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

inline std::string contents(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    // A file that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>{in}, {}};
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    // Truncates first; the temporary closes the file at the semicolon.
    std::ofstream{path, std::ios::binary} << bytes;
}
