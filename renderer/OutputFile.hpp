#pragma once

#include "Interruption.hpp"
#include "IoFailure.hpp"
#include "Sequence.hpp"
#include "TextEncoder.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Writing a text to the output file: characters gather in a buffer, are
// encoded in the locale's encoding into a byte buffer, and reach the file
// when that fills up, at every line feed on a terminal, and at the close.

inline constexpr char outputFileName[] = "Morvane_Mandlebrot.txt";

// Owns a file descriptor. The checked close is close(); the destructor only
// releases a descriptor that a failure left open.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : descriptor{fd} {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor();

    int get() const { return descriptor; }

    // Closes once, whatever the outcome; 0 or the error number of close.
    int close() noexcept;

private:
    int descriptor = -1;
};

inline constexpr std::size_t characterSlots = 2048;
inline constexpr std::size_t byteBufferSize = 8096;

struct OutputFile {
    // The buffers are left uninitialised: only what the counts cover is read.
    OutputFile(std::string fileName, FileDescriptor fd, bool terminal, TextEncoder textEncoder)
        : name{std::move(fileName)}, descriptor{std::move(fd)}, lineMode{terminal}, encoder{std::move(textEncoder)}
    {
    }

    std::string name;  // as opened; every failure record carries it
    FileDescriptor descriptor;
    bool lineMode;  // a terminal is written line by line
    TextEncoder encoder;
    std::array<char32_t, characterSlots> characters;  // not yet encoded
    std::size_t count = 0;
    std::array<unsigned char, byteBufferSize> bytes;  // encoded, not yet written
    std::size_t start = 0;
    std::size_t end = 0;
};

// Opens name for writing, creating it, and cuts a regular file to length
// zero. Raises an IoFailure with "openFile"; nothing is left open then.
OutputFile openOutputFile(std::string_view name);

// Encodes the waiting characters into the byte buffer, writing the buffer out
// whenever it cannot take more, and after the last one when writeOut is set.
// Raises an IoFailure with "commitBuffer".
void commitCharacters(OutputFile& file, bool writeOut);

// Takes c into the character buffer, committing the buffer first when it is
// full and after a line feed in line mode.
inline void storeCharacter(OutputFile& file, char32_t c)
{
    if (file.count + 1 >= characterSlots) commitCharacters(file, false);
    file.characters[file.count++] = c;
    if (c == U'\n' && file.lineMode) commitCharacters(file, true);
}

// Writes the whole byte buffer to the file, waiting while a non-blocking file
// accepts nothing. Raises an IoFailure with the caller's operation word.
void flushByteBuffer(OutputFile& file, std::string_view operation);

// Writes out what is buffered and closes the file and its encoder; the file
// is closed afterwards even when this raises an IoFailure with "hClose".
void closeOutputFile(OutputFile& file);

// Every character of text into the file, in order, then a final commit.
// Stops with Interruption before computing a character once it is requested.
template <SequenceOf<char32_t> Text>
void writeText(OutputFile& file, Text& text)
{
    for (;;) {
        throwIfInterrupted();
        const std::optional<char32_t> c = text.next();
        if (!c) break;
        storeCharacter(file, *c);
    }
    commitCharacters(file, false);
}

// Writes text to the file name and closes it. When the writing fails or is
// interrupted, the file is closed first, so that what was encoded reaches
// it; a failing close then takes the place of the writing's failure.
template <SequenceOf<char32_t> Text>
void writeOutputFile(std::string_view name, Text text)
{
    OutputFile file = openOutputFile(name);
    try {
        writeText(file, text);
    } catch (...) {
        closeOutputFile(file);
        throw;
    }
    closeOutputFile(file);
    // An interrupt during the final commit or the close waited for them.
    throwIfInterrupted();
}
