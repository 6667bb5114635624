// The built program, run as a child process from start to exit.

#include "ChildProcess.hpp"
#include "PictureBytes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using childprocess::Child;
using childprocess::describeStatus;
using childprocess::Ended;
using childprocess::Launch;
using childprocess::StandardError;
using childprocess::waitFor;

constexpr const char* program = OSTRALE_PROGRAM;
constexpr const char* outputName = "Morvane_Mandlebrot.txt";
constexpr std::string_view atomSymbol = "\xE2\x9A\x9B";  // U+269B in UTF-8

// The picture as the program must write it in a UTF-8 locale.
const std::string& picture() { return pictureUtf8(); }

// The picture's lines, each with its line feed.
std::vector<std::string> pictureLines()
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t feed; (feed = picture().find('\n', from)) != std::string::npos; from = feed + 1)
        lines.push_back(picture().substr(from, feed + 1 - from));
    return lines;
}

// What an encoding without U+269B leaves in the file: everything before
// the first atom symbol.
std::string pictureBeforeFirstAtom() { return picture().substr(0, 454); }

std::string converted(std::string in, const char* codeset)
{
    const iconv_t converter = ::iconv_open(codeset, "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out(4 * in.size(), '\0');
    char* inPointer = in.data();
    std::size_t inLeft = in.size();
    char* outPointer = out.data();
    std::size_t outLeft = out.size();
    const std::size_t result = ::iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
    ::iconv_close(converter);
    if (result == static_cast<std::size_t>(-1) || inLeft != 0) return {};
    out.resize(out.size() - outLeft);
    return out;
}

std::string failureLine(std::string_view name, std::string_view operation, std::string_view kind,
                        std::string_view description)
{
    std::string line{name};
    line.append(": ").append(outputName).append(": ").append(operation).append(": ").append(kind);
    return line.append(" (").append(description).append(")\n");
}

std::string failureLine(std::string_view name, std::string_view operation, std::string_view kind, int errorNumber)
{
    return failureLine(name, operation, kind, std::strerror(errorNumber));
}

std::string invalidCharacterLine(std::string_view name = "Ostrale")
{
    return failureLine(name, "commitBuffer", "invalid argument", "invalid character");
}

std::string contents(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream{path, std::ios::binary} << bytes; }

bool exitedWith(const Ended& ended, int code) { return WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == code; }

bool killedByInterrupt(const Ended& ended) { return WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGINT; }

// Everything a test may want to know when a run's end is not the expected one.
std::string shown(const Ended& ended)
{
    return describeStatus(ended.status) + (ended.timedOut ? " after the time limit" : "") + ", stdout \"" +
           ended.out + "\", stderr \"" + ended.err + "\"";
}

// ---------------------------------------------------------------------------
// The process's state, read from /proc while it runs.

// Whether pid is blocked in poll, as the writer is on a full pipe.
bool waitsInPoll(pid_t pid)
{
    std::ifstream in{"/proc/" + std::to_string(pid) + "/syscall"};
    std::string number;
    in >> number;
    return number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll);
}

// Whether pid has ended (a zombie not yet reaped counts) or is gone.
bool hasEnded(pid_t pid)
{
    std::ifstream in{"/proc/" + std::to_string(pid) + "/stat"};
    std::string stat;
    std::getline(in, stat);
    const auto name = stat.rfind(')');  // the command name may hold anything
    return name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] == 'Z' || stat[name + 2] == 'X';
}

// The signal mask of one line of /proc/<pid>/status, such as "SigCgt".
std::optional<std::uint64_t> signalSet(pid_t pid, std::string_view field)
{
    std::ifstream in{"/proc/" + std::to_string(pid) + "/status"};
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return std::nullopt;
}

bool catchesInterrupt(pid_t pid)
{
    const auto caught = signalSet(pid, "SigCgt");
    return caught && (*caught & (std::uint64_t{1} << (SIGINT - 1))) != 0;
}

// ---------------------------------------------------------------------------
// Tools on the machine.

std::optional<std::string> tool(const char* name) { return childprocess::findInPath(name); }

// Runs a tool as root in directory and returns how it ended.
Ended runTool(const std::string& path, std::vector<std::string> arguments, std::vector<std::string> environment,
              const fs::path& directory, std::chrono::milliseconds limit = 20s)
{
    Launch launch;
    launch.executable = path;
    launch.arguments = std::move(arguments);
    launch.environment = std::move(environment);
    launch.directory = directory;
    Child child{launch};
    if (!child.setupFailure().empty()) return Ended{127 << 8, {}, child.setupFailure(), false};
    return child.finish(limit);
}

// Why strace cannot trace here, or nothing when it can.
std::optional<std::string> straceUnusable()
{
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        const auto strace = tool("strace");
        if (!strace) return "strace is not installed";
        const Ended ended = runTool(*strace, {"strace", "-qq", "-o", "/dev/null", "-e", "trace=none", "--", *strace, "-V"},
                                    {}, "/");
        if (!exitedWith(ended, 0)) return "strace cannot trace here: " + shown(ended);
        return std::nullopt;
    }();
    return reason;
}

// Locales made for the test run with localedef, in a directory of their own
// that LOCPATH selects; removed when the run ends.
class MadeLocales : public testing::Environment {
public:
    void TearDown() override
    {
        if (!directory.empty()) fs::remove_all(directory);
        directory.clear();
        made.clear();
    }

    const fs::path& path() const { return directory; }

    // Makes the locale name from the given source and charmap; why it could
    // not, or nothing once it is there and reports codeset as its charmap.
    std::optional<std::string> make(const std::string& name, const std::string& source, const std::string& codeset)
    {
        if (const auto known = made.find(name); known != made.end()) return known->second;
        return made[name] = build(name, source, codeset);
    }

    // As make, for a locale with the characters of ASCII that gives codeset as
    // its charmap, whatever that name stands for.
    std::optional<std::string> makeReporting(const std::string& name, const std::string& codeset)
    {
        return build(name, "POSIX", codeset, true);
    }

private:
    std::optional<std::string> build(const std::string& name, const std::string& source, const std::string& codeset,
                                     bool ownCharmap = false)
    {
        const auto localedef = tool("localedef");
        const auto locale = tool("locale");
        if (!localedef || !locale) return "localedef or locale is not installed (package locales, libc-bin)";
        if (directory.empty()) {
            std::string pattern = (fs::temp_directory_path() / "ostrale-locales-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) return std::string{"mkdtemp: "} + std::strerror(errno);
            directory = pattern;
        }
        if (ownCharmap)
            write(directory / "charmap",
                  "<code_set_name> " + codeset + "\n<escape_char> /\nCHARMAP\n<U0000>..<U007F> /x00\nEND CHARMAP\n");
        const Ended compiled = runTool(
            *localedef,
            {"localedef", "-c", "-i", source, "-f", ownCharmap ? "./charmap" : codeset, (directory / name).string()},
            {"LC_ALL=C"}, directory, 180s);
        // Status 1: made, with warnings.
        if (!exitedWith(compiled, 0) && !exitedWith(compiled, 1))
            return "localedef -i " + source + " -f " + codeset + " failed: " + shown(compiled);
        const Ended charmap =
            runTool(*locale, {"locale", "charmap"}, {"LOCPATH=" + directory.string(), "LC_ALL=" + name}, directory);
        if (charmap.out != codeset + "\n") return "the made locale " + name + " is not usable: " + shown(charmap);
        return std::nullopt;
    }

    fs::path directory;
    std::map<std::string, std::optional<std::string>> made;
};

MadeLocales& madeLocales = *static_cast<MadeLocales*>(testing::AddGlobalTestEnvironment(new MadeLocales));

// ---------------------------------------------------------------------------
// One system call of an strace log.

struct Call {
    std::string name;
    std::vector<std::string> arguments;
    long long result = 0;
    std::string rest;  // after the result: error name, "(INJECTED)"
};

// Parses "[pid ]name(arg, arg, ...) = result rest"; nothing for other lines.
std::optional<Call> parseCall(std::string_view line)
{
    if (const auto space = line.find(' '); space != std::string_view::npos &&
                                           line.substr(0, space).find_first_not_of("0123456789") == std::string_view::npos)
        line.remove_prefix(space + 1);
    while (line.starts_with(' ')) line.remove_prefix(1);
    const auto open = line.find('(');
    if (open == std::string_view::npos || open == 0) return std::nullopt;
    Call call{std::string{line.substr(0, open)}, {}, 0, {}};
    if (call.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) return std::nullopt;
    int depth = 0;
    bool quoted = false;
    std::string argument;
    std::size_t at = open + 1;
    for (; at < line.size(); ++at) {
        const char c = line[at];
        if (quoted) {
            argument += c;
            if (c == '\\' && at + 1 < line.size())
                argument += line[++at];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '(' || c == '{' || c == '[') ++depth;
        if (depth == 0 && c == ')') break;
        if (c == ')' || c == '}' || c == ']') --depth;
        if (depth == 0 && c == ',' && at + 1 < line.size() && line[at + 1] == ' ') {
            call.arguments.push_back(argument);
            argument.clear();
            ++at;
            continue;
        }
        argument += c;
    }
    if (at == line.size()) return std::nullopt;  // unfinished
    if (!argument.empty()) call.arguments.push_back(argument);
    std::string_view after = line.substr(at + 1);
    const auto equals = after.find("= ");
    if (equals == std::string_view::npos) return std::nullopt;
    after.remove_prefix(equals + 2);
    const auto end = after.find(' ');
    const std::string result{after.substr(0, end)};
    if (result.empty() || result.find_first_not_of("-0123456789") != std::string::npos) return std::nullopt;
    call.result = std::stoll(result);
    if (end != std::string_view::npos) call.rest = after.substr(end + 1);
    return call;
}

std::vector<Call> parseTrace(const fs::path& log)
{
    std::vector<Call> calls;
    std::ifstream in{log};
    for (std::string line; std::getline(in, line);)
        if (auto call = parseCall(line)) calls.push_back(std::move(*call));
    return calls;
}

const std::string quotedOutputName = std::string{"\""} + outputName + "\"";

// The calls on the output file: its openings, then every call whose first
// argument is the descriptor that the last successful one returned, up to
// its close.
std::vector<Call> outputFileCalls(const std::vector<Call>& calls)
{
    std::vector<Call> onFile;
    std::optional<std::string> descriptor;
    for (const Call& call : calls) {
        if (call.name == "openat" && call.arguments.size() >= 2 && call.arguments[1] == quotedOutputName) {
            onFile.push_back(call);
            if (call.result >= 0) descriptor = std::to_string(call.result);
        } else if (descriptor && !call.arguments.empty() && call.arguments[0] == *descriptor) {
            onFile.push_back(call);
            if (call.name == "close") descriptor.reset();
        }
    }
    return onFile;
}

std::vector<Call> named(const std::vector<Call>& calls, std::string_view name)
{
    std::vector<Call> found;
    for (const Call& call : calls)
        if (call.name == name) found.push_back(call);
    return found;
}

std::set<std::string> flagsOf(const std::string& flags)
{
    std::set<std::string> set;
    std::istringstream in{flags};
    for (std::string flag; std::getline(in, flag, '|');) set.insert(flag);
    return set;
}

// ---------------------------------------------------------------------------
// A pipe of the smallest size, full to the last byte, as the output file.

class FullFifo {
public:
    explicit FullFifo(const fs::path& path)
    {
        if (::mkfifo(path.c_str(), 0666) != 0) return;
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader == -1) return;
        ::fcntl(reader, F_SETPIPE_SZ, 4096);
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer == -1) return;
        // Large pieces first, then single bytes: no write of any size fits any more.
        for (const std::size_t piece : {std::size_t{4096}, std::size_t{1}}) {
            const std::string filler(piece, 'P');
            while (::write(writer, filler.data(), piece) > 0) prefill += filler;
        }
        ::close(writer);
        ready = errno == EAGAIN && !prefill.empty();
    }

    FullFifo(const FullFifo&) = delete;
    FullFifo& operator=(const FullFifo&) = delete;

    ~FullFifo() { closeReader(); }

    bool isReady() const { return ready; }
    const std::string& filler() const { return prefill; }

    void closeReader()
    {
        if (reader != -1) ::close(reader);
        reader = -1;
    }

    // Reads until every writer has gone, within the limit.
    std::string readToEnd(std::chrono::milliseconds limit = 20s) const
    {
        std::string all;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd request{reader, POLLIN, 0};
            ::poll(&request, 1, 10);
            const ssize_t got = ::read(reader, buffer, sizeof buffer);
            if (got == 0) break;
            if (got > 0) all.append(buffer, static_cast<std::size_t>(got));
        }
        return all;
    }

private:
    int reader = -1;
    std::string prefill;
    bool ready = false;
};

// A pseudo-terminal in raw mode, so that its master shows exactly the bytes
// written to the slave.
class Terminal {
public:
    Terminal()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master == -1 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        char name[128];
        if (::ptsname_r(master, name, sizeof name) != 0) return;
        slaveName = name;
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (slave == -1 || ::tcgetattr(slave, &mode) != 0) return;
        ::cfmakeraw(&mode);
        ready = ::tcsetattr(slave, TCSANOW, &mode) == 0;
    }

    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    ~Terminal()
    {
        for (const int fd : {master, slave})
            if (fd != -1) ::close(fd);
    }

    bool isReady() const { return ready; }
    const std::string& slavePath() const { return slaveName; }

    // Everything written to the slave so far. A marker written after it
    // through the slave shows when all of it has come through, since the
    // terminal passes its input on asynchronously.
    std::string received() const
    {
        static constexpr std::string_view marker = "\x01--end of the test's reading--\x01";
        if (::write(slave, marker.data(), marker.size()) != static_cast<ssize_t>(marker.size())) return "(no marker)";
        std::string all;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        char buffer[4096];
        while (!all.ends_with(marker) && std::chrono::steady_clock::now() < deadline) {
            pollfd request{master, POLLIN, 0};
            if (::poll(&request, 1, 100) <= 0) continue;
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got > 0) all.append(buffer, static_cast<std::size_t>(got));
        }
        if (!all.ends_with(marker)) return all + "(incomplete)";
        return all.substr(0, all.size() - marker.size());
    }

private:
    int master = -1;
    int slave = -1;
    std::string slaveName;
    bool ready = false;
};

// ---------------------------------------------------------------------------

// Each test runs in a fresh directory of its own, removed afterwards; the
// program runs there.
class ProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "ostrale-program-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        // The real path: strace matches descriptors by it.
        root = fs::canonical(pattern);
        // The unprivileged runs must reach their directories.
        fs::permissions(root, fs::perms(0755));
    }

    void TearDown() override
    {
        if (!root.empty()) fs::remove_all(root);
    }

    // A fresh directory for one case of a table.
    fs::path caseDirectory(const std::string& name)
    {
        const fs::path directory = root / name;
        fs::create_directory(directory);
        fs::permissions(directory, fs::perms(0755));
        return directory;
    }

    // The program started as "Ostrale" in directory with the environment.
    Launch programLaunch(std::vector<std::string> environment = {"LC_ALL=C.UTF-8"}, fs::path directory = {}) const
    {
        Launch launch;
        launch.executable = program;
        launch.arguments = {"Ostrale"};
        launch.environment = std::move(environment);
        for (std::string& setting : childprocess::sanitizerSettings(false)) launch.environment.push_back(setting);
        launch.directory = directory.empty() ? root : std::move(directory);
        return launch;
    }

    static Ended run(const Launch& launch)
    {
        Child child{launch};
        if (!child.setupFailure().empty()) {
            ADD_FAILURE() << "the program was not started: " << child.setupFailure();
            return Ended{-1, {}, {}, false};
        }
        return child.finish();
    }

    // The program run under strace, which logs the calls to trace.
    Ended traced(const std::vector<std::string>& straceOptions) const
    {
        Launch launch = programLaunch();
        launch.environment.erase(std::remove_if(launch.environment.begin(), launch.environment.end(),
                                                [](const std::string& s) { return s.find("SAN_OPTIONS=") != s.npos; }),
                                 launch.environment.end());
        for (std::string& setting : childprocess::sanitizerSettings(true)) launch.environment.push_back(setting);
        launch.executable = *tool("strace");
        launch.arguments = {"strace", "-f", "-qq", "-o", tracePath().string()};
        launch.arguments.insert(launch.arguments.end(), straceOptions.begin(), straceOptions.end());
        launch.arguments.insert(launch.arguments.end(), {"--", program});
        return run(launch);
    }

    fs::path tracePath() const { return root / "strace.log"; }
    fs::path output() const { return root / outputName; }
    // The output file's path as strace sees it for a descriptor.
    std::string outputPathOption() const { return "-P" + output().string(); }

    fs::path root;
};

#define SKIP_WITHOUT_STRACE()                                          \
    do {                                                               \
        if (const auto reason = straceUnusable()) GTEST_SKIP() << *reason; \
    } while (false)

TEST(ProgramExpectedPicture, IsTheUtf8OfThePictureText)
{
    // The facts the tests below lean on.
    const std::string& bytes = picture();
    EXPECT_EQ(bytes.size(), 37u * 80u + 2u * 16u);
    EXPECT_EQ(bytes.size(), 2992u);
    EXPECT_TRUE(bytes.ends_with('\n'));
    ASSERT_EQ(pictureLines().size(), 37u);
    // The first atom symbol is the 55th character of line 6, after 454 bytes.
    EXPECT_EQ(bytes.find(atomSymbol), 454u);
    EXPECT_EQ(pictureBeforeFirstAtom(), bytes.substr(0, 5 * 80) + pictureLines()[5].substr(0, 54));
    EXPECT_EQ(pictureBeforeFirstAtom().find_first_not_of(" ,.`\"~:;-!|?/<>X+={^0#%&@8*$\n"), std::string::npos);
}

TEST_F(ProgramTest, NormalRunWritesThePictureWithTheModeThatTheUmaskLeaves)
{
    const std::pair<mode_t, fs::perms> cases[] = {{022, fs::perms(0644)}, {077, fs::perms(0600)}, {0, fs::perms(0666)}};
    for (const auto& [mask, mode] : cases) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const fs::path directory = caseDirectory("umask" + std::to_string(mask));
        Launch launch = programLaunch({"LC_ALL=C.UTF-8"}, directory);
        launch.fileMask = mask;
        const Ended ended = run(launch);
        EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(contents(directory / outputName), picture());
        EXPECT_EQ(fs::status(directory / outputName).permissions(), mode);
    }
}

TEST_F(ProgramTest, ExistingLongerFileIsCutAndKeepsItsInodeAndPermissions)
{
    write(output(), std::string(10000, 'x'));
    fs::permissions(output(), fs::perms(0604));
    struct stat before{};
    ASSERT_EQ(::stat(output().c_str(), &before), 0);

    const Ended ended = run(programLaunch());

    EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
    EXPECT_EQ(ended.err, "");
    struct stat after{};
    ASSERT_EQ(::stat(output().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(contents(output()), picture());
}

TEST_F(ProgramTest, NullDeviceAndFifoWithAReaderTakeThePicture)
{
    // /dev/null is a character device, never truncated (ftruncate would fail
    // on it); a FIFO with a reader gets the whole picture.
    {
        SCOPED_TRACE("a symbolic link to /dev/null");
        const fs::path directory = caseDirectory("null");
        fs::create_symlink("/dev/null", directory / outputName);
        const Ended ended = run(programLaunch({"LC_ALL=C.UTF-8"}, directory));
        EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
        EXPECT_EQ(ended.err, "");
        EXPECT_TRUE(fs::is_symlink(directory / outputName));
    }
    {
        SCOPED_TRACE("a FIFO with a reader");
        const fs::path directory = caseDirectory("fifo");
        ASSERT_EQ(::mkfifo((directory / outputName).c_str(), 0666), 0);
        const int reader = ::open((directory / outputName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(reader, -1);
        const Ended ended = run(programLaunch({"LC_ALL=C.UTF-8"}, directory));
        EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
        EXPECT_EQ(ended.err, "");
        std::string received(2 * picture().size(), '\0');
        const ssize_t got = ::read(reader, received.data(), received.size());
        ::close(reader);
        ASSERT_GE(got, 0);
        received.resize(static_cast<std::size_t>(got));
        EXPECT_EQ(received, picture());
    }
}

TEST_F(ProgramTest, FailureLineBeginsWithTheLastPieceOfTheFirstWord)
{
    // A directory in the way makes every run fail at the opening.
    fs::create_directory(output());
    struct Case {
        std::vector<std::string> arguments;
        std::string name;
    };
    const Case cases[] = {
        {{"/usr/local/bin/x"}, "x"},
        {{"word"}, "word"},
        {{"word/"}, ""},
        {{}, ""},  // no first word at all (Linux since 5.18 passes "" in its place)
        {{"./bin//Ostrale", "ignored", "arguments"}, "Ostrale"},
        {{"/opt/\xE9t\xE9"}, "\xE9t\xE9"},  // bytes, not text: kept even when not UTF-8
        {{"/"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? std::string{"(no argv[0])"} : c.arguments.front());
        Launch launch = programLaunch();
        launch.arguments = c.arguments;
        const Ended ended = run(launch);
        EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, failureLine(c.name, "openFile", "inappropriate type", EISDIR));
    }
}

TEST_F(ProgramTest, EncodingFollowsTheCharacterTypeOfTheEnvironment)
{
    // Only LC_CTYPE is taken from the environment, with the usual
    // precedence; a locale the system lacks leaves the POSIX one, whose
    // ASCII has no U+269B.
    struct Case {
        std::vector<std::string> environment;
        bool utf8;
    };
    const Case cases[] = {
        {{"LC_ALL=C.UTF-8"}, true},
        {{"LC_CTYPE=C.UTF-8"}, true},
        {{"LANG=C.UTF-8"}, true},
        {{"LC_ALL=C.UTF-8", "LC_CTYPE=POSIX"}, true},
        {{"LC_CTYPE=C.UTF-8", "LC_ALL=POSIX"}, false},
        {{"LC_ALL=POSIX"}, false},
        {{"LC_ALL=xx_YY.UTF-8"}, false},
        {{"LC_CTYPE=xx_YY.UTF-8", "LANG=C.UTF-8"}, false},
        {{}, false},
    };
    int number = 0;
    for (const Case& c : cases) {
        std::string settings;
        for (const std::string& setting : c.environment) settings += setting + " ";
        SCOPED_TRACE(settings);
        const fs::path directory = caseDirectory("locale" + std::to_string(++number));
        const Ended ended = run(programLaunch(c.environment, directory));
        EXPECT_EQ(ended.out, "");
        if (c.utf8) {
            EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
            EXPECT_EQ(ended.err, "");
            EXPECT_EQ(contents(directory / outputName), picture());
        } else {
            EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
            EXPECT_EQ(ended.err, invalidCharacterLine());
            EXPECT_EQ(contents(directory / outputName), pictureBeforeFirstAtom());
        }
    }
}

TEST_F(ProgramTest, Iso88591LocaleStopsAtTheFirstAtomSymbol)
{
    if (const auto reason = madeLocales.make("en_US.ISO-8859-1", "en_US", "ISO-8859-1")) GTEST_SKIP() << *reason;

    const Ended ended = run(programLaunch({"LOCPATH=" + madeLocales.path().string(), "LC_ALL=en_US.ISO-8859-1"}));

    EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, invalidCharacterLine());
    EXPECT_EQ(contents(output()), pictureBeforeFirstAtom());
}

TEST_F(ProgramTest, Gb18030LocaleGetsTheWholePictureThroughIconv)
{
    if (const auto reason = madeLocales.make("zh_CN.GB18030", "zh_CN", "GB18030")) GTEST_SKIP() << *reason;
    const std::string expected = converted(picture(), "GB18030");
    ASSERT_FALSE(expected.empty()) << "iconv cannot convert UTF-8 to GB18030";
    // Each atom symbol takes four bytes in GB18030.
    ASSERT_EQ(expected.size(), picture().size() + 16u);

    const Ended ended = run(programLaunch({"LOCPATH=" + madeLocales.path().string(), "LC_ALL=zh_CN.GB18030"}));

    EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(contents(output()), expected);
}

TEST_F(ProgramTest, NameThatCannotBeEncodedFailsTheOpeningAndTouchesNoFile)
{
    const std::string invalidName = "Morvane_Mandlebrot.txt: openFile: invalid argument (invalid character)";
    const std::string noEncoder = "Morvane_Mandlebrot.txt: openFile: invalid argument (Invalid argument)";
    struct Case {
        std::string codeset;
        std::string text;
    };
    const Case cases[] = {
        // Cut at its first NUL byte, the name would be "M", FE FF or empty.
        {"UTF-16LE", converted(invalidName, "UTF-16LE")},
        {"UTF-32LE", converted(invalidName, "UTF-32LE")},
        {"UTF-16", "\xFE\xFF" + converted(invalidName, "UTF-16BE")},
        {"UTF-32BE", converted(invalidName, "UTF-32BE")},
        // The text cannot be converted either, and goes out as ASCII: iconv does
        // not know the first codeset, and the second has no Latin letters.
        {"NO-SUCH-CODESET", noEncoder},
        {"ISO_5427", invalidName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codeset);
        if (const auto reason = madeLocales.makeReporting("made", c.codeset)) GTEST_SKIP() << *reason;
        const fs::path directory = caseDirectory(c.codeset);
        write(directory / "M", "unrelated");
        const Ended ended = run(programLaunch({"LOCPATH=" + madeLocales.path().string(), "LC_ALL=made"}, directory));
        EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
        EXPECT_EQ(ended.err, "Ostrale: " + c.text + "\n");
        EXPECT_EQ(contents(directory / "M"), "unrelated");
        EXPECT_EQ(std::distance(fs::directory_iterator{directory}, {}), 1) << "a file was created";
    }
}

TEST_F(ProgramTest, EbcdicLocaleGetsTheFileNameTheContentAndTheFailureTextConverted)
{
    if (const auto reason = madeLocales.make("ebcdic", "POSIX", "IBM037")) GTEST_SKIP() << *reason;

    const Ended ended = run(programLaunch({"LOCPATH=" + madeLocales.path().string(), "LC_ALL=ebcdic"}));

    const std::string text = "Morvane_Mandlebrot.txt: commitBuffer: invalid argument (invalid character)";
    EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
    EXPECT_EQ(ended.err, "Ostrale: " + converted(text, "IBM037") + "\n");
    EXPECT_EQ(contents(root / converted(outputName, "IBM037")), converted(pictureBeforeFirstAtom(), "IBM037"));
}

TEST_F(ProgramTest, FailuresOfTheFileEndWithOneLineAndStatus1)
{
    struct Case {
        const char* why;
        std::function<void(const fs::path&)> arrange;
        const char* operation;
        const char* kind;
        int errorNumber;
    };
    const Case cases[] = {
        {"a directory in the way", [](const fs::path& d) { fs::create_directory(d / outputName); }, "openFile",
         "inappropriate type", EISDIR},
        {"a link to /dev/full", [](const fs::path& d) { fs::create_symlink("/dev/full", d / outputName); }, "hClose",
         "resource exhausted", ENOSPC},
        {"a FIFO without a reader", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / outputName).c_str(), 0666), 0); },
         "openFile", "does not exist", ENXIO},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path directory = caseDirectory("case" + std::to_string(++number));
        c.arrange(directory);
        const Ended ended = run(programLaunch({"LC_ALL=C.UTF-8"}, directory));
        EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, failureLine("Ostrale", c.operation, c.kind, c.errorNumber));
    }
}

TEST_F(ProgramTest, UnwritablePlacesGivePermissionDeniedAndChangeNothing)
{
    // Root may write anywhere: the program then runs as nobody.
    const bool asRoot = ::geteuid() == 0;
    struct Case {
        const char* why;
        std::function<void(const fs::path&)> arrange;
        std::function<void(const fs::path&)> check;
    };
    const Case cases[] = {
        {"an unwritable directory", [](const fs::path& d) { fs::permissions(d, fs::perms(0555)); },
         [](const fs::path& d) { EXPECT_FALSE(fs::exists(fs::symlink_status(d / outputName))); }},
        {"an unwritable existing file",
         [](const fs::path& d) {
             // The directory is writable for anyone: only the file refuses.
             fs::permissions(d, fs::perms(0777));
             write(d / outputName, "keep me");
             fs::permissions(d / outputName, fs::perms(0444));
         },
         [](const fs::path& d) {
             EXPECT_EQ(contents(d / outputName), "keep me");
             EXPECT_EQ(fs::status(d / outputName).permissions(), fs::perms(0444));
         }},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path directory = caseDirectory("case" + std::to_string(++number));
        c.arrange(directory);
        Launch launch = programLaunch({"LC_ALL=C.UTF-8"}, directory);
        launch.unprivileged = asRoot;
        Child child{launch};
        if (!child.setupFailure().empty()) GTEST_SKIP() << "cannot run the program as nobody: " << child.setupFailure();
        const Ended ended = child.finish();
        EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, failureLine("Ostrale", "openFile", "permission denied", EACCES));
        c.check(directory);
    }
}

TEST_F(ProgramTest, FailureLineThatCannotBeWrittenLeavesStatus1)
{
    fs::create_directory(output());
    for (const StandardError where : {StandardError::Closed, StandardError::DiskFull, StandardError::ReaderGone}) {
        SCOPED_TRACE(static_cast<int>(where));
        Launch launch = programLaunch();
        launch.standardError = where;
        const Ended ended = run(launch);
        // A reader that went away must not end the process by SIGPIPE.
        EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
        EXPECT_EQ(ended.out, "");
    }
}

TEST_F(ProgramTest, EveryLackOfMemoryEndsWithOneLineAndStatus1)
{
    if (childprocess::hasShadowMemory) GTEST_SKIP() << "a sanitizer cannot start in a small address space";
    const auto runWithin = [&](rlim_t pages) {
        Launch launch = programLaunch();
        launch.addressSpaceLimit = pages * 4096;
        return run(launch);
    };
    rlim_t tooFew = 0;
    rlim_t enough = 16384;
    ASSERT_TRUE(exitedWith(runWithin(enough), 0));
    while (enough - tooFew > 1) {
        const rlim_t middle = (tooFew + enough) / 2;
        (exitedWith(runWithin(middle), 0) ? enough : tooFew) = middle;
    }

    // Down from there, page by page, until the loader gives up. On the way
    // setlocale and iconv_open fail too, which gives other lines.
    std::set<std::string> lines;
    for (rlim_t pages = tooFew; pages > 0; --pages) {
        SCOPED_TRACE(std::to_string(pages) + " pages");
        const Ended ended = runWithin(pages);
        if (exitedWith(ended, 127)) break;
        if (exitedWith(ended, 0)) continue;  // address randomisation moves the edge a little
        ASSERT_TRUE(exitedWith(ended, 1)) << shown(ended);
        EXPECT_TRUE(ended.err.starts_with("Ostrale: ") && ended.err.find('\n') == ended.err.size() - 1) << ended.err;
        lines.insert(ended.err);
    }
    EXPECT_TRUE(lines.contains("Ostrale: resource exhausted (Cannot allocate memory)\n"))
        << testing::PrintToString(lines);
}

// ---------------------------------------------------------------------------
// A full pipe as the output file: the final write waits in poll, where the
// test can act on the running program.

class ProgramOnAFullPipeTest : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        fifo = std::make_unique<FullFifo>(output());
        ASSERT_TRUE(fifo->isReady()) << "cannot make a full FIFO: " << std::strerror(errno);
    }

    // Whether the first SIGINT has been handled: the one-shot handler is
    // then gone.
    static bool interruptHandled(pid_t pid)
    {
        return waitFor([&] { return !catchesInterrupt(pid) || hasEnded(pid); }, 10s) && !hasEnded(pid);
    }

    // Starts the program and waits until it is blocked on the full pipe.
    std::unique_ptr<Child> startWaiting(const Launch& launch)
    {
        auto child = std::make_unique<Child>(launch);
        if (!child->setupFailure().empty()) return child;
        waitFor([&] { return waitsInPoll(child->pid()) || hasEnded(child->pid()); }, 10s);
        EXPECT_TRUE(waitsInPoll(child->pid())) << "the program never waited for the pipe";
        return child;
    }

    std::unique_ptr<FullFifo> fifo;
};

TEST_F(ProgramOnAFullPipeTest, ReaderThatGoesAwayGivesResourceVanishedNotSigpipe)
{
    const auto child = startWaiting(programLaunch());
    ASSERT_EQ(child->setupFailure(), "");
    fifo->closeReader();
    const Ended ended = child->finish();
    EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, failureLine("Ostrale", "hClose", "resource vanished", EPIPE));
}

TEST_F(ProgramOnAFullPipeTest, InterruptDuringTheFinalWriteLetsItFinishThenEndsBySigint)
{
    // Also when SIGINT was inherited as ignored, as by a background job.
    for (const bool inheritedIgnored : {false, true}) {
        SCOPED_TRACE(inheritedIgnored ? "SIGINT inherited as ignored" : "SIGINT inherited as default");
        if (inheritedIgnored) {
            fifo.reset();
            fs::remove(output());
            fifo = std::make_unique<FullFifo>(output());
            ASSERT_TRUE(fifo->isReady());
        }
        Launch launch = programLaunch();
        launch.interruptIgnored = inheritedIgnored;
        const auto child = startWaiting(launch);
        ASSERT_EQ(child->setupFailure(), "");
        ASSERT_TRUE(catchesInterrupt(child->pid())) << "no handler for SIGINT while the picture is written";

        ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
        // The one-shot handler has run once the disposition is back to default.
        EXPECT_TRUE(interruptHandled(child->pid()));
        const std::string received = fifo->readToEnd();
        const Ended ended = child->finish();

        EXPECT_TRUE(killedByInterrupt(ended)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(received, fifo->filler() + picture());
    }
}

TEST_F(ProgramOnAFullPipeTest, SecondInterruptEndsAtOnce)
{
    const auto child = startWaiting(programLaunch());
    ASSERT_EQ(child->setupFailure(), "");
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    ASSERT_TRUE(interruptHandled(child->pid())) << "the first SIGINT was never handled";
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);

    // Nobody reads the pipe: only the second interrupt can end the program.
    const Ended ended = child->finish(10s);
    EXPECT_TRUE(killedByInterrupt(ended)) << shown(ended);
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(fifo->readToEnd(), fifo->filler());
}

TEST_F(ProgramOnAFullPipeTest, FirstProcessOfAPidNamespaceExits130AfterAnInterrupt)
{
    // There the SIGINT the program sends itself is ignored; it must still not
    // end as a success.
    Launch launch = programLaunch();
    launch.ownPidNamespace = true;
    const auto child = startWaiting(launch);
    if (child->setupFailure().starts_with("unshare"))
        GTEST_SKIP() << "no new PID namespace here: " << child->setupFailure();
    ASSERT_EQ(child->setupFailure(), "");

    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    EXPECT_TRUE(interruptHandled(child->pid()));
    const std::string received = fifo->readToEnd();
    const Ended ended = child->finish();

    EXPECT_TRUE(exitedWith(ended, 130)) << shown(ended);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(received, fifo->filler() + picture());
}

// ---------------------------------------------------------------------------
// Under strace: the system calls themselves, and faults and signals at
// exact calls.

TEST_F(ProgramTest, BlockModeOpensWithoutTruncationAndWritesOnceAtTheClose)
{
    SKIP_WITHOUT_STRACE();
    write(output(), std::string(5000, 'x'));
    const Ended ended = traced({"-e", "trace=openat,open,creat,write,ftruncate,close"});
    ASSERT_TRUE(exitedWith(ended, 0)) << shown(ended);
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(contents(output()), picture());

    const std::vector<Call> calls = outputFileCalls(parseTrace(tracePath()));
    ASSERT_FALSE(calls.empty()) << "no opening of the output file in the trace";
    const std::vector<Call> opens = named(calls, "openat");
    ASSERT_EQ(opens.size(), 1u);
    ASSERT_EQ(opens[0].arguments.size(), 4u);
    EXPECT_EQ(opens[0].arguments[0], "AT_FDCWD");
    EXPECT_EQ(flagsOf(opens[0].arguments[2]), (std::set<std::string>{"O_WRONLY", "O_CREAT", "O_NOCTTY", "O_NONBLOCK"}));
    EXPECT_EQ(opens[0].arguments[3], "0666");

    std::vector<std::string> sequence;
    for (const Call& call : calls) sequence.push_back(call.name);
    EXPECT_EQ(sequence, (std::vector<std::string>{"openat", "ftruncate", "write", "close"}));
    const std::vector<Call> writes = named(calls, "write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].arguments.back(), "2992");
    EXPECT_EQ(writes[0].result, 2992);
    const std::vector<Call> truncations = named(calls, "ftruncate");
    ASSERT_EQ(truncations.size(), 1u);
    EXPECT_EQ(truncations[0].arguments.back(), "0");
}

TEST_F(ProgramTest, DeviceIsNeitherTruncatedNorWrittenLineByLine)
{
    SKIP_WITHOUT_STRACE();
    fs::create_symlink("/dev/null", output());
    const Ended ended = traced({"-e", "trace=openat,write,ftruncate,close"});
    ASSERT_TRUE(exitedWith(ended, 0)) << shown(ended);
    std::vector<std::string> sequence;
    for (const Call& call : outputFileCalls(parseTrace(tracePath()))) sequence.push_back(call.name);
    EXPECT_EQ(sequence, (std::vector<std::string>{"openat", "write", "close"}));
}

TEST_F(ProgramTest, TerminalIsWrittenOneLineAWrite)
{
    SKIP_WITHOUT_STRACE();
    const Terminal terminal;
    ASSERT_TRUE(terminal.isReady()) << "no pseudo-terminal: " << std::strerror(errno);
    fs::create_symlink(terminal.slavePath(), output());

    const Ended ended = traced({"-e", "trace=openat,write,ftruncate,close"});

    ASSERT_TRUE(exitedWith(ended, 0)) << shown(ended);
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(terminal.received(), picture());
    std::vector<std::string> expected{"openat"};
    std::vector<std::string> seen;
    for (const std::string& line : pictureLines()) expected.push_back("write " + std::to_string(line.size()));
    expected.push_back("close");
    for (const Call& call : outputFileCalls(parseTrace(tracePath())))
        seen.push_back(call.name == "write" ? "write " + std::to_string(call.result) : call.name);
    EXPECT_EQ(seen, expected);
}

TEST_F(ProgramTest, InjectedEintrAndEagainAreSurvived)
{
    SKIP_WITHOUT_STRACE();
    struct Case {
        std::string call;
        std::string injection;
        bool byName;  // the call names the file; otherwise it takes its descriptor
    };
    const Case cases[] = {
        {"openat", "inject=openat:error=EINTR:when=1..3", true},
        {"write", "inject=write:error=EINTR:when=1..3", false},
        {"write", "inject=write:error=EAGAIN:when=1..3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.injection);
        fs::remove(output());
        const Ended ended = traced({c.byName ? std::string{"-P"} + outputName : outputPathOption(), "-e",
                                    "trace=" + c.call, "-e", c.injection});
        EXPECT_TRUE(exitedWith(ended, 0)) << shown(ended);
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(contents(output()), picture());
        int injected = 0;
        for (const Call& call : named(parseTrace(tracePath()), c.call))
            if (call.rest.find("(INJECTED)") != std::string::npos) ++injected;
        EXPECT_EQ(injected, 3) << "the faults were not injected";
    }
}

TEST_F(ProgramTest, InterruptAtTheOpeningOrTheCloseTakesEffectAfterIt)
{
    SKIP_WITHOUT_STRACE();
    struct Case {
        std::string call;
        bool byName;
        bool existing;  // an earlier, longer file is there
        bool complete;  // the whole picture, or an empty file
    };
    const Case cases[] = {
        {"openat", true, false, false},
        {"ftruncate", false, true, false},
        {"write", false, false, true},
        {"close", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        fs::remove(output());
        if (c.existing) write(output(), std::string(5000, 'x'));
        const Ended ended = traced({c.byName ? std::string{"-P"} + outputName : outputPathOption(), "-e",
                                    "trace=" + c.call, "-e", "inject=" + c.call + ":signal=SIGINT:when=1"});
        EXPECT_TRUE(killedByInterrupt(ended)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, "");
        ASSERT_TRUE(fs::is_regular_file(output()));
        EXPECT_EQ(contents(output()), c.complete ? picture() : "");
    }
}

TEST_F(ProgramTest, InterruptOnATerminalKeepsTheLinesWrittenBeforeIt)
{
    SKIP_WITHOUT_STRACE();
    const Terminal terminal;
    ASSERT_TRUE(terminal.isReady()) << "no pseudo-terminal: " << std::strerror(errno);
    fs::create_symlink(terminal.slavePath(), output());
    constexpr std::size_t atWrite = 5;

    const Ended ended = traced({"-P" + terminal.slavePath(), "-e", "trace=write", "-e",
                                "inject=write:signal=SIGINT:when=" + std::to_string(atWrite)});

    EXPECT_TRUE(killedByInterrupt(ended)) << shown(ended);
    EXPECT_EQ(ended.err, "");
    std::string expected;
    for (std::size_t line = 0; line < atWrite; ++line) expected += pictureLines()[line];
    EXPECT_EQ(terminal.received(), expected);
}

}  // namespace
