#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/system/RecordingKeepAwake.hpp"
#include "platform/system/SystemSleep.hpp"

namespace velmora {

/// Stand-in for tests: the test says when the machine sleeps and wakes; the holds on sleep are
/// recorded like keep-awake activities.
class ScriptedSleep final : public SystemSleep {
public:
    /// Shared with the test; stays valid after the stand-in is handed over.
    struct Script {
        std::function<void()> willSleep;
        std::function<void()> didWake;
    };

    ScriptedSleep() : script_(std::make_shared<Script>()) {}

    std::shared_ptr<const Script> script() const { return script_; }
    std::shared_ptr<const RecordingKeepAwake::Record> delays() const { return holds_.record(); }

    void observe(std::function<void()> willSleep, std::function<void()> didWake) override {
        script_->willSleep = std::move(willSleep);
        script_->didWake = std::move(didWake);
    }

    std::unique_ptr<KeepAwakeActivity> delaySleep(const std::string& reason) override {
        return holds_.begin(reason);
    }

private:
    std::shared_ptr<Script> script_;
    RecordingKeepAwake holds_;
};

}  // namespace velmora
