#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// A process's state, read from /proc while it runs.

// Whether pid is blocked in poll, as the writer is on a full pipe.
inline bool waitsInPoll(pid_t pid)
{
    std::ifstream in{"/proc/" + std::to_string(pid) + "/syscall"};
    std::string number;
    in >> number;
    return number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll);
}

// Whether pid has ended (a zombie not yet reaped counts) or is gone.
inline bool hasEnded(pid_t pid)
{
    std::ifstream in{"/proc/" + std::to_string(pid) + "/stat"};
    std::string stat;
    std::getline(in, stat);
    const auto name = stat.rfind(')');  // the command name may hold anything
    return name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] == 'Z' || stat[name + 2] == 'X';
}

// The signal mask of one line of /proc/<pid>/status, such as "SigCgt".
inline std::optional<std::uint64_t> signalSet(pid_t pid, std::string_view field)
{
    std::ifstream in{"/proc/" + std::to_string(pid) + "/status"};
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return std::nullopt;
}

inline bool catchesInterrupt(pid_t pid)
{
    const auto caught = signalSet(pid, "SigCgt");
    return caught && (*caught & (std::uint64_t{1} << (SIGINT - 1))) != 0;
}

// Polls condition until it holds or the limit passes; whether it held.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
