/*
 * Lays out the host's one window at fixed pixel sizes and passes its button clicks to the
 * controller. buildWindow creates the HostWindow, and the helpers for the invite panel, button
 * row, footer and settings lines store their controls in its public pointers, which are null until
 * then. A redraw later writes state through those pointers and setRoomCodeTitle, while a button
 * click only calls the controller. Widgets start without a parent; adding them to a layout under
 * the content widget, and that widget to the window, makes the window their owner.
 */
#include "host/ui/HostWindow.hpp"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "host/MacHostAppDelegate.hpp"
#include "host/ui/SymbolIcons.hpp"
#include "shared/DeploymentSettings.hpp"
#include "shared/HostConfiguration.hpp"

namespace velmora {
namespace {

constexpr int contentWidth = 560;
constexpr int contentHeight = 640;
constexpr int sideInset = 32;
constexpr int columnWidth = contentWidth - 2 * sideInset;
constexpr int panelInset = 18;
constexpr int panelSpacing = 20;
// The QR image's square also decides the width of the column beside it: 496 − 2 × 18 − 240 − 20
// leaves 200 px for the code.
constexpr int qrCodeSide = 240;
/// What the code column gets beside the QR code.
constexpr int codeColumnWidth = columnWidth - 2 * panelInset - qrCodeSide - panelSpacing;
constexpr int codePixelSize = 40;
constexpr int copyIconSize = 20;

/// A rounded panel in the palette's control background colour.
class RoundedPanel final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // A plain QWidget subclass draws no background of its own, so the panel paints one. The colour
    // is read from the palette at each paint and so follows a theme change; outside the rounded
    // corners the parent shows through.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Base));
        painter.drawRoundedRect(rect(), 14, 14);
    }
};

// Starts from the application font so that the family follows the desktop. The size is in pixels,
// not points, because the layout around it is fixed in pixels and a point size would vary with the
// screen's DPI.
QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

/// Secondary and tertiary label colours: the palette's text colour, faded, so that they stay
/// readable on a dark theme as on a light one.
QPalette fadedText(const QWidget& widget, double alpha) {
    // This is a copy, so the caller has to set the result on the widget. An alpha of 0.6 makes the
    // text 60 % opaque, whatever its hue.
    QPalette palette = widget.palette();
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(static_cast<float>(alpha));
    palette.setColor(QPalette::WindowText, color);
    return palette;
}

// The label has no parent until the caller adds it to a layout. Plain text is forced because some
// texts arrive at run time: by default Qt guesses the format, and a value containing tags would be
// shown as markup.
QLabel* makeLabel(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(text);
    label->setFont(systemFont(pixelSize, weight));
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* makeWrappingLabel(const QString& text, int pixelSize, int maximumWidth) {
    QLabel* label = makeLabel(text, pixelSize);
    label->setWordWrap(true);
    label->setMaximumWidth(maximumWidth);
    return label;
}

QPushButton* makePushButton(const QString& title) {
    auto* button = new QPushButton(title);
    button->setMinimumHeight(32);
    button->setFont(systemFont(13));
    return button;
}

// Fills in qrImageView, codeButton, inviteHelp and listenersLabel on the window. The picture, the
// code and the listener count start empty; QtHostSurfaces supplies them later.
QWidget* buildInvitePanel(HostWindow& window, MacHostAppDelegate& controller) {
    auto* panel = new RoundedPanel;
    panel->setObjectName("invitePanel");
    panel->setFixedWidth(columnWidth);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(panelInset, panelInset, panelInset, panelInset);
    row->setSpacing(panelSpacing);

    window.qrImageView = new QLabel;
    window.qrImageView->setObjectName("qrImageView");
    // The size is fixed so that the panel keeps its shape while no image is set, as after
    // clearInviteQRCode.
    window.qrImageView->setFixedSize(qrCodeSide, qrCodeSide);
    window.qrImageView->setAlignment(Qt::AlignCenter);
    window.qrImageView->setAccessibleName("Room invite QR code");
    row->addWidget(window.qrImageView, 0, Qt::AlignVCenter);

    // A column of fixed width: wrapping labels then get the height their text needs.
    auto* columnWidget = new QWidget;
    columnWidget->setFixedWidth(codeColumnWidth);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->setAlignment(Qt::AlignVCenter);

    QLabel* caption = makeLabel("ROOM CODE", 11, QFont::Bold);
    caption->setPalette(fadedText(*caption, 0.6));
    caption->setAlignment(Qt::AlignHCenter);
    column->addWidget(caption);

    window.codeButton = new QToolButton;
    window.codeButton->setObjectName("codeButton");
    window.codeButton->setAutoRaise(true);
    window.codeButton->setFont(systemFont(codePixelSize, QFont::Bold));
    window.codeButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The copy symbol goes after the code.
    window.codeButton->setLayoutDirection(Qt::RightToLeft);
    window.codeButton->setIconSize(QSize(copyIconSize, copyIconSize));
    // The accent is the palette's selection colour, read once at build time and applied to the
    // button's text only.
    const QColor accent = window.palette().color(QPalette::Highlight);
    window.codeButton->setIcon(statusIcon("doc.on.doc", SymbolTint::none, "Copy"));
    QPalette accentPalette = window.codeButton->palette();
    accentPalette.setColor(QPalette::ButtonText, accent);
    window.codeButton->setPalette(accentPalette);
    window.codeButton->setAccessibleName("Copy room code");
    // The controller is the connection's context object, so Qt drops the connection when the
    // controller is destroyed and the captured reference is not used afterwards. The other button
    // connections rely on the same rule.
    QObject::connect(window.codeButton, &QToolButton::clicked, &controller,
                     [&controller] { controller.copyRoomCode(); });
    column->addWidget(window.codeButton, 0, Qt::AlignHCenter);

    window.inviteHelp = makeWrappingLabel(
        "Scan with a phone camera, or enter the code in the Velmora app.", 12, 220);
    window.inviteHelp->setObjectName("inviteHelp");
    window.inviteHelp->setAlignment(Qt::AlignHCenter);
    window.inviteHelp->setPalette(fadedText(*window.inviteHelp, 0.6));
    column->addWidget(window.inviteHelp);

    window.listenersLabel = makeLabel("", 13, QFont::DemiBold);
    window.listenersLabel->setObjectName("listenersLabel");
    window.listenersLabel->setAlignment(Qt::AlignHCenter);
    column->addWidget(window.listenersLabel);

    row->addWidget(columnWidget, 0, Qt::AlignVCenter);
    return panel;
}

// One row serves all phases: a redraw changes titles, visibility and enabled state, but the click
// handlers stay the same. What primaryAction and secondaryAction do must therefore be decided in
// the controller.
QWidget* buildButtonRow(HostWindow& window, MacHostAppDelegate& controller) {
    auto* rowWidget = new QWidget;
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    window.primaryButton = makePushButton("Start Sharing");
    window.primaryButton->setObjectName("primaryButton");
    window.muteButton = makePushButton("Mute for Listeners");
    window.muteButton->setObjectName("muteButton");
    window.secondaryButton = makePushButton("");
    window.secondaryButton->setObjectName("secondaryButton");
    QObject::connect(window.primaryButton, &QPushButton::clicked, &controller,
                     [&controller] { controller.primaryAction(); });
    QObject::connect(window.muteButton, &QPushButton::clicked, &controller,
                     [&controller] { controller.toggleMutePressed(); });
    QObject::connect(window.secondaryButton, &QPushButton::clicked, &controller,
                     [&controller] { controller.secondaryAction(); });
    row->addWidget(window.primaryButton);
    row->addWidget(window.muteButton);
    row->addWidget(window.secondaryButton);
    // The stretch takes the spare width, so the buttons stay at the left when one of them is
    // hidden.
    row->addStretch();
    return rowWidget;
}

QWidget* buildFooter(HostWindow& window, MacHostAppDelegate& controller) {
    auto* footer = new QWidget;
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    window.versionLabel = makeLabel(QString::fromStdString("Version " + VelmoraHost::version() +
                                                           " (" + VelmoraHost::build() + ")"),
                                    11);
    window.versionLabel->setObjectName("versionLabel");
    window.versionLabel->setPalette(fadedText(*window.versionLabel, 0.45));
    window.updateButton = new QPushButton("Check for Updates…");
    window.updateButton->setObjectName("updateButton");
    window.updateButton->setFlat(true);
    window.updateButton->setFont(systemFont(11));
    QObject::connect(window.updateButton, &QPushButton::clicked, &controller,
                     [&controller] { controller.openDownloadPage(); });
    row->addWidget(window.versionLabel);
    row->addWidget(window.updateButton);
    row->addStretch();
    return footer;
}

/// A person can see where their sound goes, and why a setting they made is not in use.
void buildSettingsLines(HostWindow& window) {
    // Creates the two labels but does not place them; buildWindow does that afterwards. Their text
    // is composed once here and is not touched by a redraw.
    const DeploymentSettings& settings = deploymentSettings();
    window.relayLabel =
        makeWrappingLabel(QString::fromStdString(relayDescription(settings)), 11, columnWidth);
    window.relayLabel->setObjectName("relayLabel");
    window.relayLabel->setFixedWidth(columnWidth);
    window.relayLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    window.relayLabel->setPalette(fadedText(*window.relayLabel, 0.45));

    std::string notices;
    for (const auto& sentence : settings.refusals) {
        // The newline goes in front of a sentence once there is text, so two refusals A and B
        // become two lines with no blank line after them.
        if (!notices.empty()) notices += "\n";
        notices += sentence;
    }
    window.settingsNoticeLabel =
        makeWrappingLabel(QString::fromStdString(notices), 11, columnWidth);
    window.settingsNoticeLabel->setObjectName("settingsNoticeLabel");
    window.settingsNoticeLabel->setFixedWidth(columnWidth);
    window.settingsNoticeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A layout skips a hidden widget, so without refusals the notice takes up no height.
    window.settingsNoticeLabel->setVisible(!settings.refusals.empty());
}

}  // namespace

std::string relayDescription(const DeploymentSettings& settings) {
    return "Relay: " + settings.relayURL.value + " · Listeners join at " + settings.webOrigin.value;
}

HostWindow::HostWindow() {
    setWindowTitle("Velmora for Mac");
    // buildWindow hands the window to a unique_ptr. If Qt also deleted it on close, that pointer
    // would dangle and the window would be deleted twice.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // CustomizeWindowHint turns off the default title-bar hints, so only the title, close and
    // minimise controls are requested. A maximise button would make no sense at a fixed size.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
}

// Picks the largest whole pixel size from 40 down to 12 at which the title fits. Use this instead
// of setting the button's text directly, which would keep the font fitted to the previous title. A
// redraw with an unchanged title returns before any measuring.
void HostWindow::setRoomCodeTitle(const QString& title) {
    // The code is 40 px where the font allows; a wide desktop font would have the button cut
    // it short beside the QR code, so it shrinks until code and copy symbol fit the column.
    if (codeButton->text() == title) return;
    QFont font = codeButton->font();
    // The search restarts at 40 for each new title, so a short title after a long one grows back.
    int pixelSize = codePixelSize;
    // 200 − 20 for the icon − 16 leaves 164 px for the text.
    const int room = codeColumnWidth - copyIconSize - 16;
    font.setPixelSize(pixelSize);
    // A title 205 px wide at size 40 loses about 5 px a step and fits at size 32. At 12 the loop
    // ends even if the title is still too wide.
    while (pixelSize > 12 && QFontMetrics(font).horizontalAdvance(title) > room) {
        font.setPixelSize(--pixelSize);
    }
    codeButton->setFont(font);
    codeButton->setText(title);
}

void HostWindow::closeEvent(QCloseEvent* event) {
    if (minimizeOnClose_) {
        // Without a tray nothing could bring a hidden window back.
        event->ignore();
        // The event was ignored so that Qt does not hide the window once this handler returns.
        showMinimized();
        return;
    }
    // The base class accepts the event and Qt hides the window; the object and its controls live
    // on, ready to be shown again.
    QMainWindow::closeEvent(event);
}

std::unique_ptr<HostWindow> buildWindow(MacHostAppDelegate& controller) {
    auto window = std::make_unique<HostWindow>();
    auto* content = new QWidget;
    content->setFixedSize(contentWidth, contentHeight);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(sideInset, 28, sideInset, 24);
    // The gaps come from the addSpacing calls alone; a spacing here would be added to them.
    stack->setSpacing(0);
    stack->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    QLabel* heading = makeLabel("Share this Mac’s sound", 26, QFont::Bold);
    heading->setObjectName("heading");
    stack->addWidget(heading);
    stack->addSpacing(14);

    window->statusLabel = makeLabel("", 17, QFont::DemiBold);
    window->statusLabel->setObjectName("statusLabel");
    window->statusLabel->setWordWrap(true);
    window->statusLabel->setMaximumWidth(columnWidth);
    // At most two lines.
    window->statusLabel->setMaximumHeight(QFontMetrics(window->statusLabel->font()).lineSpacing() *
                                          2);
    stack->addWidget(window->statusLabel);
    stack->addSpacing(14);

    window->detailLabel = makeWrappingLabel("", 13, columnWidth);
    window->detailLabel->setObjectName("detailLabel");
    window->detailLabel->setFixedWidth(columnWidth);
    window->detailLabel->setPalette(fadedText(*window->detailLabel, 0.6));
    stack->addWidget(window->detailLabel);
    stack->addSpacing(18);

    window->invitePanel = buildInvitePanel(*window, controller);
    stack->addWidget(window->invitePanel);
    stack->addSpacing(14);

    stack->addWidget(buildButtonRow(*window, controller));
    stack->addSpacing(22);

    QLabel* note = makeWrappingLabel(
        "While sharing, this Mac plays everything through Velmora, slightly delayed, so it stays "
        "in time with your listeners. Some protected video may share as silence.",
        11, columnWidth);
    note->setObjectName("note");
    note->setFixedWidth(columnWidth);
    note->setPalette(fadedText(*note, 0.45));
    stack->addWidget(note);
    stack->addSpacing(14);

    stack->addWidget(buildFooter(*window, controller));
    stack->addSpacing(6);
    // Has to run before the next lines, because relayLabel and settingsNoticeLabel are null until
    // it creates them.
    buildSettingsLines(*window);
    stack->addWidget(window->relayLabel);
    stack->addSpacing(6);
    stack->addWidget(window->settingsNoticeLabel);
    // The stretch collects the height left over, so a detail text that wraps to more lines grows
    // into it and the window keeps its size.
    stack->addStretch();

    window->setCentralWidget(content);
    // The window now takes its layout's preferred size and cannot be resized by hand.
    window->layout()->setSizeConstraint(QLayout::SetFixedSize);
    window->adjustSize();
    // Without a primary screen the placement is left to the window system. availableGeometry
    // excludes desktop panels, so the window is centred in the usable area.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    return window;
}

void buildMainMenu(HostWindow& window, MacHostAppDelegate& controller) {
    QMenuBar* bar = window.menuBar();

    QMenu* application = bar->addMenu("Velmora");
    QAction* about = application->addAction("About Velmora for Mac");
    QObject::connect(about, &QAction::triggered, &window, [&window] {
        QMessageBox::about(
            &window, "About Velmora for Mac",
            QString::fromStdString("Velmora for Mac\nVersion " + VelmoraHost::version() + " (" +
                                   VelmoraHost::build() + ")\n" +
                                   relayDescription(deploymentSettings())));
    });
    application->addSeparator();
    QAction* quit = application->addAction("Quit Velmora");
    quit->setObjectName("mainQuitItem");
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Quitting goes to the controller, since closing the window only hides or minimises it.
    QObject::connect(quit, &QAction::triggered, &controller,
                     [&controller] { controller.quitApplication(); });

    QMenu* edit = bar->addMenu("Edit");
    QAction* copyCode = edit->addAction("Copy Room Code");
    copyCode->setObjectName("mainCopyRoomCodeItem");
    copyCode->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    QObject::connect(copyCode, &QAction::triggered, &controller,
                     [&controller] { controller.copyRoomCode(); });

    QMenu* windowMenu = bar->addMenu("Window");
    QAction* close = windowMenu->addAction("Close");
    close->setObjectName("mainCloseItem");
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    // close() passes through closeEvent and so respects setMinimizeOnClose; a plain hide() would
    // lose the window where there is no tray.
    QObject::connect(close, &QAction::triggered, &window, [&window] { window.close(); });
}

}  // namespace velmora
