#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace velmora {

/// SIGTERM, SIGINT and SIGHUP (logout, `kill`, Ctrl+C in the terminal, the terminal closing)
/// turned into calls on the main thread. The handler only writes the signal's number to a
/// non-blocking pipe; a QSocketNotifier on the other end reads it in the event loop, where
/// anything may be done. At most one instance at a time; its destruction restores the
/// previous handlers. Construct and destroy on the main thread.
class TerminationSignals final {
public:
    explicit TerminationSignals(std::function<void(int signalNumber)> onSignal);
    ~TerminationSignals();

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    /// Whether the handlers are installed (false when the pipe could not be made).
    bool installed() const { return notifier_ != nullptr; }

private:
    void readPending();

    std::function<void(int)> onSignal_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace velmora
