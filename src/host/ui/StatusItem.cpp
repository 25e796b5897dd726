/*
 * Keeps a tray icon and its menu, and can make the icon pulse. setImage builds icon_, the plain
 * image, from symbol, tint and badge; the glow draws its faded frames from icon_ and writes them
 * to the tray while it runs. removeGlowAnimation then puts icon_ back. Menu choices and clicks on
 * the icon go straight to the controller.
 */
#include "host/ui/StatusItem.hpp"

#include <QEasingCurve>
#include <QPainter>

#include "host/MacHostAppDelegate.hpp"
#include "shared/HostConfiguration.hpp"

namespace velmora {
namespace {

constexpr int glowPixmapSizes[] = {16, 22, 24, 32, 48};

/// The icon with the badge's colour as a small dot in its lower right corner.
QIcon withDot(const QIcon& icon, const QColor& color) {
    QIcon dotted;
    for (const QSize& size : icon.availableSizes()) {
        QPixmap pixmap = icon.pixmap(size);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Scaled with the pixmap so the dot keeps its proportions: at 32 px it is 12.16 px wide,
        // starts at 19.84 and has a 2 px white rim.
        const double diameter = size.width() * 0.38;
        const QRectF dot(size.width() - diameter, size.height() - diameter, diameter, diameter);
        painter.setPen(QPen(Qt::white, std::max(1.0, size.width() / 16.0)));
        painter.setBrush(color);
        painter.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
        painter.end();
        dotted.addPixmap(pixmap);
    }
    return dotted;
}

QIcon withOpacity(const QIcon& icon, double opacity) {
    QIcon faded;
    for (const int side : glowPixmapSizes) {
        const QPixmap source = icon.pixmap(QSize(side, side));
        // Sized from what the icon returned, which QIcon may make smaller than requested.
        QPixmap pixmap(source.size());
        // A new pixmap's content is undefined, and would show through the faded drawing.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setOpacity(opacity);
        painter.drawPixmap(0, 0, source);
        painter.end();
        faded.addPixmap(pixmap);
    }
    return faded;
}

}  // namespace

GlowAnimation::GlowAnimation(std::function<void(const QIcon&)> show, QObject* parent)
    : QObject(parent), show_(std::move(show)) {
    // Integer division: 1400 / 6 gives 233 ms, so a full cycle of 12 steps lasts about 2.8 s.
    timer_.setInterval(sweepMs / framesPerSweep);
    timer_.setTimerType(Qt::CoarseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { advance(); });
}

double GlowAnimation::opacityAt(double elapsedMs) {
    static const QEasingCurve easing(QEasingCurve::InOutSine);
    double position = std::fmod(elapsedMs, 2.0 * sweepMs);
    // fmod keeps the sign of its input: -700 becomes 2100, which mirrors to progress 0.5 and an
    // opacity of 0.7.
    if (position < 0) position += 2.0 * sweepMs;
    // Auto-reversing: the second half runs the same curve backwards.
    const double progress = position <= sweepMs ? position / sweepMs : 2.0 - position / sweepMs;
    return 1.0 - (1.0 - lowestOpacity) * easing.valueForProgress(progress);
}

void GlowAnimation::start(const QIcon& icon) {
    // The inclusive bound gives seven frames, holding both ends: 1.0 at k = 0 and 0.4 at k = 6.
    for (int k = 0; k <= framesPerSweep; ++k) {
        opacities_[k] = opacityAt(static_cast<double>(k) * sweepMs / framesPerSweep);
        frames_[k] = withOpacity(icon, opacities_[k]);
    }
    step_ = 0;
    framesShown_ = 0;
    timer_.start();
}

void GlowAnimation::stop() { timer_.stop(); }

// Gives 0 before the first start, while the table is still zeroed; after a stop it stays at the
// last step.
double GlowAnimation::currentOpacity() const {
    const int index = step_ <= framesPerSweep ? step_ : 2 * framesPerSweep - step_;
    return opacities_[index];
}

void GlowAnimation::advance() {
    // Twelve steps run over seven frames: 0 to 6 map to themselves, 7 to 11 fold back to 5 to 1,
    // so neither end frame comes twice in a row.
    step_ = (step_ + 1) % (2 * framesPerSweep);
    const int index = step_ <= framesPerSweep ? step_ : 2 * framesPerSweep - step_;
    ++framesShown_;
    show_(frames_[index]);
}

StatusItem::StatusItem(MacHostAppDelegate& controller)
    : menu_(std::make_unique<QMenu>()),
      glow_([this](const QIcon& frame) { tray_.setIcon(frame); }, this) {
    QMenu& menu = *menu_;
    menuStateItem = menu.addAction("");
    menuStateItem->setEnabled(false);
    menu.addSeparator();
    menuShowItem = menu.addAction("Show Velmora");
    menuPrimaryItem = menu.addAction("Start Sharing");
    menuMuteItem = menu.addAction("Mute for Listeners");
    menuCopyItem = menu.addAction("Copy Invite Link");
    menu.addSeparator();
    menuVersionItem = menu.addAction(QString::fromStdString(
        "Velmora for Mac " + VelmoraHost::version() + " (" + VelmoraHost::build() + ")"));
    menuVersionItem->setEnabled(false);
    menuUpdateItem = menu.addAction("Check for Updates…");
    menu.addSeparator();
    menuQuitItem = menu.addAction("Quit Velmora");
    menuQuitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    // With the controller as context object, Qt drops these connections when it is destroyed, so
    // the captured reference is not used afterwards.
    connect(menuShowItem, &QAction::triggered, &controller,
            [&controller] { controller.showWindow(); });
    connect(menuPrimaryItem, &QAction::triggered, &controller,
            [&controller] { controller.primaryAction(); });
    connect(menuMuteItem, &QAction::triggered, &controller,
            [&controller] { controller.toggleMutePressed(); });
    connect(menuCopyItem, &QAction::triggered, &controller,
            [&controller] { controller.copyInviteLink(); });
    connect(menuUpdateItem, &QAction::triggered, &controller,
            [&controller] { controller.openDownloadPage(); });
    connect(menuQuitItem, &QAction::triggered, &controller,
            [&controller] { controller.quitApplication(); });
    // A click on the icon itself brings the window, as Linux trays expect; the menu is on the
    // other button.
    connect(&tray_, &QSystemTrayIcon::activated, &controller,
            [&controller](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) controller.showWindow();
            });
    // The tray icon does not take ownership; menu_ keeps the menu alive.
    tray_.setContextMenu(menu_.get());
}

void StatusItem::setImage(const QString& symbolName, SymbolTint tint, const QString& description,
                          const std::optional<Badge>& badge) {
    const QString toolTip =
        badge ? description + QStringLiteral(" — ") + badge->text.trimmed() : description;
    const std::optional<QColor> dotColor =
        badge ? std::optional<QColor>(badge->color) : std::nullopt;
    // drawn_ lets the first call through even when its arguments equal the members' initial
    // values; otherwise the item would stay hidden. A changed description is noticed through the
    // tool tip.
    if (drawn_ && symbolName == symbolName_ && tint == tint_ && toolTip == toolTip_ &&
        dotColor == dotColor_) {
        return;
    }
    drawn_ = true;
    symbolName_ = symbolName;
    tint_ = tint;
    toolTip_ = toolTip;
    dotColor_ = dotColor;
    QIcon icon = statusIcon(symbolName, tint, description);
    if (!icon.isNull() && dotColor) icon = withDot(icon, *dotColor);
    icon_ = icon;
    tray_.setToolTip(toolTip);
    // A running glow would replace the icon at its next tick; removeGlowAnimation puts the new
    // icon_ up later.
    if (!glow_.isRunning()) tray_.setIcon(icon_);
    // Shown once it has an image: an empty item is dropped or drawn blank by some trays.
    if (!tray_.isVisible()) tray_.show();
}

void StatusItem::startGlowAnimation() {
    // Restarting would redraw the frames and jump back to step 0; a null icon has nothing to fade.
    if (glow_.isRunning() || icon_.isNull()) return;
    glow_.start(icon_);
}

void StatusItem::removeGlowAnimation() {
    if (!glow_.isRunning()) return;
    glow_.stop();
    // Stopping alone would leave the last, perhaps faded, frame in the tray.
    tray_.setIcon(icon_);
}

std::unique_ptr<StatusItem> buildStatusItem(MacHostAppDelegate& controller) {
    return std::make_unique<StatusItem>(controller);
}

}  // namespace velmora
