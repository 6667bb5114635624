/*
 * Starts the built program in a temporary directory and builds error lines to compare with what it
 * prints. A test takes a Launch from programLaunch, may change it, and hands it to run, which
 * returns how the child ended. The error lines and output share outputName, so the file name is
 * set in one place.
 */
#pragma once

#include "ChildProcess.hpp"
#include "TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* outputName = "Morvane_Mandlebrot.txt";

inline std::string failureLine(std::string_view name, std::string_view operation, std::string_view kind,
                               std::string_view description)
{
    std::string line{name};
    line.append(": ").append(outputName).append(": ").append(operation).append(": ").append(kind);
    return line.append(" (").append(description).append(")\n");
}

inline std::string failureLine(std::string_view name, std::string_view operation, std::string_view kind,
                               int errorNumber)
{
    return failureLine(name, operation, kind, std::strerror(errorNumber));
}

// By default this is "Ostrale: Morvane_Mandlebrot.txt: commitBuffer: invalid argument (invalid
// character)" and a line feed.
inline std::string invalidCharacterLine(std::string_view name = "Ostrale")
{
    return failureLine(name, "commitBuffer", "invalid argument", "invalid character");
}

// Each test runs the built program in a fresh directory of its own.
class ProgramFixture : public testing::Test {
protected:
    // A fresh directory for one case of a table.
    std::filesystem::path caseDirectory(const std::string& name) const { return scratch.makeSubdirectory(name); }

    // The program started as "Ostrale" in directory with the environment.
    Launch programLaunch(std::vector<std::string> environment = {"LC_ALL=C.UTF-8"},
                         std::filesystem::path directory = {}) const
    {
        Launch launch;
        launch.executable = OSTRALE_PROGRAM;
        launch.arguments = {"Ostrale"};
        launch.environment = std::move(environment);
        // Added after the caller's own settings, so a test that replaces the environment still
        // gets them.
        for (const std::string& setting : sanitizerSettings(false)) launch.environment.push_back(setting);
        launch.directory = directory.empty() ? root() : std::move(directory);
        return launch;
    }

    static Ended run(const Launch& launch)
    {
        Child child{launch};
        if (!child.setupFailure().empty()) {
            ADD_FAILURE() << "the program was not started: " << child.setupFailure();
            // ADD_FAILURE marks the test as failed but does not leave the function, so a result is
            // still needed.
            return Ended{-1, {}, {}, false};
        }
        return child.finish();
    }

    const std::filesystem::path& root() const { return scratch.path(); }
    std::filesystem::path output() const { return root() / outputName; }

private:
    // GoogleTest builds a new fixture object for each test, so this directory lasts for one test.
    TemporaryDirectory scratch;
};
