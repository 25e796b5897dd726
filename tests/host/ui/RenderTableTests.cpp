// Every phase and ending, read back from the real window, tray menu and tray icon.
#include <functional>
#include <optional>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "host/ui/SurfacesFixture.hpp"

namespace velmora::testing {
namespace {

using Status = AudioCapturePermission::Status;

// The tray tints: blue while live, orange when muted, reconnecting or refused permission, red
// after an ending that needs attention.
const QColor blue(0x0a, 0x84, 0xff);
const QColor orange(0xff, 0x95, 0x00);
const QColor red(0xff, 0x3b, 0x30);

const char* const liveDetail =
    "Play anything on this Mac. Listeners join by scanning the code with a phone camera or "
    "entering it in Velmora.";
const char* const mutedDetail =
    "The room stays open, but listeners hear silence. This Mac still plays as normal.";
// Used twice: alone for the ready phase, and after "Permission granted. " once the permission has
// come through.
const char* const readyDetail =
    "Start a room, then play anything — everything this Mac plays goes to your listeners.";

// One phase: how to get there, and what the window, the menu and the tray icon must then show. The
// defaults describe an idle app without a room, so a row sets only what differs, apart from the
// status, detail and button texts, which default to empty and have to be filled in.
struct Row {
    const char* name = "";
    // Drives the fixture into the phase; it is stored here and called only when the row's test
    // runs.
    std::function<void(SurfacesTest&)> reach;
    // Window.
    std::string status;
    std::string detail;
    // Whether the invite panel shows. The same value is expected of the code button's enabled
    // state.
    bool panel = false;
    // The code button is checked even while the panel is hidden, and without a room it must hold
    // this dash.
    std::string code = "—";
    std::string listeners = "No one is listening yet";
    std::string primary;
    bool primaryEnabled = true;
    // Stands for the mute control in both places: the window's button and the menu's item must
    // appear, vanish and be worded together.
    std::optional<std::string> mute;       // none: hidden
    std::optional<std::string> secondary;  // none: hidden
    // Tray menu.
    std::string menuState;
    std::string menuPrimary;
    bool menuPrimaryEnabled = true;
    bool menuCopy = false;
    // Tray icon.
    std::string symbol = "waveform.circle";
    std::optional<QColor> tint;  // none: a template in the palette's text colour
    std::string toolTip = "Velmora";
    bool glow = false;
};

// GoogleTest finds this by its argument type and prints the row's name in messages, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Sets the four values that every row needs; the caller still has to set the primary button and
// the menu texts.
Row makeRow(const char* name, std::function<void(SurfacesTest&)> reach, std::string status,
            std::string detail) {
    Row row;
    row.name = name;
    row.reach = std::move(reach);
    row.status = std::move(status);
    row.detail = std::move(detail);
    return row;
}

// The helpers from here on build on one another: startRun, then connecting, then live, then
// liveWith, each feeding the next worker line. A change to an early step therefore affects the
// rows of all later phases.
void startRun(SurfacesTest& t) {
    t.start();
    t.controller->startSharing();
}
void connecting(SurfacesTest& t) {
    startRun(t);
    t.lines("VELMORA_CONNECTING_RELAY\n");
}
void live(SurfacesTest& t) {
    connecting(t);
    t.lines("VELMORA_STREAM_ROOM code=abc123\n");
}
void liveWith(SurfacesTest& t, const std::string& more) {
    live(t);
    t.lines(more);
}
/// A run that reached live and then ended with `lines` and `status`.
std::function<void(SurfacesTest&)> endedWith(std::string lines, int status, bool crashed = false) {
    // Captures by value, because the returned function runs long after endedWith's parameters are
    // gone.
    return [lines, status, crashed](SurfacesTest& t) {
        live(t);
        // With no lines, the exit status alone has to explain the ending.
        if (!lines.empty()) t.lines(lines);
        t.exitWorker(status, crashed);
    };
}

// An ended run always offers Start Sharing again, and its title appears both as the window's
// status and as the menu's first line. It shows no panel, mute or copy item, so those defaults
// stay.
Row endedRow(const char* name, std::function<void(SurfacesTest&)> reach, std::string title,
             std::string detail, bool quiet = false) {
    // The title is copied, not moved, because the menu state below needs it again.
    Row row = makeRow(name, std::move(reach), title, std::move(detail));
    row.primary = "Start Sharing";
    row.menuState = title;
    row.menuPrimary = "Start Sharing";
    // A quiet ending keeps the idle icon and tool tip; the others put up the red warning triangle.
    if (!quiet) {
        row.symbol = "exclamationmark.triangle.fill";
        row.tint = red;
        row.toolTip = "Velmora stopped sharing — Stopped";
    }
    return row;
}

// Builds the table in phase order. push_back copies the row, so a block can go on editing the same
// variable for its next case; whatever isn't reassigned carries over, which makes the order within
// a block matter.
std::vector<Row> rows() {
    std::vector<Row> table;
    {
        Row row = makeRow(
            "ready", [](SurfacesTest& t) { t.start(); }, "Ready to share", readyDetail);
        row.primary = "Start Sharing";
        row.menuState = "Ready to share";
        row.menuPrimary = "Start Sharing";
        table.push_back(row);
        // Keeps the ready row's buttons and menu, and changes only the way there and the detail.
        row.name = "readyAfterPermissionGranted";
        row.reach = [](SurfacesTest& t) {
            t.start(true, Status::notDetermined);
            t.permission->current = Status::authorized;
            t.controller->refreshPermission();
        };
        row.detail = std::string("Permission granted. ") + readyDetail;
        table.push_back(row);
    }
    {
        Row row = makeRow(
            "needsPermission", [](SurfacesTest& t) { t.start(true, Status::notDetermined); },
            "Allow Velmora to hear this Mac",
            "Velmora shares everything this Mac plays — music, videos, calls — with the people "
            "you invite. macOS will ask you once to allow System Audio Recording.");
        row.primary = "Allow Audio Capture…";
        row.menuState = row.status;
        row.menuPrimary = "Allow Audio Capture…";
        table.push_back(row);
    }
    {
        Row row = makeRow(
            "permissionDenied", [](SurfacesTest& t) { t.start(true, Status::denied); },
            "Audio capture is turned off",
            "Velmora can’t hear this Mac until you allow it. In System Settings → Privacy & "
            "Security → Screen & System Audio Recording, turn on Velmora for Mac under “System "
            "Audio Recording Only”, then come back here.");
        row.primary = "Open System Settings";
        row.secondary = "Check Again";
        row.menuState = row.status;
        // The menu wording ends in an ellipsis and the window's button does not, so the two can't
        // be filled from one value.
        row.menuPrimary = "Open System Settings…";
        row.symbol = "exclamationmark.triangle.fill";
        row.tint = orange;
        row.toolTip = "Velmora needs permission";
        table.push_back(row);
    }
    {
        // The run has started but the worker has not reported anything yet.
        Row row = makeRow("starting", startRun, "Starting…", "Getting this Mac’s sound ready.");
        row.primary = "Cancel";
        row.menuState = "Starting…";
        row.menuPrimary = "Cancel";
        table.push_back(row);
    }
    {
        Row row = makeRow("connectingFirstAttempt", connecting, "Connecting to Velmora…",
                          "Opening your room.");
        row.primary = "Cancel";
        row.menuState = row.status;
        row.menuPrimary = "Cancel";
        table.push_back(row);
        row.name = "connectingSecondAttempt";
        // The attempt number reaches the detail text; the status, Cancel and the menu stay as in
        // the first attempt.
        row.reach = [](SurfacesTest& t) {
            connecting(t);
            t.lines("VELMORA_RELAY_CONNECTING attempt=2\n");
        };
        row.detail =
            "Still trying to reach Velmora’s server (attempt 2). Check this Mac’s internet "
            "connection.";
        table.push_back(row);
    }
    {
        Row row =
            makeRow("liveWithoutListeners", live, "Sharing — waiting for listeners", liveDetail);
        row.panel = true;
        // The worker reports abc123; the app shows it in capitals with a hyphen in the middle.
        row.code = "ABC-123";
        row.primary = "Stop Sharing";
        row.mute = "Mute for Listeners";
        row.menuState = "Live · Room ABC-123 · No one is listening yet";
        row.menuPrimary = "Stop Sharing";
        row.menuCopy = true;
        row.symbol = "waveform.circle.fill";
        row.tint = blue;
        row.toolTip = "Velmora is sharing — Live";
        row.glow = true;
        table.push_back(row);

        // The live rows that follow inherit the panel, code, buttons, symbol, tint and glow from
        // the one above.
        row.name = "liveWithOneListener";
        row.reach = [](SurfacesTest& t) { liveWith(t, "VELMORA_LISTENERS count=1\n"); };
        // One listener is "1 person" and three are "3 people", so both forms are covered in the
        // status, the panel and the menu.
        row.status = "Sharing to 1 person listening";
        row.listeners = "1 person listening";
        row.menuState = "Live · Room ABC-123 · 1 person listening";
        table.push_back(row);

        row.name = "liveWithThreeListeners";
        row.reach = [](SurfacesTest& t) { liveWith(t, "VELMORA_LISTENERS count=3\n"); };
        row.status = "Sharing to 3 people listening";
        row.listeners = "3 people listening";
        row.menuState = "Live · Room ABC-123 · 3 people listening";
        table.push_back(row);

        row.name = "liveAfterTheOutputChanged";
        row.reach = [](SurfacesTest& t) {
            // The change of output replaces only the detail; the count of three fed before it must
            // still show.
            liveWith(t, "VELMORA_LISTENERS count=3\nVELMORA_OUTPUT_CHANGED name=USB Headset\n");
        };
        row.detail = "This Mac now plays through USB Headset. Listeners are not affected.";
        table.push_back(row);

        row.name = "liveMutedForListeners";
        row.reach = [](SurfacesTest& t) {
            // The output change is fed before the mute, so this also shows that the muted detail
            // takes the place of the one about the output.
            liveWith(t,
                     "VELMORA_LISTENERS count=3\nVELMORA_OUTPUT_CHANGED name=USB Headset\n"
                     "VELMORA_STREAM_MUTED muted=true\n");
        };
        row.status = "Muted for listeners";
        row.detail = mutedDetail;
        row.mute = "Unmute for Listeners";
        // The menu line drops the listener count while muted, but the window's listener label,
        // carried over from the row above, still expects three people.
        row.menuState = "Muted · Room ABC-123";
        row.symbol = "speaker.slash.circle.fill";
        row.tint = orange;
        row.toolTip = "Velmora is muted for listeners — Muted";
        // Has to be reset by hand, because the live rows above switched it on.
        row.glow = false;
        table.push_back(row);
    }
    {
        // The listener count was never fed here, so the label keeps its default of no one
        // listening. Muting and copying the link remain available while the connection is down.
        Row row = makeRow(
            "reconnecting", [](SurfacesTest& t) { liveWith(t, "VELMORA_RELAY_INTERRUPTED\n"); },
            "Connection lost — reconnecting…",
            "Listeners will hear sound again as soon as the connection is back. The room code "
            "stays the same.");
        row.panel = true;
        row.code = "ABC-123";
        row.primary = "Stop Sharing";
        row.mute = "Mute for Listeners";
        row.menuState = "Reconnecting · Room ABC-123";
        row.menuPrimary = "Stop Sharing";
        row.menuCopy = true;
        row.symbol = "arrow.triangle.2.circlepath.circle.fill";
        row.tint = orange;
        row.toolTip = "Velmora is reconnecting — Reconnecting";
        table.push_back(row);
    }
    {
        Row row = makeRow(
            "stoppingWithARoom",
            [](SurfacesTest& t) {
                live(t);
                // The worker's exit is not fed, so the app stays in this phase and doesn't move on
                // to an ending.
                t.controller->requestStop(StopCause::user);
            },
            "Stopping…", "Closing the room and giving this Mac its normal sound back.");
        row.panel = true;
        row.code = "ABC-123";
        // The window's button changes its wording while the menu keeps "Stop Sharing"; both are
        // disabled, so a stop can't be asked for twice.
        row.primary = "Stopping…";
        row.primaryEnabled = false;
        row.menuState = "Stopping…";
        row.menuPrimary = "Stop Sharing";
        row.menuPrimaryEnabled = false;
        // The room code is still on show, so copying stays possible although muting is gone.
        row.menuCopy = true;
        table.push_back(row);
    }

    // Text after the kind is a message meant for the user and becomes the detail word for word.
    table.push_back(
        endedRow("endedRelayRefusedWithMessage",
                 endedWith("VELMORA_FAILURE kind=relay-refused The room list is full.\n", 5),
                 "Couldn’t open a room", "The room list is full."));
    // The same kind and exit status as above, but without a message: the title and detail fall
    // back to wording about the connection.
    table.push_back(endedRow(
        "endedRelayRefusedWithoutMessage", endedWith("VELMORA_FAILURE kind=relay-refused\n", 5),
        "Can’t reach Velmora",
        "Velmora couldn’t reach its server. Check this Mac’s internet connection, then try "
        "again."));
    {
        // Here the text after the kind, "no tap", must not appear; the user gets fixed advice and
        // a button to the settings instead.
        Row row =
            endedRow("endedCaptureFailed", endedWith("VELMORA_FAILURE kind=capture no tap\n", 6),
                     "Couldn’t capture this Mac’s sound",
                     "macOS didn’t let Velmora capture this Mac’s sound. Check Privacy & "
                     "Security → Screen & System Audio Recording, then try again.");
        row.secondary = "Open System Settings";
        table.push_back(row);
    }
    // Exit status 0 without a failure line is an ordinary stop, and the only quiet ending in the
    // table.
    table.push_back(endedRow("endedStopped", endedWith("", 0), "Sharing stopped",
                             "This Mac’s sound is back to normal. Start again whenever you’re "
                             "ready.",
                             /*quiet=*/true));
    // The worker exits with 0 as in an ordinary stop, so only the cause given to requestStop tells
    // the two apart. This one does raise the warning icon.
    table.push_back(endedRow(
        "endedSleep",
        [](SurfacesTest& t) {
            live(t);
            t.controller->requestStop(StopCause::sleep);
            t.exitWorker(0);
        },
        "Sharing stopped when the Mac went to sleep",
        "The Mac went to sleep, so the room closed and listeners were disconnected. Start again "
        "for a new room."));
    // For exit status 3 the reason in the worker's line picks the detail; this row and the next
    // two share one title.
    table.push_back(endedRow(
        "endedRoomIdle", endedWith("VELMORA_SESSION_ENDED reason=room-idle\n", 3),
        "The room has closed",
        "The room closed after a long time with no activity. Start again for a new room code."));
    table.push_back(endedRow(
        "endedRoomMaxLifetime", endedWith("VELMORA_SESSION_ENDED reason=room-max-lifetime\n", 3),
        "The room has closed",
        "This room reached its maximum length and closed. Start again for a new room code."));
    table.push_back(endedRow(
        "endedRoomLost", endedWith("VELMORA_SESSION_ENDED reason=reconnect-limit\n", 3),
        "The room has closed",
        "The connection to Velmora was lost for too long, or kept dropping, so the room closed. "
        "Start again for a new room code."));
    // No line is fed, so status 4 by itself must be read as a change of output.
    table.push_back(endedRow("endedOutputChanged", endedWith("", 4),
                             "Sharing stopped: audio output changed",
                             "This Mac switched to an audio output Velmora can’t follow "
                             "mid-room. Start again to share through the new output."));
    // Status 1 with no explanation gets the general wording.
    table.push_back(endedRow("endedUnexpected", endedWith("", 1), "Sharing stopped unexpectedly",
                             "Something went wrong. Start again; if it keeps happening, quit and "
                             "reopen Velmora."));
    // The crash flag, not the number, sets this apart from an ordinary exit with an error.
    table.push_back(endedRow(
        "endedCrashed", endedWith("", 9, /*crashed=*/true), "Velmora stopped unexpectedly",
        "Velmora’s audio helper quit unexpectedly. Listeners may still see the room for a few "
        "minutes before it closes. Start again for a new room."));
    return table;
}

// Joins the fixture with a Row parameter, so every row runs as a test of its own with fresh
// surfaces to drive.
class RenderTableTest : public SurfacesTest, public ::testing::WithParamInterface<Row> {};

TEST_P(RenderTableTest, WindowMenuAndTrayShowThePhase) {
    const Row& row = GetParam();
    row.reach(*this);
    // A fatal assertion inside a helper only returns from that helper, so this stops the test
    // before it uses surfaces that may not be there.
    ASSERT_FALSE(HasFatalFailure());
    HostWindow& window = *surfaces->window();
    StatusItem& item = *surfaces->statusItem();

    EXPECT_EQ(window.statusLabel->text().toStdString(), row.status);
    EXPECT_EQ(window.detailLabel->text().toStdString(), row.detail);
    // isHidden() reads the widget's own setting, while isVisible() would also be false whenever
    // the window around it isn't shown.
    EXPECT_EQ(!window.invitePanel->isHidden(), row.panel);
    EXPECT_EQ(window.codeButton->text().toStdString(), row.code);
    EXPECT_EQ(window.codeButton->isEnabled(), row.panel);
    EXPECT_EQ(window.listenersLabel->text().toStdString(), row.listeners);
    EXPECT_EQ(window.primaryButton->text().toStdString(), row.primary);
    EXPECT_EQ(window.primaryButton->isEnabled(), row.primaryEnabled);
    EXPECT_EQ(!window.muteButton->isHidden(), row.mute.has_value());
    // The button's wording matters only while it can be seen; for hidden buttons the text is left
    // unchecked. The secondary button is treated the same way.
    if (row.mute) {
        EXPECT_EQ(window.muteButton->text().toStdString(), *row.mute);
    }
    EXPECT_EQ(!window.secondaryButton->isHidden(), row.secondary.has_value());
    if (row.secondary) {
        EXPECT_EQ(window.secondaryButton->text().toStdString(), *row.secondary);
    }

    EXPECT_EQ(item.menuStateItem->text().toStdString(), row.menuState);
    // The first menu line only informs, so it must be disabled in every phase.
    EXPECT_FALSE(item.menuStateItem->isEnabled());
    EXPECT_EQ(item.menuPrimaryItem->text().toStdString(), row.menuPrimary);
    EXPECT_EQ(item.menuPrimaryItem->isEnabled(), row.menuPrimaryEnabled);
    EXPECT_EQ(item.menuMuteItem->isVisible(), row.mute.has_value());
    // A hidden mute item must be disabled as well, and a visible one enabled; the copy item below
    // follows the same rule.
    EXPECT_EQ(item.menuMuteItem->isEnabled(), row.mute.has_value());
    if (row.mute) {
        EXPECT_EQ(item.menuMuteItem->text().toStdString(), *row.mute);
    }
    EXPECT_EQ(item.menuCopyItem->isVisible(), row.menuCopy);
    EXPECT_EQ(item.menuCopyItem->isEnabled(), row.menuCopy);

    EXPECT_EQ(item.symbolName().toStdString(), row.symbol);
    // The palette is read here, not in the table, because the rows are built before any test runs
    // and so can't rely on a Qt application.
    const QColor expectedTint =
        row.tint ? *row.tint : QApplication::palette().color(QPalette::WindowText);
    // name() gives #rrggbb without the alpha value, so a partly transparent icon can still match
    // its tint.
    EXPECT_EQ(dominantColor(item.trayIcon().icon()).name().toStdString(),
              expectedTint.name().toStdString());
    EXPECT_EQ(item.trayIcon().toolTip().toStdString(), row.toolTip);
    EXPECT_EQ(item.glow().isRunning(), row.glow);
}

// The row's name becomes the last part of the test's name, as in
// EveryPhase/RenderTableTest.WindowMenuAndTrayShowThePhase/ready. GoogleTest needs these names to
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(EveryPhase, RenderTableTest, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::testing
