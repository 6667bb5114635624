#include "OutputFile.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : descriptor{std::exchange(other.descriptor, -1)} {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        close();
        descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() { close(); }

int FileDescriptor::close() noexcept
{
    if (descriptor == -1) return 0;
    // Not repeated on EINTR: Linux has released the descriptor either way.
    const int result = ::close(std::exchange(descriptor, -1));
    return result == -1 ? errno : 0;
}

namespace {

// A system call's result, and its error number or 0 when it did not fail.
template <class T>
struct CallResult {
    T value;
    int errorNumber;
};

// Takes errno straight after the call: a throw expression allocates before it
// reads its operand, and even a successful allocation may change errno.
template <class Call>
auto callOnce(Call call)
{
    const auto value = call();
    return CallResult<decltype(call())>{value, value == -1 ? errno : 0};
}

template <class Call>
auto repeatOnEintr(Call call)
{
    for (;;)
        if (const auto result = callOnce(call); result.errorNumber != EINTR) return result;
}

IoFailure openingFailure(std::string_view name, int errorNumber)
{
    return ioFailureFromError("openFile", errorNumber, std::string{name});
}

// A failure of the open file: it names the file both ways.
IoFailure fileFailure(const OutputFile& file, std::string_view operation, int errorNumber)
{
    IoFailure failure = ioFailureFromError(operation, errorNumber, file.name);
    failure.openFileName = file.name;
    return failure;
}

IoFailure invalidCharacter(std::string_view name, std::string_view operation)
{
    return IoFailure{std::string{name}, std::string{name}, std::string{operation}, IoFailureKind::InvalidArgument,
                     "invalid character"};
}

TextEncoder localeEncoder(std::string_view name)
{
    try {
        return openLocaleEncoder();
    } catch (const EncoderFailure& failure) {
        throw openingFailure(name, failure.errorNumber);
    }
}

// The name's bytes in the locale's encoding, as open takes them: the file
// system stores names as bytes.
std::string encodedName(std::string_view name)
{
    std::optional<std::string> path;
    try {
        path = inLocaleEncoding(name);
    } catch (const EncoderFailure& failure) {
        throw openingFailure(name, failure.errorNumber);
    }
    // open would take a NUL byte (UTF-16, UTF-32) for the name's end and
    // overwrite some other file.
    if (!path || path->find('\0') != std::string::npos) throw invalidCharacter(name, "openFile");
    return std::move(*path);
}

FileDescriptor openForWriting(const std::string& path, std::string_view name)
{
    const auto [fd, errorNumber] =
        repeatOnEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK, 0666); });
    if (errorNumber != 0) throw openingFailure(name, errorNumber);
    return FileDescriptor{fd};
}

bool isRegularFile(const FileDescriptor& fd, std::string_view name)
{
    struct stat status {};
    const int errorNumber = repeatOnEintr([&] { return ::fstat(fd.get(), &status); }).errorNumber;
    if (errorNumber != 0) throw openingFailure(name, errorNumber);
    return S_ISREG(status.st_mode);
}

void cutToLengthZero(const FileDescriptor& fd, std::string_view name)
{
    const int errorNumber = callOnce([&] { return ::ftruncate(fd.get(), 0); }).errorNumber;
    if (errorNumber != 0) throw openingFailure(name, errorNumber);
}

// Blocks until a non-blocking descriptor that answered EAGAIN takes data again.
void awaitWritable(const OutputFile& file, std::string_view operation)
{
    pollfd request{file.descriptor.get(), POLLOUT, 0};
    const int errorNumber = repeatOnEintr([&] { return ::poll(&request, 1, -1); }).errorNumber;
    if (errorNumber != 0) throw fileFailure(file, operation, errorNumber);
}

Encoded encodeWaiting(OutputFile& file, std::size_t position)
{
    const std::span<const char32_t> waiting{file.characters.data() + position, file.count - position};
    const std::span<unsigned char> room{file.bytes.data() + file.end, byteBufferSize - file.end};
    try {
        return encodeCharacters(file.encoder, waiting, room);
    } catch (const EncoderFailure& failure) {
        throw fileFailure(file, "commitBuffer", failure.errorNumber);
    }
}

}  // namespace

OutputFile openOutputFile(std::string_view name)
{
    const std::string path = encodedName(name);
    FileDescriptor fd = openForWriting(path, name);
    // Cut here rather than by O_TRUNC: only a regular file may be truncated.
    if (isRegularFile(fd, name)) cutToLengthZero(fd, name);
    TextEncoder encoder = localeEncoder(name);
    const bool lineMode = ::isatty(fd.get()) != 0;
    return OutputFile{std::string{name}, std::move(fd), lineMode, std::move(encoder)};
}

void commitCharacters(OutputFile& file, bool writeOut)
{
    std::size_t position = 0;
    do {
        const Encoded encoded = encodeWaiting(file, position);
        if (encoded.outcome == EncodeOutcome::InvalidCharacter && encoded.consumed == 0)
            throw invalidCharacter(file.name, "commitBuffer");
        file.end += encoded.written;
        position += encoded.consumed;
        const bool stuck = encoded.consumed == 0 && position < file.count;
        if (file.end == byteBufferSize || stuck) flushByteBuffer(file, "commitBuffer");
    } while (position < file.count);
    file.count = 0;
    if (writeOut && file.end > file.start) flushByteBuffer(file, "commitBuffer");
}

void flushByteBuffer(OutputFile& file, std::string_view operation)
{
    while (file.start < file.end) {
        const auto [written, errorNumber] = repeatOnEintr(
            [&] { return ::write(file.descriptor.get(), file.bytes.data() + file.start, file.end - file.start); });
        if (errorNumber == 0)
            file.start += static_cast<std::size_t>(written);
        else if (errorNumber == EAGAIN)
            awaitWritable(file, operation);
        else
            throw fileFailure(file, operation, errorNumber);
    }
    file.start = file.end = 0;
}

void closeOutputFile(OutputFile& file)
{
    std::optional<IoFailure> failure;
    if (file.end > file.start) {
        try {
            flushByteBuffer(file, "hClose");
        } catch (IoFailure& writeFailure) {
            failure = std::move(writeFailure);  // raised after the close
        }
    }
    if (const int closeError = file.descriptor.close(); closeError != 0 && !failure)
        failure = fileFailure(file, "hClose", closeError);
    closeEncoder(file.encoder);
    if (failure) throw std::move(*failure);
}
