// The host app on a desktop session of its own: an X server (Xvfb), a private session bus with
// a StatusNotifierWatcher (python3-dbusmock), and the real velmora executable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QToolButton>

#include "host/ui/QRCodeReader.hpp"
#include "host/ui/SingleInstance.hpp"
#include "host/ui/SurfacesFixture.hpp"

namespace velmora::testing {
namespace {

/// A child process started before Qt exists; killed and reaped at the end of the suite.
struct Daemon {
    // A value of -1 stands for no child: it is what a failed pipe or a failed fork in spawn leaves
    // behind, and stop() then does nothing.
    pid_t pid = -1;
    void stop() {
        // The guard matters because kill() gives 0 and -1 special meanings: 0 signals the caller's
        // whole process group and -1 every process it may signal, the test run included.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        // Waits until the child has really gone, so no zombie is left and the next daemon is
        // stopped only after this one.
        waitpid(pid, nullptr, 0);
        // Makes a second stop() harmless, since the system may give the old number to another
        // process once the child is reaped.
        pid = -1;
    }
};

/// Starts `arguments`; when `outputLine` is given, reads the first line the child writes on
/// the descriptor it is told about (`{fd}` in the arguments) or on its standard output.
Daemon spawn(std::vector<std::string> arguments, std::string* outputLine = nullptr,
             bool quiet = false) {
    // The pipe exists only when the caller wants a line back; otherwise both ends stay -1 and are
    // never used.
    int pipeEnds[2] = {-1, -1};
    if (outputLine && pipe(pipeEnds) != 0) return {};
    for (auto& argument : arguments) {
        // Filled in before the fork, so the child's copy of the arguments already holds the
        // number. A descriptor from pipe() stays open across exec, so the program can write to it
        // under the same number.
        if (argument == "{fd}") argument = std::to_string(pipeEnds[1]);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (outputLine) {
            close(pipeEnds[0]);
            // Covers programs that print to standard output; the original descriptor stays open as
            // well for those that were given `{fd}`.
            dup2(pipeEnds[1], STDOUT_FILENO);
        } else if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
        }
        // The pointers refer to the strings in `arguments`, which must not change from here on;
        // execvp needs the list to end in a null pointer.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and buffered output copied
        // from the parent, and the closing pipe gives the parent an empty line, which
        // SetUpTestSuite reports as a failed start.
        _exit(127);
    }
    if (outputLine) {
        // The parent must drop its own write end first: while it is open, a child that dies
        // without writing would never produce end of file, and the read below would hang.
        close(pipeEnds[1]);
        std::string line;
        char c = 0;
        while (read(pipeEnds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        *outputLine = line;
        close(pipeEnds[0]);
    }
    return Daemon{pid};
}

// Runs the shared surfaces fixture against real desktop services. The daemons are started once for
// the suite and their addresses are passed on through environment variables, so each one must be
// up before whatever reads its variable.
class DesktopSessionTest : public SurfacesTest {
public:
    static void SetUpTestSuite() {
        // Qt reads the platform and display settings when the application object is built, so an
        // existing one would ignore everything set below.
        ASSERT_EQ(QCoreApplication::instance(), nullptr);
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a string literal.
        static char directoryTemplate[] = "/tmp/velmora-desktop-XXXXXX";
        sessionDirectory = mkdtemp(directoryTemplate);

        std::string display;
        // With -displayfd the server picks a free display itself and writes its number once it is
        // ready, so parallel runs don't collide and no polling is needed. A reply of "5" becomes
        // DISPLAY=":5".
        xServer =
            spawn({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                  &display);
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + display).c_str(), 1);

        std::string busAddress;
        // --nofork keeps the daemon in the process that spawn started, so the stored pid is the
        // one to stop. --print-address=1 sends the address to descriptor 1, which spawn has joined
        // to the pipe.
        sessionBus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                            "--address=unix:path=" + sessionDirectory + "/bus"},
                           &busAddress);
        ASSERT_FALSE(busAddress.empty()) << "dbus-daemon did not start";
        // Must be set before the watcher starts: the mock, dbus-send, the probe and Qt all find
        // the session bus through this variable.
        setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);

        watcher = spawn(
            {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", STATUS_NOTIFIER_WATCHER},
            nullptr, /*quiet=*/true);
        // The tray's D-Bus export is chosen once, when Qt first looks: the watcher must be there.
        for (int attempt = 0; attempt < 100 && !watcherIsUp(); ++attempt) usleep(100 * 1000);
        // The loop gives up after 100 tries with 100 ms pauses, about ten seconds plus the time of
        // the pings. It ends the same way on success and on timeout, so one more ping decides.
        ASSERT_TRUE(watcherIsUp()) << "the StatusNotifierWatcher mock did not start";

        // Replaces any platform chosen outside, such as offscreen, because these tests need
        // windows and a tray on the X server.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("XDG_RUNTIME_DIR", sessionDirectory.c_str(), 1);
        chmod(sessionDirectory.c_str(), 0700);
        // Comes last, when the display, the bus and the watcher are all in place for Qt to find.
        SurfacesTest::SetUpTestSuite();
    }

    // Stops the daemons in reverse order of their start, so the watcher goes before the bus it
    // talks on. After a setup that failed halfway, the unstarted ones still hold -1 and are
    // skipped.
    static void TearDownTestSuite() {
        watcher.stop();
        sessionBus.stop();
        xServer.stop();
    }

    static bool watcherIsUp() {
        // The shell's status is 0 only if something answered the ping under the watcher's bus
        // name, so this also shows that the name has been claimed.
        return std::system(
                   "dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher "
                   "/StatusNotifierWatcher org.freedesktop.DBus.Peer.Ping "
                   ">/dev/null 2>&1") == 0;
    }

    /// What a StatusNotifierItem host sees of the registered item. Runs the probe without
    /// blocking the event loop, which must answer its questions.
    static QJsonObject probeTray() {
        QProcess probe;
        probe.start("/usr/bin/python3", {SNI_PROBE});
        const bool finished =
            QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 20000);
        EXPECT_TRUE(finished);
        EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
        // Output that isn't a JSON object gives an empty one, so callers then see empty strings
        // and arrays instead of a crash.
        return QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    }

    /// Waits until the probe's answer satisfies `condition`; returns the last answer.
    static QJsonObject probeUntil(const std::function<bool(const QJsonObject&)>& condition) {
        // Makes up to 20 probes, 250 ms apart, with the event loop running in between. Running out
        // of tries is not a failure here: the last answer is returned and the caller's own checks
        // must catch it.
        QJsonObject answer;
        for (int attempt = 0; attempt < 20; ++attempt) {
            answer = probeTray();
            if (condition(answer)) break;
            QTest::qWait(250);
        }
        return answer;
    }

    // Static because the suite's setup and teardown, which run outside any test object, own these
    // and all tests share them.
    static inline std::string sessionDirectory;
    static inline Daemon xServer;
    static inline Daemon sessionBus;
    static inline Daemon watcher;
};

TEST_F(DesktopSessionTest, TheTrayItemRegistersAndExportsItsRenderedMenuAndIcon) {
    start(std::nullopt);
    ASSERT_TRUE(surfaces->hasTray());

    // Eleven counts every exported entry, including the two hidden ones and the three separators,
    // so the size stays the same in all phases.
    QJsonObject tray = probeUntil([](const QJsonObject& answer) {
        return answer["menu"].toArray().size() == 11 && answer["toolTip"].toString() == "Velmora";
    });
    ASSERT_FALSE(tray["items"].toArray().isEmpty());
    EXPECT_EQ(tray["toolTip"].toString().toStdString(), "Velmora");
    EXPECT_EQ(tray["iconColour"].toString(),
              QApplication::palette().color(QPalette::WindowText).name());

    // An entry as the probe reports it; an empty label stands for a separator.
    struct Entry {
        std::string label;
        bool enabled;
        bool visible;
    };
    // Read from the running app's own menu, so the expectation holds for whatever version is
    // built.
    const std::string version = surfaces->statusItem()->menuVersionItem->text().toStdString();
    const std::vector<Entry> ready = {{"Ready to share", false, true},
                                      {"", true, true},
                                      {"Show Velmora", true, true},
                                      {"Start Sharing", true, true},
                                      {"Mute for Listeners", false, false},
                                      {"Copy Invite Link", false, false},
                                      {"", true, true},
                                      {version, false, true},
                                      {"Check for Updates…", true, true},
                                      {"", true, true},
                                      {"Quit Velmora", true, true}};
    const auto expectMenu = [](const QJsonObject& answer, const std::vector<Entry>& expected) {
        const QJsonArray menu = answer["menu"].toArray();
        // Protects the indexing below. A fatal failure here leaves only this lambda, and the test
        // goes on to its next step.
        ASSERT_EQ(menu.size(), static_cast<qsizetype>(expected.size()));
        for (qsizetype i = 0; i < menu.size(); ++i) {
            const QJsonObject entry = menu[i].toObject();
            const bool separator = entry["type"].toString() == "separator";
            EXPECT_EQ(separator, expected[i].label.empty()) << i;
            // Separators are compared by type alone; their enabled and visible values in the table
            // are never looked at.
            if (separator) continue;
            EXPECT_EQ(entry["label"].toString().toStdString(), expected[i].label) << i;
            EXPECT_EQ(entry["enabled"].toBool(), expected[i].enabled) << i;
            EXPECT_EQ(entry["visible"].toBool(), expected[i].visible) << i;
        }
    };
    expectMenu(tray, ready);

    // A run goes live: the same exported menu and item change in place.
    controller->startSharing();
    lines("VELMORA_CONNECTING_RELAY\nVELMORA_STREAM_ROOM code=abc123\nVELMORA_LISTENERS count=3\n");
    tray = probeUntil([](const QJsonObject& answer) {
        return answer["toolTip"].toString() == "Velmora is sharing — Live";
    });
    EXPECT_EQ(tray["toolTip"].toString().toStdString(), "Velmora is sharing — Live");
    // A glow frame is partly transparent: its colour comes back within rounding.
    const QColor shown(tray["iconColour"].toString());
    // With a tolerance of 8, red may be 2 to 18, green 124 to 140 and blue 247 to 255.
    EXPECT_NEAR(shown.red(), 0x0a, 8) << shown.name().toStdString();
    EXPECT_NEAR(shown.green(), 0x84, 8) << shown.name().toStdString();
    EXPECT_NEAR(shown.blue(), 0xff, 8) << shown.name().toStdString();
    // Starts from the ready menu and changes entries 0, 3, 4 and 5, so the others are checked to
    // have stayed as they were.
    std::vector<Entry> live = ready;
    live[0].label = "Live · Room ABC-123 · 3 people listening";
    live[3].label = "Stop Sharing";
    live[4] = {"Mute for Listeners", true, true};
    live[5] = {"Copy Invite Link", true, true};
    expectMenu(tray, live);
    EXPECT_EQ(tray["items"].toArray().size(), 1) << "the item was registered again";

    // No worker exit follows, so the app stays in its stopping phase while the probe looks at it.
    controller->requestStop(StopCause::user);
    tray = probeUntil([](const QJsonObject& answer) {
        return answer["menu"].toArray().at(0).toObject()["label"].toString() == "Stopping…";
    });
    // Built from the live menu: Copy Invite Link stays usable while the room closes, whereas
    // muting disappears and Stop Sharing is greyed out.
    std::vector<Entry> stopping = live;
    stopping[0].label = "Stopping…";
    stopping[3] = {"Stop Sharing", false, true};
    stopping[4] = {"Mute for Listeners", false, false};
    expectMenu(tray, stopping);
}

TEST_F(DesktopSessionTest, ScreenshotOfTheLiveWindowWithItsInviteCode) {
    start(std::nullopt);
    controller->startSharing();
    lines("VELMORA_CONNECTING_RELAY\nVELMORA_STREAM_ROOM code=abc123\nVELMORA_LISTENERS count=2\n");
    HostWindow& window = *surfaces->window();
    // The grab below reads pixels off the screen, so the window must be mapped first; the short
    // wait after it leaves time for painting to arrive.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(200);

    // What the X server shows, not what the widgets would paint offscreen.
    const QPixmap screenshot =
        window.screen()->grabWindow(0, window.geometry().x(), window.geometry().y(),
                                    window.geometry().width(), window.geometry().height());
    ASSERT_FALSE(screenshot.isNull());
    // The whole code fits beside the QR code, not cut short.
    const QToolButton& code = *window.codeButton;
    // Compares the width the text needs in the button's font, plus its icon, with the width the
    // layout gave it.
    EXPECT_LE(QFontMetrics(code.font()).horizontalAdvance(code.text()) + code.iconSize().width(),
              code.width());
    QDir().mkpath(TEST_ARTIFACTS);
    const QString path = QString(TEST_ARTIFACTS) + "/velmora-window-live.png";
    ASSERT_TRUE(screenshot.save(path, "PNG"));
    std::printf("screenshot: %s\n", path.toLocal8Bit().constData());
    // Checks the whole chain from the controller's link through layout and painting to the saved
    // picture.
    EXPECT_EQ(decodeQRCode(path), *controller->inviteURL());
}

TEST_F(DesktopSessionTest, ASecondInstanceBringsTheFirstWindowForwardAndExitsZero) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    start(std::nullopt);
    // Claims the same directory that the second process gets as XDG_RUNTIME_DIR, which is how the
    // two find each other.
    SingleInstance first(runtime.path());
    ASSERT_TRUE(first.claim());
    first.activated = [this] { controller->showWindow(); };
    HostWindow& window = *surfaces->window();
    // Hidden first, so that the window being visible at the end shows that the activation arrived.
    window.hide();
    ASSERT_FALSE(window.isVisible());

    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    second.setProcessEnvironment(environment);
    second.start(VELMORA_EXECUTABLE, {});
    // qWaitFor keeps this process's event loop turning while the second one runs, so the first
    // instance can respond to it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // The callback may run after the second process has exited, so visibility is waited for, not
    // read once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 5000));
}

/// Whether the host's bridge answers a status request.
bool bridgeAnswers() {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", 43117);
    if (!socket.waitForConnected(500)) return false;
    // "Connection: close" makes the server end the connection after its reply, which lets the read
    // loop below finish without waiting out its one-second timeout.
    socket.write("GET /status HTTP/1.1\r\nHost: 127.0.0.1:43117\r\nConnection: close\r\n\r\n");
    if (!socket.waitForBytesWritten(500)) return false;
    QByteArray reply;
    while (socket.waitForReadyRead(1000)) reply += socket.readAll();
    return reply.startsWith("HTTP/1.1 200");
}

TEST_F(DesktopSessionTest, LaterArgumentsDoNotReachQtAndOnlyOneHostRuns) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");

    // Qt would abort on an unknown platform named on the command line.
    QProcess host;
    host.setProcessEnvironment(environment);
    // The bad platform arguments follow the program name; a host that still comes up and answers
    // has kept them away from Qt.
    host.start(VELMORA_EXECUTABLE, {"-platform", "no-such-platform"});
    ASSERT_TRUE(host.waitForStarted(5000));
    EXPECT_TRUE(QTest::qWaitFor([] { return bridgeAnswers(); }, 20000))
        << host.readAllStandardError().toStdString();
    // The bridge could be answered by some other process on that port, so the host itself must be
    // running too.
    EXPECT_EQ(host.state(), QProcess::Running);

    QProcess second;
    second.setProcessEnvironment(environment);
    // Shares the host's environment, and with it the runtime directory, so it should find the
    // running host and leave with 0.
    second.start(VELMORA_EXECUTABLE, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(host.state(), QProcess::Running);

    // Asks politely first and kills after ten seconds, so no host is left holding the bridge's
    // port for a later test.
    host.terminate();
    if (!QTest::qWaitFor([&] { return host.state() == QProcess::NotRunning; }, 10000)) host.kill();
    host.waitForFinished(5000);
}

}  // namespace
}  // namespace velmora::testing
