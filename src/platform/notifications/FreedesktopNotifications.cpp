#include "platform/notifications/FreedesktopNotifications.hpp"

#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QVariantMap>

namespace velmora {
namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");

// A server that has not answered by then never will; the call is dropped.
constexpr int callTimeoutMs = 10000;
// Let the server decide how long a notification stays.
constexpr int serverDefaultExpiry = -1;

QDBusMessage methodCall(const QString& member) {
    return QDBusMessage::createMethodCall(service, objectPath, interfaceName, member);
}

/// Sends `call` and hands its reply to `done` on the main thread; a failed call hands over
/// none.
void callThen(const QDBusConnection& bus, const QDBusMessage& call,
              std::function<void(std::optional<QDBusMessage>)> done) {
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, callTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         if (finished->isError() || finished->reply().arguments().isEmpty()) {
                             done(std::nullopt);
                         } else {
                             done(finished->reply());
                         }
                     });
}

}  // namespace

/// Shared with the pending calls, which may complete after the object is gone.
struct FreedesktopNotifications::State : std::enable_shared_from_this<State> {
    struct Content {
        QString title;
        QString body;
    };
    /// One identifier's notification: the server's id for the one on screen, and the latest
    /// post waiting while an earlier one is on its way, so that it replaces that one.
    struct Slot {
        quint32 shownId = 0;
        bool sending = false;
        std::optional<Content> waiting;
    };

    explicit State(QDBusConnection connection) : bus(std::move(connection)) {}

    void post(const std::string& identifier, Content content) {
        Slot& slot = slots[identifier];
        if (slot.sending) {
            slot.waiting = std::move(content);
            return;
        }
        slot.sending = true;
        callThen(bus, methodCall(QStringLiteral("GetCapabilities")),
                 [self = shared_from_this(), identifier,
                  content = std::move(content)](std::optional<QDBusMessage> reply) {
                     if (!reply) {
                         self->sent(identifier, std::nullopt);
                         return;
                     }
                     const QStringList capabilities = reply->arguments().first().toStringList();
                     self->notify(identifier, content,
                                  capabilities.contains(QStringLiteral("sound")));
                 });
    }

    void notify(const std::string& identifier, const Content& content, bool playsSound) {
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QString::fromUtf8(desktopEntry));
        if (playsSound) hints.insert(QStringLiteral("sound-name"), QString::fromUtf8(soundName));
        QDBusMessage call = methodCall(QStringLiteral("Notify"));
        call << QString::fromUtf8(applicationName) << slots[identifier].shownId
             << QString::fromUtf8(iconName) << content.title << content.body << QStringList()
             << hints << serverDefaultExpiry;
        callThen(bus, call,
                 [self = shared_from_this(), identifier](std::optional<QDBusMessage> reply) {
                     std::optional<quint32> id;
                     if (reply) id = reply->arguments().first().toUInt();
                     self->sent(identifier, id);
                 });
    }

    /// The server answered a post of `identifier` with `id`, or the post failed.
    void sent(const std::string& identifier, std::optional<quint32> id) {
        Slot& slot = slots[identifier];
        slot.sending = false;
        if (id) slot.shownId = *id;
        if (slot.waiting) {
            Content next = std::move(*slot.waiting);
            slot.waiting.reset();
            post(identifier, std::move(next));
        }
    }

    QDBusConnection bus;
    std::map<std::string, Slot> slots;
};

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus)
    : state_(std::make_shared<State>(std::move(bus))) {}

FreedesktopNotifications::~FreedesktopNotifications() = default;

void FreedesktopNotifications::requestAuthorization() {
    if (!state_->bus.isConnected()) return;
    callThen(state_->bus, methodCall(QStringLiteral("GetCapabilities")),
             [](std::optional<QDBusMessage>) {});
}

void FreedesktopNotifications::post(const std::string& title, const std::string& body,
                                    const std::string& identifier) {
    if (!state_->bus.isConnected()) return;
    state_->post(identifier, {QString::fromStdString(title), QString::fromStdString(body)});
}

}  // namespace velmora
