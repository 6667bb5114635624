// The built program under strace: the system calls themselves, and faults
// and signals at exact calls.

#include "support/Files.hpp"
#include "support/Picture.hpp"
#include "support/ProgramFixture.hpp"
#include "support/StraceLog.hpp"
#include "support/Terminal.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the program as a child of strace. A test picks the calls to log or to disturb, calls
// traced(), and then reads the log through parseTrace() or outputFileCalls(). Each run writes to
// the same log path, so a log has to be read before the next run starts.
class ProgramUnderStraceTest : public ProgramFixture {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so traced() can count on a usable
        // strace.
        if (const auto reason = straceUnusable()) GTEST_SKIP() << *reason;
    }

    // The program run under strace, which logs the calls to tracePath.
    Ended traced(const std::vector<std::string>& straceOptions, const std::string& locale = "C.UTF-8") const
    {
        Launch launch;
        launch.executable = *findInPath("strace");
        // The first word is strace's own argv[0]. Its log goes to a file through -o, which leaves
        // standard error to the program, so tests can compare that text exactly.
        launch.arguments = {"strace", "-f", "--quiet=all", "-o", tracePath().string()};
        launch.arguments.insert(launch.arguments.end(), straceOptions.begin(), straceOptions.end());
        launch.arguments.insert(launch.arguments.end(), {"--", OSTRALE_PROGRAM});
        launch.environment = sanitizerSettings(true);
        launch.environment.push_back("LC_ALL=" + locale);
        launch.directory = root();
        // strace ends as the traced program did, with its exit status or by the same signal. That
        // is why the tests can judge the result as if the program had been started directly.
        return run(launch);
    }

    fs::path tracePath() const { return root() / "strace.log"; }
    std::vector<Call> outputFileCalls() const { return callsOnFile(parseTrace(tracePath()), outputName); }
    // The output file's path as strace sees it for a descriptor.
    std::string outputPathOption() const { return "-P" + output().string(); }
};

TEST_F(ProgramUnderStraceTest, BlockModeOpensWithoutTruncationAndWritesOnceAtTheClose)
{
    // An existing file with content makes the truncation matter: 5000 bytes would outlast the 2992
    // of the picture.
    writeFile(output(), std::string(5000, 'x'));
    const Ended ended = traced({"-e", "trace=openat,open,creat,write,ftruncate,close"});
    ASSERT_TRUE(exitedWith(ended, 0)) << shown(ended);
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(contents(output()), pictureUtf8());

    const std::vector<Call> calls = outputFileCalls();
    ASSERT_FALSE(calls.empty()) << "no opening of the output file in the trace";
    const std::vector<Call> opens = named(calls, "openat");
    ASSERT_EQ(opens.size(), 1u);
    ASSERT_EQ(opens[0].arguments.size(), 4u);
    EXPECT_EQ(opens[0].arguments[0], "AT_FDCWD");
    // Compared as a whole set, so an added O_TRUNC fails the test. The cutting is left to
    // ftruncate after the opening, when the kind of file is known.
    EXPECT_EQ(flagsOf(opens[0].arguments[2]), (std::set<std::string>{"O_WRONLY", "O_CREAT", "O_NOCTTY", "O_NONBLOCK"}));
    EXPECT_EQ(opens[0].arguments[3], "0666");

    std::vector<std::string> sequence;
    for (const Call& call : calls) sequence.push_back(call.name);
    // The order matters: the file is emptied before the single write, and nothing follows the
    // close.
    EXPECT_EQ(sequence, (std::vector<std::string>{"openat", "ftruncate", "write", "close"}));
    const std::vector<Call> writes = named(calls, "write");
    ASSERT_EQ(writes.size(), 1u);
    // The last argument is the size asked for, as text from the log; the result is the number of
    // bytes taken. Both must be 2992, so the write was not a partial one.
    EXPECT_EQ(writes[0].arguments.back(), "2992");
    EXPECT_EQ(writes[0].result, 2992);
    const std::vector<Call> truncations = named(calls, "ftruncate");
    ASSERT_EQ(truncations.size(), 1u);
    EXPECT_EQ(truncations[0].arguments.back(), "0");
}

TEST_F(ProgramUnderStraceTest, DeviceIsNeitherTruncatedNorWrittenLineByLine)
{
    fs::create_symlink("/dev/null", output());
    const Ended ended = traced({"-e", "trace=openat,write,ftruncate,close"});
    ASSERT_TRUE(exitedWith(ended, 0)) << shown(ended);
    std::vector<std::string> sequence;
    for (const Call& call : outputFileCalls()) sequence.push_back(call.name);
    // Shows both halves of the rule for a device that is no terminal: no ftruncate, and the whole
    // picture in one write, as for a regular file.
    EXPECT_EQ(sequence, (std::vector<std::string>{"openat", "write", "close"}));
}

TEST_F(ProgramUnderStraceTest, TerminalIsWrittenOneLineAWrite)
{
    const Terminal terminal;
    ASSERT_TRUE(terminal.isReady()) << "no pseudo-terminal: " << std::strerror(errno);
    fs::create_symlink(terminal.slavePath(), output());

    const Ended ended = traced({"-e", "trace=openat,write,ftruncate,close"});

    ASSERT_TRUE(exitedWith(ended, 0)) << shown(ended);
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(terminal.received(), pictureUtf8());
    std::vector<std::string> expected{"openat"};
    std::vector<std::string> seen;
    // One entry for each of the 37 lines with its size in bytes: "write 80" for the first, and two
    // more for each atom symbol in a line.
    for (const std::string& line : pictureLines()) expected.push_back("write " + std::to_string(line.size()));
    expected.push_back("close");
    // Uses the result of the write and not the size asked for, so a line that went out in pieces
    // would show as several smaller entries.
    for (const Call& call : outputFileCalls())
        seen.push_back(call.name == "write" ? "write " + std::to_string(call.result) : call.name);
    EXPECT_EQ(seen, expected);
}

TEST_F(ProgramUnderStraceTest, InjectedFaultsAreSurvivedOrReportedByTheStepTheyHit)
{
    // What is left of these bytes shows how far a run got: all of them if ftruncate did not take
    // effect, none if it did but no write followed.
    const std::string earlier(5000, 'x');
    const std::string& whole = pictureUtf8();
    struct Case {
        const char* why;
        std::vector<std::string> faults;
        // The calls in order, each followed by a colon and the error's name if it failed.
        std::string calls;
        std::string failure;  // the line after the file's name; empty for a success
        std::string kept;
        std::string locale = "C.UTF-8";
    };
    // An injected error replaces the call, which is then not carried out. So write:error=ENOSPC
    // leaves an empty file, emptied by the ftruncate before it, while ftruncate:error=EPERM leaves
    // the earlier content. An injected signal lets the call go ahead. "when=1..3" hits the first
    // three matching calls; without "when" each matching call is hit.
    const Case cases[] = {
        {"open is repeated on EINTR",
         {"openat:error=EINTR:when=1..3"},
         "openat:EINTR openat:EINTR openat:EINTR openat fstat ftruncate write close",
         "",
         whole},
        {"fstat is repeated on EINTR",
         {"%fstat:error=EINTR:when=1..2"},
         "openat fstat:EINTR fstat:EINTR fstat ftruncate write close",
         "",
         whole},
        {"write is repeated on EINTR",
         {"write:error=EINTR:when=1..3"},
         "openat fstat ftruncate write:EINTR write:EINTR write:EINTR write close",
         "",
         whole},
        {"write waits after EAGAIN",
         {"write:error=EAGAIN:when=1..3"},
         "openat fstat ftruncate write:EAGAIN poll write:EAGAIN poll write:EAGAIN poll write close",
         "",
         whole},
        {"the wait is repeated on EINTR",
         {"write:error=EAGAIN:when=1", "poll:error=EINTR:when=1"},
         "openat fstat ftruncate write:EAGAIN poll:EINTR poll write close",
         "",
         whole},
        {"ftruncate is not repeated on EINTR",
         {"ftruncate:error=EINTR:when=1"},
         "openat fstat ftruncate:EINTR close",
         "openFile: interrupted (Interrupted system call)",
         earlier},
        {"close is not repeated on EINTR",
         {"close:error=EINTR:when=1"},
         "openat fstat ftruncate write close:EINTR",
         "hClose: interrupted (Interrupted system call)",
         whole},
        {"open fails",
         {"openat:error=EROFS"},
         "openat:EROFS",
         "openFile: permission denied (Read-only file system)",
         earlier},
        {"fstat fails",
         {"%fstat:error=EIO"},
         "openat fstat:EIO close",
         "openFile: hardware fault (Input/output error)",
         earlier},
        {"ftruncate fails",
         {"ftruncate:error=EPERM"},
         "openat fstat ftruncate:EPERM close",
         "openFile: permission denied (Operation not permitted)",
         earlier},
        {"the wait fails",
         {"write:error=EAGAIN:when=1", "poll:error=ENOMEM"},
         "openat fstat ftruncate write:EAGAIN poll:ENOMEM close",
         "hClose: resource exhausted (Cannot allocate memory)",
         ""},
        {"close fails",
         {"close:error=EDQUOT"},
         "openat fstat ftruncate write close:EDQUOT",
         "hClose: permission denied (Disk quota exceeded)",
         whole},
        {"the final write's failure wins over that of close",
         {"write:error=ENOSPC", "close:error=EIO"},
         "openat fstat ftruncate write:ENOSPC close:EIO",
         "hClose: resource exhausted (No space left on device)",
         ""},
        {"the clean-up's failure wins over an interrupt",
         {"ftruncate:signal=SIGINT", "close:error=EIO"},
         "openat fstat ftruncate close:EIO",
         "hClose: hardware fault (Input/output error)",
         ""},
        {"the clean-up's failure wins over an invalid character",
         {"close:error=EIO"},
         "openat fstat ftruncate write close:EIO",
         "hClose: hardware fault (Input/output error)",
         pictureBeforeFirstAtom(),
         "POSIX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Restores the 5000 bytes for each row, since most rows before it have emptied or
        // overwritten the file.
        writeFile(output(), earlier);
        // Two path filters are needed: openat is matched by the relative name the program passes,
        // the later calls by the full path behind their descriptor. The filters also keep the
        // faults away from the files the loader opens. %fstat stands for a group of calls, because
        // C libraries differ in the one they use.
        std::vector<std::string> options{std::string{"-P"} + outputName, outputPathOption(), "-e",
                                         "trace=openat,%fstat,ftruncate,write,poll,close"};
        for (const std::string& fault : c.faults) options.insert(options.end(), {"-e", "inject=" + fault});
        const Ended ended = traced(options, c.locale);
        // Compares the whole sequence, so a repeated call, a missing close or a write after a
        // failure is noticed even if the file's content is right.
        EXPECT_EQ(summary(parseTrace(tracePath())), c.calls);
        EXPECT_TRUE(exitedWith(ended, c.failure.empty() ? 0 : 1)) << shown(ended);
        EXPECT_EQ(ended.err, c.failure.empty() ? "" : "Ostrale: Morvane_Mandlebrot.txt: " + c.failure + "\n");
        EXPECT_EQ(contents(output()), c.kept);
    }
}

TEST_F(ProgramUnderStraceTest, InterruptAtTheOpeningOrTheCloseTakesEffectAfterIt)
{
    struct Case {
        std::string call;
        // The opening has no descriptor yet, so it is matched by the name as passed; the other
        // calls are matched by the full path.
        bool byName;
        bool existing;  // an earlier, longer file is there
        bool complete;  // the whole picture, or an empty file
    };
    // The signal arrives while the call is still carried out. At openat the new file exists but
    // stays empty, and at ftruncate the old content is gone with nothing written after it. At
    // write and close the picture is already complete.
    const Case cases[] = {
        {"openat", true, false, false},
        {"ftruncate", false, true, false},
        {"write", false, false, true},
        {"close", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The openat row needs a missing file, so that the empty one found afterwards was created
        // by this run.
        fs::remove(output());
        if (c.existing) writeFile(output(), std::string(5000, 'x'));
        const Ended ended = traced({c.byName ? std::string{"-P"} + outputName : outputPathOption(), "-e",
                                    "trace=" + c.call, "-e", "inject=" + c.call + ":signal=SIGINT:when=1"});
        EXPECT_TRUE(killedByInterrupt(ended)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, "");
        // Checked first because an empty content is expected in two rows: the file must exist, not
        // merely read as empty.
        ASSERT_TRUE(fs::is_regular_file(output()));
        EXPECT_EQ(contents(output()), c.complete ? pictureUtf8() : "");
    }
}

TEST_F(ProgramUnderStraceTest, InterruptOnATerminalKeepsTheLinesWrittenBeforeIt)
{
    const Terminal terminal;
    ASSERT_TRUE(terminal.isReady()) << "no pseudo-terminal: " << std::strerror(errno);
    fs::create_symlink(terminal.slavePath(), output());
    constexpr std::size_t atWrite = 5;

    // Filters by the terminal's own path, since the descriptor leads there and not to the link.
    const Ended ended = traced({"-P" + terminal.slavePath(), "-e", "trace=write", "-e",
                                "inject=write:signal=SIGINT:when=" + std::to_string(atWrite)});

    EXPECT_TRUE(killedByInterrupt(ended)) << shown(ended);
    EXPECT_EQ(ended.err, "");
    std::string expected;
    // The fifth write is completed although the signal arrives with it, so five lines are
    // expected: 5 * 80 = 400 bytes.
    for (std::size_t line = 0; line < atWrite; ++line) expected += pictureLines()[line];
    EXPECT_EQ(terminal.received(), expected);
}

TEST_F(ProgramUnderStraceTest, FailingWriteToATerminalEndsTheRunAtThatLine)
{
    const Terminal terminal;
    ASSERT_TRUE(terminal.isReady()) << "no pseudo-terminal: " << std::strerror(errno);
    fs::create_symlink(terminal.slavePath(), output());

    // The third write alone fails, and its bytes do not reach the terminal. Later writes pass
    // again, which lets the close deliver what is still buffered.
    const Ended ended =
        traced({"-P" + terminal.slavePath(), "-e", "trace=write", "-e", "inject=write:error=EIO:when=3"});

    EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
    // The step named is commitBuffer, not hClose, because on a terminal the failure shows while
    // the lines are being written and not at the close.
    EXPECT_EQ(ended.err, failureLine("Ostrale", "commitBuffer", "hardware fault", EIO));
    // The third line's bytes stay buffered, and the close gets them out.
    EXPECT_EQ(terminal.received(), pictureUtf8().substr(0, 3 * 80));
}

}  // namespace
