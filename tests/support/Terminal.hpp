#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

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

    // Everything written to the slave since the last call. A marker written
    // after it through the slave shows when all of it has come through, since
    // the terminal passes its input on asynchronously.
    std::string received() const
    {
        static constexpr std::string_view marker = "\x01--end of the test's reading--\x01";
        if (::write(slave, marker.data(), marker.size()) != static_cast<ssize_t>(marker.size())) return "(no marker)";
        std::string all;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
