/*
 * Turns logind's PrepareForSleep signal into two callbacks and hands out locks that delay sleep,
 * both over the same bus connection. The observer exists only once observe has run on a connected
 * bus, and its presence marks the subscription that the destructor must undo.
 */
#include "platform/system/LogindSleep.hpp"

#include <utility>

#include <QObject>

#include "platform/system/LogindInhibitor.hpp"

namespace velmora {

namespace {

/// Receives logind's signal; QtDBus delivers signals only to slots.
class PrepareForSleepReceiver final : public QObject {
    Q_OBJECT

public:
    PrepareForSleepReceiver(std::function<void()> willSleep, std::function<void()> didWake)
        : willSleep_(std::move(willSleep)), didWake_(std::move(didWake)) {}

public Q_SLOTS:
    void prepareForSleep(bool starting) {
        // The signal comes twice per cycle: true before sleeping, false after waking.
        if (starting) {
            willSleep_();
        } else {
            didWake_();
        }
    }

private:
    std::function<void()> willSleep_;
    std::function<void()> didWake_;
};

}  // namespace

LogindSleep::LogindSleep(QDBusConnection bus) : bus_(std::move(bus)) {}

LogindSleep::~LogindSleep() {
    // Runs before the members are destroyed, so the receiver is still alive while it is
    // unsubscribed.
    if (observer_) {
        bus_.disconnect(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
            observer_.get(), SLOT(prepareForSleep(bool)));
    }
}

void LogindSleep::observe(std::function<void()> willSleep, std::function<void()> didWake) {
    // A second call is ignored and the first pair of callbacks stays in place.
    if (!bus_.isConnected() || observer_) return;
    observer_ = std::make_unique<PrepareForSleepReceiver>(std::move(willSleep), std::move(didWake));
    bus_.connect(QStringLiteral("org.freedesktop.login1"),
                 QStringLiteral("/org/freedesktop/login1"),
                 QStringLiteral("org.freedesktop.login1.Manager"),
                 QStringLiteral("PrepareForSleep"), observer_.get(), SLOT(prepareForSleep(bool)));
}

std::unique_ptr<KeepAwakeActivity> LogindSleep::delaySleep(const std::string& reason) {
    // "delay" only postpones sleep for a limited time, whereas "block" would prevent it.
    return logindInhibit(bus_, "sleep", reason, "delay");
}

}  // namespace velmora

#include "LogindSleep.moc"
