// A full pipe as the output file: the final write waits in poll, where the
// test can act on the running program.

#include "support/Fifo.hpp"
#include "support/Picture.hpp"
#include "support/ProcessState.hpp"
#include "support/ProgramFixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

class ProgramOnAFullPipeTest : public ProgramFixture {
protected:
    void SetUp() override { makeFullPipe(); }

    void makeFullPipe()
    {
        std::filesystem::remove(output());
        fifo.emplace(output());
        ASSERT_TRUE(fifo->isReady() && fifo->fill()) << "cannot make a full FIFO: " << std::strerror(errno);
    }

    // Whether the first SIGINT has been handled: the one-shot handler is
    // then gone.
    static bool interruptHandled(pid_t pid)
    {
        return waitFor([&] { return !catchesInterrupt(pid) || hasEnded(pid); }, 10s) && !hasEnded(pid);
    }

    // Starts the program and waits until it is blocked on the full pipe.
    std::unique_ptr<Child> startWaiting(const Launch& launch)
    {
        auto child = std::make_unique<Child>(launch);
        if (!child->setupFailure().empty()) return child;
        waitFor([&] { return waitsInPoll(child->pid()) || hasEnded(child->pid()); }, 10s);
        EXPECT_TRUE(waitsInPoll(child->pid())) << "the program never waited for the pipe";
        return child;
    }

    std::optional<Fifo> fifo;
};

TEST_F(ProgramOnAFullPipeTest, ReaderThatGoesAwayGivesResourceVanishedNotSigpipe)
{
    const auto child = startWaiting(programLaunch());
    ASSERT_EQ(child->setupFailure(), "");
    fifo->closeReader();
    const Ended ended = child->finish();
    EXPECT_TRUE(exitedWith(ended, 1)) << shown(ended);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, failureLine("Ostrale", "hClose", "resource vanished", EPIPE));
}

TEST_F(ProgramOnAFullPipeTest, InterruptDuringTheFinalWriteLetsItFinishThenEndsBySigint)
{
    // Also when SIGINT was inherited as ignored, as by a background job.
    for (const bool inheritedIgnored : {false, true}) {
        SCOPED_TRACE(inheritedIgnored ? "SIGINT inherited as ignored" : "SIGINT inherited as default");
        ASSERT_NO_FATAL_FAILURE(makeFullPipe());
        Launch launch = programLaunch();
        launch.interruptIgnored = inheritedIgnored;
        const auto child = startWaiting(launch);
        ASSERT_EQ(child->setupFailure(), "");
        ASSERT_TRUE(catchesInterrupt(child->pid())) << "no handler for SIGINT while the picture is written";

        ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
        // The one-shot handler has run once the disposition is back to default.
        EXPECT_TRUE(interruptHandled(child->pid()));
        const std::string received = fifo->readToEnd();
        const Ended ended = child->finish();

        EXPECT_TRUE(killedByInterrupt(ended)) << shown(ended);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(received, fifo->filler() + pictureUtf8());
    }
}

TEST_F(ProgramOnAFullPipeTest, SecondInterruptEndsAtOnce)
{
    const auto child = startWaiting(programLaunch());
    ASSERT_EQ(child->setupFailure(), "");
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    ASSERT_TRUE(interruptHandled(child->pid())) << "the first SIGINT was never handled";
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);

    // Nobody reads the pipe: only the second interrupt can end the program.
    const Ended ended = child->finish(10s);
    EXPECT_TRUE(killedByInterrupt(ended)) << shown(ended);
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(fifo->readToEnd(), fifo->filler());
}

TEST_F(ProgramOnAFullPipeTest, FirstProcessOfAPidNamespaceExits130AfterAnInterrupt)
{
    // There the SIGINT the program sends itself is ignored; it must still not
    // end as a success.
    Launch launch = programLaunch();
    launch.ownPidNamespace = true;
    const auto child = startWaiting(launch);
    if (child->setupFailure().starts_with("unshare"))
        GTEST_SKIP() << "no new PID namespace here: " << child->setupFailure();
    ASSERT_EQ(child->setupFailure(), "");

    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    EXPECT_TRUE(interruptHandled(child->pid()));
    const std::string received = fifo->readToEnd();
    const Ended ended = child->finish();

    EXPECT_TRUE(exitedWith(ended, 130)) << shown(ended);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(received, fifo->filler() + pictureUtf8());
}

}  // namespace
