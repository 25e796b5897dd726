// The audio-capture permission: reading, requesting, polling and the permission phases.
#include <thread>

#include "host/ControllerFixture.hpp"
#include "shared/HostConfiguration.hpp"

namespace velmora::testing {
namespace {

using Kind = Phase::Kind;
using Status = AudioCapturePermission::Status;

// The scripted launcher starts no process, so launchCount shows whether the controller tried to
// begin a run. The permission reads unknown until a test sets it.
class PermissionTest : public ControllerTest {
protected:
    void SetUp() override { makeController(Launcher::scripted); }

    /// Completes the held request from another thread, as the privacy service does.
    void completeRequest(bool granted) {
        ASSERT_TRUE(permission->pendingCompletion);
        auto completion = std::move(permission->pendingCompletion);
        // The join means the completion has been called by the time this returns, but the
        // controller reacts through the event loop, so callers still have to wait for the phase.
        std::thread([completion, granted] { completion(granted); }).join();
    }

    // Counts from zero for each makeController call, since each one installs a new scripted
    // launcher.
    int launchCount() const { return scripted->launchCount(); }
};

// The false return is the only signal here; a caller that waited for the completion would get no
// answer.
TEST(AudioCapturePermissionTest, WithoutThePrivacyServiceThePermissionIsUnknownAndCannotBeAsked) {
    EXPECT_EQ(AudioCapturePermission::status(), Status::unknown);
    bool called = false;
    EXPECT_FALSE(AudioCapturePermission::request([&](bool) { called = true; }));
    EXPECT_FALSE(called);
}

// A verdict of -1 is read like 2, as undecided, and not as a denial.
TEST(AudioCapturePermissionTest, PreflightVerdicts) {
    EXPECT_EQ(AudioCapturePermission::statusForVerdict(0), Status::authorized);
    EXPECT_EQ(AudioCapturePermission::statusForVerdict(1), Status::denied);
    EXPECT_EQ(AudioCapturePermission::statusForVerdict(2), Status::notDetermined);
    EXPECT_EQ(AudioCapturePermission::statusForVerdict(-1), Status::notDetermined);
}

// After the reading changes, the test makes no further call on the controller, so only its polling
// can discover the grant. Opening the settings changes no reading, which is why the phase stays
// permissionDenied until then.
TEST_F(PermissionTest, DeniedAtStartUpPollsUntilItIsGranted) {
    permission->current = Status::denied;
    controller->applicationDidFinishLaunching();
    EXPECT_EQ(controller->phase(), phaseOf(Kind::permissionDenied));
    EXPECT_TRUE(controller->isPollingPermission());
    EXPECT_EQ(record->windowShown, 1);

    controller->primaryAction();  // Open System Settings
    EXPECT_EQ(record->openedURLs, std::vector<std::string>{VelmoraHost::audioCaptureSettingsURL()});
    EXPECT_EQ(controller->phase(), phaseOf(Kind::permissionDenied));
    EXPECT_EQ(record->logLines.back(), "primaryAction phase=permissionDenied");

    permission->current = Status::authorized;  // turned on in the settings
    ASSERT_TRUE(waitForPhase(phaseOf(Kind::ready), 5000));
    EXPECT_TRUE(controller->grantedThisSession());
    EXPECT_FALSE(controller->isPollingPermission());
    EXPECT_EQ(launchCount(), 0);
}

// An unknown reading that follows a denial counts as a grant: it leads to ready and sets
// grantedThisSession, just as authorized would.
TEST_F(PermissionTest, CheckAgainRereadsTheDeniedPermission) {
    permission->current = Status::denied;
    controller->refreshPermission();
    permission->current = Status::unknown;
    controller->secondaryAction();
    EXPECT_EQ(controller->phase(), phaseOf(Kind::ready));
    EXPECT_TRUE(controller->grantedThisSession());
}

TEST_F(PermissionTest, AnUndecidedPermissionIsRequestedOnceAndAGrantDoesNotStartARun) {
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted" : "refused");
        // Replaces the controller from SetUp, so both rounds start with fresh request and launch
        // counts.
        makeController(Launcher::scripted);
        permission->current = Status::notDetermined;
        controller->applicationDidFinishLaunching();
        ASSERT_EQ(controller->phase(), phaseOf(Kind::needsPermission));
        EXPECT_TRUE(controller->isPollingPermission());

        controller->primaryAction();
        EXPECT_EQ(permission->requests, 1);
        EXPECT_EQ(controller->phase(), phaseOf(Kind::needsPermission));

        // In the refused round the reading stays notDetermined, so the move to permissionDenied
        // comes from the answer alone.
        if (granted) permission->current = Status::authorized;
        completeRequest(granted);
        ASSERT_TRUE(waitForPhase(phaseOf(granted ? Kind::ready : Kind::permissionDenied)));
        EXPECT_EQ(controller->grantedThisSession(), granted);
        // Polling goes on after a refusal, so a later grant in the settings can still be noticed,
        // and ends once granted.
        EXPECT_EQ(controller->isPollingPermission(), !granted);
        EXPECT_EQ(launchCount(), 0);
    }
}

TEST_F(PermissionTest, ARefusedRequestWithAnUnknownReadingIsDenied) {
    permission->current = Status::notDetermined;
    controller->startSharing();
    ASSERT_EQ(controller->phase(), phaseOf(Kind::needsPermission));
    EXPECT_EQ(permission->requests, 1);
    EXPECT_EQ(launchCount(), 0);
    // An unknown reading by itself would lead to ready, so this shows that an explicit refusal
    // outweighs it.
    permission->current = Status::unknown;
    completeRequest(false);
    ASSERT_TRUE(waitForPhase(phaseOf(Kind::permissionDenied)));
}

TEST_F(PermissionTest, ARequestThatCannotBeSubmittedGoesAheadWithARun) {
    permission->current = Status::notDetermined;
    // request now returns false without keeping the completion. As no answer can come, the
    // controller launches at once instead of waiting in needsPermission.
    permission->submittable = false;
    controller->startSharing();
    EXPECT_EQ(controller->phase(), phaseOf(Kind::starting));
    EXPECT_EQ(launchCount(), 1);
    // The scripted child reports the end of its output and its exit separately; the test delivers
    // both before expecting the run to be over.
    scripted->children().at(0)->emitEnd();
    scripted->children().at(0)->emitExit(0, false);
    ASSERT_TRUE(waitForPhase(endedWith(Ending::Kind::stopped)));

    // The same from the primary button in needsPermission.
    controller->refreshPermission();
    EXPECT_EQ(controller->phase(), endedWith(Ending::Kind::stopped));  // undecided keeps the ending
    // An undecided reading does not replace an ending but does replace a denial, so the test
    // passes through permissionDenied to reach needsPermission.
    permission->current = Status::denied;
    controller->refreshPermission();
    permission->current = Status::notDetermined;
    controller->refreshPermission();
    ASSERT_EQ(controller->phase(), phaseOf(Kind::needsPermission));
    controller->primaryAction();
    EXPECT_EQ(controller->phase(), phaseOf(Kind::starting));
    EXPECT_EQ(launchCount(), 2);
}

// The permission is read before anything is launched, so a denial leaves the launch count at 0.
TEST_F(PermissionTest, StartWithADeniedPermissionShowsItAndPolls) {
    permission->current = Status::denied;
    controller->startSharing();
    EXPECT_EQ(controller->phase(), phaseOf(Kind::permissionDenied));
    EXPECT_TRUE(controller->isPollingPermission());
    EXPECT_EQ(launchCount(), 0);
}

TEST_F(PermissionTest, ARefreshDuringARunOnlyStoresTheReading) {
    permission->current = Status::authorized;
    controller->startSharing();
    auto child = scripted->children().at(0);
    // This output line is what takes the run from starting to live.
    child->emitOutput("VELMORA_STREAM_ROOM code=ABC123 room=r\n");
    ASSERT_TRUE(waitForPhase(phaseOf(Kind::live)));
    // Each of these readings would change the phase outside a run; here permission() follows it
    // while the phase stays live and no polling starts.
    for (Status reading : {Status::denied, Status::notDetermined, Status::unknown}) {
        permission->current = reading;
        controller->refreshPermission();
        EXPECT_EQ(controller->permission(), reading);
        EXPECT_EQ(controller->phase(), phaseOf(Kind::live));
        EXPECT_FALSE(controller->isPollingPermission());
    }
}

TEST_F(PermissionTest, ARequestCompletingDuringARunLeavesTheRunOnScreen) {
    permission->current = Status::notDetermined;
    controller->primaryAction();  // ready → start → request
    ASSERT_EQ(controller->phase(), phaseOf(Kind::needsPermission));
    permission->current = Status::authorized;  // granted in the settings meanwhile
    // The refresh leaves needsPermission on the new reading, so the next primary action starts a
    // run while the first request's completion is still held.
    controller->refreshPermission();
    controller->primaryAction();
    ASSERT_EQ(controller->phase(), phaseOf(Kind::starting));

    completeRequest(true);
    // The phase is expected to stay the same, so there is no change to wait for; a fixed time lets
    // the queued completion run.
    QTest::qWait(100);
    EXPECT_EQ(controller->phase(), phaseOf(Kind::starting));
    EXPECT_TRUE(controller->grantedThisSession());
    // Cancelling still works, so the late answer did not disturb the run's own state.
    controller->primaryAction();
    EXPECT_EQ(controller->phase(), phaseOf(Kind::stopping));
}

TEST_F(PermissionTest, ARequestCompletingAfterTheControllerIsGoneIsIgnored) {
    permission->current = Status::notDetermined;
    controller->startSharing();
    // Taken out before the reset, because the permission source that holds it goes away with the
    // controller.
    auto completion = std::move(permission->pendingCompletion);
    ASSERT_TRUE(completion);
    controller.reset();
    // Read after the reset, so anything rendered during destruction is not mistaken for an effect
    // of the completion.
    const int renders = record->renders;
    std::thread([completion] { completion(true); }).join();
    QTest::qWait(50);  // the hop runs and finds no controller
    EXPECT_EQ(record->renders, renders);
}

// A launch that fails ends in captureFailed, where the secondary action opens the settings; in
// permissionDenied the same action rereads the permission instead.
TEST_F(PermissionTest, SecondaryActionAfterACaptureFailureOpensTheSettings) {
    scripted->failLaunchesWith("no helper");
    controller->startSharing();
    ASSERT_EQ(controller->phase().ending.kind, Ending::Kind::captureFailed);
    controller->secondaryAction();
    EXPECT_EQ(record->openedURLs, std::vector<std::string>{VelmoraHost::audioCaptureSettingsURL()});
}

}  // namespace
}  // namespace velmora::testing
