/*
 * Plays the part of a real launcher for tests, with no process or thread behind it. A launch makes
 * a shared child that the launcher keeps and the returned handle forwards to, so a test can go on
 * driving the child's output and exit after the handle is gone. Launcher and child each guard
 * their own state with a mutex.
 */
#include "platform/process/ScriptedProcessLauncher.hpp"

namespace velmora {
namespace {

class ScriptedChildProcess final : public ChildProcess {
public:
    explicit ScriptedChildProcess(std::shared_ptr<ScriptedChild> child)
        : child_(std::move(child)) {}
    bool isRunning() const override { return child_->isRunning(); }
    int processIdentifier() const override { return child_->processIdentifier(); }
    bool sendSignal(int signalNumber) override { return child_->sendSignal(signalNumber); }

private:
    std::shared_ptr<ScriptedChild> child_;
};

}  // namespace

ScriptedChild::ScriptedChild(int processIdentifier, LaunchRequest request)
    : processIdentifier_(processIdentifier), request_(std::move(request)) {}

void ScriptedChild::emitOutput(std::string bytes) {
    // An empty block means end of data to the receiver, so an empty string is dropped here and
    // only emitEnd sends one.
    if (!bytes.empty()) request_.onOutput(std::move(bytes));
}

void ScriptedChild::emitEnd() { request_.onOutput(std::string()); }

void ScriptedChild::emitExit(int status, bool crashed) {
    {
        // The lock is released before onExit runs, so the callback can call isRunning or
        // sendSignal without deadlocking, and already sees the child as ended.
        std::lock_guard guard(lock_);
        running_ = false;
    }
    request_.onExit(status, crashed);
}

void ScriptedChild::setSignalsDelivered(bool delivered) {
    std::lock_guard guard(lock_);
    signalsDelivered_ = delivered;
}

std::vector<int> ScriptedChild::signalsSent() const {
    std::lock_guard guard(lock_);
    return signalsSent_;
}

bool ScriptedChild::isRunning() const {
    std::lock_guard guard(lock_);
    return running_;
}

bool ScriptedChild::sendSignal(int signalNumber) {
    std::lock_guard guard(lock_);
    // Recorded before the outcome is decided, so attempts on an ended child are kept too.
    signalsSent_.push_back(signalNumber);
    return running_ && signalsDelivered_;
}

void ScriptedProcessLauncher::failLaunchesWith(std::optional<std::string> description) {
    std::lock_guard guard(lock_);
    failure_ = std::move(description);
}

LaunchOutcome ScriptedProcessLauncher::launch(LaunchRequest request) {
    std::lock_guard guard(lock_);
    // Counted before the failure check, so a failed attempt uses up an id: after one failure the
    // next child gets 0x7FFF0002.
    ++launchCount_;
    if (failure_) return {nullptr, *failure_};
    // Ids far above any real pid, so a stray kill() could never reach a real process.
    auto child = std::make_shared<ScriptedChild>(0x7FFF0000 + launchCount_, std::move(request));
    children_.push_back(child);
    return {std::make_unique<ScriptedChildProcess>(std::move(child)), {}};
}

int ScriptedProcessLauncher::launchCount() const {
    std::lock_guard guard(lock_);
    return launchCount_;
}

std::vector<std::shared_ptr<ScriptedChild>> ScriptedProcessLauncher::children() const {
    std::lock_guard guard(lock_);
    return children_;
}

}  // namespace velmora
