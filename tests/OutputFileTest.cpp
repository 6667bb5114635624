/*
 * Runs the output writer against real files, devices, FIFOs and a pseudo-terminal, and checks both
 * the bytes that arrive and the failure that is raised. Text passes through two stages: characters
 * are gathered and committed to the encoder, and the encoded bytes wait in a buffer of 8096 until
 * it is full or the file is closed. Which stage meets an error decides whether the failure names
 * commitBuffer or hClose. Scripted texts call back at each position asked for, which lets a test
 * act at an exact moment between those stages. The tests share the working directory and the
 * interrupt flag, so the fixture resets both.
 */
#include "OutputFile.hpp"
#include "PictureText.hpp"
#include "support/Conversion.hpp"
#include "support/Fifo.hpp"
#include "support/Files.hpp"
#include "support/Picture.hpp"
#include "support/Privileges.hpp"
#include "support/Sequences.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Terminal.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

// The writer takes its encoding from the locale; these tests write UTF-8
// unless they put another encoder in place.
const bool utf8Locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

const std::u32string& picture() { return pictureCharacters(); }

std::size_t openDescriptors()
{
    // The iterator holds a descriptor of its own while it counts. That adds one to every result,
    // so only the comparison of two counts means anything.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator{"/proc/self/fd"}, {}));
}

// The open file's name is left to the caller, since a failure of the opening has none while later
// failures carry it.
void expectFailure(const IoFailure& failure, const char* operation, IoFailureKind kind, int errorNumber)
{
    EXPECT_EQ(failure.fileName, outputFileName);
    EXPECT_EQ(failure.operation, operation);
    EXPECT_EQ(kindWord(failure.kind), kindWord(kind));
    EXPECT_EQ(failure.description, std::strerror(errorNumber));
}

// Each test runs in a fresh directory of its own, which it leaves removed.
class OutputFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(utf8Locale) << "C.UTF-8 is missing";
        fs::current_path(directory.path());
        interruptRequested = 0;
    }

    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time it is removed.
    void TearDown() override
    {
        interruptRequested = 0;
        fs::current_path(previous);
    }

    // Writes text and returns the failure it raised, if any.
    template <class Text>
    static std::optional<IoFailure> failureOf(Text text)
    {
        // Only an IoFailure is turned into a result; an Interruption or another exception goes on
        // to the test.
        try {
            writeOutputFile(outputFileName, std::move(text));
        } catch (const IoFailure& failure) {
            return failure;
        }
        return std::nullopt;
    }

    // Runs check in a child process that file permissions bind.
    static void expectUnprivileged(const std::function<bool()>& check)
    {
        // An exit status apart from 0 and 1, so the parent can tell a child that kept its
        // privileges from one whose check failed.
        constexpr int stillRoot = 99;
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        // The privileges are given up in the child alone, so the test process keeps its own. _exit
        // skips destructors and exit handlers, which would otherwise remove the parent's directory
        // and flush its buffered output a second time.
        if (child == 0) ::_exit(!dropPrivileges() ? stillRoot : check() ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == stillRoot) GTEST_SKIP() << "root cannot become nobody here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check failed";
    }

    TemporaryDirectory directory;
    fs::path previous = fs::current_path();
};

TEST_F(OutputFileTest, NewFileHoldsTheEncodedTextWithModeLessUmask)
{
    // The expected mode is 0666 without the bits of the mask: 022 leaves 0644 and 077 leaves 0600.
    const std::pair<mode_t, fs::perms> cases[] = {{022, fs::perms(0644)}, {077, fs::perms(0600)}, {0, fs::perms(0666)}};
    for (const auto& [mask, mode] : cases) {
        SCOPED_TRACE(mask);
        // The umask matters only when a file is created, so the file of the previous round has to
        // go first.
        fs::remove(outputFileName);
        const mode_t before = ::umask(mask);
        const auto failure = failureOf(pictureText());
        ::umask(before);
        EXPECT_FALSE(failure);
        EXPECT_EQ(fs::status(outputFileName).permissions(), mode);
        EXPECT_EQ(contents(outputFileName), pictureUtf8());
        // 37 lines of 80 characters make 2960. The 16 atom signs take three bytes instead of one,
        // which adds 32 and gives 2992.
        EXPECT_EQ(contents(outputFileName).size(), 37u * 80u + 32u);
    }
}

TEST_F(OutputFileTest, ExistingLongerFileIsCutAndKeepsInodeAndMode)
{
    // Far longer than the picture's 2992 bytes, so a missing truncation would leave a tail of x.
    writeFile(outputFileName, std::string(10000, 'x'));
    fs::permissions(outputFileName, fs::perms(0604));
    struct stat before {};
    ASSERT_EQ(::stat(outputFileName, &before), 0);
    EXPECT_FALSE(failureOf(pictureText()));
    struct stat after {};
    ASSERT_EQ(::stat(outputFileName, &after), 0);
    // The same inode shows that the file was rewritten in place and not replaced by a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(contents(outputFileName), pictureUtf8());
}

TEST_F(OutputFileTest, FailuresOfTheOpeningLeaveNothingOpen)
{
    struct Case {
        const char* why;
        std::function<void()> arrange;
        IoFailureKind kind;
        int errorNumber;
    };
    // Opening a FIFO for writing without a reader gives ENXIO only in non-blocking mode; a
    // blocking open would wait here forever.
    const Case cases[] = {
        {"a directory in the way", [] { fs::create_directory(outputFileName); }, IoFailureKind::InappropriateType,
         EISDIR},
        {"a FIFO without a reader", [] { ASSERT_EQ(::mkfifo(outputFileName, 0600), 0); }, IoFailureKind::DoesNotExist,
         ENXIO},
        {"a link into a missing directory", [] { fs::create_symlink("missing/file", outputFileName); },
         IoFailureKind::DoesNotExist, ENOENT},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.why);
        fs::remove_all(outputFileName);
        row.arrange();
        // Counted after the obstacle is in place and before the opening, so a difference can come
        // only from the writer.
        const std::size_t descriptors = openDescriptors();
        const auto failure = failureOf(pictureText());
        ASSERT_TRUE(failure);
        expectFailure(*failure, "openFile", row.kind, row.errorNumber);
        EXPECT_EQ(openDescriptors(), descriptors);
    }
}

TEST_F(OutputFileTest, DevicesAreWrittenWithoutTruncation)
{
    fs::create_symlink("/dev/null", outputFileName);
    EXPECT_FALSE(failureOf(pictureText()));

    fs::remove(outputFileName);
    fs::create_symlink("/dev/full", outputFileName);
    const auto full = failureOf(pictureText());
    ASSERT_TRUE(full);
    // The 2992 bytes fit in the byte buffer, so the device sees its first write at the close, and
    // the failure names that step.
    expectFailure(*full, "hClose", IoFailureKind::ResourceExhausted, ENOSPC);
    EXPECT_EQ(full->openFileName, outputFileName);
}

TEST_F(OutputFileTest, UnwritableFileOrDirectoryIsLeftAlone)
{
    // Used inside the child, where a false result becomes exit status 1. GoogleTest failures
    // recorded there would not reach the parent.
    const auto openingIsDenied = [] {
        const auto failure = failureOf(pictureText());
        return failure && failure->operation == "openFile" && failure->kind == IoFailureKind::PermissionDenied;
    };
    writeFile(outputFileName, "keep");
    fs::permissions(outputFileName, fs::perms(0444));
    // Root may write to a file of mode 0444, so the refusal can be seen only after the privileges
    // are dropped.
    expectUnprivileged([&] { return openingIsDenied() && contents(outputFileName) == "keep"; });

    fs::remove(outputFileName);
    fs::permissions(directory.path(), fs::perms(0555));
    expectUnprivileged([&] { return openingIsDenied() && !fs::exists(outputFileName); });
}

TEST_F(OutputFileTest, FifoReaderGetsALongTextWholeThoughThePipeFillsUp)
{
    // The pipe holds less than one write-out, so the writer meets EAGAIN and
    // short writes.
    Fifo fifo{outputFileName};
    ASSERT_TRUE(fifo.isReady() && fifo.fill());
    // Whole copies of the picture are appended until 400000 characters are reached: 136 copies,
    // 402560 characters.
    std::u32string text;
    while (text.size() < 400000) text += picture();
    // The reader starts once the file is open, and so ends with its close,
    // however little was written.
    std::future<std::string> received;
    const auto startReader = [&](std::size_t index) {
        if (index == 0) received = std::async(std::launch::async, [&] { return fifo.readToEnd(); });
    };
    ASSERT_FALSE(failureOf(Scripted{text, startReader}));
    // The filler went into the pipe first and so comes out first. Comparing inside EXPECT_TRUE
    // keeps a mismatch from printing several hundred thousand bytes.
    EXPECT_TRUE(received.get() == fifo.filler() + utf8(text));
}

TEST_F(OutputFileTest, FifoWhoseReaderLeftFailsWithoutSigpipe)
{
    // The program ignores SIGPIPE; the test process must survive it too.
    const auto previousAction = std::signal(SIGPIPE, SIG_IGN);
    Fifo fifo{outputFileName};
    ASSERT_TRUE(fifo.isReady());
    // The reader is there for the opening, which needs one, and leaves when the first character is
    // asked for. The callback runs again for later positions, so closeReader has to bear repeated
    // calls.
    const auto failure = failureOf(Scripted{picture(), [&](std::size_t) { fifo.closeReader(); }});
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // signal ignored for later tests.
    std::signal(SIGPIPE, previousAction);
    ASSERT_TRUE(failure);
    expectFailure(*failure, "hClose", IoFailureKind::ResourceVanished, EPIPE);
}

TEST_F(OutputFileTest, TerminalIsWrittenLineByLine)
{
    const Terminal terminal;
    ASSERT_TRUE(terminal.isReady()) << "no pseudo-terminal: " << std::strerror(errno);
    fs::create_symlink(terminal.slavePath(), outputFileName);

    // By the time each line's first character is asked for, every line before
    // it has reached the terminal.
    std::string received;
    std::size_t linesAsked = 0;
    bool allArrivedInTime = true;
    const auto checkArrival = [&](std::size_t index) {
        constexpr std::size_t lineLength = 80;
        if (index % lineLength != 0) return;
        received += terminal.received();
        // Sizes are compared in bytes, because an atom sign counts as one character but arrives as
        // three bytes.
        allArrivedInTime &= received.size() == utf8(picture().substr(0, index)).size();
        linesAsked = index / lineLength;
    };
    const auto failure = failureOf(Scripted{picture(), checkArrival});
    received += terminal.received();
    EXPECT_FALSE(failure);
    // The request that finds the end of the text is at position 2960 = 37 * 80, so the last line
    // is checked in the same way as the others.
    EXPECT_EQ(linesAsked, 37u);
    EXPECT_TRUE(allArrivedInTime);
    EXPECT_TRUE(received == pictureUtf8());
}

// Both can be set by one run, because the close is attempted after a failed write as well.
struct Failures {
    std::optional<IoFailure> writing;
    std::optional<IoFailure> closing;
};

// Opens the file as the writer does and puts an encoder for codeset in place
// of the locale's, then writes text and closes the file, keeping the failure
// of each step.
template <class Text>
Failures failuresWritingIn(const char* codeset, Text text)
{
    Failures failures;
    OutputFile file = openOutputFile(outputFileName);
    // The locale's encoder is released before its place is taken, as nothing else would refer to
    // it afterwards.
    closeEncoder(file.encoder);
    file.encoder = openEncoder(codeset);
    try {
        writeText(file, text);
    } catch (const IoFailure& failure) {
        failures.writing = failure;
    }
    // Kept apart from the writing so that the file is closed after an IoFailure too, and so that
    // the close can write out what was already committed.
    try {
        closeOutputFile(file);
    } catch (const IoFailure& failure) {
        failures.closing = failure;
    }
    return failures;
}

TEST_F(OutputFileTest, UnrepresentableCharacterKeepsTheTextBeforeIt)
{
    const auto [failure, closing] = failuresWritingIn("ANSI_X3.4-1968", pictureText());
    EXPECT_FALSE(closing);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->fileName, outputFileName);
    EXPECT_EQ(failure->openFileName, outputFileName);
    EXPECT_EQ(failure->operation, "commitBuffer");
    EXPECT_EQ(failure->kind, IoFailureKind::InvalidArgument);
    EXPECT_EQ(failure->description, "invalid character");
    // The characters encoded before the failure stay in the byte buffer, and the successful close
    // brings them into the file.
    EXPECT_EQ(contents(outputFileName), pictureBeforeFirstAtom());
}

TEST_F(OutputFileTest, ConverterFailingDuringACommitKeepsTheCommitsBefore)
{
    OutputFile file = openOutputFile(outputFileName);
    file.encoder = openEncoder("GB18030");
    // iconv answers a released converter with EBADF.
    const auto releaseAfterFirstCommit = [&](std::size_t index) {
        // The first commit covers positions 0 to 2046 and starts once character 2047 is made. When
        // position 2048 is asked for it is over, and the remaining 913 characters meet the
        // released converter.
        if (index == 2048) closeEncoder(file.encoder);
    };
    Scripted text{picture(), releaseAfterFirstCommit};
    try {
        writeText(file, text);
        ADD_FAILURE() << "the final commit did not fail";
    } catch (const IoFailure& failure) {
        expectFailure(failure, "commitBuffer", IoFailureKind::InvalidArgument, EBADF);
        EXPECT_EQ(failure.openFileName, outputFileName);
    }
    // The close has to succeed although the encoder is already released, and it writes out the
    // first commit's bytes.
    closeOutputFile(file);
    EXPECT_EQ(contents(outputFileName), encodedIn("GB18030", picture().substr(0, 2047)));
}

TEST_F(OutputFileTest, FullByteBufferIsWrittenOutDuringTheCommit)
{
    std::optional<std::uintmax_t> sizeAfterFirstCommit;
    const auto noteSize = [&](std::size_t index) {
        if (index == 2048) sizeAfterFirstCommit = fs::file_size(outputFileName);
    };
    // The first commit needs 4 + 4 * 2047 = 8192 bytes, more than the buffer holds. It is written
    // out once, and 24 characters stay behind in it.
    const auto [writing, closing] = failuresWritingIn("UTF-32", Scripted{picture(), noteSize});
    EXPECT_FALSE(writing);
    EXPECT_FALSE(closing);
    // The mark and 2023 characters of four bytes fill the buffer exactly.
    EXPECT_EQ(sizeAfterFirstCommit, 8096u);
    const std::string written = contents(outputFileName);
    ASSERT_EQ(written.size(), 4 + 4 * picture().size());
    // The explicit length is needed because the literal begins with a zero byte, where a string
    // built without it would end.
    EXPECT_EQ(written.substr(0, 8), std::string("\0\0\xFE\xFF\0\0\0.", 8));
}

TEST_F(OutputFileTest, FailedWriteOutNamesTheStepThatWrote)
{
    fs::create_symlink("/dev/full", outputFileName);
    const auto duringCommit = failuresWritingIn("UTF-32", pictureText());
    ASSERT_TRUE(duringCommit.writing);
    expectFailure(*duringCommit.writing, "commitBuffer", IoFailureKind::ResourceExhausted, ENOSPC);
    // The bytes that failed are still buffered, and the close tries them again.
    ASSERT_TRUE(duringCommit.closing);
    expectFailure(*duringCommit.closing, "hClose", IoFailureKind::ResourceExhausted, ENOSPC);

    // 2000 characters take 4 + 4 * 2000 = 8004 bytes, which fit the buffer, so this time the close
    // makes the first write.
    const auto atClose = failuresWritingIn("UTF-32", Scripted{picture().substr(0, 2000)});
    EXPECT_FALSE(atClose.writing);
    ASSERT_TRUE(atClose.closing);
    expectFailure(*atClose.closing, "hClose", IoFailureKind::ResourceExhausted, ENOSPC);
}

TEST_F(OutputFileTest, CharactersThatDoNotFitTheRoomLeftWaitForTheNextBuffer)
{
    // 8096 is no multiple of three: the buffer is written out two bytes short.
    const std::u32string atoms(10000, U'\u269B');
    EXPECT_FALSE(failureOf(Scripted{atoms}));
    EXPECT_TRUE(contents(outputFileName) == utf8(atoms));
}

TEST_F(OutputFileTest, InterruptClosesTheFileWithWhatWasCommitted)
{
    struct Case {
        const char* why;
        std::size_t raisedAt;  // the position being asked for
        std::size_t charactersKept;
    };
    const std::size_t whole = picture().size();
    // A request is noticed after the character being made, and the characters gathered but not yet
    // committed are dropped. At 2046 that loses everything, while at 2047 the commit already under
    // way still keeps its 2047 characters. At the end of the text the final commit is made first,
    // so nothing is lost.
    const Case cases[] = {
        {"at the first character", 0, 0},
        {"before the first commit", 2046, 0},
        {"as the character that starts the first commit is made", 2047, 2047},
        {"after the first commit", 2048, 2047},
        {"at the last character", whole - 1, 2047},
        {"once the text has ended", whole, whole},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.why);
        interruptRequested = 0;
        const std::size_t descriptors = openDescriptors();
        std::optional<std::size_t> askedAfterRequest;
        bool interrupted = false;
        const auto requestInterrupt = [&](std::size_t index) {
            // Tested before the flag is set below, so the request that raises the interrupt does
            // not count as one made after it.
            if (interruptRequested && !askedAfterRequest) askedAfterRequest = index;
            if (index == row.raisedAt) interruptRequested = 1;
        };
        try {
            writeOutputFile(outputFileName, Scripted{picture(), requestInterrupt});
        } catch (const Interruption&) {
            interrupted = true;
        }
        EXPECT_TRUE(interrupted);
        // The position is read only when the expectation fails, which is just when there is one.
        EXPECT_FALSE(askedAfterRequest) << "asked for position " << *askedAfterRequest;
        EXPECT_EQ(openDescriptors(), descriptors);
        // The previous round's file is still there, so the rows that keep 0 characters also depend
        // on the opening having cut it.
        EXPECT_TRUE(contents(outputFileName) == utf8(picture().substr(0, row.charactersKept)));
    }
}

}  // namespace
