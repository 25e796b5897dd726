#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/ProcessLauncher.hpp"

namespace velmora {

/// A scripted child for tests that must force what a real process cannot be made to do
/// (a signal that cannot be delivered). The test drives its output and exit from any thread.
class ScriptedChild {
public:
    ScriptedChild(int processIdentifier, LaunchRequest request);

    /// Delivers bytes, the end of data (an empty block) and the exit as the real layer does.
    void emitOutput(std::string bytes);
    void emitEnd();
    void emitExit(int status, bool crashed);

    /// Whether later `sendSignal` calls report delivery (they do by default).
    void setSignalsDelivered(bool delivered);
    /// Every signal the host tried to send, delivered or not.
    std::vector<int> signalsSent() const;

    const LaunchRequest& request() const { return request_; }
    int processIdentifier() const { return processIdentifier_; }
    bool isRunning() const;
    bool sendSignal(int signalNumber);

private:
    const int processIdentifier_;
    const LaunchRequest request_;
    mutable std::mutex lock_;
    bool running_ = true;
    bool signalsDelivered_ = true;
    std::vector<int> signalsSent_;
};

/// A launcher whose launches either fail with a scripted description or produce
/// `ScriptedChild` processes.
class ScriptedProcessLauncher final : public ProcessLauncher {
public:
    /// Every later launch fails with `description`; none to launch scripted children again.
    void failLaunchesWith(std::optional<std::string> description);

    LaunchOutcome launch(LaunchRequest request) override;

    /// Launch attempts so far, failed ones included.
    int launchCount() const;
    /// The children launched so far, oldest first.
    std::vector<std::shared_ptr<ScriptedChild>> children() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> failure_;
    int launchCount_ = 0;
    std::vector<std::shared_ptr<ScriptedChild>> children_;
};

}  // namespace velmora
