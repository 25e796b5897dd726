#pragma once

#include <string>

#include "platform/notifications/UserNotifications.hpp"

namespace velmora {

class MacHostAppDelegate;

/// What the controller shows: the window, the menus and the menu-bar item, the invite QR
/// code, and the system's URL handler. Every operation runs on the main thread.
class HostSurfaces {
public:
    virtual ~HostSurfaces() = default;
    /// Builds the main menu, the window and the status item, with their actions wired to
    /// `controller`, which outlives the surfaces.
    virtual void build(MacHostAppDelegate& controller) = 0;
    /// Redraws the window, the status menu and the menu-bar button from the controller's state.
    virtual void render(const MacHostAppDelegate& controller) = 0;
    /// Brings the window to the front and activates the app.
    virtual void showWindow() = 0;
    /// Makes the invite QR image for `inviteURL` at `points` × `points` and shows it.
    virtual void showInviteQRCode(const std::string& inviteURL, double points) = 0;
    /// Removes the invite QR image.
    virtual void clearInviteQRCode() = 0;
    /// Opens a URL with the system's handler.
    virtual void openURL(const std::string& url) = 0;
    /// Replaces the clipboard's contents with plain text.
    virtual void copyToPasteboard(const std::string& text) = 0;
    /// Shows a short confirmation in the detail line; the next redraw, at the latest 2.0 s
    /// later, puts the phase's detail back.
    virtual void flashDetail(const std::string& text) = 0;
};

/// No surfaces: the controller runs without a window, menus or QR image.
class HeadlessSurfaces final : public HostSurfaces {
public:
    void build(MacHostAppDelegate&) override {}
    void render(const MacHostAppDelegate&) override {}
    void showWindow() override {}
    void showInviteQRCode(const std::string&, double) override {}
    void clearInviteQRCode() override {}
    void openURL(const std::string&) override {}
    void copyToPasteboard(const std::string&) override {}
    void flashDetail(const std::string&) override {}
};

}  // namespace velmora
