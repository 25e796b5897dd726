#pragma once

#include <memory>
#include <string>

#include <QDBusConnection>

#include "platform/notifications/UserNotifications.hpp"

namespace velmora {

/// Notifications through the desktop's notification server (org.freedesktop.Notifications
/// on the session bus).
///
/// Every call is asynchronous: nothing here waits for the server, so a missing, slow or
/// broken server never holds up the caller, and whatever goes wrong is dropped silently.
/// A post first asks for the server's capabilities (the sound hint is only sent to a server
/// that plays sounds), then sends Notify; the id the server gives back is remembered per
/// identifier and passed as replaces_id by the next post with that identifier. Main thread
/// only (replies arrive through the Qt event loop).
class FreedesktopNotifications final : public UserNotifications {
public:
    /// The name shown as the sender, the icon's theme name and the .desktop file's name.
    static constexpr const char* applicationName = "Velmora";
    static constexpr const char* iconName = "velmora";
    static constexpr const char* desktopEntry = "velmora";
    /// The sound theme's name for the default notification sound.
    static constexpr const char* soundName = "message-new-instant";

    /// `bus` is the session bus in the product and a private bus in tests.
    explicit FreedesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus());
    ~FreedesktopNotifications() override;

    /// There is nothing to authorize on this desktop; asking for the server's capabilities
    /// starts it if it is activatable, so the first notification shows without delay.
    void requestAuthorization() override;
    void post(const std::string& title, const std::string& body,
              const std::string& identifier) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
