#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QTimer>

#include "host/AudioCapturePermission.hpp"
#include "host/HostSurfaces.hpp"
#include "host/Phase.hpp"
#include "host/bridge/MacBridgeStatus.hpp"
#include "platform/process/ProcessLauncher.hpp"
#include "platform/system/KeepAwake.hpp"
#include "platform/system/SystemSleep.hpp"
#include "shared/Ending.hpp"
#include "shared/WorkerOutputBuffer.hpp"

namespace velmora {

class MacHostBridgeServer;

/// The platform layers the controller runs on, injected so that tests can script them.
struct HostPlatform {
    std::unique_ptr<ProcessLauncher> launcher;
    std::unique_ptr<KeepAwake> keepAwake;
    std::unique_ptr<PermissionSource> permission;
    std::unique_ptr<HostSurfaces> surfaces;
    std::unique_ptr<UserNotifications> notifications;
    /// The executable launched as the worker: the app's own; none when it is unknown (then
    /// no worker is ever launched).
    std::optional<std::string> workerExecutable;
    /// The worker's arguments: exactly the worker argument.
    std::vector<std::string> workerArguments;
    /// One diagnostic line, without its line feed.
    std::function<void(const std::string&)> log;

    /// The product's layers: its own executable with "--velmora-capture-worker", posix_spawn,
    /// logind's inhibitors and sleep signals, the system privacy service, diagnostics on
    /// standard output, the Qt Widgets window and tray item, and the desktop's notification
    /// server.
    /// The local control bridge's port; none for no bridge (tests that do not need one).
    std::optional<std::uint16_t> bridgePort;
    /// The machine's sleep and wake, and the hold on sleep while a worker runs; none for no
    /// events and no hold.
    std::unique_ptr<SystemSleep> sleep;
    /// Lets the application terminate: ends its event loop, after which it runs its final
    /// clean-up. None: QCoreApplication::exit(0).
    std::function<void()> terminate;

    static HostPlatform system();
};

/// The host app's session controller. It owns every piece of host state, runs one sharing
/// run at a time by launching the worker, follows the worker's status lines, and decides when
/// and how a run ended.
///
/// Everything here runs on the Qt main thread. The worker's output and exit arrive on
/// background threads and are handed to the main thread, tagged with the worker generation
/// they belong to; callbacks for a finished or replaced worker, or arriving after the
/// controller is gone, are dropped.
class MacHostAppDelegate : public QObject {
public:
    /// The reason given for the keep-awake activity held while a worker runs.
    static constexpr const char* sleepActivityReason =
        "Sharing this Mac's audio with Velmora listeners";
    /// How long after the worker's exit its output may still report its end.
    static constexpr int endOfOutputGraceMs = 2000;
    /// Permission poll interval while the permission is undecided or refused.
    static constexpr int permissionPollIntervalMs = 2000;
    /// Size of the invite QR code.
    static constexpr double inviteQRCodePoints = 240.0;
    /// How long a quit waits for the running worker to stop.
    static constexpr int quitDeadlineMs = 8000;
    /// How long sleep is held back for the worker to end its run in order.
    static constexpr int sleepDelayLimitMs = 4000;
    /// The reason given for holding sleep back while a worker runs.
    static constexpr const char* sleepDelayReason =
        "Ending the Velmora room in order before the computer sleeps";

    /// The answer to a request to terminate.
    enum class TerminateReply { terminateNow, terminateLater };

    explicit MacHostAppDelegate(HostPlatform platform, QObject* parent = nullptr);
    ~MacHostAppDelegate() override;

    MacHostAppDelegate(const MacHostAppDelegate&) = delete;
    MacHostAppDelegate& operator=(const MacHostAppDelegate&) = delete;

    // -- Operations (main thread) --------------------------------------------------------

    /// Start-up: surfaces, permission, window.
    void applicationDidFinishLaunching();
    /// The primary button and the status menu's primary item.
    void primaryAction();
    /// The secondary button: settings after a capture failure, Check Again when refused.
    void secondaryAction();
    /// The listener-mute button and menu item: SIGUSR1 to a running worker while live or
    /// reconnecting.
    void toggleMutePressed();
    /// Begins a run unless one exists, after reading (and if needed requesting) the permission.
    void startSharing();
    /// Asks the running worker to stop (SIGINT); the first cause of a run is kept.
    void requestStop(StopCause cause);
    /// Starts the worker process unless one exists.
    void launchWorker();
    /// The next block of the worker's joined output.
    void consumeOutput(std::string_view bytes);
    /// Acts on one status line (without its line feed).
    void consumeLine(const std::string& line);
    /// Ends the run once the worker has exited and its output has ended.
    void finishWorkerIfComplete();
    /// Cleans up after a run and sets the ending.
    void workerEnded(int status, bool crashed);
    /// Redraws every surface from the state.
    void render();
    /// Reads the permission and moves between the permission phases; then polling, redraw.
    void refreshPermission();
    /// Runs the 2.0 s permission poll exactly while the permission is undecided or refused.
    void updatePermissionPolling();
    /// Asks for the permission; when that is impossible, goes ahead with a run.
    void requestPermission();
    /// Opens the system settings for audio capture.
    void openAudioCaptureSettings();
    /// Brings the window to the front.
    void showWindow();
    /// Copies the room code's display form, if there is a room code, and confirms it.
    void copyRoomCode();
    /// Copies the invite link, if there is one, and confirms it.
    void copyInviteLink();
    /// Opens the download page with the system's URL handler.
    void openDownloadPage();
    /// The bridge's view of the current state.
    MacBridgeStatus currentBridgeStatus() const;
    /// The bridge's start: in the permission phases it only brings the window forward (the
    /// permission has to be granted in the app); otherwise it starts sharing.
    void bridgeStart();
    /// The machine is about to sleep: a running worker is stopped, and sleep waits for its
    /// end (at most `sleepDelayLimitMs`).
    void systemWillSleep();
    /// The machine has woken: the permission is read again and the state redrawn.
    void systemDidWake();
    /// The application became active: the permission is read again.
    void applicationBecameActive();
    /// Whether the application may terminate now; otherwise the running worker is asked to
    /// stop and termination follows the run's end or `quitDeadlineMs`, whichever comes first.
    TerminateReply applicationShouldTerminate();
    /// The Quit items: asks the application to terminate, through
    /// `applicationShouldTerminate()`. Nothing more happens while a quit is already waiting.
    void quitApplication();
    /// SIGTERM, SIGINT or SIGHUP to the host: a quit like the Quit items; another one while
    /// that quit waits for the worker terminates at once.
    void systemAskedToTerminate();
    /// Closing the last window does not quit: the app stays in the tray.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    /// Last clean-up before the application exits: the bridge stops listening and a worker
    /// still running gets SIGINT (it also stops by itself once its parent is gone).
    void applicationWillTerminate();
    /// Posts a user notification.
    void notify(const std::string& title, const std::string& body, const std::string& identifier);

    // -- State (main thread) -------------------------------------------------------------

    const Phase& phase() const { return phase_; }
    AudioCapturePermission::Status permission() const { return permission_; }
    bool grantedThisSession() const { return grantedThisSession_; }
    const std::optional<std::string>& roomCode() const { return roomCode_; }
    const std::optional<std::string>& inviteURL() const { return inviteURL_; }
    bool castMuted() const { return castMuted_; }
    int listenerCount() const { return listenerCount_; }
    const std::optional<std::string>& outputNote() const { return outputNote_; }
    const std::optional<std::string>& remoteEndReason() const { return remoteEndReason_; }
    const std::optional<std::string>& failureKind() const { return failureKind_; }
    const std::optional<std::string>& failureMessage() const { return failureMessage_; }
    std::optional<StopCause> stopCause() const { return stopCause_; }
    std::uint64_t workerGeneration() const { return workerGeneration_; }
    bool notificationsRequested() const { return notificationsRequested_; }
    bool terminationPending() const { return terminationPending_; }
    const std::string& relayURL() const { return relayURL_; }
    /// Whether a worker handle is present (from a successful launch until the run ends).
    bool hasWorker() const { return worker_ != nullptr; }
    /// The running worker's process id, if a worker handle is present.
    std::optional<int> workerProcessIdentifier() const;
    /// Whether the keep-awake activity is held.
    bool holdsSleepActivity() const { return sleepActivity_ != nullptr; }
    /// Whether sleep is held back for the running worker.
    bool holdsSleepDelay() const { return sleepDelay_ != nullptr; }
    /// Whether the permission poll timer exists.
    bool isPollingPermission() const { return permissionTimer_ != nullptr; }

private:
    struct WorkerExit {
        int status = 0;
        bool crashed = false;
    };
    struct DeleteLater {
        void operator()(QTimer* timer) const;
    };
    using Timer = std::unique_ptr<QTimer, DeleteLater>;

    bool isPhase(Phase::Kind kind) const { return phase_.kind == kind; }
    void setPhaseUnlessStopping(Phase phase);
    /// Submits a permission request whose completion comes back to the main thread.
    bool submitPermissionRequest();
    void permissionRequestCompleted(bool granted);
    void requestNotificationPermissionOnce();
    void workerOutputArrived(std::uint64_t generation, const std::string& bytes);
    void workerExited(std::uint64_t generation, WorkerExit exit);
    void allowTermination();
    void releaseSleepDelay();
    void log(const std::string& line) const;

    HostPlatform platform_;

    Phase phase_;
    AudioCapturePermission::Status permission_ = AudioCapturePermission::Status::unknown;
    bool grantedThisSession_ = false;
    std::unique_ptr<ChildProcess> worker_;
    WorkerOutputBuffer outputBuffer_;
    std::uint64_t workerGeneration_ = 0;
    bool workerOutputClosed_ = false;
    std::optional<WorkerExit> workerExit_;
    std::optional<StopCause> stopCause_;
    std::optional<std::string> roomCode_;
    std::optional<std::string> inviteURL_;
    bool castMuted_ = false;
    int listenerCount_ = 0;
    std::optional<std::string> outputNote_;
    std::optional<std::string> remoteEndReason_;
    std::optional<std::string> failureKind_;
    std::optional<std::string> failureMessage_;
    std::unique_ptr<KeepAwakeActivity> sleepActivity_;
    std::unique_ptr<KeepAwakeActivity> sleepDelay_;
    Timer sleepDelayTimer_;
    Timer permissionTimer_;
    Timer quitTimer_;
    bool terminationPending_ = false;
    bool notificationsRequested_ = false;
    const std::string relayURL_;
    std::unique_ptr<MacHostBridgeServer> bridgeServer_;
};

}  // namespace velmora
