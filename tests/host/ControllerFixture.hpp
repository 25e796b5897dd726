/*
 * Puts the controller under test on a real Qt event loop, with its outer layers replaced by ones
 * that record what it does or answer as the test tells them. makeController assembles these into a
 * HostPlatform and moves it into the controller, so it comes before any use of controller,
 * permission or scripted. What the controller shows, posts and opens collects in a shared
 * HostRecord, which the test compares afterwards. Reactions that arrive through the event loop are
 * seen only while waitFor runs it. TearDown kills a remaining worker, destroys the controller and
 * deletes the temporary files.
 */
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QTest>

#include "host/MacHostAppDelegate.hpp"
#include "host/PhaseDescription.hpp"
#include "platform/process/PosixProcessLauncher.hpp"
#include "platform/process/ScriptedProcessLauncher.hpp"
#include "platform/system/RecordingKeepAwake.hpp"

namespace velmora {

/// Phases in test failures read as in the diagnostic lines, with an ending's message.
inline void PrintTo(const Phase& phase, std::ostream* out) {
    *out << phaseDescription(phase);
    // Only phases whose ending carries a message get the quoted part, so two endings of one kind
    // with different messages can be told apart in a failure.
    if (!phase.ending.message.empty()) *out << " \"" << phase.ending.message << "\"";
}

}  // namespace velmora

namespace velmora::testing {

/// Everything the controller showed, posted and opened.
struct HostRecord {
    struct Notification {
        std::string title;
        std::string body;
        std::string identifier;
    };
    int builds = 0;
    int renders = 0;
    std::vector<Phase> renderedPhases;
    int windowShown = 0;
    // Each link is kept with the size in points it was requested at.
    std::vector<std::pair<std::string, double>> qrCodes;
    int qrCleared = 0;
    std::vector<std::string> openedURLs;
    std::vector<std::string> copied;
    std::vector<std::string> flashed;
    int authorizationRequests = 0;
    std::vector<Notification> notifications;
    std::vector<std::string> logLines;
};

// Writes into a record it shares with the fixture, so a test can still read the results after the
// controller has been destroyed.
class RecordingSurfaces final : public HostSurfaces {
public:
    explicit RecordingSurfaces(std::shared_ptr<HostRecord> record) : record_(std::move(record)) {}
    void build(MacHostAppDelegate&) override { ++record_->builds; }
    void render(const MacHostAppDelegate& controller) override {
        ++record_->renders;
        // Only changes of phase are kept, while renders counts each call: ready, ready, starting,
        // starting gives two phases but four renders. A phase that comes back later is added
        // again, so the list reads as the path taken.
        if (record_->renderedPhases.empty() ||
            !(record_->renderedPhases.back() == controller.phase())) {
            record_->renderedPhases.push_back(controller.phase());
        }
    }
    void showWindow() override { ++record_->windowShown; }
    void showInviteQRCode(const std::string& link, double points) override {
        record_->qrCodes.emplace_back(link, points);
    }
    void clearInviteQRCode() override { ++record_->qrCleared; }
    void openURL(const std::string& url) override { record_->openedURLs.push_back(url); }
    void copyToPasteboard(const std::string& text) override { record_->copied.push_back(text); }
    void flashDetail(const std::string& text) override { record_->flashed.push_back(text); }

private:
    std::shared_ptr<HostRecord> record_;
};

class RecordingNotifications final : public UserNotifications {
public:
    explicit RecordingNotifications(std::shared_ptr<HostRecord> record)
        : record_(std::move(record)) {}
    void requestAuthorization() override { ++record_->authorizationRequests; }
    void post(const std::string& title, const std::string& body,
              const std::string& identifier) override {
        record_->notifications.push_back({title, body, identifier});
    }

private:
    std::shared_ptr<HostRecord> record_;
};

/// The permission as the test sets it; requests are held until the test completes them.
class ScriptedPermission final : public PermissionSource {
public:
    AudioCapturePermission::Status current = AudioCapturePermission::Status::unknown;
    bool submittable = true;
    int requests = 0;
    std::function<void(bool)> pendingCompletion;

    AudioCapturePermission::Status status() override { return current; }
    bool request(std::function<void(bool)> completion) override {
        ++requests;
        // A refused submission is still counted in requests, but its completion is dropped without
        // being called; the false return is all the controller learns.
        if (!submittable) return false;
        pendingCompletion = std::move(completion);
        return true;
    }
};

/// Real processes, with per-launch scripts for the scripted worker and a check that no launch
/// happens while an earlier child is still alive.
class ScriptingLauncher final : public ProcessLauncher {
public:
    // Shared by the test, the launcher and the exit callbacks of its children. Both launch and
    // those callbacks take the lock before touching a child's flag.
    struct Shared {
        std::mutex lock;
        std::deque<std::vector<std::string>> scripts;
        std::vector<std::shared_ptr<bool>> alive;
        int launches = 0;
        bool overlapped = false;
    };

    explicit ScriptingLauncher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    LaunchOutcome launch(LaunchRequest request) override {
        auto alive = std::make_shared<bool>(true);
        {
            std::lock_guard guard(shared_->lock);
            ++shared_->launches;
            // Checked before this launch adds its own flag, so a child is never compared with
            // itself. Once true, overlapped stays true, and a test can check it at the end.
            for (const auto& earlier : shared_->alive) shared_->overlapped |= *earlier;
            // With no script left, the request keeps the arguments the controller gave it, which
            // is how a real worker gets its normal command line.
            if (!shared_->scripts.empty()) {
                request.arguments = shared_->scripts.front();
                shared_->scripts.pop_front();
            }
        }
        auto forwardExit = std::move(request.onExit);
        // The flag is cleared before the exit is passed on, so a relaunch made from within the
        // controller's exit handling does not count as an overlap. The lock is released first as
        // well: such a relaunch would enter launch and take the same non-recursive mutex.
        // Capturing shared by value lets the callback outlive the launcher.
        request.onExit = [shared = shared_, alive, forwardExit](int status, bool crashed) {
            {
                std::lock_guard guard(shared->lock);
                *alive = false;
            }
            forwardExit(status, crashed);
        };
        LaunchOutcome outcome = real_.launch(std::move(request));
        // Only a launch that produced a process is tracked; the flag of a failed one would stay
        // true with no exit to clear it. If the child has already exited by now, the flag added
        // here already reads false, because the callback holds the same object.
        if (outcome.process) {
            std::lock_guard guard(shared_->lock);
            shared_->alive.push_back(alive);
        }
        return outcome;
    }

private:
    std::shared_ptr<Shared> shared_;
    PosixProcessLauncher real_;
};

/// A controller on the real Qt event loop with recording surfaces and a scripted permission.
class ControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt allows one application object per process, so later suites built on this fixture
        // reuse the first.
        if (QCoreApplication::instance()) return;
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication takes argc by reference and goes on using argv, so both must last as long
        // as it does; hence the statics.
        static int argc = 1;
        static char name[] = "host_controller_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives for the whole test process
    }

    void TearDown() override {
        // A test that stopped early may leave its worker running, so it is killed before the
        // controller goes.
        if (controller && controller->workerProcessIdentifier()) {
            kill(*controller->workerProcessIdentifier(), SIGKILL);
        }
        controller.reset();
        for (const auto& path : files) unlink(path.c_str());
    }

    enum class Launcher { scriptedWorker, realWorker, scripted };

    /// Builds the controller. With `scriptedWorker`, every launch takes the next of `scripts`;
    /// `realWorker` launches `executable` with the worker argument alone.
    void makeController(Launcher launcherKind, std::vector<std::vector<std::string>> scripts = {},
                        std::optional<std::string> executable = std::nullopt) {
        HostPlatform platform;
        switch (launcherKind) {
            case Launcher::scriptedWorker:
            case Launcher::realWorker: {
                // Scripts are appended, so any left from an earlier makeController call in the
                // same test are used first.
                for (auto& script : scripts) launches->scripts.push_back(std::move(script));
                platform.launcher = std::make_unique<ScriptingLauncher>(launches);
                break;
            }
            case Launcher::scripted: {
                auto scriptedLauncher = std::make_unique<ScriptedProcessLauncher>();
                // The plain pointer is taken before ownership moves to the platform, so the test
                // can still drive the launcher. The other launcher kinds leave it untouched.
                scripted = scriptedLauncher.get();
                platform.launcher = std::move(scriptedLauncher);
                break;
            }
        }
        auto keepAwake = std::make_unique<RecordingKeepAwake>();
        keepAwakeRecord = keepAwake->record();
        platform.keepAwake = std::move(keepAwake);
        auto scriptedPermission = std::make_unique<ScriptedPermission>();
        permission = scriptedPermission.get();
        platform.permission = std::move(scriptedPermission);
        platform.surfaces = std::make_unique<RecordingSurfaces>(record);
        platform.notifications = std::make_unique<RecordingNotifications>(record);
        platform.workerExecutable = executable ? *executable : std::string(SCRIPTED_WORKER);
        platform.workerArguments = {"--velmora-capture-worker"};
        // The lambda holds its own reference to the current record. A test that assigns a new
        // HostRecord must do so before makeController, or the controller keeps writing to the old
        // one.
        platform.log = [record = record](const std::string& line) {
            record->logLines.push_back(line);
        };
        if (adjustPlatform) adjustPlatform(platform);
        // On a second call the new controller is constructed before the old one is destroyed, and
        // permission already points to the new source.
        controller = std::make_unique<MacHostAppDelegate>(std::move(platform));
    }

    /// Runs the event loop until `condition` holds, at most `timeoutMs`.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
        // Events are processed while waiting, so queued callbacks and timers can make the
        // condition true. A timeout only returns false, so the caller has to assert the result.
        return QTest::qWaitFor(condition, timeoutMs);
    }

    bool waitForPhase(const Phase& expected, int timeoutMs = 10000) {
        return waitFor([&] { return controller->phase() == expected; }, timeoutMs);
    }

    /// A fresh path under the temporary directory, removed after the test.
    std::string temporaryPath(const std::string& name) {
        const char* directory = std::getenv("TMPDIR");
        // With TMPDIR unset, process 4242 and name "marker" get
        // /tmp/velmora-host-test-4242-marker. The process number keeps concurrent runs apart; the
        // same name used twice in one process gives the same path.
        std::string path = std::string(directory ? directory : "/tmp") + "/velmora-host-test-" +
                           std::to_string(getpid()) + "-" + name;
        unlink(path.c_str());
        files.push_back(path);
        return path;
    }

    static bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    std::shared_ptr<HostRecord> record = std::make_shared<HostRecord>();
    std::shared_ptr<ScriptingLauncher::Shared> launches =
        std::make_shared<ScriptingLauncher::Shared>();
    std::shared_ptr<const RecordingKeepAwake::Record> keepAwakeRecord;
    // Not owned: the object belongs to the platform moved into the controller. The pointer is not
    // cleared on reset, so take what is needed from it before destroying the controller.
    ScriptedPermission* permission = nullptr;
    ScriptedProcessLauncher* scripted = nullptr;
    std::unique_ptr<MacHostAppDelegate> controller;
    std::vector<std::string> files;
    /// Applied to the platform last, before the controller is made (layers a test adds).
    std::function<void(HostPlatform&)> adjustPlatform;
};

inline Phase phaseOf(Phase::Kind kind) { return Phase::of(kind); }
inline Phase endedWith(Ending::Kind kind) { return Phase::ended(Ending::of(kind)); }

}  // namespace velmora::testing
