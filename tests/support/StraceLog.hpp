/*
 * Turns an strace log into calls that tests can compare. parseTrace reads the log line by line and
 * keeps what parseCall accepts, in log order; callsOnFile and named narrow such a list, and
 * summary renders it as one short string. flagsOf splits a flag argument, and straceUnusable tells
 * beforehand whether tracing works at all. Lines that do not parse are dropped without an error,
 * so a log that cannot be opened gives an empty list.
 */
#pragma once

#include "ChildProcess.hpp"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Why strace cannot trace here, or nothing when it can.
inline std::optional<std::string> straceUnusable()
{
    // Worked out once per process; later calls return the stored answer.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        const auto strace = findInPath("strace");
        if (!strace) return "strace is not installed";
        // An installed strace may still be forbidden to trace, so it is tried on a program that is
        // surely there: itself, printing its version.
        const Ended ended =
            runTool(*strace, {"strace", "--quiet=all", "-o", "/dev/null", "-e", "trace=none", "--", *strace, "-V"}, {});
        if (!exitedWith(ended, 0)) return "strace cannot trace here: " + shown(ended);
        return std::nullopt;
    }();
    return reason;
}

// One system call of an strace log.
struct Call {
    std::string name;
    // As strace prints them: a string keeps its quotes and escapes.
    std::vector<std::string> arguments;
    long long result = 0;
    std::string rest;  // after the result: error name, "(INJECTED)"
};

// Parses "[pid ]name(arg, arg, ...) = result rest"; nothing for other lines.
inline std::optional<Call> parseCall(std::string_view line)
{
    // The pid goes only when the text before the first space is all digits, as in "1234 close(3) =
    // 0".
    if (const auto space = line.find(' ');
        space != std::string_view::npos &&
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
    // Only a comma and space outside quotes and brackets splits: write(3, "a, b)", 5) gives 3, "a,
    // b)" and 5. A backslash takes the next character along, so an escaped quote does not end the
    // string.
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
        // Tested before the depth is lowered, so the bracket that closes the call is told from
        // nested ones.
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
    // A result of ? or a hexadecimal address, as mmap returns, drops the whole call.
    if (result.empty() || result.find_first_not_of("-0123456789") != std::string::npos) return std::nullopt;
    call.result = std::stoll(result);
    if (end != std::string_view::npos) call.rest = after.substr(end + 1);
    return call;
}

inline std::vector<Call> parseTrace(const std::filesystem::path& log)
{
    std::vector<Call> calls;
    std::ifstream in{log};
    for (std::string line; std::getline(in, line);)
        if (auto call = parseCall(line)) calls.push_back(std::move(*call));
    return calls;
}

// The calls on the named file: its openings, then every call whose first
// argument is the descriptor that the last successful one returned, up to
// its close.
inline std::vector<Call> callsOnFile(const std::vector<Call>& calls, const std::string& name)
{
    const std::string quotedName = '"' + name + '"';
    std::vector<Call> onFile;
    std::optional<std::string> descriptor;
    for (const Call& call : calls) {
        if (call.name == "openat" && call.arguments.size() >= 2 && call.arguments[1] == quotedName) {
            onFile.push_back(call);
            // A failed opening is listed but leaves the descriptor as it was.
            if (call.result >= 0) descriptor = std::to_string(call.result);
        } else if (descriptor && !call.arguments.empty() && call.arguments[0] == *descriptor) {
            onFile.push_back(call);
            // The kernel may give the same number to another file afterwards.
            if (call.name == "close") descriptor.reset();
        }
    }
    return onFile;
}

inline std::vector<Call> named(const std::vector<Call>& calls, std::string_view name)
{
    std::vector<Call> found;
    for (const Call& call : calls)
        if (call.name == name) found.push_back(call);
    return found;
}

// A set, so that flags compare equal in whatever order they were printed: O_WRONLY|O_CREAT and
// O_CREAT|O_WRONLY.
inline std::set<std::string> flagsOf(const std::string& flags)
{
    std::set<std::string> set;
    std::istringstream in{flags};
    for (std::string flag; std::getline(in, flag, '|');) set.insert(flag);
    return set;
}

// The calls' names in order, a failed one with its error: "write:EIO close".
// glibc makes its fstat by one of two system calls; both are "fstat" here.
inline std::string summary(const std::vector<Call>& calls)
{
    std::string text;
    for (const Call& call : calls) {
        if (!text.empty()) text += ' ';
        text += call.name == "newfstatat" ? "fstat" : call.name;
        // With rest "EIO (Input/output error)" the cut at the first space leaves EIO.
        if (call.result == -1) text += ':' + call.rest.substr(0, call.rest.find(' '));
    }
    return text;
}
