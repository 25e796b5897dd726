/*
 * Runs the sharing session of the host app as a state machine on the main thread: a worker process
 * streams the sound, and this controller starts it, reads its status lines and turns them into the
 * phase that the surfaces draw. User actions, bridge requests, permission readings, sleep and
 * quitting act on the same phase and worker. Worker and permission callbacks may come from
 * elsewhere and are queued to the main thread first. A run ends once both the process exit and the
 * end of its output are known; only then are the ending chosen and the worker released, so a stop
 * is a request, not an immediate end.
 */
#include "host/MacHostAppDelegate.hpp"

#include <csignal>
#include <limits>
#include <utility>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include "host/PhaseDescription.hpp"
#include "host/StatusCopy.hpp"
#include "host/bridge/MacHostBridgeServer.hpp"
#include "shared/DeploymentSettings.hpp"
#include "shared/HostConfiguration.hpp"
#include "shared/StatusLine.hpp"

namespace velmora {
namespace {

using PermissionStatus = AudioCapturePermission::Status;
using Kind = Phase::Kind;

constexpr const char* sharingStartedIdentifier = "velmora-sharing-started";
constexpr const char* sharingStoppedIdentifier = "velmora-sharing-stopped";

/// Leading and trailing white space removed (Unicode white space, line breaks included).
std::string trimmed(std::string_view text) {
    // The length is passed along because a view need not end in a null byte.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .trimmed()
        .toStdString();
}

/// The text after the first occurrence of `token`, trimmed; none when it does not occur.
std::optional<std::string> restAfterToken(const std::string& line, std::string_view token) {
    const auto at = line.find(token);
    if (at == std::string::npos) return std::nullopt;
    return trimmed(std::string_view(line).substr(at + token.size()));
}

/// The text after `token` when the line starts with it, trimmed.
std::optional<std::string> restAfterPrefix(const std::string& line, std::string_view token) {
    // A line shorter than the token compares unequal, so it needs no length check of its own.
    if (line.compare(0, token.size(), token) != 0) return std::nullopt;
    return trimmed(std::string_view(line).substr(token.size()));
}

/// The first space-separated word, empty pieces skipped; empty when there is none.
std::string firstWord(std::string_view text) {
    // For "  AB12CD open" the start is 2 and the end is 8, which gives the six characters
    // "AB12CD".
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    const auto end = text.find(' ', start);
    return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

/// A whole text read as a decimal integer with an optional sign; none for anything else,
/// including numbers outside the range of int.
std::optional<int> readInteger(std::string_view text) {
    std::size_t index = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        index = 1;
    }
    // An empty text or a lone sign has no digits and is not read as 0.
    if (index == text.size()) return std::nullopt;
    long long value = 0;
    for (; index < text.size(); ++index) {
        const char digit = text[index];
        if (digit < '0' || digit > '9') return std::nullopt;
        value = value * 10 + (digit - '0');
        // The bound is one past the largest int because the sign is applied later: "-2147483648"
        // must pass here, while "2147483648" passes here and is refused after the loop. Checking
        // after each digit also keeps a very long number from overflowing the wider type.
        if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) {
            return std::nullopt;
        }
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// These are the phases in which the permission is polled, and which a granted or unreadable
// permission turns into ready.
bool isPermissionPhase(Kind kind) {
    return kind == Kind::needsPermission || kind == Kind::permissionDenied;
}

}  // namespace

void MacHostAppDelegate::DeleteLater::operator()(QTimer* timer) const {
    // The timer may be the one whose tick is being handled right now.
    timer->stop();
    // The object is freed when control returns to the event loop; having been stopped first, it
    // cannot tick again in between.
    timer->deleteLater();
}

// The relay address is taken once here and used both for the worker's environment and for invite
// links, so the two name the same relay for the controller's whole life.
MacHostAppDelegate::MacHostAppDelegate(HostPlatform platform, QObject* parent)
    : QObject(parent),
      platform_(std::move(platform)),
      relayURL_(VelmoraHost::productionRelayURL()) {}

MacHostAppDelegate::~MacHostAppDelegate() {
    // The bridge goes first: nothing it queued for the main thread may reach a half-destroyed
    // controller.
    bridgeServer_.reset();
}

std::optional<int> MacHostAppDelegate::workerProcessIdentifier() const {
    if (!worker_) return std::nullopt;
    return worker_->processIdentifier();
}

// The surfaces are built before anything else because the permission refresh at the end already
// draws on them, as do callbacks that arrive later.
void MacHostAppDelegate::applicationDidFinishLaunching() {
    platform_.surfaces->build(*this);
    // The sleep layer is ours and goes with the controller, so its callbacks may hold `this`.
    if (platform_.sleep) {
        platform_.sleep->observe([this] { systemWillSleep(); }, [this] { systemDidWake(); });
    }
    // With a plain core application the cast gives null, and the controller then runs without
    // activation events.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    // Coming back from the system settings re-reads the permission at once. In the
                    // ready and ended phases no poll timer runs, so this is how a change made
                    // there is noticed.
                    if (state == Qt::ApplicationActive) applicationBecameActive();
                });
    }
    if (platform_.bridgePort) {
        // Each operation holds the controller weakly: once it is gone the bridge answers
        // "unavailable" and does nothing.
        QPointer<MacHostAppDelegate> controller(this);
        bridgeServer_ = std::make_unique<MacHostBridgeServer>(
            [controller] {
                return controller ? controller->currentBridgeStatus() : unavailableBridgeStatus();
            },
            [controller] {
                if (controller) controller->bridgeStart();
            },
            [controller] {
                if (controller) controller->requestStop(StopCause::user);
            },
            [controller] {
                if (controller) controller->toggleMutePressed();
            },
            *platform_.bridgePort);
        bridgeServer_->begin();
    }
    refreshPermission();
    showWindow();
}

// One button serves every phase, and its meaning follows the phase. While a stop is under way it
// does nothing, since the worker has already been asked to end.
void MacHostAppDelegate::primaryAction() {
    log("primaryAction phase=" + phaseDescription(phase_));
    switch (phase_.kind) {
        case Kind::ready:
        case Kind::ended: startSharing(); break;
        case Kind::needsPermission: requestPermission(); break;
        case Kind::permissionDenied: openAudioCaptureSettings(); break;
        case Kind::starting:
        case Kind::connecting:
        case Kind::live:
        case Kind::reconnecting: requestStop(StopCause::user); break;
        case Kind::stopping: break;
    }
}

// Only two situations have a second action: a failed capture leads to the settings, and a denied
// permission is read again. In other phases the call has no effect.
void MacHostAppDelegate::secondaryAction() {
    if (isPhase(Kind::ended) && phase_.ending.kind == Ending::Kind::captureFailed) {
        openAudioCaptureSettings();
    } else if (isPhase(Kind::permissionDenied)) {
        refreshPermission();
    }
}

// A held worker blocks a second start, even if its process has exited and only its output is still
// awaited. The permission is read afresh because it may have changed since the last refresh.
void MacHostAppDelegate::startSharing() {
    if (worker_) return;
    permission_ = platform_.permission->status();
    switch (permission_) {
        case PermissionStatus::denied:
            phase_ = Phase::of(Kind::permissionDenied);
            updatePermissionPolling();
            render();
            return;
        // A grant does not start the sharing by itself: the answer only moves the phase to ready,
        // and the user starts again from there.
        case PermissionStatus::notDetermined:
            phase_ = Phase::of(Kind::needsPermission);
            if (submitPermissionRequest()) {
                render();
                return;
            }
            // Ready is set first because the launch returns without touching the phase when there
            // is no worker executable; the redraw afterwards covers that case too.
            phase_ = Phase::of(Kind::ready);
            launchWorker();
            render();
            return;
        case PermissionStatus::authorized:
        case PermissionStatus::unknown: launchWorker(); return;
    }
}

// When the request is submitted the phase stays as it is until the answer arrives in
// permissionRequestCompleted.
void MacHostAppDelegate::requestPermission() {
    if (submitPermissionRequest()) return;
    // No privacy service to ask: go ahead, as when the permission cannot be read.
    phase_ = Phase::of(Kind::ready);
    launchWorker();
    render();
}

bool MacHostAppDelegate::submitPermissionRequest() {
    QPointer<MacHostAppDelegate> controller(this);
    return platform_.permission->request([controller](bool granted) {
        // Any thread: only hop to the main thread, where the controller may already be gone.
        auto* application = QCoreApplication::instance();
        // Without an application object there is no main-thread queue to post to, so the answer is
        // dropped.
        if (!application) return;
        QMetaObject::invokeMethod(
            application,
            [controller, granted] {
                if (controller) controller->permissionRequestCompleted(granted);
            },
            Qt::QueuedConnection);
    });
}

void MacHostAppDelegate::permissionRequestCompleted(bool granted) {
    permission_ = platform_.permission->status();
    // Either sign of a grant is enough: a false flag with a status that now reads authorized still
    // leads to ready, and so does a true flag whose status cannot be read.
    const bool allowed = granted || permission_ == PermissionStatus::authorized;
    if (allowed) grantedThisSession_ = true;
    // A run started meanwhile (the permission was granted elsewhere) keeps its phase: showing
    // a permission phase would hide the running worker and its Stop button.
    if (!worker_) phase_ = Phase::of(allowed ? Kind::ready : Kind::permissionDenied);
    updatePermissionPolling();
    render();
}

// Re-reads the permission and lets it change the phase only while no run is in progress. From
// starting to stopping only the stored reading changes, so a poll or an activation cannot hide a
// running worker.
void MacHostAppDelegate::refreshPermission() {
    permission_ = platform_.permission->status();
    const Kind kind = phase_.kind;
    if (kind == Kind::needsPermission || kind == Kind::permissionDenied || kind == Kind::ready ||
        kind == Kind::ended) {
        switch (permission_) {
            case PermissionStatus::denied: phase_ = Phase::of(Kind::permissionDenied); break;
            // An ended phase is left alone here, so the reason for the ending stays on screen;
            // needsPermission already says the right thing.
            case PermissionStatus::notDetermined:
                if (kind == Kind::permissionDenied || kind == Kind::ready) {
                    phase_ = Phase::of(Kind::needsPermission);
                }
                break;
            case PermissionStatus::authorized:
            case PermissionStatus::unknown:
                // Ready and ended need no change when the permission is there. Only a permission
                // phase moves on, and the poll timer goes with it just below.
                if (isPermissionPhase(kind)) {
                    phase_ = Phase::of(Kind::ready);
                    grantedThisSession_ = true;
                }
                break;
        }
    }
    updatePermissionPolling();
    render();
}

// Makes the timer match the phase and can be called any number of times. It also runs inside the
// timer's own tick, through refreshPermission, which is why the timer is released with a deferred
// delete.
void MacHostAppDelegate::updatePermissionPolling() {
    if (!isPermissionPhase(phase_.kind)) {
        permissionTimer_.reset();
        return;
    }
    // A running timer is kept; replacing it would restart the interval at each refresh.
    if (permissionTimer_) return;
    permissionTimer_.reset(new QTimer(this));
    permissionTimer_->setInterval(permissionPollIntervalMs);
    connect(permissionTimer_.get(), &QTimer::timeout, this, [this] { refreshPermission(); });
    permissionTimer_->start();
}

void MacHostAppDelegate::openAudioCaptureSettings() {
    platform_.surfaces->openURL(VelmoraHost::audioCaptureSettingsURL());
}

void MacHostAppDelegate::showWindow() { platform_.surfaces->showWindow(); }

void MacHostAppDelegate::copyRoomCode() {
    // The code exists from the worker's room line until the run ends, so outside that span there
    // is nothing to copy and no confirmation is shown.
    if (!roomCode_) return;
    platform_.surfaces->copyToPasteboard(VelmoraHost::displayRoomCode(*roomCode_));
    platform_.surfaces->flashDetail("Room code copied.");
}

void MacHostAppDelegate::copyInviteLink() {
    if (!inviteURL_) return;
    platform_.surfaces->copyToPasteboard(*inviteURL_);
    platform_.surfaces->flashDetail("Invite link copied.");
}

void MacHostAppDelegate::openDownloadPage() {
    platform_.surfaces->openURL(VelmoraHost::downloadPageURL());
}

MacBridgeStatus MacHostAppDelegate::currentBridgeStatus() const {
    return bridgeStatus(phase_, roomCode_, castMuted_);
}

void MacHostAppDelegate::bridgeStart() {
    log("bridge /start phase=" + phaseDescription(phase_));
    // In a permission phase the next step belongs to the user, so the window comes forward instead
    // of a start being tried.
    if (isPhase(Kind::needsPermission) || isPhase(Kind::permissionDenied)) {
        showWindow();
        return;
    }
    startSharing();
}

void MacHostAppDelegate::systemWillSleep() {
    // With no live worker there is nothing to wait for, so the hold is given up at once and sleep
    // is not delayed.
    if (!worker_ || !worker_->isRunning()) {
        releaseSleepDelay();
        return;
    }
    requestStop(StopCause::sleep);
    // The hold lets the worker say goodbye to the relay before the network goes down; a worker
    // that hangs must not keep the machine awake for logind's whole allowance, though.
    if (sleepDelay_ && !sleepDelayTimer_) {
        sleepDelayTimer_.reset(new QTimer(this));
        sleepDelayTimer_->setTimerType(Qt::PreciseTimer);
        sleepDelayTimer_->setSingleShot(true);
        sleepDelayTimer_->setInterval(sleepDelayLimitMs);
        connect(sleepDelayTimer_.get(), &QTimer::timeout, this, [this] { releaseSleepDelay(); });
        sleepDelayTimer_->start();
    }
}

void MacHostAppDelegate::systemDidWake() {
    // A worker that outlived the delay still runs; the next sleep must wait for it again.
    if (worker_ && !sleepDelay_ && platform_.sleep) {
        sleepDelay_ = platform_.sleep->delaySleep(sleepDelayReason);
    }
    refreshPermission();
    render();
}

void MacHostAppDelegate::releaseSleepDelay() {
    sleepDelayTimer_.reset();
    sleepDelay_.reset();
}

void MacHostAppDelegate::applicationBecameActive() { refreshPermission(); }

// With a live worker the answer is "later", and termination is then allowed by whichever comes
// first: the end of the worker, in workerEnded, or the deadline timer set here.
MacHostAppDelegate::TerminateReply MacHostAppDelegate::applicationShouldTerminate() {
    if (!worker_ || !worker_->isRunning()) return TerminateReply::terminateNow;
    terminationPending_ = true;
    requestStop(StopCause::quit);
    quitTimer_.reset(new QTimer(this));
    // A coarse timer may fire up to 5 % early; the worker gets its full 8 seconds.
    quitTimer_->setTimerType(Qt::PreciseTimer);
    quitTimer_->setSingleShot(true);
    quitTimer_->setInterval(quitDeadlineMs);
    connect(quitTimer_.get(), &QTimer::timeout, this, [this] {
        // The timer is cleared before termination is allowed: workerEnded takes an existing timer
        // as the sign that nobody has allowed it yet, so a worker ending afterwards does not do it
        // a second time.
        quitTimer_.reset();
        allowTermination();
    });
    quitTimer_->start();
    return TerminateReply::terminateLater;
}

void MacHostAppDelegate::quitApplication() {
    // Choosing Quit again during the wait changes nothing, whereas a repeated request from the
    // system cuts the wait short.
    if (terminationPending_) return;
    if (applicationShouldTerminate() == TerminateReply::terminateNow) allowTermination();
}

void MacHostAppDelegate::systemAskedToTerminate() {
    if (!terminationPending_) {
        quitApplication();
        return;
    }
    // Asked again while waiting for the worker: whoever asks (a second Ctrl+C, the session
    // manager's follow-up) wants the app gone now. The final clean-up still sends the worker
    // its SIGINT.
    quitTimer_.reset();
    allowTermination();
}

void MacHostAppDelegate::applicationWillTerminate() {
    // The bridge stops first so that no new command comes in while the app goes down. The worker
    // is then only signalled, not waited for.
    if (bridgeServer_) bridgeServer_->stop();
    if (worker_ && worker_->isRunning()) worker_->sendSignal(SIGINT);
}

void MacHostAppDelegate::launchWorker() {
    if (worker_) return;
    if (!platform_.workerExecutable) return;

    // What the last run left behind is cleared before the launch. The stop cause, end reason and
    // failure feed the choice of ending, so an old value would explain the new run's end wrongly.
    stopCause_.reset();
    castMuted_ = false;
    outputBuffer_.clear();
    roomCode_.reset();
    inviteURL_.reset();
    listenerCount_ = 0;
    outputNote_.reset();
    remoteEndReason_.reset();
    failureKind_.reset();
    failureMessage_.reset();

    phase_ = Phase::of(Kind::starting);
    render();

    // Each run gets its own number, carried by its callbacks. If a run has number 5, its
    // completion moves the counter to 6 and the next launch to 7, so anything still queued from
    // run 5 no longer matches and is ignored.
    const std::uint64_t generation = ++workerGeneration_;
    workerOutputClosed_ = false;
    workerExit_.reset();

    QPointer<MacHostAppDelegate> controller(this);
    // The queued call matters even if the launcher reports at once: the action runs only after
    // this method has returned to the event loop, when worker_ is already set.
    auto onMainThread = [controller](auto action) {
        auto* application = QCoreApplication::instance();
        if (!application) return;
        QMetaObject::invokeMethod(
            application,
            [controller, action] {
                if (controller) action(*controller);
            },
            Qt::QueuedConnection);
    };

    LaunchRequest request;
    request.executable = *platform_.workerExecutable;
    request.arguments = platform_.workerArguments;
    // The worker streams to the relay this app chose at start, whatever its settings files
    // say by now.
    request.environment = {std::string(relayURLEnvironmentVariable) + "=" + relayURL_};
    request.onOutput = [onMainThread, generation](std::string bytes) {
        onMainThread([generation, bytes = std::move(bytes)](MacHostAppDelegate& self) {
            self.workerOutputArrived(generation, bytes);
        });
    };
    request.onExit = [onMainThread, generation](int status, bool crashed) {
        onMainThread([generation, status, crashed](MacHostAppDelegate& self) {
            self.workerExited(generation, WorkerExit{status, crashed});
        });
    };

    LaunchOutcome outcome = platform_.launcher->launch(std::move(request));
    // A failed launch leaves worker_ empty, so the next start can try again, and no sleep holds
    // have been taken yet that would need releasing.
    if (!outcome.process) {
        phase_ = Phase::ended(Ending::captureFailed(outcome.errorDescription));
        render();
        return;
    }
    worker_ = std::move(outcome.process);
    // Both holds are taken only once a process exists and are given back in workerEnded, so they
    // last no longer than the run.
    sleepActivity_ = platform_.keepAwake->begin(sleepActivityReason);
    if (platform_.sleep) sleepDelay_ = platform_.sleep->delaySleep(sleepDelayReason);
}

void MacHostAppDelegate::workerOutputArrived(std::uint64_t generation, const std::string& bytes) {
    if (workerGeneration_ != generation) return;
    // An empty chunk marks the end of the output. It may come before or after the exit report, so
    // either one only completes the run if the other is already there.
    if (bytes.empty()) {
        workerOutputClosed_ = true;
        finishWorkerIfComplete();
    } else {
        consumeOutput(bytes);
    }
}

void MacHostAppDelegate::workerExited(std::uint64_t generation, WorkerExit exit) {
    if (workerGeneration_ != generation) return;
    workerExit_ = exit;
    finishWorkerIfComplete();
    // The pipe may never report its end once the process is gone (a descendant can still
    // hold it open): give it a grace period, then complete the run anyway.
    QTimer::singleShot(endOfOutputGraceMs, this, [this, generation] {
        // If the run was completed within the grace period the number has moved on, and this late
        // tick cannot mark a newer run's output as closed.
        if (workerGeneration_ != generation) return;
        workerOutputClosed_ = true;
        finishWorkerIfComplete();
    });
}

void MacHostAppDelegate::finishWorkerIfComplete() {
    if (!workerExit_ || !workerOutputClosed_) return;
    const WorkerExit exit = *workerExit_;
    workerExit_.reset();
    // The number moves on before the run is wound up, so late output, a second exit report or the
    // grace timer cannot complete it twice.
    ++workerGeneration_;
    // A last line without a line break is still in the buffer. It is read before the ending is
    // chosen because it may carry the end reason or the failure.
    if (auto lastLine = outputBuffer_.takeRemainder()) consumeLine(*lastLine);
    workerEnded(exit.status, exit.crashed);
}

void MacHostAppDelegate::workerEnded(int status, bool crashed) {
    // Releasing the worker first lets a new start through and makes later stop and mute requests
    // do nothing.
    worker_.reset();
    sleepActivity_.reset();
    releaseSleepDelay();

    roomCode_.reset();
    inviteURL_.reset();
    castMuted_ = false;
    listenerCount_ = 0;
    platform_.surfaces->clearInviteQRCode();

    // The stop cause is needed here and is cleared only afterwards; the end reason and the failure
    // stay until the next launch resets them.
    const EndingDecision decision = endingForExit(WorkerRunOutcome{
        status, crashed, stopCause_, remoteEndReason_, failureKind_, failureMessage_});
    phase_ = Phase::ended(decision.ending);
    stopCause_.reset();

    if (!decision.quiet) {
        notify("Velmora stopped sharing", endingDetail(decision.ending), sharingStoppedIdentifier);
    }

    permission_ = platform_.permission->status();
    // A denied permission takes the place of the ending on screen, so the main button leads to the
    // settings rather than to another start. The notice above has still told the ending.
    if (permission_ == PermissionStatus::denied) phase_ = Phase::of(Kind::permissionDenied);

    updatePermissionPolling();
    render();

    // Unless the quit deadline already let the app go.
    if (terminationPending_ && quitTimer_) {
        quitTimer_.reset();
        allowTermination();
    }
}

void MacHostAppDelegate::requestStop(StopCause cause) {
    if (!worker_ || !worker_->isRunning()) return;
    // The first cause wins: if the user stops and the machine then goes to sleep, the run still
    // counts as stopped by the user. The signal is sent again on each call.
    if (!stopCause_) stopCause_ = cause;
    phase_ = Phase::of(Kind::stopping);
    render();
    worker_->sendSignal(SIGINT);
}

void MacHostAppDelegate::toggleMutePressed() {
    if (!worker_ || !worker_->isRunning()) return;
    if (!isPhase(Kind::live) && !isPhase(Kind::reconnecting)) return;
    // The signal carries no value, so the flag is flipped here only when it was really sent. The
    // worker's own muted lines set the flag outright and correct it if the two differ.
    if (!worker_->sendSignal(SIGUSR1)) return;
    castMuted_ = !castMuted_;
    render();
}

void MacHostAppDelegate::consumeOutput(std::string_view bytes) {
    // Chunks can break anywhere in a line; an unfinished tail waits in the buffer for the next
    // chunk or for the end of the run.
    outputBuffer_.append(bytes);
    while (auto line = outputBuffer_.nextLine()) consumeLine(*line);
}

void MacHostAppDelegate::setPhaseUnlessStopping(Phase phase) {
    // Lines written before the worker took in the stop can still arrive, and a restored relay must
    // not turn the display back to live. The stopping phase lasts until workerEnded.
    if (!isPhase(Kind::stopping)) phase_ = std::move(phase);
}

// Takes one status line and acts on the first token that matches, so the order of the branches
// decides for a line that contains several. Some tokens count anywhere in the line, others only at
// its start.
void MacHostAppDelegate::consumeLine(const std::string& line) {
    if (auto rest = restAfterToken(line, StatusToken::streamRoom)) {
        const std::string code = VelmoraHost::cleanRoomCode(firstWord(*rest));
        // A code that is not six characters long after cleaning is ignored, and the room, the
        // invite and the phase stay as they were.
        if (code.size() != 6) return;
        roomCode_ = code;
        inviteURL_ = VelmoraHost::inviteURL(code, relayURL_);
        platform_.surfaces->showInviteQRCode(*inviteURL_, inviteQRCodePoints);
        setPhaseUnlessStopping(Phase::of(Kind::live));
        // The request goes out before the first notice of a run is posted, and once per
        // controller.
        if (!notificationsRequested_) requestNotificationPermissionOnce();
        notify("Velmora is sharing this Mac’s sound",
               "Room " + VelmoraHost::displayRoomCode(code) +
                   " is open. Stop it from the Velmora menu-bar icon when you’re done.",
               sharingStartedIdentifier);
    } else if (restAfterPrefix(line, StatusToken::connectingRelay)) {
        setPhaseUnlessStopping(Phase::connecting(1));
    } else if (auto attempt = restAfterToken(line, StatusToken::relayConnecting)) {
        // The branch above stands for attempt 1, so a number that cannot be read here is shown as
        // 2, the first possible retry.
        setPhaseUnlessStopping(Phase::connecting(readInteger(*attempt).value_or(2)));
    } else if (auto count = restAfterToken(line, StatusToken::listeners)) {
        // An unreadable count keeps the last known number instead of falling to zero.
        if (auto listeners = readInteger(*count)) listenerCount_ = *listeners;
    } else if (restAfterPrefix(line, StatusToken::relayInterrupted) ||
               restAfterPrefix(line, StatusToken::relayReconnecting)) {
        setPhaseUnlessStopping(Phase::of(Kind::reconnecting));
    } else if (restAfterPrefix(line, StatusToken::relayRestored)) {
        setPhaseUnlessStopping(Phase::of(Kind::live));
    } else if (auto reason = restAfterToken(line, StatusToken::sessionEnded)) {
        remoteEndReason_ = *reason;
    } else if (line.find(StatusToken::streamMutedTrue) != std::string::npos) {
        castMuted_ = true;
    } else if (line.find(StatusToken::streamMutedFalse) != std::string::npos) {
        castMuted_ = false;
    } else if (auto change = restAfterToken(line, StatusToken::outputChanged)) {
        const auto nameAt = change->find("name=");
        // The 5 skips "name=", and everything after it is the name, so "name=USB Headset" gives
        // "USB Headset" with its space.
        const std::string name =
            nameAt == std::string::npos ? "another output" : trimmed(change->substr(nameAt + 5));
        outputNote_ = "This Mac now plays through " + name + ". Listeners are not affected.";
    } else if (auto failure = restAfterToken(line, StatusToken::failure)) {
        // The first space parts the kind from the message: "a b c" gives kind "a" and message "b
        // c", and "a" alone gives a kind without a message. A bare token clears an earlier
        // failure.
        const auto space = failure->find(' ');
        if (failure->empty()) {
            failureKind_.reset();
            failureMessage_.reset();
        } else if (space == std::string::npos) {
            failureKind_ = *failure;
            failureMessage_.reset();
        } else {
            failureKind_ = failure->substr(0, space);
            failureMessage_ = failure->substr(space + 1);
        }
    } else {
        // Lines that match no token change nothing, so they skip the redraw.
        return;
    }
    render();
}

void MacHostAppDelegate::render() { platform_.surfaces->render(*this); }

void MacHostAppDelegate::notify(const std::string& title, const std::string& body,
                                const std::string& identifier) {
    platform_.notifications->post(title, body, identifier);
}

void MacHostAppDelegate::requestNotificationPermissionOnce() {
    notificationsRequested_ = true;
    platform_.notifications->requestAuthorization();
}

void MacHostAppDelegate::allowTermination() {
    // A platform that brings its own way to terminate replaces the application's exit.
    if (platform_.terminate) {
        platform_.terminate();
    } else {
        // exit(), not quit(): quit() first asks every window to close and gives up when one
        // refuses, as the window does without a tray (it minimises instead).
        QCoreApplication::exit(0);
    }
}

void MacHostAppDelegate::log(const std::string& line) const {
    if (platform_.log) platform_.log(line);
}

}  // namespace velmora
