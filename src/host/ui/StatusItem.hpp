#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include "host/ui/SymbolIcons.hpp"

namespace velmora {

class MacHostAppDelegate;

/// The menu-bar glow on a tray icon: its opacity pulses 1.0 → 0.4 → 1.0, 1.4 s each way,
/// eased in and out, forever. The tray cannot animate an icon itself, so a few frames are
/// drawn once at start and shown in turn; a handful of wake-ups a second keeps the host idle.
/// Main thread.
class GlowAnimation final : public QObject {
public:
    static constexpr int sweepMs = 1400;
    static constexpr int framesPerSweep = 6;
    static constexpr double lowestOpacity = 0.4;

    /// `show` puts a frame on the tray icon.
    explicit GlowAnimation(std::function<void(const QIcon&)> show, QObject* parent = nullptr);

    /// Starts from full opacity with frames drawn from `icon`.
    void start(const QIcon& icon);
    void stop();
    bool isRunning() const { return timer_.isActive(); }
    /// The opacity of the frame shown now.
    double currentOpacity() const;
    /// Frames shown since the last start.
    long long framesShown() const { return framesShown_; }

    /// The opacity at `elapsedMs` into a cycle: ease-in-out from 1.0 to 0.4 and back.
    static double opacityAt(double elapsedMs);

private:
    void advance();

    std::function<void(const QIcon&)> show_;
    std::array<QIcon, framesPerSweep + 1> frames_;
    std::array<double, framesPerSweep + 1> opacities_{};
    QTimer timer_;
    int step_ = 0;
    long long framesShown_ = 0;
};

/// The tray item with its menu of eleven items, updated in place: a rebuilt menu would lose
/// its export on StatusNotifierItem hosts. Main thread.
class StatusItem final : public QObject {
public:
    explicit StatusItem(MacHostAppDelegate& controller);

    QSystemTrayIcon& trayIcon() { return tray_; }
    QMenu& menu() { return *menu_; }

    QAction* menuStateItem = nullptr;
    QAction* menuShowItem = nullptr;
    QAction* menuPrimaryItem = nullptr;
    QAction* menuMuteItem = nullptr;
    QAction* menuCopyItem = nullptr;
    QAction* menuVersionItem = nullptr;
    QAction* menuUpdateItem = nullptr;
    QAction* menuQuitItem = nullptr;

    /// Shows `symbolName` (no image when the app has none) with the tint, the description and
    /// the badge as the tool tip, and the badge's colour as a dot on the icon. Unchanged
    /// settings leave the icon alone.
    void setImage(const QString& symbolName, SymbolTint tint, const QString& description,
                  const std::optional<Badge>& badge);

    /// What is shown, for the redraw and for tests.
    const QString& symbolName() const { return symbolName_; }
    SymbolTint tint() const { return tint_; }

    /// Starts the glow unless it runs.
    void startGlowAnimation();
    /// Stops the glow, if any, and shows the plain icon.
    void removeGlowAnimation();
    const GlowAnimation& glow() const { return glow_; }

private:
    QSystemTrayIcon tray_;
    std::unique_ptr<QMenu> menu_;
    GlowAnimation glow_;
    QIcon icon_;
    QString symbolName_;
    SymbolTint tint_ = SymbolTint::none;
    QString toolTip_;
    std::optional<QColor> dotColor_;
    bool drawn_ = false;
};

/// The tray item, its menu and actions wired to `controller`; it appears in the tray with its
/// first image.
std::unique_ptr<StatusItem> buildStatusItem(MacHostAppDelegate& controller);

}  // namespace velmora
