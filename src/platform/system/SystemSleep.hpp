#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/system/KeepAwake.hpp"

namespace velmora {

/// The machine going to sleep and waking up, and a short hold on sleep for the work that must
/// end before it. Main thread only.
class SystemSleep {
public:
    virtual ~SystemSleep() = default;
    /// From now on calls `willSleep` when the machine is about to sleep and `didWake` when it
    /// has woken, on the main thread. Called once.
    virtual void observe(std::function<void()> willSleep, std::function<void()> didWake) = 0;
    /// Holds sleep back for as long as the activity lives, so that work started by `willSleep`
    /// can end first; the system bounds how long it waits. Always returns an activity; where
    /// the system offers no such hold, it holds nothing.
    virtual std::unique_ptr<KeepAwakeActivity> delaySleep(const std::string& reason) = 0;
};

}  // namespace velmora
