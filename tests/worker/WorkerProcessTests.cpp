// The worker's signal handling, parent watch and exits, observed from outside: real child
// processes, real signals, the joined output pipe and the exit status. The probe runs the
// worker's own runtime, handlers and exit path around small scripted sessions.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <string>

#include "worker/TestChild.hpp"

namespace {

using velmora::testing::TestChild;
using namespace std::chrono_literals;

const std::string probe = WORKER_SIGNAL_PROBE;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(WorkerProcessTest, StopSignalsEndTheWorkerCleanlyAndSilently) {
    const struct {
        const char* name;
        std::vector<int> signals;
    } cases[] = {
        {"SIGINT", {SIGINT}},
        {"SIGTERM", {SIGTERM}},
        {"SIGINT twice", {SIGINT, SIGINT}},
        // Without a streamer there is no mute handler: the toggle is dropped, not fatal.
        {"SIGUSR1 then SIGINT", {SIGUSR1, SIGINT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestChild worker({probe, "idle"});
        ASSERT_TRUE(worker.started());
        ASSERT_TRUE(worker.waitUntilCatches(SIGUSR1));
        for (int number : c.signals) worker.signal(number);
        EXPECT_TRUE(worker.exitedWith(0));
        EXPECT_TRUE(worker.readToEnd());
        EXPECT_EQ(worker.output(), "");
    }
}

TEST(WorkerProcessTest, AStopSentBeforeTheHandlersExistWaitsForThem) {
    // Launched as the host launches it (stop signals blocked), the worker is not killed by a
    // Cancel pressed right after Start.
    TestChild worker({probe, "idle"}, {.blockStopSignals = true});
    ASSERT_TRUE(worker.started());
    worker.signal(SIGUSR1);
    worker.signal(SIGINT);
    EXPECT_TRUE(worker.exitedWith(0));
    EXPECT_TRUE(worker.readToEnd());
    EXPECT_EQ(worker.output(), "");
}

TEST(WorkerProcessTest, RepeatedStopRequestsRunTheStopHooksOnce) {
    for (const std::vector<int>& signals :
         {std::vector{SIGINT, SIGINT}, std::vector{SIGINT, SIGTERM}}) {
        TestChild worker({probe, "hooks"}, {.blockStopSignals = true});
        ASSERT_TRUE(worker.readUntil("READY\n"));
        for (int number : signals) worker.signal(number);
        EXPECT_TRUE(worker.exitedWith(0));
        ASSERT_TRUE(worker.readToEnd());
        // Hooks in order, before the waiting session resumes; a hook added after the stop
        // runs at once.
        EXPECT_EQ(worker.output(), "READY\nHOOK first\nHOOK second\nENDED\nHOOK late\n");
    }
}

TEST(WorkerProcessTest, EachMuteSignalTogglesOnceWithItsOwnLine) {
    TestChild worker({probe, "mute"}, {.blockStopSignals = true});
    ASSERT_TRUE(worker.readUntil("READY\n"));
    worker.signal(SIGUSR1);
    ASSERT_TRUE(worker.readUntil("VELMORA_STREAM_MUTED muted=true\n"));
    worker.signal(SIGUSR1);
    ASSERT_TRUE(worker.readUntil("VELMORA_STREAM_MUTED muted=false\n"));
    worker.signal(SIGUSR1);
    ASSERT_TRUE(worker.readUntil("muted=false\nVELMORA_STREAM_MUTED muted=true\n"));
    worker.signal(SIGINT);
    EXPECT_TRUE(worker.exitedWith(0));
    ASSERT_TRUE(worker.readToEnd());
    EXPECT_EQ(worker.output(),
              "READY\nVELMORA_STREAM_MUTED muted=true\nVELMORA_STREAM_MUTED muted=false\n"
              "VELMORA_STREAM_MUTED muted=true\n");
}

TEST(WorkerProcessTest, FailuresEndThroughTheOneExitWithTheirLineAndStatus) {
    const struct {
        const char* which;
        const char* output;
        int status;
    } cases[] = {
        {"osStatus-multiline",
         "VELMORA_FAILURE kind=capture AudioDeviceStart after restart failed ('!obj'; OSStatus "
         "560947818).\n",
         6},
        {"cancelled", "", 0},
        {"thrown-refused", "VELMORA_FAILURE kind=relay-refused Too many rooms.\n", 5},
        {"thrown-unexpected", "VELMORA_FAILURE kind=unexpected engine failed to start\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        TestChild worker({probe, "fail", c.which});
        EXPECT_TRUE(worker.exitedWith(c.status));
        ASSERT_TRUE(worker.readToEnd());
        EXPECT_EQ(worker.output(), c.output);
    }
}

TEST(WorkerProcessTest, AWorkerWhoseParentDiesStopsWithinAboutASecond) {
    // Orphans are handed to this test process, so it can reap the worker and read its status.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TestChild parent({probe, "orphan", probe, "idle"});
    ASSERT_TRUE(parent.readUntil("\n"));
    const auto pidAt = parent.output().find("WORKER_PID=");
    ASSERT_NE(pidAt, std::string::npos) << parent.output();
    const pid_t workerPID = std::stoi(parent.output().substr(pidAt + 11));
    EXPECT_TRUE(parent.exitedWith(0));

    // The check runs every second; allow generous slack for a loaded machine.
    EXPECT_TRUE(parent.readUntil("VELMORA_PARENT_GONE\n", 5s)) << parent.output();
    int status = -1;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (waitpid(workerPID, &status, WNOHANG) == workerPID) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(parent.readToEnd());
    // Only the status line: the orphaned worker writes nothing else on its way out.
    EXPECT_EQ(occurrences(parent.output(), "VELMORA_"),
              occurrences(parent.output(), "VELMORA_PARENT_GONE"));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
