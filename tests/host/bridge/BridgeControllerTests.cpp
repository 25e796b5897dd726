// The bridge in front of the real session controller: what a web page's POST does to a run.

#include <csignal>

#include "host/ControllerFixture.hpp"
#include "host/bridge/BridgeTestClient.hpp"
#include "host/bridge/MacHostBridgeServer.hpp"
#include "shared/HostConfiguration.hpp"

namespace {

using namespace velmora;
using namespace velmora::test;
using velmora::testing::ControllerTest;
using Kind = Phase::Kind;

// Read from the configured set, so post() sends an Origin the bridge accepts. The set must not be
// empty, because its first element is taken without a check.
const std::string webOrigin = *VelmoraHost::bridgeAllowedOrigins().begin();

// Puts a listening bridge in front of the fixture's controller. A test calls makeController()
// first, then startBridge(), then post(), since the bridge keeps a raw pointer to the controller
// that exists when it is built.
class BridgeControllerTest : public ControllerTest {
protected:
    // The bridge's callbacks hold that raw pointer, so the bridge goes before the base class takes
    // its own state down.
    void TearDown() override {
        bridge.reset();
        ControllerTest::TearDown();
    }

    /// A bridge on a free port wired to the controller as the app wires its own.
    void startBridge() {
        auto* c = controller.get();
        bridge = std::make_unique<MacHostBridgeServer>(
            [c] { return c->currentBridgeStatus(); }, [c] { c->bridgeStart(); },
            [c] { c->requestStop(StopCause::user); }, [c] { c->toggleMutePressed(); }, 0);
        bridge->begin();
        ASSERT_TRUE(bridge->isListening());
    }

    std::optional<HttpAnswer> post(const std::string& path) {
        // The Host names 43117 although the bridge was given port 0 and listens elsewhere: the
        // check compares against fixed names, not the bound port. The Origin is required, as a
        // POST without one is refused.
        const auto request = "POST " + path +
                             " HTTP/1.1\r\nHost: localhost:43117\r\nOrigin: " + webOrigin +
                             "\r\nContent-Length: 0\r\n\r\n";
        const auto port = bridge->localPort();
        return parseAnswer(
            whilePumping([port, request] { return velmora::test::exchange(port, request); }).bytes);
    }

    std::unique_ptr<MacHostBridgeServer> bridge;
};

// Mute is a toggle sent as a signal: both presses send the same SIGUSR1, and the answer already
// shows the new state before the worker has confirmed it.
TEST_F(BridgeControllerTest, MuteWhileLiveSignalsTheWorkerAndAnswersMuted) {
    makeController(Launcher::scripted);
    controller->startSharing();
    ASSERT_EQ(scripted->children().size(), 1u);
    const auto worker = scripted->children().front();
    // The room line on the worker's output is what takes the controller to live; mute is tested
    // from there.
    worker->emitOutput("VELMORA_STREAM_ROOM code=K7Q2ZP room=r1\n");
    ASSERT_TRUE(waitForPhase(Phase::of(Kind::live)));
    startBridge();

    const auto answer = post("/mute");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(answer->body,
              R"({"state":"sharing","roomCode":"K7Q2ZP",)"
              R"("message":"Muted for listeners; the room stays open.","muted":true})");
    EXPECT_EQ(worker->signalsSent(), std::vector<int>{SIGUSR1});
    EXPECT_TRUE(controller->castMuted());

    // The worker's confirmation keeps it muted; a second POST unmutes through the worker again.
    worker->emitOutput("VELMORA_STREAM_MUTED muted=true\n");
    // Gives the confirmation time to be read before the second POST, so that press starts from a
    // confirmed mute.
    pumpFor(50ms);
    const auto again = post("/mute");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, R"({"state":"sharing","roomCode":"K7Q2ZP",)"
                           R"("message":"This Mac’s sound is live.","muted":false})");
    EXPECT_EQ(worker->signalsSent(), (std::vector<int>{SIGUSR1, SIGUSR1}));
}

TEST_F(BridgeControllerTest, StartWhilePermissionIsNeededBringsTheWindowAndStartsNothing) {
    makeController(Launcher::scripted);
    permission->current = AudioCapturePermission::Status::notDetermined;
    // Changing the fake permission alone does not move the phase; the controller has to read it
    // again.
    controller->refreshPermission();
    ASSERT_EQ(controller->phase(), Phase::of(Kind::needsPermission));
    startBridge();
    const int windowsBefore = record->windowShown;

    const auto answer = post("/start");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(answer->body, R"({"state":"error","message":"Open Velmora for Mac and allow audio )"
                            R"(capture, then try again.","muted":false})");
    // The 202 only says the request was taken. The refusal shows in the body's state, in the
    // window coming up once more, and in zero launches and zero permission requests.
    EXPECT_EQ(record->windowShown, windowsBefore + 1);
    EXPECT_EQ(scripted->launchCount(), 0);
    EXPECT_EQ(permission->requests, 0);
    EXPECT_EQ(controller->phase(), Phase::of(Kind::needsPermission));
    EXPECT_NE(std::find(record->logLines.begin(), record->logLines.end(),
                        "bridge /start phase=needsPermission"),
              record->logLines.end());
}

}  // namespace
