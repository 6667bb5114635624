#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

// A named pipe with its reading end open.
class Fifo {
public:
    explicit Fifo(std::filesystem::path where) : path{std::move(where)}
    {
        if (::mkfifo(path.c_str(), 0666) == 0) reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }

    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    ~Fifo() { closeReader(); }

    bool isReady() const { return reader != -1; }

    // Makes the pipe as small as it can be and fills it to the last byte;
    // whether it is full.
    bool fill()
    {
        ::fcntl(reader, F_SETPIPE_SZ, 4096);
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer == -1) return false;
        // Large pieces first, then single bytes: no write of any size fits any more.
        for (const std::size_t size : {std::size_t{4096}, std::size_t{1}}) {
            const std::string piece(size, 'P');
            while (::write(writer, piece.data(), size) > 0) prefill += piece;
        }
        const bool full = errno == EAGAIN && !prefill.empty();
        ::close(writer);
        return full;
    }

    // What fill put into the pipe.
    const std::string& filler() const { return prefill; }

    void closeReader()
    {
        if (reader != -1) ::close(reader);
        reader = -1;
    }

    // Reads until every writer has gone, within the limit.
    std::string readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(20)) const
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
    std::filesystem::path path;
    int reader = -1;
    std::string prefill;
};
