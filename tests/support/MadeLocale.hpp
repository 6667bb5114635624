#pragma once

#include "ChildProcess.hpp"
#include "Files.hpp"
#include "TemporaryDirectory.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// A charmap that holds the characters of ASCII and calls itself codeset,
// whatever that name stands for.
struct AsciiCalled {
    std::string codeset;
};

// A locale made with localedef, in a directory of its own that LOCPATH selects.
class MadeLocale {
public:
    // From one of the system's locale sources and one of its charmaps.
    MadeLocale(const std::string& source, const std::string& codeset) { reason = make(source, codeset, codeset); }

    explicit MadeLocale(const AsciiCalled& charmap)
    {
        const std::string path = (directory.path() / "charmap").string();
        writeFile(path, "<code_set_name> " + charmap.codeset +
                            "\n<escape_char> /\nCHARMAP\n<U0000>..<U007F> /x00\nEND CHARMAP\n");
        reason = make("POSIX", path, charmap.codeset);
    }

    // Why the locale could not be made, or nothing when it is there.
    const std::optional<std::string>& unusable() const { return reason; }

    std::vector<std::string> environment() const { return {"LOCPATH=" + directory.path().string(), "LC_ALL=made"}; }

private:
    std::optional<std::string> make(const std::string& source, const std::string& charmap,
                                    const std::string& codeset) const
    {
        const auto localedef = findInPath("localedef");
        const auto locale = findInPath("locale");
        if (!localedef || !locale) return "localedef or locale is not installed (package locales, libc-bin)";
        const std::string target = (directory.path() / "made").string();
        const Ended compiled = runTool(*localedef, {"localedef", "-c", "-i", source, "-f", charmap, target},
                                       {"LC_ALL=C"}, std::chrono::seconds(100));
        // Status 1: made, with warnings.
        if (!exitedWith(compiled, 0) && !exitedWith(compiled, 1))
            return "localedef -i " + source + " -f " + charmap + " failed: " + shown(compiled);
        const Ended reported = runTool(*locale, {"locale", "charmap"}, environment());
        if (reported.out != codeset + "\n")
            return "the locale made for " + codeset + " is unusable: " + shown(reported);
        return std::nullopt;
    }

    TemporaryDirectory directory;
    std::optional<std::string> reason;
};
