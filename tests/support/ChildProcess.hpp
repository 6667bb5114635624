#pragma once

// Running a program as a child process with a chosen argument vector,
// environment, file-creation mask, working directory, user and SIGINT
// disposition, collecting what it writes on standard output and standard
// error, within a time limit.

#include "Privileges.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class StandardError {
    Captured,    // a pipe that the parent reads
    Closed,      // descriptor 2 not open at all
    DiskFull,    // /dev/full
    ReaderGone,  // a pipe whose read end is closed
};

struct Launch {
    std::string executable;              // opened before the fork, so any user can run it
    std::vector<std::string> arguments;  // argv; empty: not even argv[0]
    std::vector<std::string> environment;
    std::filesystem::path directory{"/"};
    mode_t fileMask = 022;
    bool unprivileged = false;      // run as nobody when the tests run as root
    bool interruptIgnored = false;  // SIGINT inherited as SIG_IGN
    bool ownPidNamespace = false;   // the program is the first process of a new PID namespace
    StandardError standardError = StandardError::Captured;
    std::optional<rlim_t> addressSpaceLimit;  // in bytes
};

struct Ended {
    int status = 0;  // as from waitpid
    std::string out;
    std::string err;
    bool timedOut = false;
};

inline std::string describeStatus(int status)
{
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string{"killed by "} + ::sigabbrev_np(WTERMSIG(status));
    return "status " + std::to_string(status);
}

inline bool exitedWith(const Ended& ended, int code)
{
    return WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == code;
}

inline bool killedByInterrupt(const Ended& ended)
{
    return WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGINT;
}

// Everything a test may want to know when a run's end is not the expected one.
inline std::string shown(const Ended& ended)
{
    return describeStatus(ended.status) + (ended.timedOut ? " after the time limit" : "") + ", stdout \"" + ended.out +
           "\", stderr \"" + ended.err + "\"";
}

inline std::optional<std::string> findInPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream directories{path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin"};
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = (directory.empty() ? std::string{"."} : directory) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Whether this build has a sanitizer that maps shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool hasShadowMemory = true;
#elif defined(__has_feature)
inline constexpr bool hasShadowMemory = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool hasShadowMemory = false;
#endif

// The sanitizer settings of the test run, for the program under test too.
inline std::vector<std::string> sanitizerSettings(bool traced)
{
    std::vector<std::string> settings;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        std::string setting = std::string{name} + "=" + (value != nullptr ? value : "");
        // The leak checker stops the process with ptrace, which a traced
        // process cannot.
        if (traced && std::string_view{name} == "ASAN_OPTIONS") setting += ":detect_leaks=0";
        if (value != nullptr || traced) settings.push_back(setting);
    }
    return settings;
}

class Child {
public:
    explicit Child(const Launch& launch) { start(launch); }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child()
    {
        if (launcher > 0 && !reaped) {
            killAll();
            while (::waitpid(launcher, &status, 0) == -1 && errno == EINTR) {
            }
        }
        for (const int fd : {outRead, errRead})
            if (fd != -1) ::close(fd);
    }

    // Empty once the program has been started; otherwise why it was not.
    const std::string& setupFailure() const { return failure; }

    // The program's process id as this process sees it.
    pid_t pid() const { return program; }

    // Waits for the end of the launched process and its output, killing it
    // when the limit passes.
    Ended finish(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        Ended ended;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!(reaped && outRead == -1 && errRead == -1)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ended.timedOut = true;
                killAll();
                if (!reaped && ::waitpid(launcher, &status, 0) == launcher) reaped = true;
                break;
            }
            std::array<pollfd, 2> watched{pollfd{outRead, POLLIN, 0}, pollfd{errRead, POLLIN, 0}};
            ::poll(watched.data(), watched.size(), 10);
            collect(outRead, collectedOut);
            collect(errRead, collectedErr);
            if (!reaped && ::waitpid(launcher, &status, WNOHANG) == launcher) reaped = true;
        }
        ended.status = status;
        ended.out = collectedOut;
        ended.err = collectedErr;
        return ended;
    }

private:
    // What went wrong in the child before the exec, or the program's pid.
    struct Report {
        int step;
        int value;
    };
    enum Step : int { ProgramPid, Unshare, Fork, Redirect, Directory, Signals, User, Limit, Exec };

    static const char* stepName(int step)
    {
        switch (step) {
        case Unshare: return "unshare(CLONE_NEWPID)";
        case Fork: return "fork";
        case Redirect: return "redirecting the standard streams";
        case Directory: return "chdir";
        case Signals: return "setting the signal dispositions";
        case User: return "dropping privileges to nobody";
        case Limit: return "limiting the address space";
        case Exec: return "exec";
        default: return "setup";
        }
    }

    [[noreturn]] static void fail(int reportFd, int step)
    {
        const Report report{step, errno};
        [[maybe_unused]] const ssize_t written = ::write(reportFd, &report, sizeof report);
        ::_exit(127);
    }

    void start(const Launch& launch)
    {
        // Everything the child needs is prepared here: after the fork it
        // makes only async-signal-safe calls.
        std::vector<char*> argv;
        for (const std::string& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& variable : launch.environment) envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        const std::string directory = launch.directory.string();

        const int executable = ::open(launch.executable.c_str(), O_RDONLY | O_CLOEXEC);
        if (executable == -1) {
            failure = "cannot open " + launch.executable + ": " + std::strerror(errno);
            return;
        }
        int out[2];
        int err[2];
        int report[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
            failure = std::string{"pipe: "} + std::strerror(errno);
            ::close(executable);
            return;
        }

        launcher = ::fork();
        if (launcher == 0) {
            ::close(report[0]);
            ::setpgid(0, 0);
            if (launch.ownPidNamespace) becomeNamespaceLauncher(report[1]);
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull == -1 || ::dup2(devNull, 0) == -1 || ::dup2(out[1], 1) == -1) fail(report[1], Redirect);
            switch (launch.standardError) {
            case StandardError::Captured:
            case StandardError::ReaderGone:
                if (::dup2(err[1], 2) == -1) fail(report[1], Redirect);
                break;
            case StandardError::Closed: ::close(2); break;
            case StandardError::DiskFull: {
                const int full = ::open("/dev/full", O_WRONLY);
                if (full == -1 || ::dup2(full, 2) == -1) fail(report[1], Redirect);
                break;
            }
            }
            ::umask(launch.fileMask);
            if (::chdir(directory.c_str()) != 0) fail(report[1], Directory);
            struct sigaction action {};
            for (int signal = 1; signal < NSIG; ++signal) {
                action.sa_handler = SIG_DFL;
                ::sigaction(signal, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP
            }
            action.sa_handler = launch.interruptIgnored ? SIG_IGN : SIG_DFL;
            sigset_t none;
            if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigemptyset(&none) != 0 ||
                ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
                fail(report[1], Signals);
            if (launch.unprivileged && !dropPrivileges()) fail(report[1], User);
            if (launch.addressSpaceLimit) {
                const rlimit limit{*launch.addressSpaceLimit, *launch.addressSpaceLimit};
                if (::setrlimit(RLIMIT_AS, &limit) != 0) fail(report[1], Limit);
            }
            ::fexecve(executable, argv.data(), envp.data());
            fail(report[1], Exec);
        }
        ::close(executable);
        ::close(out[1]);
        ::close(err[1]);
        ::close(report[1]);
        if (launch.standardError == StandardError::ReaderGone) {
            ::close(err[0]);
            err[0] = -1;
        }
        outRead = out[0];
        errRead = err[0];
        if (launcher == -1) {
            failure = std::string{"fork: "} + std::strerror(errno);
            ::close(report[0]);
            return;
        }
        ::setpgid(launcher, launcher);
        program = launcher;
        // The report pipe ends when the program has been executed (it is
        // close-on-exec) or when the child gave up.
        Report received{};
        while (true) {
            const ssize_t got = ::read(report[0], &received, sizeof received);
            if (got == -1 && errno == EINTR) continue;
            if (got != sizeof received) break;
            if (received.step == ProgramPid)
                program = received.value;
            else
                failure = std::string{stepName(received.step)} + ": " + std::strerror(received.value);
        }
        ::close(report[0]);
    }

    // In the child: makes the rest of the setup and the program run in a
    // new PID namespace, as its first process, and passes its end on.
    static void becomeNamespaceLauncher(int reportFd)
    {
        if (::unshare(CLONE_NEWPID) != 0) fail(reportFd, Unshare);
        const pid_t first = ::fork();
        if (first == -1) fail(reportFd, Fork);
        if (first == 0) return;
        const Report report{ProgramPid, first};
        [[maybe_unused]] const ssize_t written = ::write(reportFd, &report, sizeof report);
        ::close(reportFd);
        int status = 0;
        while (::waitpid(first, &status, 0) == -1)
            if (errno != EINTR) ::_exit(126);
        if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
        // Killed: end the same way, so that the parent sees it.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(WTERMSIG(status), &action, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::kill(::getpid(), WTERMSIG(status));
        ::_exit(126);
    }

    static void collect(int& fd, std::string& into)
    {
        if (fd == -1) return;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                into.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0) {
                ::close(fd);
                fd = -1;
            }
            return;  // end of data, or nothing more for now
        }
    }

    void killAll() const
    {
        if (launcher <= 0) return;
        ::kill(-launcher, SIGKILL);
        ::kill(launcher, SIGKILL);
    }

    pid_t launcher = -1;
    pid_t program = -1;
    bool reaped = false;
    int status = 0;
    int outRead = -1;
    int errRead = -1;
    std::string collectedOut;
    std::string collectedErr;
    std::string failure;
};

// Runs one of the machine's tools and returns how it ended.
inline Ended runTool(const std::string& path, std::vector<std::string> arguments, std::vector<std::string> environment,
                     std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    Launch launch;
    launch.executable = path;
    launch.arguments = std::move(arguments);
    launch.environment = std::move(environment);
    Child child{launch};
    if (!child.setupFailure().empty()) return Ended{127 << 8, {}, child.setupFailure(), false};
    return child.finish(limit);
}
