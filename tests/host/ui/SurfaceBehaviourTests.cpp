// What the window, its shortcuts and the tray item do beyond showing the phase.
#include <QClipboard>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QToolButton>

#include <QTemporaryDir>

#include "host/ui/QRCodeReader.hpp"
#include "host/ui/SurfacesFixture.hpp"
#include "shared/DeploymentSettings.hpp"
#include "shared/HostConfiguration.hpp"

namespace velmora::testing {
namespace {

// Compared word for word with the detail label once a flash has ended, so a change to the live
// phase's wording must be made here too.
const char* const liveDetail =
    "Play anything on this Mac. Listeners join by scanning the code with a phone camera or "
    "entering it in Velmora.";

// Drives the real surfaces the way a user does, by clicks, key presses and menu triggers, while
// the scripted worker supplies the status lines.
class SurfaceBehaviourTest : public SurfacesTest {
public:
    // Ends in the live phase with the room code given in lower case; the tests then expect ABC-123
    // on the clipboard and ABC123 in links. startSharing() has to come before lines(), which
    // writes to the most recently launched worker.
    void goLive(bool trayAvailable = true) {
        start(trayAvailable);
        controller->startSharing();
        lines("VELMORA_CONNECTING_RELAY\nVELMORA_STREAM_ROOM code=abc123\n");
    }

    // Usable only after start(), which creates the surfaces and hands their ownership to the
    // controller; once the controller is reset, these references are no longer valid.
    HostWindow& window() { return *surfaces->window(); }
    StatusItem& item() { return *surfaces->statusItem(); }

    // Needed before QTest::keyClick on a shortcut, because Qt matches window shortcuts only in the
    // active window.
    void activateWindow() {
        window().show();
        window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    }

    // The search goes through the menu bar's descendants by object name and gives null when
    // nothing matches, so renaming an action's object breaks the callers, which dereference the
    // result.
    QAction* mainMenuAction(const char* objectName) {
        return window().menuBar()->findChild<QAction*>(objectName);
    }
};

TEST_F(SurfaceBehaviourTest, RedrawsWhileLiveDoNotRestartTheGlow) {
    goLive();
    ASSERT_TRUE(item().glow().isRunning());
    // Let a few frames pass, so that a restart (back to frame 0) would show.
    ASSERT_TRUE(QTest::qWaitFor([&] { return item().glow().framesShown() >= 3; }, 5000));
    // At least 3 frames have been counted here, so a restart during the 20 renders or the listener
    // line would show as a smaller count.
    const long long shown = item().glow().framesShown();
    const double opacity = item().glow().currentOpacity();
    for (int i = 0; i < 20; ++i) controller->render();
    lines("VELMORA_LISTENERS count=2\n");
    EXPECT_TRUE(item().glow().isRunning());
    EXPECT_GE(item().glow().framesShown(), shown);
    EXPECT_DOUBLE_EQ(item().glow().currentOpacity(), opacity);

    // Muting removes it and shows the plain icon; unmuting starts it again.
    lines("VELMORA_STREAM_MUTED muted=true\n");
    EXPECT_FALSE(item().glow().isRunning());
    // A peak alpha of 255 means some pixel is fully opaque, which a dimmed glow frame would not
    // have: at 0.4 opacity the peak is about 102.
    EXPECT_EQ(maximumAlpha(item().trayIcon().icon()), 255);
    lines("VELMORA_STREAM_MUTED muted=false\n");
    EXPECT_TRUE(item().glow().isRunning());
}

TEST_F(SurfaceBehaviourTest, GlowPulsesBetweenFullAndFortyPercentOpacity) {
    // The curve itself: 1.0 at the ends of a cycle, 0.4 halfway, eased (slow at the turns).
    EXPECT_DOUBLE_EQ(GlowAnimation::opacityAt(0), 1.0);
    // The cycle is 2800 long, so 1400 is its middle and 700 a quarter, where the value is halfway
    // between 1.0 and 0.4. A straight line would give that 0.7 as well, so the easing needs the
    // check at 140.
    EXPECT_NEAR(GlowAnimation::opacityAt(1400), 0.4, 1e-9);
    EXPECT_NEAR(GlowAnimation::opacityAt(2800), 1.0, 1e-9);
    EXPECT_NEAR(GlowAnimation::opacityAt(700), 0.7, 1e-9);
    // 140 is a tenth of the way down to the middle. A linear fall would have lost a tenth of the
    // 0.6 range by then and stand at 0.94; an eased one must still be above that.
    EXPECT_GT(GlowAnimation::opacityAt(140), 1.0 - 0.6 * 0.1);  // eased in, not linear
    // The frames shown follow it: with the glow running the tray icon's alpha drops.
    goLive();
    ASSERT_TRUE(QTest::qWaitFor([&] { return item().glow().currentOpacity() < 0.5; }, 5000));
    const int alpha = maximumAlpha(item().trayIcon().icon());
    // Opacity between 0.4 and 0.5 of a peak of 255 gives about 102 to 127, and the limits of 90
    // and 140 leave room around that. The icon is read straight after the wait, with no event
    // processing between, so it still belongs to the frame that ended the wait.
    EXPECT_LT(alpha, 140);
    EXPECT_GT(alpha, 90);
}

TEST_F(SurfaceBehaviourTest, CopiedRoomCodeFlashesUntilTheTimerOrAnEarlierRedraw) {
    goLive();
    window().codeButton->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "ABC-123");
    EXPECT_EQ(window().detailLabel->text().toStdString(), "Room code copied.");
    // The waits below depend on this interval: 300 ms must fall well inside it, and the 5000 ms
    // limit well beyond it.
    EXPECT_EQ(surfaces->flashTimer().interval(), 2000);
    // Still there while the timer runs...
    QTest::qWait(300);
    EXPECT_EQ(window().detailLabel->text().toStdString(), "Room code copied.");
    // ...and the phase's detail returns when it fires.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return window().detailLabel->text().toStdString() == liveDetail; }, 5000));

    // A status line redraws earlier: the flash is gone at once.
    item().menuCopyItem->trigger();
    // The link of whatever relay this build streams to.
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
              VelmoraHost::inviteURL("ABC123", VelmoraHost::productionRelayURL()));
    EXPECT_EQ(window().detailLabel->text().toStdString(), "Invite link copied.");
    // This follows the copy without any wait, long before 2000 ms have passed, so it is the redraw
    // and not the timer that brings the detail back.
    lines("VELMORA_LISTENERS count=1\n");
    EXPECT_EQ(window().detailLabel->text().toStdString(), liveDetail);
}

TEST_F(SurfaceBehaviourTest, TheWindowShowsWhereTheSoundGoesAndWhichSettingsWereRefused) {
    // The deployment settings outlive a single test, so the destructor puts the saved ones back,
    // even when a failed ASSERT leaves the test early.
    struct Restore {
        DeploymentSettings saved = deploymentSettings();
        ~Restore() { useDeploymentSettings(saved); }
    } restore;
    const std::string refused =
        "VELMORA_RELAY_URL in the environment: “ws://relay.example.org” is not used as the relay "
        "(plain ws:// is only for this computer and private networks; use wss://); Velmora uses "
        "ws://192.168.4.2:8787 (from /etc/velmora/velmora.conf).";
    // Set before goLive(), so that the controller and its surfaces are built with these settings
    // in place. The first pair is the relay, the second the origin listeners join at, and the last
    // list holds the refusals, shown verbatim.
    useDeploymentSettings({{"ws://192.168.4.2:8787", "/etc/velmora/velmora.conf"},
                           {"http://192.168.4.2:8787", "/etc/velmora/velmora.conf"},
                           {refused}});
    goLive();

    EXPECT_EQ(window().relayLabel->text().toStdString(),
              "Relay: ws://192.168.4.2:8787 · Listeners join at http://192.168.4.2:8787");
    // isHidden() reads the label's own flag, so the answer does not depend on whether the window
    // is on screen.
    EXPECT_FALSE(window().settingsNoticeLabel->isHidden());
    EXPECT_EQ(window().settingsNoticeLabel->text().toStdString(), refused);
    // The whole sentence fits in the fixed window, below everything else.
    window().show();
    // The geometry below is meaningful only after the window has been laid out, hence the wait.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    const QLabel& notice = *window().settingsNoticeLabel;
    // heightForWidth() is the height the wrapped text needs at the label's actual width; a lower
    // label would cut off its last lines.
    EXPECT_GE(notice.height(), notice.heightForWidth(notice.width()));
    EXPECT_LE(notice.geometry().bottom(), window().centralWidget()->height());
    EXPECT_GT(notice.geometry().top(), window().relayLabel->geometry().bottom());

    // A phone on the same network reads the configured origin from the code on screen.
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString path = directory.filePath("invite.png");
    ASSERT_TRUE(window().qrImageView->pixmap().save(path, "PNG"));
    // The link is built from the http origin, not from the ws relay address, and carries the code
    // without its dash.
    EXPECT_EQ(decodeQRCode(path), "http://192.168.4.2:8787/join?code=ABC123");
}

TEST_F(SurfaceBehaviourTest, WithoutRefusalsTheWindowShowsNoSettingsNotice) {
    start();
    EXPECT_TRUE(window().settingsNoticeLabel->isHidden());
    EXPECT_EQ(window().relayLabel->text().toStdString(),
              "Relay: " + VelmoraHost::productionRelayURL() + " · Listeners join at " +
                  *VelmoraHost::bridgeAllowedOrigins().begin());
}

TEST_F(SurfaceBehaviourTest, ControlCCopiesTheCodeWhileThePanelIsHiddenAndNothingWithoutOne) {
    start();
    activateWindow();
    // A marker text: if the shortcut copied anything without a room code, even an empty string,
    // the marker would be gone.
    QApplication::clipboard()->setText("untouched");
    QTest::keyClick(&window(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "untouched");

    controller->startSharing();
    // A room line followed by a connecting line: the code is kept, the panel is hidden.
    lines("VELMORA_STREAM_ROOM code=xyz789\nVELMORA_CONNECTING_RELAY\n");
    ASSERT_TRUE(window().invitePanel->isHidden());
    // With the button disabled a click could not copy, so the shortcut has to work without relying
    // on it.
    ASSERT_FALSE(window().codeButton->isEnabled());
    activateWindow();
    QTest::keyClick(&window(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "XYZ-789");
    EXPECT_EQ(window().detailLabel->text().toStdString(), "Room code copied.");
}

TEST_F(SurfaceBehaviourTest, ControlWHidesAndShowVelmoraBringsTheWindowBack) {
    start(/*trayAvailable=*/true);
    activateWindow();
    QTest::keyClick(&window(), Qt::Key_W, Qt::ControlModifier);
    // Qt counts a minimised window as visible, so this tells hiding from minimising; the test
    // without a tray relies on the same difference.
    EXPECT_FALSE(window().isVisible());
    item().menuShowItem->trigger();
    EXPECT_TRUE(window().isVisible());
    EXPECT_FALSE(window().isMinimized());
}

TEST_F(SurfaceBehaviourTest, WithoutATrayClosingMinimisesInsteadOfHiding) {
    start(/*trayAvailable=*/false);
    ASSERT_TRUE(window().isVisible());  // shown at start-up
    activateWindow();
    QTest::keyClick(&window(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(window().isVisible());
    // The window system may apply the minimised state a little later, so it is waited for rather
    // than read at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window().isMinimized(); }, 2000));
    controller->showWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window().isMinimized(); }, 2000));
}

TEST_F(SurfaceBehaviourTest, ClosingTheWindowWhileLiveKeepsSharing) {
    for (const bool trayAvailable : {true, false}) {
        SCOPED_TRACE(trayAvailable ? "with a tray" : "without a tray");
        goLive(trayAvailable);
        ASSERT_EQ(controller->phase().kind, Phase::Kind::live);
        activateWindow();
        QTest::keyClick(&window(), Qt::Key_W, Qt::ControlModifier);
        // Closes a second time by the direct call, on a window that the shortcut has already
        // hidden or minimised.
        window().close();
        QCoreApplication::processEvents();
        EXPECT_EQ(controller->phase().kind, Phase::Kind::live);
        EXPECT_TRUE(controller->hasWorker());
        EXPECT_TRUE(worker()->signalsSent().empty()) << "the worker was asked to stop";
        EXPECT_TRUE(item().glow().isRunning());
        // TearDown() runs only after the whole test, so the first pass is cleared here; otherwise
        // start() would build the second controller while the first still exists.
        controller.reset();
        QCoreApplication::processEvents();
    }
}

TEST_F(SurfaceBehaviourTest, MenusCarryTheirItemsAndKeyEquivalents) {
    start();
    const std::string version = window().versionLabel->text().toStdString();
    const std::string menuVersion = item().menuVersionItem->text().toStdString();
    // rfind with position 0 matches only at the start. These are ASSERTs because the substr
    // offsets below, 8 and 16, are the lengths of the two prefixes.
    ASSERT_EQ(version.rfind("Version ", 0), 0u);
    ASSERT_EQ(menuVersion.rfind("Velmora for Mac ", 0), 0u);
    EXPECT_EQ(version.substr(8), menuVersion.substr(16));
    EXPECT_FALSE(item().menuVersionItem->isEnabled());
    EXPECT_EQ(window().windowTitle().toStdString(), "Velmora for Mac");
    EXPECT_EQ(window().centralWidget()->size(), QSize(560, 640));

    std::vector<std::string> titles;
    std::vector<QKeySequence> keys;
    for (QAction* action : item().menu().actions()) {
        titles.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        keys.push_back(action->shortcut());
    }
    // The labels of the idle phase, since nothing has been shared yet. The version entry is taken
    // from the item itself, so the list holds for any version.
    const std::vector<std::string> expected = {
        "Ready to share",   "-", "Show Velmora", "Start Sharing",      "Mute for Listeners",
        "Copy Invite Link", "-", menuVersion,    "Check for Updates…", "-",
        "Quit Velmora"};
    EXPECT_EQ(titles, expected);
    // Writing i + 1 < size leaves out the last entry, Quit, and avoids the wrap-around that size -
    // 1 would have on an empty list.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) EXPECT_TRUE(keys[i].isEmpty()) << i;
    EXPECT_EQ(keys.back(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    std::vector<std::string> menus;
    for (QAction* menu : window().menuBar()->actions()) menus.push_back(menu->text().toStdString());
    EXPECT_EQ(menus, (std::vector<std::string>{"Velmora", "Edit", "Window"}));
    EXPECT_EQ(mainMenuAction("mainQuitItem")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(mainMenuAction("mainCopyRoomCodeItem")->shortcut(),
              QKeySequence(Qt::CTRL | Qt::Key_C));
    EXPECT_EQ(mainMenuAction("mainCloseItem")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));
}

TEST_F(SurfaceBehaviourTest, QuitItemsEndTheEventLoop) {
    start();
    for (QAction* quit : {item().menuQuitItem, mainMenuAction("mainQuitItem")}) {
        // Queued rather than called directly, so that it runs inside exec(); quitting before the
        // loop has started would have no effect on it.
        QTimer::singleShot(0, quit, &QAction::trigger);
        // Should the item not quit, the loop ends anyway, with another status.
        QTimer guard;
        // The guard lives for one pass only, so a timer left from the first item cannot end the
        // loop of the second.
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(5000);
        EXPECT_EQ(QCoreApplication::exec(), 0);
    }
}

TEST_F(SurfaceBehaviourTest, SymbolsShipWithTheAppAndTemplatesFollowThePalette) {
    for (const char* name : {"waveform.circle", "waveform.circle.fill", "speaker.slash.circle.fill",
                             "arrow.triangle.2.circlepath.circle.fill",
                             "exclamationmark.triangle.fill", "doc.on.doc"}) {
        const QIcon icon = statusIcon(name, SymbolTint::none, "Velmora");
        ASSERT_FALSE(icon.isNull()) << name;
        EXPECT_TRUE(icon.availableSizes().contains(QSize(16, 16))) << name;
        EXPECT_TRUE(icon.availableSizes().contains(QSize(48, 48))) << name;
    }
    // An unknown name must give a null icon, which is what makes the isNull() checks above able to
    // catch a symbol that was not shipped.
    EXPECT_TRUE(statusIcon("no.such.symbol", SymbolTint::blue, "Velmora").isNull());

    // A dark theme: a template is drawn in the light text colour, a tint stays as it is.
    const QPalette original = QApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    QApplication::setPalette(dark);
    // dominantColor() takes the most frequent colour and skips pixels with alpha below 100, so
    // faint edge pixels do not decide the result.
    EXPECT_EQ(dominantColor(statusIcon("waveform.circle", SymbolTint::none, "Velmora")).name(),
              QColor(0xee, 0xee, 0xee).name());
    EXPECT_EQ(dominantColor(statusIcon("waveform.circle", SymbolTint::red, "Velmora")).name(),
              QColor(0xff, 0x3b, 0x30).name());
    // The palette belongs to the whole application and would carry over into later tests. The
    // checks above are EXPECTs, which do not return, so this line is reached even when they fail.
    QApplication::setPalette(original);
}

TEST_F(SurfaceBehaviourTest, TheInviteQRCodeIsShownWhileLiveAndRemovedWhenTheRunEnds) {
    goLive();
    const QPixmap shown = window().qrImageView->pixmap();
    ASSERT_FALSE(shown.isNull());
    // The size is the pixel size divided by the device pixel ratio, so 480 pixels at a ratio of 2
    // also count as 240.
    EXPECT_EQ(shown.deviceIndependentSize(), QSizeF(240, 240));
    exitWorker(0);
    // exitWorker() returns after the controller has let go of the worker, so no further wait is
    // needed here.
    EXPECT_TRUE(window().qrImageView->pixmap().isNull());
}

}  // namespace
}  // namespace velmora::testing
