/*
 * Checks how a system error number becomes a failure record, how that record becomes text, and how
 * the text reaches standard error. Error numbers are compared with an independent table of kinds,
 * and texts with strings put together by hand. For the last step, standard error is pointed at a
 * temporary file whose bytes are read back, or at a device that refuses every write. The
 * redirection covers the whole process, so it is kept to the shortest scope that holds the call.
 */
#include "IoFailure.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The numbers are written as literals rather than as errno names, so the table stays independent
// of the system headers; a separate test ties the names to it.
struct KindRow {
    std::string_view word;
    std::initializer_list<int> numbers;  // Linux numbering
};

// Every number listed belongs to its row's kind; every other one is "failed".
const KindRow kindRows[] = {
    {"permission denied", {1, 13, 27, 30, 122}},
    {"does not exist", {2, 3, 6, 10, 42, 61, 64, 101, 111, 112, 113}},
    {"interrupted", {4}},
    {"hardware fault", {5}},
    {"resource exhausted", {7, 11, 12, 23, 24, 28, 31, 37, 63, 87, 90, 105, 109}},
    {"invalid argument", {8, 9, 15, 22, 33, 36, 40, 60, 84, 88, 89, 107}},
    {"resource busy", {16, 26, 35, 98}},
    {"already exists", {17, 106, 114, 115}},
    {"unsupported operation", {18, 19, 29, 34, 38, 72, 92, 94, 95, 96, 97, 99}},
    {"inappropriate type", {20, 21, 74}},
    {"illegal operation", {25, 66, 108}},
    {"resource vanished", {32, 43, 67, 70, 78, 100, 102, 104, 116}},
    {"unsatisified constraints", {39, 69}},
    {"timeout", {62, 110}},
    {"protocol error", {71, 91, 93}},
};

// Looks the number up row by row and falls back to "failed", so numbers such as 0, 14 and 103,
// which no row lists, are covered as well.
std::string_view expectedWord(int errorNumber)
{
    for (const KindRow& row : kindRows)
        for (int listed : row.numbers)
            if (listed == errorNumber) return row.word;
    return "failed";
}

TEST(KindOfError, EveryNumberUpTo150HasTheKindOfItsRow)
{
    // The highest number in the table is 122, so the range also runs over a stretch of numbers
    // that belong to no row. The two checks after the loop add a negative number and one far
    // beyond the range.
    for (int errorNumber = 0; errorNumber <= 150; ++errorNumber) {
        SCOPED_TRACE("error number " + std::to_string(errorNumber));
        EXPECT_EQ(kindWord(kindOfError(errorNumber)), expectedWord(errorNumber));
    }
    EXPECT_EQ(kindWord(kindOfError(-1)), "failed");
    EXPECT_EQ(kindWord(kindOfError(4096)), "failed");
}

TEST(KindOfError, TheSystemsNamesAndAliasesMeanTheListedNumbers)
{
    // Some names share a number on Linux: EAGAIN and EWOULDBLOCK are both 11, EDEADLK and
    // EDEADLOCK both 35. A switch over errno names can't list both of such a pair, so both are
    // looked up here.
    const struct {
        const char* name;
        int number;
        std::string_view word;
    } named[] = {
        {"EAGAIN", EAGAIN, "resource exhausted"},
        {"EWOULDBLOCK", EWOULDBLOCK, "resource exhausted"},
        {"EDEADLK", EDEADLK, "resource busy"},
        {"EDEADLOCK", EDEADLOCK, "resource busy"},
        {"EOPNOTSUPP", EOPNOTSUPP, "unsupported operation"},
        {"ENOTSUP", ENOTSUP, "unsupported operation"},
        {"ENOSPC", ENOSPC, "resource exhausted"},
        {"EDQUOT", EDQUOT, "permission denied"},
        {"EFBIG", EFBIG, "permission denied"},
        {"EROFS", EROFS, "permission denied"},
        {"EISDIR", EISDIR, "inappropriate type"},
        {"EFAULT", EFAULT, "failed"},
        {"ECONNABORTED", ECONNABORTED, "failed"},
    };
    for (const auto& row : named) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kindWord(kindOfError(row.number)), row.word);
    }
}

TEST(IoFailureFromError, TakesTheSystemsMessageAndNoOpenFileName)
{
    const IoFailure failure = ioFailureFromError("openFile", EACCES, "Morvane_Mandlebrot.txt");
    EXPECT_EQ(failure.fileName, "Morvane_Mandlebrot.txt");
    EXPECT_EQ(failure.openFileName, std::nullopt);
    EXPECT_EQ(failure.operation, "openFile");
    EXPECT_EQ(failure.kind, IoFailureKind::PermissionDenied);
    EXPECT_EQ(failure.description, std::strerror(EACCES));

    // An error number the system doesn't know still gives a usable failure: the kind falls back to
    // Failed and the description is whatever strerror says about it.
    const IoFailure unknown = ioFailureFromError("hClose", 9999, std::nullopt);
    EXPECT_EQ(unknown.fileName, std::nullopt);
    EXPECT_EQ(unknown.kind, IoFailureKind::Failed);
    EXPECT_EQ(unknown.description, std::strerror(9999));
}

struct TextCase {
    const char* why;
    IoFailure failure;
    std::string text;
};

TEST(FailureText, LaysOutThePresentPiecesWithTheirSeparators)
{
    const std::string name = "Morvane_Mandlebrot.txt";
    // The full layout is "file: operation: kind (description)". An absent file name is replaced by
    // the open file's name inside "{handle: ...}", and with neither present the piece goes away
    // together with its separator. Absent and empty differ for the file name, since an empty one
    // still leaves ": ", whereas an empty operation or description vanishes completely.
    const TextCase cases[] = {
        {"a file that cannot be created", ioFailureFromError("openFile", EACCES, name),
         name + ": openFile: permission denied (" + std::strerror(EACCES) + ")"},
        {"a full disk at the close", ioFailureFromError("hClose", ENOSPC, name),
         name + ": hClose: resource exhausted (" + std::strerror(ENOSPC) + ")"},
        {"a character the encoding cannot represent",
         {name, std::nullopt, "commitBuffer", IoFailureKind::InvalidArgument, "invalid character"},
         name + ": commitBuffer: invalid argument (invalid character)"},
        {"only the open file's name, no description",
         {std::nullopt, name, "hClose", IoFailureKind::HardwareFault, ""},
         "{handle: " + name + "}: hClose: hardware fault"},
        {"the file name wins over the open file's name",
         {"given", "opened", "hClose", IoFailureKind::HardwareFault, ""},
         "given: hClose: hardware fault"},
        {"the kind word alone", {std::nullopt, std::nullopt, "", IoFailureKind::Failed, ""}, "failed"},
        {"an empty file name keeps its separator", {"", std::nullopt, "", IoFailureKind::Failed, ""}, ": failed"},
        {"an empty operation drops its separator",
         {name, std::nullopt, "", IoFailureKind::UnsatisfiedConstraints, "why"},
         name + ": unsatisified constraints (why)"},
    };
    for (const TextCase& row : cases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(failureText(row.failure), row.text);
    }
}

// Points standard error somewhere else for the life of the object.
class RedirectedStandardError {
public:
    // The old descriptor has to be duplicated first, because dup2 closes whatever standard error
    // refers to. The target stays the caller's to close. The checks are EXPECT because a fatal
    // assertion returns from its function, which GoogleTest does not support in a constructor.
    explicit RedirectedStandardError(int target) : saved{::dup(STDERR_FILENO)}
    {
        EXPECT_GE(saved, 0) << std::strerror(errno);
        EXPECT_EQ(::dup2(target, STDERR_FILENO), STDERR_FILENO) << std::strerror(errno);
    }
    // A copy would restore standard error and close the saved descriptor a second time.
    RedirectedStandardError(const RedirectedStandardError&) = delete;
    RedirectedStandardError& operator=(const RedirectedStandardError&) = delete;
    ~RedirectedStandardError()
    {
        // This also works when standard error has been closed in the meantime, since dup2 puts the
        // saved descriptor under the old number either way.
        EXPECT_EQ(::dup2(saved, STDERR_FILENO), STDERR_FILENO) << std::strerror(errno);
        EXPECT_EQ(::close(saved), 0);
    }

private:
    // A duplicate of the original standard error, owned by this object and closed in its
    // destructor.
    int saved;
};

// What writeFailureLine put on standard error, caught in a temporary file.
std::string capturedLine(std::string_view programName, std::string_view text)
{
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "tmpfile: " << std::strerror(errno);
        return {};
    }
    // The descriptor still belongs to the stream, so fclose is what releases it, and there is no
    // separate close.
    const int fd = ::fileno(file);
    {
        // The inner scope ends the redirection before the file is read, so that later messages go
        // to the real standard error again.
        const RedirectedStandardError redirected{fd};
        writeFailureLine(programName, text);
    }
    std::string bytes;
    char chunk[4096];
    ssize_t got = 0;
    // The duplicated descriptor shares its file offset with fd, and writing has moved that offset
    // to the end. Reading at explicit positions starts from byte 0 regardless. The line of 100004
    // bytes, for example, comes back as 24 full chunks and one of 1700 bytes.
    for (off_t at = 0; (got = ::pread(fd, chunk, sizeof chunk, at)) > 0; at += got)
        bytes.append(chunk, static_cast<std::size_t>(got));
    // The loop ends on 0 at the end of the file and on -1 for an error; only the first is a
    // complete result.
    EXPECT_EQ(got, 0) << std::strerror(errno);
    std::fclose(file);
    return bytes;
}

TEST(WriteFailureLine, WritesNameSeparatorTextAndLineFeedOnly)
{
    const std::string longText(100000, 'x');
    // The program name and text are views, so the long string has to outlive the table. The
    // expected line is an owned string because some rows build it from temporaries.
    const struct {
        const char* why;
        std::string_view programName;
        std::string_view text;
        std::string line;
    } cases[] = {
        {"a failure line", "Ostrale", "Morvane_Mandlebrot.txt: openFile: permission denied (Permission denied)",
         "Ostrale: Morvane_Mandlebrot.txt: openFile: permission denied (Permission denied)\n"},
        {"no program name", "", "failed", ": failed\n"},
        {"the name's bytes unconverted", "\xC3\x9F-prog", "failed", "\xC3\x9F-prog: failed\n"},
        {"a long line arrives whole", "p", longText, "p: " + longText + "\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(capturedLine(row.programName, row.text), row.line);
    }
}

TEST(WriteFailureLine, GivesUpSilentlyWhenStandardErrorFails)
{
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << std::strerror(errno);
    {
        const RedirectedStandardError redirected{full};
        // Every write fails with ENOSPC: a retry would never end.
        writeFailureLine("Ostrale", "failed");
        // Now with EBADF.
        ASSERT_EQ(::close(STDERR_FILENO), 0);
        // Descriptor 2 is closed at this point, and returning at all is what the test asks for.
        // The redirection's destructor then opens the number again.
        writeFailureLine("Ostrale", "failed");
    }
    EXPECT_EQ(::close(full), 0);
}

}  // namespace
