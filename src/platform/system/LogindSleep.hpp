#pragma once

#include <memory>

#include <QDBusConnection>
#include <QObject>

#include "platform/system/SystemSleep.hpp"

namespace velmora {

/// Sleep and wake from systemd-logind: its PrepareForSleep(true) and PrepareForSleep(false)
/// signals, and a "delay" inhibitor lock on "sleep" (logind waits for such locks before
/// sleeping, up to its InhibitDelayMaxSec). Without the bus there are no events and no lock,
/// silently. Main thread only.
class LogindSleep final : public SystemSleep {
public:
    /// `bus` is the system bus in the product and a private bus in tests.
    explicit LogindSleep(QDBusConnection bus = QDBusConnection::systemBus());
    ~LogindSleep() override;

    void observe(std::function<void()> willSleep, std::function<void()> didWake) override;
    std::unique_ptr<KeepAwakeActivity> delaySleep(const std::string& reason) override;

private:
    QDBusConnection bus_;
    std::unique_ptr<QObject> observer_;
};

}  // namespace velmora
