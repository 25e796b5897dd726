// The built executable in its worker role, stopped from outside. It needs a sound server to
// get past capture set-up, so these cases run only inside the tests' PipeWire session, and
// with the worker built to stream to a relay on loopback, so that nothing leaves the machine.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <cstdlib>
#include <string>

#include "worker/TestChild.hpp"

namespace {

using velmora::testing::TestChild;
using namespace std::chrono_literals;

const std::string workerArgument = "--velmora-capture-worker";

class WorkerRoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* session = std::getenv("VELMORA_TEST_PIPEWIRE");
        if (session == nullptr || std::string(session) != "1") {
            GTEST_SKIP() << "needs the tests' PipeWire session (scripts/pipewire-test-session)";
        }
        if (std::string(VELMORA_E2E_WORKER).empty()) {
            GTEST_SKIP() << "needs a worker built for a loopback relay (scripts/build --e2e)";
        }
    }

    const std::string worker = VELMORA_E2E_WORKER;
};

TEST_F(WorkerRoleTest, AStopEndsTheWorkerCleanly) {
    const struct {
        const char* name;
        int signal;
        bool early;  // sent at once, before the handlers can exist
    } cases[] = {
        {"SIGINT", SIGINT, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGINT right after the launch", SIGINT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestChild child({worker, workerArgument}, {.blockStopSignals = true});
        ASSERT_TRUE(child.started());
        if (!c.early) {
            ASSERT_TRUE(child.waitUntilCatches(SIGINT));
        }
        child.signal(c.signal);
        EXPECT_TRUE(child.exitedWith(0, 20s)) << child.output();
        EXPECT_TRUE(child.readToEnd(20s));
        EXPECT_EQ(child.output().find("VELMORA_FAILURE"), std::string::npos) << child.output();
    }
}

TEST_F(WorkerRoleTest, AWorkerWhoseParentDiesStopsCleanly) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TestChild parent({WORKER_SIGNAL_PROBE, "orphan", worker, workerArgument});
    ASSERT_TRUE(parent.readUntil("WORKER_PID="));
    ASSERT_TRUE(parent.readUntil("\n"));
    const auto pidAt = parent.output().find("WORKER_PID=");
    const pid_t workerPID = std::stoi(parent.output().substr(pidAt + 11));
    EXPECT_TRUE(parent.exitedWith(0));
    EXPECT_TRUE(parent.readUntil("VELMORA_PARENT_GONE\n", 5s)) << parent.output();
    int status = -1;
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (waitpid(workerPID, &status, WNOHANG) == workerPID) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(parent.readToEnd());
    EXPECT_EQ(parent.output().find("VELMORA_FAILURE"), std::string::npos) << parent.output();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
