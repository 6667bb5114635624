/*
 * Creates a uniquely named directory under the system's temporary path and deletes the whole tree
 * when the object goes. It cannot be copied, since two owners would delete the same tree. Paths
 * handed out are valid only while the object lives.
 */
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

// A fresh directory that any user may enter, removed with all it holds.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrale-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            const int errorNumber = errno;
            throw std::system_error{errorNumber, std::generic_category(), "mkdtemp " + pattern};
        }
        // The real path: strace matches descriptors by it.
        directory = std::filesystem::canonical(pattern);
        // mkdtemp gives the directory mode 0700, which would keep other users out.
        std::filesystem::permissions(directory, openToAll);
    }

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    ~TemporaryDirectory()
    {
        // With an error_code, remove_all does not throw a file system error out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    const std::filesystem::path& path() const { return directory; }

    std::filesystem::path makeSubdirectory(const std::string& name) const
    {
        std::filesystem::create_directory(directory / name);
        // Set explicitly, since the umask may have cut the mode at creation.
        std::filesystem::permissions(directory / name, openToAll);
        return directory / name;
    }

private:
    static constexpr std::filesystem::perms openToAll{0755};

    std::filesystem::path directory;
};
