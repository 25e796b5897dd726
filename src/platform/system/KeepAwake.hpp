#pragma once

#include <memory>
#include <string>

namespace velmora {

/// A held keep-awake activity. Destroying it ends the activity.
class KeepAwakeActivity {
public:
    virtual ~KeepAwakeActivity() = default;
};

/// Keeps the machine from idle sleep while an activity is held.
class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    /// Begins an activity that disables idle system sleep, with a reason for people. Always
    /// returns an activity; where the system offers no way to hold one, it holds nothing.
    /// Main thread.
    virtual std::unique_ptr<KeepAwakeActivity> begin(const std::string& reason) = 0;
};

}  // namespace velmora
