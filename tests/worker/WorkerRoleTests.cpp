// The built executable in its worker role, stopped from outside. It needs a sound server to
// get past capture set-up, so these cases run only inside the tests' PipeWire session, and
// with the worker built to stream to a relay on loopback, so that nothing leaves the machine.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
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

/// A sound server that accepts connections and never answers: the worker's connection waits
/// on it for seconds, as it does on a hung or overloaded server.
class HungSoundServer {
public:
    HungSoundServer() {
        char pattern[] = "/tmp/velmora-hung-pw.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = folder_ + "/hung";
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 16) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~HungSoundServer() {
        if (fd_ >= 0) close(fd_);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    bool listening() const { return fd_ >= 0; }
    std::vector<std::string> environment() const {
        return {"PIPEWIRE_RUNTIME_DIR=" + folder_, "PIPEWIRE_REMOTE=hung"};
    }

private:
    std::string folder_;
    int fd_ = -1;
};

TEST_F(WorkerRoleTest, AWorkerWhoseHostDiesWhileItStartsEndsByItself) {
    // Orphans come to this test process, as they go to `systemd --user` on many desktops: the
    // parent id the worker then sees is neither its host's nor 1.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    HungSoundServer hung;
    ASSERT_TRUE(hung.listening());
    const struct {
        const char* name;
        std::vector<std::string> environment;
        const char* waitFor;  // output that shows the worker got this far; "" for none
    } cases[] = {
        {"still reaching a hung sound server", hung.environment(), ""},
        // The tap exists and mutes the desktop; no relay answers on the loopback port.
        {"muting, while the room does not open", {}, "VELMORA_CONNECTING_RELAY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestChild host({WORKER_SIGNAL_PROBE, "host", worker, workerArgument},
                       {.environment = c.environment});
        ASSERT_TRUE(host.readUntil("WORKER_PID="));
        ASSERT_TRUE(host.readUntil("\n"));
        const auto pidAt = host.output().find("WORKER_PID=");
        const pid_t workerPID = std::stoi(host.output().substr(pidAt + 11));
        if (*c.waitFor != '\0') {
            ASSERT_TRUE(host.readUntil(c.waitFor, 20s)) << host.output();
        }

        host.signal(SIGKILL);
        const auto killedAt = std::chrono::steady_clock::now();
        int status = -1;
        bool reaped = false;
        while (!reaped && std::chrono::steady_clock::now() - killedAt < 20s) {
            reaped = waitpid(workerPID, &status, WNOHANG) == workerPID;
            if (!reaped) std::this_thread::sleep_for(5ms);
        }
        if (!reaped) {
            kill(workerPID, SIGKILL);
            waitpid(workerPID, &status, 0);
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - killedAt);
        ASSERT_TRUE(reaped) << "the orphaned worker was still running 20 s after its host died";
        std::printf("orphaned worker (%s) ended %lld ms after its host\n", c.name,
                    static_cast<long long>(took.count()));
        // Well within the parent watch's one-second cadence plus an orderly tear-down; a
        // worker that waits for the sound server or the relay to give up takes 10 s and more.
        EXPECT_LT(took, 5s);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(host.readToEnd(5s));
        EXPECT_EQ(host.output().find("VELMORA_FAILURE"), std::string::npos) << host.output();
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
