// Quitting, termination signals, sleep and wake, and reactivation, against real child
// processes (the scripted worker) and, for sleep, python3-dbusmock's logind on a private
// system bus.
#include <csignal>

#include <QElapsedTimer>
#include <QGuiApplication>

#include "host/ControllerFixture.hpp"
#include "platform/system/LogindSleep.hpp"
#include "support/DBusMock.hpp"

namespace velmora::testing {
namespace {

using Kind = Phase::Kind;
using EndingKind = Ending::Kind;

const std::vector<std::string> roomOpened = {"err:VELMORA_CONNECTING_RELAY",
                                             "err:VELMORA_STREAM_ROOM code=QX7K2M room=r1"};

/// `roomOpened`, then `steps`.
std::vector<std::string> liveThen(std::vector<std::string> steps) {
    std::vector<std::string> script = roomOpened;
    script.insert(script.end(), steps.begin(), steps.end());
    return script;
}

class SystemEventsTest : public ControllerTest {
protected:
    /// The controller terminates through a recorder: each termination is timed from the
    /// test's start and followed by the final clean-up, as the application's event loop does.
    void makeQuittingController(std::vector<std::string> script) {
        adjustPlatform = [this](HostPlatform& platform) {
            platform.terminate = [this] {
                terminations.push_back(clock.elapsed());
                controller->applicationWillTerminate();
            };
        };
        makeController(Launcher::scriptedWorker, {std::move(script)});
        clock.start();
    }

    std::vector<qint64> terminations;
    QElapsedTimer clock;
};

TEST_F(SystemEventsTest, QuittingWithoutARunningWorkerTerminatesAtOnce) {
    makeQuittingController({"exit:0"});
    controller->quitApplication();
    EXPECT_EQ(terminations.size(), 1u);
    EXPECT_FALSE(controller->terminationPending());
    EXPECT_EQ(controller->phase(), phaseOf(Kind::ready));
}

TEST_F(SystemEventsTest, QuittingWhileLiveStopsTheWorkerAndTerminatesRightAfterItsExit) {
    makeQuittingController(liveThen({"wait-stop", "sleep:300", "exit:0"}));
    controller->startSharing();
    ASSERT_TRUE(waitForPhase(phaseOf(Kind::live)));
    ASSERT_EQ(record->notifications.size(), 1u);  // sharing started

    controller->quitApplication();
    EXPECT_EQ(controller->phase(), phaseOf(Kind::stopping));
    EXPECT_EQ(controller->stopCause(), StopCause::quit);
    EXPECT_TRUE(controller->terminationPending());
    EXPECT_TRUE(terminations.empty());
    // A second press of Quit while waiting changes nothing.
    controller->quitApplication();
    QTest::qWait(100);
    EXPECT_TRUE(terminations.empty());

    ASSERT_TRUE(waitFor([&] { return !terminations.empty(); }));
    EXPECT_EQ(controller->phase(), endedWith(EndingKind::stopped));
    EXPECT_FALSE(controller->hasWorker());
    EXPECT_EQ(record->notifications.size(), 1u);  // no "stopped sharing"
    // Well inside the deadline: the run's end let the app go, and the deadline does not
    // terminate it a second time.
    EXPECT_LT(terminations[0], MacHostAppDelegate::quitDeadlineMs);
    QTest::qWait(MacHostAppDelegate::quitDeadlineMs);
    EXPECT_EQ(terminations.size(), 1u);
}

TEST_F(SystemEventsTest, AWorkerThatHangsIsLeftAtTheDeadlineWithOneMoreSigint) {
    // The worker ignores the first SIGINT and only ends at the second.
    makeQuittingController(liveThen({"wait-stop", "err:still here", "wait-stop", "exit:0"}));
    controller->startSharing();
    ASSERT_TRUE(waitForPhase(phaseOf(Kind::live)));

    const qint64 requested = clock.elapsed();
    controller->quitApplication();
    ASSERT_TRUE(waitFor([&] { return !terminations.empty(); }, 15000));
    EXPECT_GE(terminations[0] - requested, MacHostAppDelegate::quitDeadlineMs);
    // The final clean-up's SIGINT is the one that ends it; the run still ends quietly.
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped)));
    EXPECT_EQ(record->notifications.size(), 1u);
    EXPECT_EQ(terminations.size(), 1u);
}

TEST_F(SystemEventsTest, ASecondTerminationSignalWhileWaitingTerminatesAtOnce) {
    makeQuittingController(liveThen({"wait-stop", "err:still here", "wait-stop", "exit:0"}));
    controller->startSharing();
    ASSERT_TRUE(waitForPhase(phaseOf(Kind::live)));

    controller->systemAskedToTerminate();
    EXPECT_EQ(controller->phase(), phaseOf(Kind::stopping));
    EXPECT_TRUE(controller->terminationPending());
    EXPECT_TRUE(terminations.empty());
    QTest::qWait(300);
    EXPECT_TRUE(terminations.empty());

    controller->systemAskedToTerminate();
    ASSERT_EQ(terminations.size(), 1u);
    EXPECT_LT(terminations[0], MacHostAppDelegate::quitDeadlineMs);
    // The worker got its second SIGINT from the final clean-up.
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped)));
    EXPECT_EQ(terminations.size(), 1u);
}

class SleepTest : public ControllerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(logind.started());
        adjustPlatform = [this](HostPlatform& platform) {
            static int connections = 0;
            platform.sleep = std::make_unique<LogindSleep>(
                logind.bus.connect(QStringLiteral("controller-%1").arg(++connections)));
        };
    }

    LogindMock logind;
};

TEST_F(SleepTest, SleepWhileConnectingEndsTheRunQuietlyAndWakeShowsWhy) {
    makeController(Launcher::scriptedWorker,
                   {{"err:VELMORA_CONNECTING_RELAY", "wait-stop", "sleep:500", "exit:0"}});
    controller->applicationDidFinishLaunching();
    controller->startSharing();
    ASSERT_TRUE(waitForPhase(Phase::connecting(1)));
    ASSERT_TRUE(waitFor([&] { return logind.held("delay") == 1; }));
    EXPECT_TRUE(controller->holdsSleepDelay());

    logind.prepareForSleep(true);
    ASSERT_TRUE(waitForPhase(phaseOf(Kind::stopping)));
    EXPECT_EQ(controller->stopCause(), StopCause::sleep);
    // Sleep waits while the worker winds down.
    QTest::qWait(200);
    EXPECT_EQ(logind.held("delay"), 1u);

    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::sleep)));
    EXPECT_TRUE(waitFor([&] { return logind.held("delay") == 0; }));
    EXPECT_FALSE(controller->holdsSleepDelay());
    EXPECT_FALSE(controller->holdsSleepActivity());
    EXPECT_TRUE(record->notifications.empty());

    const int rendersBefore = record->renders;
    permission->current = AudioCapturePermission::Status::authorized;
    logind.prepareForSleep(false);
    ASSERT_TRUE(waitFor([&] { return record->renders > rendersBefore; }));
    EXPECT_EQ(controller->phase(), endedWith(EndingKind::sleep));
    EXPECT_EQ(controller->permission(), AudioCapturePermission::Status::authorized);
}

TEST_F(SleepTest, AHangingWorkerHoldsSleepBackFourSecondsAtMost) {
    makeController(Launcher::scriptedWorker,
                   {{"err:VELMORA_CONNECTING_RELAY", "wait-stop", "wait-stop", "exit:0"}});
    controller->applicationDidFinishLaunching();
    controller->startSharing();
    ASSERT_TRUE(waitForPhase(Phase::connecting(1)));
    ASSERT_TRUE(waitFor([&] { return logind.held("delay") == 1; }));

    QElapsedTimer clock;
    clock.start();
    logind.prepareForSleep(true);
    ASSERT_TRUE(waitForPhase(phaseOf(Kind::stopping)));
    ASSERT_TRUE(waitFor([&] { return logind.held("delay") == 0; }, 10000));
    const qint64 released = clock.elapsed();
    EXPECT_GE(released, MacHostAppDelegate::sleepDelayLimitMs);
    EXPECT_TRUE(controller->hasWorker());
    EXPECT_TRUE(controller->holdsSleepActivity());

    // After waking, the worker still runs: the next sleep must wait for it again.
    logind.prepareForSleep(false);
    ASSERT_TRUE(waitFor([&] { return logind.held("delay") == 1; }));
    controller->requestStop(StopCause::user);
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::sleep)));
    EXPECT_TRUE(waitFor([&] { return logind.held("delay") == 0; }));
}

TEST_F(SleepTest, SleepWithoutAWorkerChangesNothing) {
    makeController(Launcher::scriptedWorker);
    controller->applicationDidFinishLaunching();
    const int rendersBefore = record->renders;
    logind.prepareForSleep(true);
    QTest::qWait(300);
    EXPECT_EQ(controller->phase(), phaseOf(Kind::ready));
    EXPECT_EQ(record->renders, rendersBefore);
    EXPECT_EQ(logind.held("delay"), 0u);
}

TEST_F(SystemEventsTest, BecomingActiveReadsThePermissionAgain) {
    makeController(Launcher::scriptedWorker);
    controller->applicationDidFinishLaunching();
    ASSERT_EQ(controller->phase(), phaseOf(Kind::ready));
    permission->current = AudioCapturePermission::Status::denied;

    // What the platform reports when the user switches to the app (or away from it).
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(controller->phase(), phaseOf(Kind::ready));
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(controller->phase(), phaseOf(Kind::permissionDenied));
}

}  // namespace
}  // namespace velmora::testing
