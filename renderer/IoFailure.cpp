/*
 * Turns failed system calls into IoFailure records and puts them on standard error as single
 * lines. An error number is sorted into a kind, which later supplies the fixed words of the line,
 * while the system's own message becomes the description. failureText joins the pieces into one
 * string; the line writers then pass their pieces through a stack buffer to the file descriptor.
 * Writing is the last resort, so those functions are noexcept and drop their own failures.
 */
#include "IoFailure.hpp"

#include "TextEncoder.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

std::string_view kindWord(IoFailureKind kind)
{
    switch (kind) {
    case IoFailureKind::PermissionDenied: return "permission denied";
    case IoFailureKind::DoesNotExist: return "does not exist";
    case IoFailureKind::AlreadyExists: return "already exists";
    case IoFailureKind::ResourceBusy: return "resource busy";
    case IoFailureKind::ResourceExhausted: return "resource exhausted";
    case IoFailureKind::ResourceVanished: return "resource vanished";
    case IoFailureKind::IllegalOperation: return "illegal operation";
    case IoFailureKind::InappropriateType: return "inappropriate type";
    case IoFailureKind::InvalidArgument: return "invalid argument";
    case IoFailureKind::UnsupportedOperation: return "unsupported operation";
    case IoFailureKind::HardwareFault: return "hardware fault";
    case IoFailureKind::Interrupted: return "interrupted";
    case IoFailureKind::Timeout: return "timeout";
    case IoFailureKind::ProtocolError: return "protocol error";
    // The word is misspelt on purpose: failure lines must read exactly so.
    case IoFailureKind::UnsatisfiedConstraints: return "unsatisified constraints";
    case IoFailureKind::Failed: return "failed";
    }
    return "failed";  // only for a value outside the enumeration
}

// Aliases (EWOULDBLOCK, EDEADLOCK, ENOTSUP) are the same numbers on Linux as
// EAGAIN, EDEADLK and EOPNOTSUPP, so they are not listed again.
IoFailureKind kindOfError(int errorNumber)
{
    // clang-format off
    switch (errorNumber) {
    case EPERM: case EACCES: case EFBIG: case EROFS: case EDQUOT:
        return IoFailureKind::PermissionDenied;
    case ENOENT: case ESRCH: case ENXIO: case ECHILD: case ENOMSG: case ENODATA: case ENONET:
    case ENETUNREACH: case ECONNREFUSED: case EHOSTDOWN: case EHOSTUNREACH:
        return IoFailureKind::DoesNotExist;
    case EINTR:
        return IoFailureKind::Interrupted;
    case EIO:
        return IoFailureKind::HardwareFault;
    case E2BIG: case EAGAIN: case ENOMEM: case ENFILE: case EMFILE: case ENOSPC: case EMLINK:
    case ENOLCK: case ENOSR: case EUSERS: case EMSGSIZE: case ENOBUFS: case ETOOMANYREFS:
        return IoFailureKind::ResourceExhausted;
    case ENOEXEC: case EBADF: case ENOTBLK: case EINVAL: case EDOM: case ENAMETOOLONG: case ELOOP:
    case ENOSTR: case EILSEQ: case ENOTSOCK: case EDESTADDRREQ: case ENOTCONN:
        return IoFailureKind::InvalidArgument;
    case EBUSY: case ETXTBSY: case EDEADLK: case EADDRINUSE:
        return IoFailureKind::ResourceBusy;
    case EEXIST: case EISCONN: case EALREADY: case EINPROGRESS:
        return IoFailureKind::AlreadyExists;
    case EXDEV: case ENODEV: case ESPIPE: case ERANGE: case ENOSYS: case EMULTIHOP: case ENOPROTOOPT:
    case ESOCKTNOSUPPORT: case EOPNOTSUPP: case EPFNOSUPPORT: case EAFNOSUPPORT: case EADDRNOTAVAIL:
        return IoFailureKind::UnsupportedOperation;
    case ENOTDIR: case EISDIR: case EBADMSG:
        return IoFailureKind::InappropriateType;
    case ENOTTY: case EREMOTE: case ESHUTDOWN:
        return IoFailureKind::IllegalOperation;
    case EPIPE: case EIDRM: case ENOLINK: case ECOMM: case EREMCHG: case ENETDOWN: case ENETRESET:
    case ECONNRESET: case ESTALE:
        return IoFailureKind::ResourceVanished;
    case ENOTEMPTY: case ESRMNT:
        return IoFailureKind::UnsatisfiedConstraints;
    case ETIME: case ETIMEDOUT:
        return IoFailureKind::Timeout;
    case EPROTO: case EPROTOTYPE: case EPROTONOSUPPORT:
        return IoFailureKind::ProtocolError;
    // Numbers not listed above end here, 0 among them, so every int gets a kind.
    default:
        return IoFailureKind::Failed;
    }
    // clang-format on
}

IoFailure ioFailureFromError(std::string_view operation, int errorNumber, std::optional<std::string> fileName)
{
    // A later strerror call may overwrite the message, so the record keeps its own copy in
    // description. A null pointer must not reach std::string, hence the empty text in its place.
    const char* message = std::strerror(errorNumber);
    return IoFailure{
        .fileName = std::move(fileName),
        .openFileName = std::nullopt,
        .operation = std::string{operation},
        .kind = kindOfError(errorNumber),
        .description = message != nullptr ? message : "",
    };
}

namespace {

// Which file the failure concerns, with its separator, or nothing.
std::string filePiece(const IoFailure& failure)
{
    // fileName wins when both names are set. With only openFileName "a.txt" the piece is "{handle:
    // a.txt}: ".
    if (failure.fileName) return *failure.fileName + ": ";
    if (failure.openFileName) return "{handle: " + *failure.openFileName + "}: ";
    return {};
}

std::string operationPiece(const std::string& operation)
{
    // The separator belongs to the piece, so an empty operation leaves no stray colon in the line.
    return operation.empty() ? std::string{} : operation + ": ";
}

std::string descriptionPiece(const std::string& description)
{
    return description.empty() ? std::string{} : " (" + description + ")";
}

// Nothing when the text cannot be converted, which may be the very failure
// that is being reported.
std::optional<std::string> convertedIfPossible(std::string_view text) noexcept
{
    // Only these two exceptions become an empty result; one of another type would end the process,
    // as the function is noexcept.
    try {
        return inLocaleEncoding(text);
    } catch (const EncoderFailure&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Writes until the bytes are out or a write fails; whether they are out.
bool writeAll(int fileDescriptor, std::string_view bytes) noexcept
{
    while (!bytes.empty()) {
        // write may take fewer bytes than offered; the loop then goes on with the rest.
        const ssize_t written = ::write(fileDescriptor, bytes.data(), bytes.size());
        // A result of 0 counts as failure too, or the loop could repeat forever without progress.
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Joins the pieces on the stack, so that a line needs no allocation and still
// goes out in one write, as long as a pipe would keep it whole.
void writeToStandardError(std::initializer_list<std::string_view> pieces) noexcept
{
    std::array<char, PIPE_BUF> buffer;
    std::size_t used = 0;
    // exchange hands over the old count and empties the buffer in one step, so the next byte goes
    // to index 0 whether or not the write succeeded.
    const auto writeOut = [&] { return writeAll(STDERR_FILENO, {buffer.data(), std::exchange(used, 0)}); };
    for (const std::string_view piece : pieces) {
        for (const char byte : piece) {
            // Flushes only when a further byte needs room: a line of exactly PIPE_BUF bytes still
            // goes out in a single write, and one byte more splits it in two.
            if (used == buffer.size() && !writeOut()) return;
            buffer[used++] = byte;
        }
    }
    // Sends what is left; with nothing buffered, writeAll makes no system call.
    writeOut();
}

}  // namespace

std::string failureText(const IoFailure& failure)
{
    // For fileName "a.txt", operation "openFile" and ENOENT this gives "a.txt: openFile: does not
    // exist (No such file or directory)". The kind is the one piece that is always present.
    return filePiece(failure) + operationPiece(failure.operation) + std::string{kindWord(failure.kind)} +
           descriptionPiece(failure.description);
}

void writeFailureLine(std::string_view programName, std::string_view text) noexcept
{
    // The converted string must outlive the write below, which only holds a view of it.
    // programName is written as it is, without conversion.
    const std::optional<std::string> converted = convertedIfPossible(text);
    writeToStandardError({programName, ": ", converted ? std::string_view{*converted} : text, "\n"});
}

void writeOutOfMemoryLine(std::string_view programName) noexcept
{
    // Builds no IoFailure and skips failureText, because their strings could need the very memory
    // that has run out. The pieces are views of existing text, laid out as failureText would with
    // no file and no operation.
    writeToStandardError({programName, ": ", kindWord(kindOfError(ENOMEM)), " (", std::strerror(ENOMEM), ")\n"});
}
