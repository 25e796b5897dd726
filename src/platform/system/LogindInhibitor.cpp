/*
 * Asks logind for an inhibitor lock without waiting and ties the resulting descriptor to the
 * returned activity's lifetime. The activity and the reply handler share one small state, because
 * either may finish first. If the activity ends first, the handler closes the descriptor on
 * arrival; otherwise it stores it for the activity's destructor to close.
 */
#include "platform/system/LogindInhibitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

namespace velmora {
namespace {

// How long logind may take to answer before the activity gives up on holding a lock.
constexpr int inhibitCallTimeoutMs = 10000;

/// Main thread only: the activity and the pending call's completion share it.
struct InhibitorLock {
    // -1 while no lock is held: before the answer, after a refusal and after release.
    int fd = -1;
    bool ended = false;
};

class LogindActivity final : public KeepAwakeActivity {
public:
    explicit LogindActivity(std::shared_ptr<InhibitorLock> lock) : lock_(std::move(lock)) {}
    ~LogindActivity() override {
        // Tells a reply still on its way that nobody is left to hold its descriptor.
        lock_->ended = true;
        if (lock_->fd >= 0) {
            close(lock_->fd);  // releases the inhibitor
            lock_->fd = -1;
        }
    }

private:
    std::shared_ptr<InhibitorLock> lock_;
};

}  // namespace

std::unique_ptr<KeepAwakeActivity> logindInhibit(const QDBusConnection& bus,
                                                 const std::string& what, const std::string& why,
                                                 const std::string& mode) {
    auto lock = std::make_shared<InhibitorLock>();
    // The caller still gets an activity, whose destructor finds fd at -1 and closes nothing.
    if (!bus.isConnected()) return std::make_unique<LogindActivity>(std::move(lock));

    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QString::fromStdString(what) << QStringLiteral("Velmora") << QString::fromStdString(why)
         << QString::fromStdString(mode);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, inhibitCallTimeoutMs));
    // The lambda holds its own reference to the state, so a reply arriving after the activity's
    // destruction still has valid memory to check.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [lock](QDBusPendingCallWatcher* finished) {
                         QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
                         // Deferred because the watcher is still emitting the signal that runs
                         // this lambda.
                         finished->deleteLater();
                         // A timeout also ends up here as an error, leaving fd at -1.
                         if (reply.isError() || !reply.value().isValid()) return;
                         // The reply owns its descriptor; keep a duplicate of our own.
                         const int fd = fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
                         if (fd < 0) return;
                         if (lock->ended) {
                             close(fd);
                         } else {
                             lock->fd = fd;
                         }
                     });
    return std::make_unique<LogindActivity>(std::move(lock));
}

}  // namespace velmora
