#pragma once

#include <functional>
#include <mutex>

namespace velmora {

/// Lets the SIGUSR1 handler, installed first, reach the streamer, which exists only later.
/// Callable from any thread; the lock is a leaf lock and the handler runs outside it.
class MuteForwarder {
public:
    /// Installs the mute action, replacing and releasing any earlier one.
    void setHandler(std::function<void()> handler);

    /// Runs the current mute action, if any. Without one (the streamer does not exist yet)
    /// the request is dropped, not remembered.
    void invoke();

private:
    std::mutex lock;
    std::function<void()> handler;
};

}  // namespace velmora
