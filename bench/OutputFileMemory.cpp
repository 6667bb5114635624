// Peak memory of writeOutputFile against the length of the text. The writer
// keeps only its two fixed buffers, so a text of 10^8 characters must leave
// the same peak as one of 10^3. Each length is written by a fresh process, so
// that one length's peak cannot hide another's, to /dev/null through a
// symbolic link of the output file's name in a temporary directory.
//
//   OutputFileMemory [LENGTH...]    default: 1000 1000000 100000000

#include "CharacterRamp.hpp"
#include "IoFailure.hpp"
#include "OutputFile.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// length characters: the picture's ramp followed by a line feed, over and
// over, cut off wherever the length ends. Made as it is asked for, like the
// picture, and much cheaper, so that the writer's own cost shows.
class RepeatedRamp {
public:
    using value_type = char32_t;

    explicit RepeatedRamp(std::uint64_t length) : left{length} {}

    std::optional<char32_t> next()
    {
        if (left == 0) return std::nullopt;
        --left;
        if (position == line.size()) {
            position = 0;
            return U'\n';
        }
        return line[position++];
    }

private:
    std::u32string_view line = characterRamp();
    std::size_t position = 0;
    std::uint64_t left;
};

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "OutputFileMemory: %s: %s\n", what, std::strerror(errno));
    std::exit(EXIT_FAILURE);
}

// One length, in this process: prints the length, the peak before and after
// the writing, and the seconds the writing took.
int measure(std::uint64_t length)
{
    // The encoding the program writes in most places; the three-byte atom
    // symbol goes through the encoder's longer path.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
        std::fputs("OutputFileMemory: the locale C.UTF-8 is missing\n", stderr);
        return EXIT_FAILURE;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string directory = std::string{tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"} + "/OutputFileMemory.XXXXXX";
    if (mkdtemp(directory.data()) == nullptr) fail("mkdtemp");
    if (chdir(directory.c_str()) == -1) fail("chdir");
    if (symlink("/dev/null", outputFileName) == -1) fail("symlink");

    const long before = peakKilobytes();
    const auto start = std::chrono::steady_clock::now();
    int status = EXIT_SUCCESS;
    try {
        writeOutputFile(outputFileName, RepeatedRamp{length});
    } catch (const IoFailure& failure) {
        writeFailureLine("OutputFileMemory", failureText(failure));
        status = EXIT_FAILURE;
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    const long after = peakKilobytes();

    if (unlink(outputFileName) == -1) fail("unlink");
    if (chdir("/") == -1) fail("chdir");
    if (rmdir(directory.c_str()) == -1) fail("rmdir");
    if (status == EXIT_SUCCESS)
        std::printf("%12llu characters   peak %6ld kB before, %6ld kB after   %8.3f s\n",
                    static_cast<unsigned long long>(length), before, after, seconds.count());
    return status;
}

// Runs this program again as "--child LENGTH", a process with a peak of its
// own; that peak, or nothing when the child failed.
std::optional<long> measureInChild(std::uint64_t length)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == -1) fail("fork");
    if (pid == 0) {
        const std::string argument = std::to_string(length);
        execl("/proc/self/exe", "OutputFileMemory", "--child", argument.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) == -1)
        if (errno != EINTR) fail("wait4");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return usage.ru_maxrss;
}

std::optional<std::uint64_t> parseLength(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc == 3 && std::string_view{argv[1]} == "--child") {
        const std::optional<std::uint64_t> length = parseLength(argv[2]);
        return length ? measure(*length) : EXIT_FAILURE;
    }
    std::vector<std::uint64_t> lengths;
    for (int i = 1; i < argc; ++i) {
        const std::optional<std::uint64_t> length = parseLength(argv[i]);
        if (!length) {
            std::fprintf(stderr, "usage: %s [LENGTH...]\n", argv[0]);
            return 2;
        }
        lengths.push_back(*length);
    }
    if (lengths.empty()) lengths = {1'000, 1'000'000, 100'000'000};
    std::puts("Peak resident memory (getrusage ru_maxrss) of writeOutputFile to /dev/null, UTF-8:");
    std::vector<long> peaks;
    for (const std::uint64_t length : lengths) {
        const std::optional<long> peak = measureInChild(length);
        if (!peak) return EXIT_FAILURE;
        peaks.push_back(*peak);
    }
    // A buffer that grew with the text would show as megabytes here; a few
    // pages either way are the allocator's and the kernel's noise.
    const long growth = peaks.back() - peaks.front();
    std::printf("growth from the first length to the last: %ld kB\n", growth);
    return growth > 1024 ? EXIT_FAILURE : EXIT_SUCCESS;
}
