// The controller against the real worker role of the built executable. The worker captures
// from a sound server and streams to a relay, so these cases run only inside the tests'
// PipeWire session and with the worker built for a relay on loopback.
#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "host/ControllerFixture.hpp"
#include "shared/DeploymentSettings.hpp"
#include "support/TestRelay.hpp"
#include "worker/TestChild.hpp"

namespace velmora::testing {
namespace {

using Kind = Phase::Kind;
using EndingKind = Ending::Kind;

class HostWorkerTest : public ControllerTest {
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

    /// From the launch: starting, perhaps the connection steps, then stopping and the quiet
    /// stopped ending.
    void expectStartStopCycle() {
        const auto& all = record->renderedPhases;
        const auto launch = std::find(all.begin(), all.end(), phaseOf(Kind::starting));
        const std::vector<Phase> phases(launch, all.end());
        ASSERT_GE(phases.size(), 3u);
        EXPECT_EQ(phases[phases.size() - 2], phaseOf(Kind::stopping));
        EXPECT_EQ(phases.back(), endedWith(EndingKind::stopped));
        for (std::size_t i = 1; i + 2 < phases.size(); ++i) {
            EXPECT_EQ(phases[i].kind, Kind::connecting) << i;
        }
        EXPECT_TRUE(record->notifications.empty());
        EXPECT_FALSE(controller->hasWorker());
    }
};

TEST_F(HostWorkerTest, StartThenStopEndsQuietly) {
    for (const bool waitForHandlers : {true, false}) {
        SCOPED_TRACE(waitForHandlers ? "stop once the worker handles SIGINT"
                                     : "Cancel right after Start");
        record = std::make_shared<HostRecord>();
        makeController(Launcher::realWorker, {}, std::string(VELMORA_E2E_WORKER));
        controller->startSharing();
        ASSERT_EQ(controller->phase(), phaseOf(Kind::starting));
        ASSERT_TRUE(controller->hasWorker());
        EXPECT_TRUE(controller->holdsSleepActivity());
        if (waitForHandlers) {
            const int pid = *controller->workerProcessIdentifier();
            ASSERT_TRUE(waitFor([pid] { return TestChild::catchesSignal(pid, SIGINT); }));
        }

        controller->primaryAction();  // Cancel
        EXPECT_EQ(controller->phase(), phaseOf(Kind::stopping));
        EXPECT_EQ(controller->stopCause(), StopCause::user);
        ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped), 20000));

        expectStartStopCycle();
        EXPECT_FALSE(controller->holdsSleepActivity());
        EXPECT_EQ(controller->stopCause(), std::nullopt);
        EXPECT_EQ(keepAwakeRecord->reasons,
                  std::vector<std::string>{"Sharing this Mac's audio with Velmora listeners"});
        EXPECT_EQ(keepAwakeRecord->active(), 0);
        EXPECT_EQ(record->logLines.at(0).rfind("primaryAction phase=", 0), 0u);
        controller.reset();
    }
}

TEST_F(HostWorkerTest, TheProductsOwnLayersRunACycle) {
    // The product's layers (posix_spawn, logind's inhibitor, the privacy service); only the
    // executable is the built worker instead of this test program.
    HostPlatform platform = HostPlatform::system();
    ASSERT_EQ(platform.workerArguments, std::vector<std::string>{"--velmora-capture-worker"});
    ASSERT_TRUE(platform.workerExecutable.has_value());
    platform.workerExecutable = VELMORA_E2E_WORKER;
    platform.surfaces = std::make_unique<RecordingSurfaces>(record);
    platform.notifications = std::make_unique<RecordingNotifications>(record);
    platform.log = [](const std::string&) {};
    controller = std::make_unique<MacHostAppDelegate>(std::move(platform));

    controller->applicationDidFinishLaunching();
    EXPECT_EQ(record->builds, 1);
    EXPECT_EQ(record->windowShown, 1);
    // No privacy service on this platform: the permission cannot be checked, so it is ready.
    EXPECT_EQ(controller->permission(), AudioCapturePermission::Status::unknown);
    EXPECT_EQ(controller->phase(), phaseOf(Kind::ready));

    controller->primaryAction();
    EXPECT_EQ(controller->phase(), phaseOf(Kind::starting));
    controller->primaryAction();
    EXPECT_EQ(controller->phase(), phaseOf(Kind::stopping));
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped), 20000));
    expectStartStopCycle();
}

TEST_F(HostWorkerTest, TheWorkerStreamsToTheRelayTheAppChoseNotTheOneItWasBuiltWith) {
    // The product's own build: its built-in relay is the production one, which is not here.
    // The app's settings name a relay on loopback instead.
    if (std::string(VELMORA_EXECUTABLE).empty())
        GTEST_SKIP() << "the sanitized build has no velmora";
    TestRelay relay;
    const DeploymentSettings saved = deploymentSettings();
    useDeploymentSettings({{relay.url(), "the environment (VELMORA_RELAY_URL)"},
                           {"http://127.0.0.1:47999", "the environment (VELMORA_WEB_ORIGIN)"},
                           {}});
    makeController(Launcher::realWorker, {}, std::string(VELMORA_EXECUTABLE));
    controller->startSharing();
    const bool live = waitForPhase(phaseOf(Kind::live), 30000);
    useDeploymentSettings(saved);
    ASSERT_TRUE(live) << caseName(controller->phase().kind);

    ASSERT_TRUE(relay.waitForMessage(0, "CREATE_ROOM", std::chrono::seconds(5)));
    ASSERT_TRUE(controller->inviteURL());
    EXPECT_EQ(*controller->inviteURL(),
              "http://127.0.0.1:47999/join?code=" + RelayRoomSettings{}.code);

    controller->primaryAction();
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped), 20000));
    EXPECT_TRUE(relay.waitForMessage(0, "LEAVE", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace velmora::testing
