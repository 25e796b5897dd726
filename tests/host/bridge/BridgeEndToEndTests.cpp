// The web app's whole path: the host app, started headless with no arguments, serves the bridge
// on 127.0.0.1:43117; POST /start launches its own worker, which captures from the tests' sound
// server and opens a room on a test relay; POST /stop ends the run. The same host app ends a
// live room in order when it is told to terminate by a signal or the machine goes to sleep
// (logind and the notification server are python3-dbusmock services on private buses).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <QCoreApplication>

#include "host/bridge/BridgeTestClient.hpp"
#include "platform/clock/MonotonicClock.hpp"
#include "support/DBusMock.hpp"
#include "support/TestRelay.hpp"
#include "support/TimerLateness.hpp"
#include "worker/TestChild.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::TestRelay;
using velmora::testing::LogindMock;
using velmora::testing::NotificationServerMock;
using velmora::testing::TestChild;
using velmora::testing::TestChildOptions;

constexpr std::uint16_t bridgePort = 43117;

std::optional<nlohmann::json> request(const std::string& method, const std::string& path) {
    // The host app under test is the e2e build, which trusts its own web origin, not this
    // test's.
    const std::string origin = VELMORA_E2E_WEB_ORIGIN;
    const std::string text = method + " " + path + " HTTP/1.1\r\nHost: localhost:43117\r\n" +
                             (method == "POST" ? "Origin: " + origin + "\r\n" : "") + "\r\n";
    auto answer = velmora::test::parseAnswer(velmora::test::exchange(bridgePort, text).bytes);
    if (!answer) return std::nullopt;
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    if (body.is_discarded()) return std::nullopt;
    body["_status"] = answer->statusLine;
    return body;
}

/// Polls GET /status until `accept` holds or the deadline passes; the last status read.
template <typename Accept>
std::optional<nlohmann::json> statusWhen(Accept accept, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<nlohmann::json> last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = request("GET", "/status");
        if (last && accept(*last)) return last;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

/// Empty when the host app can run a worker here; otherwise why not.
std::string whyNotRunnable() {
    const char* session = std::getenv("VELMORA_TEST_PIPEWIRE");
    if (session == nullptr || std::string(session) != "1") {
        return "needs the tests' PipeWire session (scripts/pipewire-test-session)";
    }
    if (std::string(VELMORA_E2E_WORKER).empty() || std::string(VELMORA_E2E_WEB_ORIGIN).empty()) {
        return "needs the product built for a loopback relay (scripts/build --e2e)";
    }
    return {};
}

TEST(BridgeEndToEndTest, StartShareAndStopThroughTheBridge) {
    if (auto why = whyNotRunnable(); !why.empty()) GTEST_SKIP() << why;
    TestRelay relay(static_cast<std::uint16_t>(VELMORA_E2E_RELAY_PORT));
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TestChild host({VELMORA_E2E_WORKER});
    ASSERT_TRUE(host.started());

    auto idle = statusWhen([](const nlohmann::json&) { return true; }, 15s);
    ASSERT_TRUE(idle) << host.output();
    EXPECT_EQ((*idle)["_status"], "HTTP/1.1 200 OK");
    EXPECT_EQ((*idle)["state"], "idle");
    EXPECT_EQ((*idle)["message"], "Ready to share this Mac’s sound.");

    auto started = request("POST", "/start");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["_status"], "HTTP/1.1 202 Accepted");
    EXPECT_EQ((*started)["state"], "starting");
    EXPECT_TRUE(host.readUntil("bridge /start phase=ready", 5s)) << host.output();

    auto sharing =
        statusWhen([](const nlohmann::json& status) { return status["state"] == "sharing"; }, 30s);
    ASSERT_TRUE(sharing);
    EXPECT_EQ((*sharing)["state"], "sharing") << sharing->dump();
    EXPECT_EQ((*sharing)["roomCode"], "QX7K2M");
    EXPECT_EQ((*sharing)["muted"], false);
    ASSERT_TRUE(relay.waitForMessage(0, "CREATE_ROOM", 1s));

    auto stopping = request("POST", "/stop");
    ASSERT_TRUE(stopping);
    EXPECT_EQ((*stopping)["_status"], "HTTP/1.1 202 Accepted");
    EXPECT_EQ((*stopping)["state"], "stopping");
    EXPECT_FALSE(stopping->contains("roomCode"));

    auto ended =
        statusWhen([](const nlohmann::json& status) { return status["state"] == "idle"; }, 20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["state"], "idle") << ended->dump();
    EXPECT_EQ((*ended)["message"],
              "This Mac’s sound is back to normal. Start again whenever you’re ready.");
    auto leave = relay.waitForMessage(0, "LEAVE", 5s);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->json()["payload"]["reason"], "host-ended");

    host.signal(SIGTERM);
    EXPECT_TRUE(host.waitExit(10s).has_value());
}

/// The host app with its system bus on dbusmock's logind and its session bus on dbusmock's
/// notification server, sharing to the test relay.
class HostProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "host_bridge_end_to_end_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        if (auto why = whyNotRunnable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(logind.started());
        ASSERT_TRUE(notificationServer.started());
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        host = std::make_unique<TestChild>(
            std::vector<std::string>{VELMORA_E2E_WORKER},
            TestChildOptions{.environment = {logind.bus.environmentEntry(),
                                             notificationServer.bus.environmentEntry()}});
        ASSERT_TRUE(host->started());
        ASSERT_TRUE(statusWhen([](const nlohmann::json&) { return true; }, 15s)) << host->output();
    }

    /// Starts sharing through the bridge and waits until the room is open; the worker's pid.
    pid_t startSharing() {
        auto started = request("POST", "/start");
        if (!started || (*started)["_status"] != "HTTP/1.1 202 Accepted") return -1;
        auto sharing = statusWhen(
            [](const nlohmann::json& status) { return status["state"] == "sharing"; }, 30s);
        if (!sharing || (*sharing)["state"] != "sharing") return -1;
        // The host's one child is its worker.
        std::ifstream children("/proc/" + std::to_string(host->pid()) + "/task/" +
                               std::to_string(host->pid()) + "/children");
        pid_t worker = -1;
        children >> worker;
        return worker;
    }

    /// The titles of the notifications the server was asked to show.
    std::vector<std::string> notificationTitles() const {
        std::vector<std::string> titles;
        for (const auto& call : notificationServer.service.calls(QStringLiteral("Notify"))) {
            titles.push_back(call.value(3).toString().toStdString());
        }
        return titles;
    }

    static bool processGone(pid_t pid, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (kill(pid, 0) != 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static bool portFree(std::uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           listen(fd, 1) == 0;
        close(fd);
        return bound;
    }

    TestRelay relay{static_cast<std::uint16_t>(VELMORA_E2E_RELAY_PORT)};
    LogindMock logind;
    NotificationServerMock notificationServer;
    std::unique_ptr<TestChild> host;
};

TEST_F(HostProcessTest, ATerminationSignalEndsTheRoomInOrderAndExitsCleanly) {
    const struct {
        const char* name;
        int number;
    } cases[] = {{"SIGTERM (logout, kill)", SIGTERM},
                 {"SIGINT (Ctrl+C)", SIGINT},
                 {"SIGHUP (terminal closed)", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!host) SetUp();
        const std::size_t connection = relay.connections().size();
        const pid_t worker = startSharing();
        ASSERT_GT(worker, 0) << host->output();
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return logind.held(QStringLiteral("delay")) == 1; }, 10000));
        // The notification goes out on its own D-Bus call: it may reach the server after the
        // lock did.
        const std::vector<std::string> sharing{"Velmora is sharing this Mac’s sound"};
        EXPECT_TRUE(QTest::qWaitFor([&] { return notificationTitles() == sharing; }, 10000));
        EXPECT_EQ(notificationTitles(), sharing);

        host->signal(c.number);
        EXPECT_EQ(host->exitCode(15s), 0) << host->output();
        // The host waited for the worker: by the time it exited, the worker had said goodbye
        // and was gone.
        const auto connections = relay.connections();
        ASSERT_GT(connections.size(), connection);
        const auto leaves = connections[connection].receivedOfType("LEAVE");
        ASSERT_EQ(leaves.size(), 1u) << host->output();
        EXPECT_EQ(leaves[0].json()["payload"]["reason"], "host-ended");
        EXPECT_NE(kill(worker, 0), 0);
        EXPECT_TRUE(portFree(bridgePort));
        // Quitting ends the run quietly.
        EXPECT_EQ(notificationTitles().size(), 1u);
        host.reset();
        notificationServer.service.call(QStringLiteral("org.freedesktop.DBus.Mock"),
                                        QStringLiteral("ClearCalls"));
    }
}

TEST_F(HostProcessTest, ASecondSigtermWhileTheWorkerStopsEndsTheHostAtOnce) {
    const pid_t worker = startSharing();
    ASSERT_GT(worker, 0) << host->output();
    host->signal(SIGTERM);
    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(5s), 0) << host->output();
    // Left with its SIGINT, the worker still ends the room in order, and does not linger.
    auto leave = relay.waitForMessage(0, "LEAVE", 10s);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->json()["payload"]["reason"], "host-ended");
    EXPECT_TRUE(processGone(worker, 10s));
    EXPECT_TRUE(portFree(bridgePort));
}

TEST_F(HostProcessTest, SleepEndsTheRoomBeforeLogindMayGoOn) {
    const pid_t worker = startSharing();
    ASSERT_GT(worker, 0) << host->output();
    ASSERT_TRUE(QTest::qWaitFor([&] { return logind.held(QStringLiteral("delay")) == 1; }, 10000));

    velmora::TimerLateness lateness;
    logind.prepareForSleep(true);
    // Whenever the delay lock is seen gone, the relay must already have the LEAVE: the lock is
    // read first, so a LEAVE that arrived after the release cannot be counted.
    const double asleepAt = velmora::monotonicUptimeMs();
    bool released = false;
    bool leaveFirst = false;
    double releasedAt = 0.0;
    while (!released && velmora::monotonicUptimeMs() - asleepAt < 10000) {
        released = logind.held(QStringLiteral("delay")) == 0;
        if (released) {
            releasedAt = velmora::monotonicUptimeMs();
            const auto connections = relay.connections();
            leaveFirst = !connections.empty() && !connections[0].receivedOfType("LEAVE").empty();
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(released);
    EXPECT_TRUE(leaveFirst);
    EXPECT_LT(releasedAt - asleepAt, 4000 + 500 + lateness.between(asleepAt, releasedAt));
    EXPECT_TRUE(processGone(worker, 2s));

    auto ended =
        statusWhen([](const nlohmann::json& status) { return status["state"] == "ended"; }, 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["message"],
              "The Mac went to sleep, so the room closed and listeners were disconnected. Start "
              "again for a new room.");
    // The sleep ending is quiet.
    EXPECT_EQ(notificationTitles().size(), 1u);

    logind.prepareForSleep(false);
    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->output();
}

TEST(HostOutputTest, AClosedStandardOutputDoesNotEndTheHost) {
    if (auto why = whyNotRunnable(); !why.empty()) GTEST_SKIP() << why;
    TestRelay relay(static_cast<std::uint16_t>(VELMORA_E2E_RELAY_PORT));
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Whoever read the host's output went away: every diagnostic line now hits a closed pipe.
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    pid_t host = velmora::testing::spawnWith({VELMORA_E2E_WORKER}, {}, output[1]);
    close(output[1]);
    close(output[0]);
    ASSERT_GT(host, 0);

    ASSERT_TRUE(statusWhen([](const nlohmann::json&) { return true; }, 15s));
    auto started = request("POST", "/start");  // logs "bridge /start phase=ready"
    ASSERT_TRUE(started);
    auto sharing =
        statusWhen([](const nlohmann::json& status) { return status["state"] == "sharing"; }, 30s);
    ASSERT_TRUE(sharing);
    EXPECT_EQ((*sharing)["state"], "sharing");

    kill(host, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(relay.waitForMessage(0, "LEAVE", 5s));
}

}  // namespace
