#include "Interruption.hpp"
#include "IoFailure.hpp"
#include "OutOfMemory.hpp"
#include "OutputFile.hpp"
#include "PictureText.hpp"

#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

namespace Main {

// The main action: the picture, written to the output file.
void main() { writeOutputFile(outputFileName, pictureText()); }

}  // namespace Main

namespace {

// Set once at start-up; the terminate handler must reach them.
std::string_view programName;
std::terminate_handler runtimeTerminateHandler = nullptr;

extern "C" void ignoreSignal(int) {}

extern "C" void requestInterrupt(int) { interruptRequested = 1; }

// sigaction and sigprocmask fail only for an invalid signal or handler, which
// the constants here never are; carrying on without the handler would be worse.
void requireSuccess(int result)
{
    if (result == -1) std::abort();
}

void setSignalAction(int signal, void (*handler)(int), unsigned flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = static_cast<int>(flags);
    requireSuccess(sigemptyset(&action.sa_mask));
    requireSuccess(sigaction(signal, &action, nullptr));
}

// The name the program was started under, after its last '/'.
std::string_view programNameOf(const char* firstWord)
{
    if (firstWord == nullptr) return {};
    const std::string_view word{firstWord};
    return word.substr(word.rfind('/') + 1);  // npos + 1 is 0: no slash, the whole word
}

// Ends the process by SIGINT, as if the interrupt had never been caught.
[[noreturn]] void endByInterrupt()
{
    setSignalAction(SIGINT, SIG_DFL, 0u);
    sigset_t interrupt;
    requireSuccess(sigemptyset(&interrupt));
    requireSuccess(sigaddset(&interrupt, SIGINT));
    requireSuccess(sigprocmask(SIG_UNBLOCK, &interrupt, nullptr));
    requireSuccess(kill(getpid(), SIGINT));
    // Still here: the first process of a PID namespace ignores a default
    // signal it sends itself. It must not look like a success.
    std::exit(128 + SIGINT);
}

[[noreturn]] void endOutOfMemory()
{
    writeOutOfMemoryLine(programName);
    std::exit(EXIT_FAILURE);
}

// With too little memory even for std::bad_alloc, no catch is ever reached.
[[noreturn]] void terminateHandler()
{
    if (terminatingForLackOfMemory()) endOutOfMemory();
    runtimeTerminateHandler();
    std::abort();
}

// Runs the main action and ends the process by how it ended.
[[noreturn]] void topLevelHandler(void (*action)())
{
    try {
        action();
    } catch (const IoFailure& failure) {
        writeFailureLine(programName, failureText(failure));
        std::exit(EXIT_FAILURE);
    } catch (const Interruption&) {
        endByInterrupt();
    } catch (const std::bad_alloc&) {
        endOutOfMemory();
    }
    std::exit(EXIT_SUCCESS);
}

[[noreturn]] void run()
{
    // One-shot, so that a second interrupt ends the process at once.
    setSignalAction(SIGINT, requestInterrupt, SA_RESETHAND);
    topLevelHandler(Main::main);
}

}  // namespace

int main(int, char* argv[])
{
    // Only the character type: it fixes the output's encoding, while messages
    // stay untranslated. A locale the system lacks leaves the POSIX one.
    std::setlocale(LC_CTYPE, "");
    programName = programNameOf(argv[0]);
    // A reader that went away is reported like any other failed write.
    setSignalAction(SIGPIPE, ignoreSignal, 0u);
    runtimeTerminateHandler = std::set_terminate(terminateHandler);
    run();
}
