// Whole sharing runs against real child processes: a scripted worker that writes a given
// sequence of lines and ends as told.
#include <fcntl.h>

#include <csignal>

#include "host/ControllerFixture.hpp"
#include "host/StatusCopy.hpp"

namespace velmora::testing {
namespace {

using Kind = Phase::Kind;
using EndingKind = Ending::Kind;

class SessionRunTest : public ControllerTest {};

// The first stop cause holds: the user stop that follows does not replace it. The worker exits
// with 0, just as after an ordinary user stop in the tests below, so the sleep ending can come
// only from the cause stored by the first request. That cause belongs to one run and is gone once
// the ending is shown.
TEST_F(SessionRunTest, ASleepStopFollowedByAUserStopEndsAsSleep) {
    makeController(Launcher::scriptedWorker,
                   {{"err:VELMORA_CONNECTING_RELAY", "wait-stop", "exit:0"}});
    controller->startSharing();
    ASSERT_TRUE(waitForPhase(Phase::connecting(1)));
    // Shown by the desktop's list of sleep blockers: a straight apostrophe, word for word.
    EXPECT_EQ(keepAwakeRecord->reasons,
              std::vector<std::string>{"Sharing this Mac's audio with Velmora listeners"});
    EXPECT_EQ(keepAwakeRecord->active(), 1);
    controller->requestStop(StopCause::sleep);
    controller->requestStop(StopCause::user);
    EXPECT_EQ(controller->phase(), phaseOf(Kind::stopping));
    EXPECT_EQ(controller->stopCause(), StopCause::sleep);
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::sleep)));
    EXPECT_TRUE(record->notifications.empty());
    EXPECT_EQ(controller->stopCause(), std::nullopt);
}

// A run ends on two events, the exit of the process and the end of its output, and a grace bounds
// the wait for the second. Here the process exits while a descendant holds the pipe for 3500 ms:
// after 1000 ms the run is still connecting, then the grace ends it, and the line written later
// belongs to a run that is over.
TEST_F(SessionRunTest, ExitWithoutEndOfOutputCompletesAfterTheGraceAndLateOutputIsDropped) {
    const std::string marker = temporaryPath("late-output-done");
    makeController(Launcher::scriptedWorker,
                   {// A descendant keeps the pipe open past the grace, then writes a line.
                    {"err:VELMORA_CONNECTING_RELAY",
                     "linger:3500:" + marker + ":VELMORA_RELAY_INTERRUPTED", "exit:0"},
                    {"err:VELMORA_CONNECTING_RELAY", "wait-stop", "exit:0"}});
    controller->startSharing();
    ASSERT_TRUE(waitForPhase(Phase::connecting(1)));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard guard(launches->lock);
        return !*launches->alive.front();
    }));
    // The process is gone but its output has not ended: the run waits for the grace.
    QTest::qWait(1000);
    // The exit alone must not end the run, since the last lines, which can name the reason for the
    // ending, may still be in the pipe.
    EXPECT_EQ(controller->phase(), Phase::connecting(1));
    EXPECT_TRUE(controller->hasWorker());
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped), 5000));
    EXPECT_FALSE(controller->hasWorker());
    EXPECT_TRUE(record->notifications.empty());

    // A new run; the first worker's descendant then writes and closes the pipe.
    controller->startSharing();
    ASSERT_TRUE(waitForPhase(Phase::connecting(1)));
    // The pause after the marker appears keeps the event loop running, so a late line that was let
    // through would be handled before the phase is checked.
    ASSERT_TRUE(waitFor([&] { return fileExists(marker); }));
    QTest::qWait(300);
    EXPECT_EQ(controller->phase(), Phase::connecting(1));
    EXPECT_TRUE(controller->hasWorker());

    controller->requestStop(StopCause::user);
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped)));
    EXPECT_EQ(record->renderedPhases.back(), endedWith(EndingKind::stopped));
}

// Text left without a line feed still counts as a line when the output ends, and it is read before
// the ending is chosen. In the second case the pieces “kind=cap” and “ture” are written 100 ms
// apart and must be joined to “kind=capture”. In the third the reason comes through standard
// output and decides the ending just as one on standard error would.
TEST_F(SessionRunTest, TheLastOutputWithoutLineFeedDecidesTheEnding) {
    const struct {
        const char* name;
        std::vector<std::string> script;
        Ending ending;
    } cases[] = {
        {"final failure line without line feed",
         {"err:VELMORA_CONNECTING_RELAY",
          "raw:VELMORA_FAILURE kind=relay-refused The room limit was reached.", "exit:5"},
         Ending::relayRefused("The room limit was reached.")},
        {"a line split across two writes",
         {"raw:VELMORA_FAILURE kind=cap", "sleep:100", "err:ture", "exit:6"},
         Ending::captureFailed("")},
        {"a line on standard output, joined with standard error",
         {"err:VELMORA_CONNECTING_RELAY", "out:VELMORA_SESSION_ENDED reason=room-idle", "exit:3"},
         Ending::of(EndingKind::roomIdle)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case, set before the controller is made, keeps the notification
        // count to what this run alone produced.
        record = std::make_shared<HostRecord>();
        makeController(Launcher::scriptedWorker, {c.script});
        controller->startSharing();
        ASSERT_TRUE(waitForPhase(Phase::ended(c.ending)));
        ASSERT_EQ(record->notifications.size(), 1u);
        EXPECT_EQ(record->notifications[0].title, "Velmora stopped sharing");
        EXPECT_EQ(record->notifications[0].body, endingDetail(c.ending));
        EXPECT_EQ(record->notifications[0].identifier, "velmora-sharing-stopped");
        controller.reset();
    }
}

// The permission counts again when a run ends, and a denial found then replaces the ended phase.
// The ending is still worked out first, with its message taken from the failure line.
TEST_F(SessionRunTest, APermissionDeniedByTheEndOfARunIsShownInsteadOfTheEnding) {
    makeController(Launcher::scriptedWorker,
                   {{"err:VELMORA_FAILURE kind=capture Tap failed", "wait-stop", "exit:6"}});
    permission->current = AudioCapturePermission::Status::authorized;
    controller->startSharing();
    // The failure line has to be read while the permission still stands as authorized, so that the
    // denial comes up at the end of the run and not earlier.
    ASSERT_TRUE(waitFor([&] { return controller->failureKind() == "capture"; }));
    permission->current = AudioCapturePermission::Status::denied;
    // The signal goes straight to the process and bypasses requestStop, so no stop cause is stored
    // and exit code 6 counts as a failure.
    kill(*controller->workerProcessIdentifier(), SIGINT);  // the worker stops on its own
    ASSERT_TRUE(waitForPhase(phaseOf(Kind::permissionDenied)));
    // The ending was announced before the permission took over the window.
    ASSERT_EQ(record->notifications.size(), 1u);
    EXPECT_EQ(record->notifications[0].body, endingDetail(Ending::captureFailed("Tap failed")));
    EXPECT_TRUE(controller->isPollingPermission());
}

// One run passes through connecting, live, reconnecting and stopping, with a press of mute in
// each. The gate file holds back the worker's room line, so connecting lasts until the test
// creates that file.
TEST_F(SessionRunTest, MuteReachesTheWorkerOnlyWhileLiveOrReconnecting) {
    const std::string roomGate = temporaryPath("room-gate");
    makeController(Launcher::scriptedWorker,
                   {{"err:VELMORA_CONNECTING_RELAY", "await:" + roomGate,
                     "err:VELMORA_STREAM_ROOM code=abc123 room=r1", "wait-stop", "exit:0"}});
    controller->startSharing();
    ASSERT_TRUE(waitForPhase(Phase::connecting(1)));
    controller->toggleMutePressed();
    EXPECT_FALSE(controller->castMuted());

    close(open(roomGate.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(waitForPhase(phaseOf(Kind::live)));
    // A signal wrongly sent while connecting would be answered now, unasked.
    QTest::qWait(300);
    EXPECT_FALSE(controller->castMuted());

    // Each press flips the flag at once; the worker's answer then redraws with its state.
    int renders = record->renders;
    controller->toggleMutePressed();
    EXPECT_TRUE(controller->castMuted());
    // Two redraws are needed, one for the press and one for the answer: from a count of 7 the wait
    // ends at 9. Waiting for a single one would be satisfied by the press alone, and the check
    // after it would say nothing about the answer.
    ASSERT_TRUE(waitFor([&] { return record->renders >= renders + 2; }));
    EXPECT_TRUE(controller->castMuted());
    renders = record->renders;
    controller->toggleMutePressed();
    EXPECT_FALSE(controller->castMuted());
    ASSERT_TRUE(waitFor([&] { return record->renders >= renders + 2; }));
    EXPECT_FALSE(controller->castMuted());

    // Handed to the controller directly, so only its phase changes: the worker is still running
    // and can answer the signal as before.
    controller->consumeLine("VELMORA_RELAY_INTERRUPTED");
    ASSERT_EQ(controller->phase(), phaseOf(Kind::reconnecting));
    renders = record->renders;
    controller->toggleMutePressed();
    EXPECT_TRUE(controller->castMuted());
    ASSERT_TRUE(waitFor([&] { return record->renders >= renders + 2; }));
    EXPECT_TRUE(controller->castMuted());

    controller->requestStop(StopCause::user);
    controller->toggleMutePressed();
    EXPECT_TRUE(controller->castMuted());  // unchanged while stopping
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped)));
    // The end of the run clears the flag, so a mute does not carry over into the next room.
    EXPECT_FALSE(controller->castMuted());
}

// The flag follows delivery, not the press. The signal is attempted once, as the recorded SIGUSR1
// shows, but the child reports it as undelivered and the flag stays false. Flipping it regardless
// would show the room as muted while listeners still hear sound.
TEST_F(SessionRunTest, AMuteSignalThatCannotBeDeliveredChangesNothing) {
    makeController(Launcher::scripted);
    controller->startSharing();
    auto child = scripted->children().at(0);
    child->emitOutput("VELMORA_STREAM_ROOM code=ABC123 room=r1\n");
    ASSERT_TRUE(waitForPhase(phaseOf(Kind::live)));
    child->setSignalsDelivered(false);
    controller->toggleMutePressed();
    EXPECT_FALSE(controller->castMuted());
    EXPECT_EQ(child->signalsSent(), std::vector<int>{SIGUSR1});
}

// A launch failure is settled inside startSharing, so the phase is read straight after the call,
// without waiting. A program that does not exist must be named by its path in the message, while
// the scripted launcher's message must come through word for word.
TEST_F(SessionRunTest, ALaunchFailureEndsTheRunAsCaptureFailedWithoutAnActivityLeftBehind) {
    for (const bool realLauncher : {true, false}) {
        SCOPED_TRACE(realLauncher ? "missing executable" : "scripted failure");
        record = std::make_shared<HostRecord>();
        if (realLauncher) {
            makeController(Launcher::scriptedWorker, {}, std::string("/nonexistent/velmora"));
        } else {
            makeController(Launcher::scripted);
            scripted->failLaunchesWith("The helper could not be started.");
        }
        controller->startSharing();
        ASSERT_EQ(controller->phase().kind, Kind::ended);
        EXPECT_EQ(controller->phase().ending.kind, EndingKind::captureFailed);
        if (realLauncher) {
            EXPECT_NE(controller->phase().ending.message.find("/nonexistent/velmora"),
                      std::string::npos);
        } else {
            EXPECT_EQ(controller->phase().ending.message, "The helper could not be started.");
        }
        EXPECT_FALSE(controller->hasWorker());
        EXPECT_TRUE(keepAwakeRecord->reasons.empty());
        EXPECT_EQ(keepAwakeRecord->active(), 0);
        EXPECT_TRUE(record->notifications.empty());
        EXPECT_EQ(record->renderedPhases.back(), controller->phase());
        // The user may start again.
        EXPECT_EQ(controller->workerGeneration(), 1u);
        controller->startSharing();
        // The generation counts attempts, not successful starts: the failed launch already made it
        // 1, and the second attempt makes it 2.
        EXPECT_EQ(controller->workerGeneration(), 2u);
        controller.reset();
    }
}

// Death by a signal is a crash even after the user pressed Stop; quitting is the exception and
// ends as stopped, with no notification. With a cause, the script holds at “wait-stop” until the
// request arrives and then dies by signal 9; without one it dies right after its first line.
TEST_F(SessionRunTest, AWorkerKilledByASignalCrashedUnlessTheAppIsQuitting) {
    const struct {
        const char* name;
        std::optional<StopCause> cause;
        Ending::Kind ending;
        bool announced;
    } cases[] = {
        {"no stop requested", std::nullopt, EndingKind::crashed, true},
        {"after the user pressed Stop", StopCause::user, EndingKind::crashed, true},
        {"while quitting", StopCause::quit, EndingKind::stopped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record = std::make_shared<HostRecord>();
        makeController(
            Launcher::scriptedWorker,
            {c.cause
                 ? std::vector<std::string>{"err:VELMORA_CONNECTING_RELAY", "wait-stop", "die:9"}
                 : std::vector<std::string>{"err:VELMORA_CONNECTING_RELAY", "die:9"}});
        controller->startSharing();
        // The connecting phase is awaited only where the worker holds for a stop. The other worker
        // dies on its own, and its connecting phase could be over before the wait saw it.
        if (c.cause) {
            ASSERT_TRUE(waitForPhase(Phase::connecting(1)));
            controller->requestStop(*c.cause);
        }
        ASSERT_TRUE(waitForPhase(endedWith(c.ending)));
        EXPECT_EQ(record->notifications.size(), c.announced ? 1u : 0u);
        controller.reset();
    }
}

// The 300 ms of sleep after the stop request keep the first worker alive long enough for further
// start attempts to meet it. While a worker exists, neither startSharing, nor launchWorker called
// directly, nor the primary action may launch another.
TEST_F(SessionRunTest, TwoWorkersNeverRunAtOnce) {
    makeController(Launcher::scriptedWorker,
                   {{"wait-stop", "sleep:300", "exit:0"}, {"wait-stop", "exit:0"}});
    controller->startSharing();
    controller->startSharing();
    controller->launchWorker();
    EXPECT_EQ(launches->launches, 1);

    // What the primary action does depends on the phase: it stops a run in progress, does nothing
    // while stopping, and starts a new run once the last one has ended.
    controller->primaryAction();
    ASSERT_EQ(controller->phase(), phaseOf(Kind::stopping));
    // Start while the first worker is still stopping does nothing.
    controller->startSharing();
    controller->primaryAction();
    EXPECT_EQ(launches->launches, 1);
    EXPECT_EQ(controller->phase(), phaseOf(Kind::stopping));

    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped)));
    controller->primaryAction();
    EXPECT_EQ(controller->phase(), phaseOf(Kind::starting));
    EXPECT_EQ(launches->launches, 2);
    controller->requestStop(StopCause::user);
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped)));
    std::lock_guard guard(launches->lock);
    EXPECT_FALSE(launches->overlapped);
}

TEST_F(SessionRunTest, ALateExitOfAnEarlierRunIsDropped) {
    // A scripted child reports its exit only after its run was completed by the grace; the
    // late report must not end the next run.
    makeController(Launcher::scripted);
    controller->startSharing();
    auto first = scripted->children().at(0);
    // No emitEnd goes with this exit, so the output counts as still open and only the grace can
    // finish the run; hence the longer limit on the wait.
    first->emitExit(0, false);
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped), 5000));
    controller->startSharing();
    auto second = scripted->children().at(1);
    // Each late report would show if it reached the new run: the end together with exit code 6
    // would finish it, and attempt=4 would move it to connecting.
    first->emitEnd();
    first->emitExit(6, false);
    first->emitOutput("VELMORA_RELAY_CONNECTING attempt=4\n");
    QTest::qWait(100);
    EXPECT_EQ(controller->phase(), phaseOf(Kind::starting));
    EXPECT_TRUE(controller->hasWorker());

    // The new run must still follow its own child, so dropping the late reports may not cut off
    // the current ones.
    second->emitOutput("VELMORA_CONNECTING_RELAY\n");
    second->emitEnd();
    second->emitExit(0, false);
    ASSERT_TRUE(waitForPhase(endedWith(EndingKind::stopped)));
}

}  // namespace
}  // namespace velmora::testing
