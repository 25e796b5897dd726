// The web app's whole path: the host app, started headless with no arguments, serves the bridge
// on 127.0.0.1:43117; POST /start launches its own worker, which captures from the tests' sound
// server and opens a room on a test relay; POST /stop ends the run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/bridge/BridgeTestClient.hpp"
#include "shared/HostConfiguration.hpp"
#include "support/TestRelay.hpp"
#include "worker/TestChild.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::TestRelay;
using velmora::testing::TestChild;

constexpr std::uint16_t bridgePort = 43117;

std::optional<nlohmann::json> request(const std::string& method, const std::string& path) {
    const std::string origin = *VelmoraHost::bridgeAllowedOrigins().begin();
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

TEST(BridgeEndToEndTest, StartShareAndStopThroughTheBridge) {
    const char* session = std::getenv("VELMORA_TEST_PIPEWIRE");
    if (session == nullptr || std::string(session) != "1") {
        GTEST_SKIP() << "needs the tests' PipeWire session (scripts/pipewire-test-session)";
    }
    if (std::string(VELMORA_E2E_WORKER).empty()) {
        GTEST_SKIP() << "needs the product built for a loopback relay (scripts/build --e2e)";
    }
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

}  // namespace
