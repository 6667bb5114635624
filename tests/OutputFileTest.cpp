#include "OutputFile.hpp"
#include "PictureBytes.hpp"
#include "PictureText.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace {

namespace fs = std::filesystem;

// The writer takes its encoding from the locale; these tests write UTF-8
// unless they put another encoder in place.
const bool utf8Locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

const std::u32string& picture() { return pictureCharacters(); }

// A text that calls onAsk with the index of each position asked for, the end
// included, before answering.
class Scripted {
public:
    using value_type = char32_t;

    explicit Scripted(std::u32string text, std::function<void(std::size_t)> hook = {})
        : characters{std::move(text)}, onAsk{std::move(hook)}
    {
    }

    std::optional<char32_t> next()
    {
        if (onAsk) onAsk(position);
        if (position == characters.size()) return std::nullopt;
        return characters[position++];
    }

private:
    std::u32string characters;
    std::function<void(std::size_t)> onAsk;
    std::size_t position = 0;
};

std::string contents(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

std::size_t openDescriptors()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator{"/proc/self/fd"}, {}));
}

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
        std::string pattern = (fs::temp_directory_path() / "ostrale-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        directory = pattern;
        previous = fs::current_path();
        fs::current_path(directory);
        interruptRequested = 0;
    }

    void TearDown() override
    {
        interruptRequested = 0;
        fs::current_path(previous);
        fs::remove_all(directory);
    }

    // Writes text and returns the failure it raised, if any.
    template <class Text>
    static std::optional<IoFailure> failureOf(Text text)
    {
        try {
            writeOutputFile(outputFileName, std::move(text));
        } catch (const IoFailure& failure) {
            return failure;
        }
        return std::nullopt;
    }

    // Runs body in a child process as the unprivileged user nobody.
    static void asNobody(const std::function<int()>& body)
    {
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
            ::_exit(body());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check failed";
    }

    fs::path directory;
    fs::path previous;
};

TEST_F(OutputFileTest, NewFileHoldsTheEncodedTextWithModeLessUmask)
{
    const std::pair<mode_t, fs::perms> cases[] = {
        {022, fs::perms(0644)}, {077, fs::perms(0600)}, {0, fs::perms(0666)}};
    for (const auto& [mask, mode] : cases) {
        SCOPED_TRACE(mask);
        fs::remove(outputFileName);
        const mode_t before = ::umask(mask);
        const auto failure = failureOf(pictureText());
        ::umask(before);
        EXPECT_FALSE(failure);
        EXPECT_EQ(fs::status(outputFileName).permissions(), mode);
        EXPECT_EQ(contents(outputFileName), utf8(picture()));
        EXPECT_EQ(contents(outputFileName).size(), 37u * 80u + 32u);
    }
}

TEST_F(OutputFileTest, ExistingLongerFileIsCutAndKeepsInodeAndMode)
{
    std::ofstream{outputFileName} << std::string(10000, 'x');
    fs::permissions(outputFileName, fs::perms(0604));
    struct stat before{};
    ASSERT_EQ(::stat(outputFileName, &before), 0);
    EXPECT_FALSE(failureOf(pictureText()));
    struct stat after{};
    ASSERT_EQ(::stat(outputFileName, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(contents(outputFileName), utf8(picture()));
}

TEST_F(OutputFileTest, FailuresOfTheOpeningLeaveNothingOpen)
{
    struct Case {
        const char* why;
        std::function<void()> arrange;
        IoFailureKind kind;
        int errorNumber;
    };
    const Case cases[] = {
        {"a directory in the way", [] { fs::create_directory(outputFileName); }, IoFailureKind::InappropriateType,
         EISDIR},
        {"a FIFO without a reader", [] { ASSERT_EQ(::mkfifo(outputFileName, 0600), 0); },
         IoFailureKind::DoesNotExist, ENXIO},
        {"a link into a missing directory", [] { fs::create_symlink("missing/file", outputFileName); },
         IoFailureKind::DoesNotExist, ENOENT},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.why);
        fs::remove_all(outputFileName);
        row.arrange();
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
    expectFailure(*full, "hClose", IoFailureKind::ResourceExhausted, ENOSPC);
    EXPECT_EQ(full->openFileName, outputFileName);
}

TEST_F(OutputFileTest, UnwritableFileOrDirectoryIsLeftAlone)
{
    // Root owns both; nobody may read them but not write.
    fs::permissions(directory, fs::perms(0755));
    std::ofstream{outputFileName} << "keep";
    fs::permissions(outputFileName, fs::perms(0444));
    asNobody([] {
        const auto failure = failureOf(pictureText());
        return failure && failure->operation == "openFile" && failure->kind == IoFailureKind::PermissionDenied &&
                       contents(outputFileName) == "keep"
                   ? 0
                   : 1;
    });

    fs::remove(outputFileName);
    asNobody([] {
        const auto failure = failureOf(pictureText());
        return failure && failure->operation == "openFile" && failure->kind == IoFailureKind::PermissionDenied &&
                       !fs::exists(outputFileName)
                   ? 0
                   : 1;
    });
}

TEST_F(OutputFileTest, FifoReaderGetsALongTextWholeThoughThePipeFillsUp)
{
    ASSERT_EQ(::mkfifo(outputFileName, 0600), 0);
    const int reader = ::open(outputFileName, O_RDONLY | O_NONBLOCK);
    ASSERT_NE(reader, -1);
    // Far more than a pipe holds, so the writer meets EAGAIN and short writes.
    std::u32string text;
    while (text.size() < 400000) text += picture();
    std::string received;
    std::thread slowReader{[&] {
        char chunk[1000];
        for (;;) {
            const ssize_t got = ::read(reader, chunk, sizeof chunk);
            if (got > 0) {
                received.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 && received.size() > 0) {
                return;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }};
    const auto failure = failureOf(Scripted{text});
    slowReader.join();
    ::close(reader);
    EXPECT_FALSE(failure);
    EXPECT_TRUE(received == utf8(text));
}

TEST_F(OutputFileTest, FifoWhoseReaderLeftFailsWithoutSigpipe)
{
    // The program ignores SIGPIPE; the test process must survive it too.
    const auto previousAction = std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::mkfifo(outputFileName, 0600), 0);
    int reader = ::open(outputFileName, O_RDONLY | O_NONBLOCK);
    ASSERT_NE(reader, -1);
    const auto failure = failureOf(Scripted{picture(), [&](std::size_t) {
                                                if (reader != -1) ::close(std::exchange(reader, -1));
                                            }});
    std::signal(SIGPIPE, previousAction);
    ASSERT_TRUE(failure);
    expectFailure(*failure, "hClose", IoFailureKind::ResourceVanished, EPIPE);
}

TEST_F(OutputFileTest, TerminalIsWrittenLineByLine)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_NE(master, -1);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    {
        // Raw, so that what arrives is the bytes written, without CR added.
        const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_NE(fd, -1);
        termios mode{};
        ASSERT_EQ(::tcgetattr(fd, &mode), 0);
        ::cfmakeraw(&mode);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &mode), 0);
        ::close(fd);
    }
    fs::create_symlink(slave, outputFileName);

    // By the time each line's first character is asked for, every line before
    // it has reached the terminal.
    const std::string expected = utf8(picture());
    std::string received;
    std::size_t linesAsked = 0;
    bool allArrivedInTime = true;
    auto drain = [&] {
        char chunk[4096];
        for (int tries = 0; tries < 200; ++tries) {
            pollfd ready{master, POLLIN, 0};
            if (::poll(&ready, 1, tries == 0 ? 0 : 5) <= 0) break;
            const ssize_t got = ::read(master, chunk, sizeof chunk);
            if (got <= 0) break;
            received.append(chunk, static_cast<std::size_t>(got));
        }
    };
    const std::size_t lineLength = 80;
    const auto failure = failureOf(Scripted{picture(), [&](std::size_t index) {
                                                if (index % lineLength != 0) return;
                                                drain();
                                                const std::size_t lines = index / lineLength;
                                                const std::size_t bytes = utf8(picture().substr(0, index)).size();
                                                allArrivedInTime &= received.size() == bytes;
                                                linesAsked = lines;
                                            }});
    drain();
    ::close(master);
    EXPECT_FALSE(failure);
    EXPECT_EQ(linesAsked, 37u);
    EXPECT_TRUE(allArrivedInTime);
    EXPECT_TRUE(received == expected);
}

TEST_F(OutputFileTest, TerminalDoesNotBecomeTheControllingTerminal)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_NE(master, -1);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    fs::create_symlink(::ptsname(master), outputFileName);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // A session leader without a terminal would take the first it opens.
        if (::setsid() == -1) ::_exit(98);
        const bool written = !failureOf(pictureText());
        const int tty = ::open("/dev/tty", O_RDWR);
        ::_exit(written && tty == -1 && errno == ENXIO ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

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
    closeEncoder(file.encoder);
    file.encoder = openEncoder(codeset);
    try {
        writeText(file, text);
    } catch (const IoFailure& failure) {
        failures.writing = failure;
    }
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
    EXPECT_EQ(contents(outputFileName), utf8(picture()).substr(0, 454));
}

TEST_F(OutputFileTest, FullByteBufferIsWrittenOutDuringTheCommit)
{
    std::optional<std::uintmax_t> sizeAfterFirstCommit;
    const auto [writing, closing] = failuresWritingIn("UTF-32", Scripted{picture(), [&](std::size_t index) {
                                                                 if (index == characterSlots)
                                                                     sizeAfterFirstCommit = fs::file_size(outputFileName);
                                                             }});
    EXPECT_FALSE(writing);
    EXPECT_FALSE(closing);
    // The mark and 2023 characters of four bytes fill the buffer exactly.
    EXPECT_EQ(sizeAfterFirstCommit, byteBufferSize);
    const std::string written = contents(outputFileName);
    ASSERT_EQ(written.size(), 4 + 4 * picture().size());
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
        try {
            writeOutputFile(outputFileName, Scripted{picture(), [&](std::size_t index) {
                                                         if (interruptRequested && !askedAfterRequest)
                                                             askedAfterRequest = index;
                                                         if (index == row.raisedAt) interruptRequested = 1;
                                                     }});
        } catch (const Interruption&) {
            interrupted = true;
        }
        EXPECT_TRUE(interrupted);
        EXPECT_FALSE(askedAfterRequest) << "asked for position " << *askedAfterRequest;
        EXPECT_EQ(openDescriptors(), descriptors);
        EXPECT_TRUE(contents(outputFileName) == utf8(picture().substr(0, row.charactersKept)));
    }
}

}  // namespace
