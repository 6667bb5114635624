#pragma once

#include <optional>
#include <string>
#include <string_view>

// How a failed operation on a file is described and reported.

enum class IoFailureKind {
    PermissionDenied,
    DoesNotExist,
    AlreadyExists,
    ResourceBusy,
    ResourceExhausted,
    ResourceVanished,
    IllegalOperation,
    InappropriateType,
    InvalidArgument,
    UnsupportedOperation,
    HardwareFault,
    Interrupted,
    Timeout,
    ProtocolError,
    UnsatisfiedConstraints,
    Failed,
};

// The words a kind is written as in a failure line.
std::string_view kindWord(IoFailureKind kind);

// The class of failure that a Linux error number stands for; Failed for
// every number without a class of its own.
IoFailureKind kindOfError(int errorNumber);

// A failed operation on a file. Raised as an exception where the failure
// happens and reported only by the top-level handler.
struct IoFailure {
    std::optional<std::string> fileName;      // as given to the open
    std::optional<std::string> openFileName;  // shown only without fileName
    std::string operation;                    // "openFile", "commitBuffer", "hClose"
    IoFailureKind kind = IoFailureKind::Failed;
    std::string description;
};

// The record of a failed system call: its kind from the error number and the
// system's message for it as the description.
IoFailure ioFailureFromError(std::string_view operation, int errorNumber, std::optional<std::string> fileName);

// "file: operation: kind (description)", leaving out absent or empty pieces.
std::string failureText(const IoFailure& failure);

// "programName: text" and a line feed on standard error, unbuffered; the text
// in the locale's encoding, or as it is when it cannot be converted. A failure
// to write the line is ignored: there is nowhere left to report it.
void writeFailureLine(std::string_view programName, std::string_view text) noexcept;

// The line of a failure with ENOMEM that has no file name and no operation
// word. It allocates nothing, so its text stays ASCII.
void writeOutOfMemoryLine(std::string_view programName) noexcept;
