#pragma once

#include <memory>
#include <string>

#include <QMainWindow>

class QLabel;
class QPushButton;
class QToolButton;

namespace velmora {

class MacHostAppDelegate;
struct DeploymentSettings;

/// "Relay: <relay URL> · Listeners join at <web origin>", as the window and About show it.
std::string relayDescription(const DeploymentSettings& settings);

/// The one window: fixed 560 × 640 content, not resizable, kept for the life of the app.
/// Closing it hides it; where no tray exists to bring it back, closing minimises it instead.
/// Main thread.
class HostWindow final : public QMainWindow {
public:
    HostWindow();

    /// The controls the redraw sets; the window owns them.
    QLabel* statusLabel = nullptr;
    QLabel* detailLabel = nullptr;
    QWidget* invitePanel = nullptr;
    QLabel* qrImageView = nullptr;
    QToolButton* codeButton = nullptr;
    QLabel* inviteHelp = nullptr;
    QLabel* listenersLabel = nullptr;
    QPushButton* primaryButton = nullptr;
    QPushButton* muteButton = nullptr;
    QPushButton* secondaryButton = nullptr;
    QLabel* versionLabel = nullptr;
    QPushButton* updateButton = nullptr;
    /// Where the sound goes and where listeners join, from the settings.
    QLabel* relayLabel = nullptr;
    /// The settings refused at start, one sentence each; hidden when there were none.
    QLabel* settingsNoticeLabel = nullptr;

    /// Shows `title` on the room-code button, as large as fits beside the QR code.
    void setRoomCodeTitle(const QString& title);

    /// Whether closing minimises (no tray) rather than hides.
    void setMinimizeOnClose(bool minimize) { minimizeOnClose_ = minimize; }
    bool minimizeOnClose() const { return minimizeOnClose_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool minimizeOnClose_ = false;
};

/// The window with its stack of labels, the invite panel, the buttons, the note and the
/// footer, actions wired to `controller`, centred on the screen and not yet shown.
std::unique_ptr<HostWindow> buildWindow(MacHostAppDelegate& controller);

/// The window's menu bar: "Velmora" (about, Quit with Ctrl+Q), "Edit" (Copy Room Code with
/// Ctrl+C) and "Window" (Close with Ctrl+W).
void buildMainMenu(HostWindow& window, MacHostAppDelegate& controller);

}  // namespace velmora
