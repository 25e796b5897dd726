/*
 * Shows the controller's state in the window and the tray, and carries out its requests to the
 * clipboard and the URL handler. build must come first: it creates both surfaces, and until then
 * the window and tray methods return without effect. Each render reads the controller anew and
 * overwrites texts, titles and visibility, first in the window, then in the tray menu and last in
 * the tray icon. flashDetail overwrites the detail line for a moment, and its timer asks the
 * controller for a render to restore it.
 */
#include "host/ui/QtHostSurfaces.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QUrl>

#include "host/MacHostAppDelegate.hpp"
#include "host/StatusCopy.hpp"
#include "host/ui/InviteQRCode.hpp"
#include "shared/HostConfiguration.hpp"

namespace velmora {
namespace {

using Kind = Phase::Kind;

QString text(const std::string& value) { return QString::fromStdString(value); }

// CopyContext is filled by position, so these four values must stay in the order of its fields.
CopyContext copyContext(const MacHostAppDelegate& controller) {
    return CopyContext{controller.castMuted(), controller.listenerCount(), controller.outputNote(),
                       controller.grantedThisSession()};
}

std::string displayCode(const MacHostAppDelegate& controller) {
    return controller.roomCode() ? VelmoraHost::displayRoomCode(*controller.roomCode())
                                 : std::string();
}

bool isLiveOrReconnecting(Kind kind) { return kind == Kind::live || kind == Kind::reconnecting; }

// The switch has no default, so a compiler can warn when a new Kind lacks a title; the return
// after it covers a value outside the enumerators.
const char* primaryButtonTitle(Kind kind) {
    switch (kind) {
        case Kind::connecting:
        case Kind::starting: return "Cancel";
        case Kind::ended:
        case Kind::ready: return "Start Sharing";
        case Kind::needsPermission: return "Allow Audio Capture…";
        case Kind::permissionDenied: return "Open System Settings";
        case Kind::live:
        case Kind::reconnecting: return "Stop Sharing";
        case Kind::stopping: return "Stopping…";
    }
    return "Start Sharing";
}

// Only two phases read differently in the menu. The rest share the button's titles, so ready gives
// "Start Sharing" in both places.
const char* primaryMenuTitle(Kind kind) {
    switch (kind) {
        case Kind::permissionDenied: return "Open System Settings…";
        case Kind::stopping: return "Stop Sharing";
        default: return primaryButtonTitle(kind);
    }
}

const char* muteTitle(bool castMuted) {
    return castMuted ? "Unmute for Listeners" : "Mute for Listeners";
}

}  // namespace

// An empty function is replaced by Qt's own check here, because calling it in build would throw.
QtHostSurfaces::QtHostSurfaces(std::function<bool()> trayAvailable)
    : trayAvailable_(trayAvailable ? std::move(trayAvailable)
                                   : [] { return QSystemTrayIcon::isSystemTrayAvailable(); }) {
    flashTimer_.setSingleShot(true);
    flashTimer_.setInterval(flashDurationMs);
    // The timer is a member, so it cannot fire after this object is gone. controller_ is a
    // QPointer and turns null if the controller is destroyed first.
    QObject::connect(&flashTimer_, &QTimer::timeout, [this] {
        // The phase's own detail comes back.
        if (controller_) controller_->render();
    });
}

QtHostSurfaces::~QtHostSurfaces() = default;

void QtHostSurfaces::build(MacHostAppDelegate& controller) {
    controller_ = &controller;
    window_ = buildWindow(controller);
    buildMainMenu(*window_, controller);
    statusItem_ = buildStatusItem(controller);
    // The tray is asked about once, and the answer settles whether closing hides or minimises the
    // window. The status item is built either way.
    hasTray_ = trayAvailable_();
    window_->setMinimizeOnClose(!hasTray_);
}

void QtHostSurfaces::render(const MacHostAppDelegate& controller) {
    if (window_) {
        HostWindow& window = *window_;
        const Phase& phase = controller.phase();
        const StatusCopy copy = velmora::copy(phase, copyContext(controller));
        window.statusLabel->setText(text(copy.status));
        window.detailLabel->setText(text(copy.detail));

        // A room code alone does not show the panel: the phase must also be live, reconnecting or
        // stopping, so the panel stays up while sharing winds down.
        const bool panelShown = controller.roomCode() &&
                                (isLiveOrReconnecting(phase.kind) || phase.kind == Kind::stopping);
        window.invitePanel->setVisible(panelShown);
        window.setRoomCodeTitle(controller.roomCode() ? text(displayCode(controller))
                                                      : QStringLiteral("—"));
        window.codeButton->setEnabled(panelShown);
        window.listenersLabel->setText(text(listenersText(controller.listenerCount())));

        window.primaryButton->setText(primaryButtonTitle(phase.kind));
        window.primaryButton->setEnabled(phase.kind != Kind::stopping);
        window.muteButton->setVisible(isLiveOrReconnecting(phase.kind));
        window.muteButton->setText(muteTitle(controller.castMuted()));

        // The ending is looked at only once the phase is ended. Both titles here have to agree
        // with what the controller's secondaryAction does in the same phase.
        if (phase.kind == Kind::ended && phase.ending.kind == Ending::Kind::captureFailed) {
            window.secondaryButton->setText("Open System Settings");
            window.secondaryButton->setVisible(true);
        } else if (phase.kind == Kind::permissionDenied) {
            window.secondaryButton->setText("Check Again");
            window.secondaryButton->setVisible(true);
        } else {
            window.secondaryButton->setVisible(false);
        }
    }
    renderMenu(controller);
    renderStatusIcon(controller);
}

void QtHostSurfaces::renderMenu(const MacHostAppDelegate& controller) {
    if (!statusItem_) return;
    StatusItem& item = *statusItem_;
    const Phase& phase = controller.phase();
    const std::string code = displayCode(controller);

    std::string state;
    // Muted is tested first, because the plain live branch would otherwise catch it. While
    // reconnecting, this line does not mention muting, but the mute item's title still shows it.
    if (phase.kind == Kind::live && controller.castMuted()) {
        state = "Muted · Room " + code;
    } else if (phase.kind == Kind::live) {
        state = "Live · Room " + code + " · " + listenersText(controller.listenerCount());
    } else if (phase.kind == Kind::reconnecting) {
        state = "Reconnecting · Room " + code;
    } else {
        state = velmora::copy(phase, copyContext(controller)).status;
    }
    item.menuStateItem->setText(text(state));

    item.menuPrimaryItem->setText(primaryMenuTitle(phase.kind));
    item.menuPrimaryItem->setEnabled(phase.kind != Kind::stopping);

    const bool muteAvailable = isLiveOrReconnecting(phase.kind);
    item.menuMuteItem->setText(muteTitle(controller.castMuted()));
    item.menuMuteItem->setEnabled(muteAvailable);
    item.menuMuteItem->setVisible(muteAvailable);

    // This item depends on the invite link and not on the phase, unlike the panel in the window.
    const bool hasLink = controller.inviteURL().has_value();
    item.menuCopyItem->setEnabled(hasLink);
    item.menuCopyItem->setVisible(hasLink);
}

void QtHostSurfaces::renderStatusIcon(const MacHostAppDelegate& controller) {
    if (!statusItem_) return;
    StatusItem& item = *statusItem_;
    const Phase& phase = controller.phase();
    const bool muted = controller.castMuted();

    // Sharing unmuted is the one state that glows, and it returns early. The other states pass
    // removeGlowAnimation first, so the glow cannot outlast it.
    if (phase.kind == Kind::live && !muted) {
        item.setImage("waveform.circle.fill", SymbolTint::blue, "Velmora is sharing",
                      badge(" Live", SymbolTint::blue));
        item.startGlowAnimation();
        return;
    }
    item.removeGlowAnimation();
    if (phase.kind == Kind::live) {
        item.setImage("speaker.slash.circle.fill", SymbolTint::orange,
                      "Velmora is muted for listeners", badge(" Muted", SymbolTint::orange));
    } else if (phase.kind == Kind::reconnecting) {
        item.setImage("arrow.triangle.2.circlepath.circle.fill", SymbolTint::orange,
                      "Velmora is reconnecting", badge(" Reconnecting", SymbolTint::orange));
    } else if (phase.kind == Kind::permissionDenied) {
        item.setImage("exclamationmark.triangle.fill", SymbolTint::orange,
                      "Velmora needs permission", std::nullopt);
    } else if (phase.kind == Kind::ended && phase.ending.kind != Ending::Kind::stopped) {
        // Reached for endings other than stopped; an ordinary stop gets the neutral icon below.
        item.setImage("exclamationmark.triangle.fill", SymbolTint::red, "Velmora stopped sharing",
                      badge(" Stopped", SymbolTint::red));
    } else {
        item.setImage("waveform.circle", SymbolTint::none, "Velmora", std::nullopt);
    }
}

void QtHostSurfaces::flashDetail(const std::string& flashed) {
    if (!window_) return;
    window_->detailLabel->setText(text(flashed));
    // Starting a running timer begins its 2000 ms again: a second flash after 1500 ms lasts until
    // 3500 ms. A render in between replaces the flash early.
    flashTimer_.start();
}

void QtHostSurfaces::showWindow() {
    if (!window_) return;
    // show() alone would leave a minimised window minimised. raise() then brings it to the front
    // and activateWindow() asks for keyboard focus.
    if (window_->isMinimized()) window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void QtHostSurfaces::showInviteQRCode(const std::string& inviteURL, double points) {
    if (!window_) return;
    // Without an image the code and the link stay usable.
    if (auto pixmap = makeInviteQRCode(inviteURL, points)) {
        window_->qrImageView->setPixmap(*pixmap);
    } else {
        window_->qrImageView->clear();
    }
}

void QtHostSurfaces::clearInviteQRCode() {
    if (window_) window_->qrImageView->clear();
}

void QtHostSurfaces::openURL(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void QtHostSurfaces::copyToPasteboard(const std::string& copied) {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text(copied));
}

}  // namespace velmora
