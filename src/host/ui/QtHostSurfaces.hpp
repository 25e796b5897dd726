#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "host/HostSurfaces.hpp"
#include "host/ui/HostWindow.hpp"
#include "host/ui/StatusItem.hpp"

namespace velmora {

/// The host app's surfaces on Qt Widgets: the window with its menu bar, the tray item with
/// its menu, the clipboard and the system's URL handler. Everything runs on the main thread.
class QtHostSurfaces final : public HostSurfaces {
public:
    /// How long a flashed confirmation stays in the detail line.
    static constexpr int flashDurationMs = 2000;

    /// `trayAvailable` tells whether the desktop shows tray items; by default Qt's answer.
    explicit QtHostSurfaces(std::function<bool()> trayAvailable = {});
    ~QtHostSurfaces() override;

    void build(MacHostAppDelegate& controller) override;
    void render(const MacHostAppDelegate& controller) override;
    void showWindow() override;
    void showInviteQRCode(const std::string& inviteURL, double points) override;
    void clearInviteQRCode() override;
    void openURL(const std::string& url) override;
    void copyToPasteboard(const std::string& text) override;
    void flashDetail(const std::string& text) override;

    /// Redraws the tray menu's items.
    void renderMenu(const MacHostAppDelegate& controller);
    /// Redraws the tray icon, its tool tip and glow.
    void renderStatusIcon(const MacHostAppDelegate& controller);

    /// Whether a tray exists to bring the window back; without one, closing the window
    /// minimises it.
    bool hasTray() const { return hasTray_; }

    /// The surfaces, once built.
    HostWindow* window() const { return window_.get(); }
    StatusItem* statusItem() const { return statusItem_.get(); }
    const QTimer& flashTimer() const { return flashTimer_; }

private:
    QPointer<MacHostAppDelegate> controller_;
    std::unique_ptr<HostWindow> window_;
    std::unique_ptr<StatusItem> statusItem_;
    std::function<bool()> trayAvailable_;
    QTimer flashTimer_;
    bool hasTray_ = false;
};

}  // namespace velmora
