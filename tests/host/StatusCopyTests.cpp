/*
 * Pins the text shown for a sharing session, word for word. A table pairs a phase and a context
 * with the expected status and detail, and each row goes through copy(). Rows for an ended run
 * also go through endingDetail(), which has to give the same detail, so that the window and the
 * notification explain an ending alike. A separate test fixes how a number of listeners is put
 * into words. The functions are called directly with plain values, so no controller or worker is
 * involved and the order of the rows does not matter.
 */
#include <gtest/gtest.h>

#include "host/StatusCopy.hpp"

namespace {

using namespace velmora;
using Kind = Phase::Kind;
using EndingKind = Ending::Kind;

// Every phase and every ending with the exact words the user reads: a changed apostrophe, dash
// or ellipsis in any of them is a regression.
TEST(StatusCopyTest, EveryPhaseAndEndingHasItsExactTitleAndDetail) {
    struct Case {
        Phase phase;
        CopyContext context;
        const char* status;
        const char* detail;
    };
    // The default context, for rows where the phase alone settles the text.
    const CopyContext plain;
    // The values go by position, and the rows below show what each one does: muted, number of
    // listeners, note about the output, and permission granted. The last puts “Permission
    // granted.” in front of the ready text. Reordering the fields would silently change the
    // meaning of these lists wherever the types still fit.
    const CopyContext granted{false, 0, std::nullopt, true};
    // The live detail when nothing takes its place: a note replaces it, and muting replaces both.
    const char* playAnything =
        "Play anything on this Mac. Listeners join by scanning the code with a phone camera or "
        "entering it in Velmora.";
    // Three endings share this title, so only the detail tells the user why the room is gone.
    const char* roomClosed = "The room has closed";
    // Attempts 0 and 1 read alike; from 2 on the detail gives the number, as the row with 17
    // confirms. Among the live rows muting wins: with 3 listeners and a note, neither the 3 nor
    // the note is shown. A refusal's message is shown as it came, with a fixed sentence standing
    // in when it is empty. A capture failure's message is left out of the text, which the row with
    // “secret detail” checks.
    const Case cases[] = {
        {Phase::connecting(0), plain, "Connecting to Velmora…", "Opening your room."},
        {Phase::connecting(1), plain, "Connecting to Velmora…", "Opening your room."},
        {Phase::connecting(2), plain, "Connecting to Velmora…",
         "Still trying to reach Velmora’s server (attempt 2). Check this Mac’s internet "
         "connection."},
        {Phase::connecting(17), plain, "Connecting to Velmora…",
         "Still trying to reach Velmora’s server (attempt 17). Check this Mac’s internet "
         "connection."},
        {Phase::of(Kind::needsPermission), plain, "Allow Velmora to hear this Mac",
         "Velmora shares everything this Mac plays — music, videos, calls — with the people you "
         "invite. macOS will ask you once to allow System Audio Recording."},
        {Phase::of(Kind::permissionDenied), plain, "Audio capture is turned off",
         "Velmora can’t hear this Mac until you allow it. In System Settings → Privacy & Security "
         "→ Screen & System Audio Recording, turn on Velmora for Mac under “System Audio "
         "Recording Only”, then come back here."},
        {Phase::of(Kind::ready), plain, "Ready to share",
         "Start a room, then play anything — everything this Mac plays goes to your listeners."},
        {Phase::of(Kind::ready), granted, "Ready to share",
         "Permission granted. Start a room, then play anything — everything this Mac plays goes "
         "to your listeners."},
        {Phase::of(Kind::starting), plain, "Starting…", "Getting this Mac’s sound ready."},
        {Phase::of(Kind::live),
         {false, 0, std::nullopt, false},
         "Sharing — waiting for listeners",
         playAnything},
        {Phase::of(Kind::live),
         {false, 1, std::nullopt, false},
         "Sharing to 1 person listening",
         playAnything},
        {Phase::of(Kind::live),
         {false, 12, std::string("Note."), false},
         "Sharing to 12 people listening",
         "Note."},
        {Phase::of(Kind::live),
         {true, 3, std::string("Note."), false},
         "Muted for listeners",
         "The room stays open, but listeners hear silence. This Mac still plays as normal."},
        {Phase::of(Kind::reconnecting), plain, "Connection lost — reconnecting…",
         "Listeners will hear sound again as soon as the connection is back. The room code stays "
         "the same."},
        {Phase::of(Kind::stopping), plain, "Stopping…",
         "Closing the room and giving this Mac its normal sound back."},
        {Phase::ended(Ending::relayRefused("Too many rooms.")), plain, "Couldn’t open a room",
         "Too many rooms."},
        {Phase::ended(Ending::relayRefused("")), plain, "Couldn’t open a room",
         "Velmora’s server couldn’t open a room right now. Try again shortly."},
        {Phase::ended(Ending::captureFailed("secret detail")), plain,
         "Couldn’t capture this Mac’s sound",
         "macOS didn’t let Velmora capture this Mac’s sound. Check Privacy & Security → Screen & "
         "System Audio Recording, then try again."},
        {Phase::ended(Ending::of(EndingKind::stopped)), plain, "Sharing stopped",
         "This Mac’s sound is back to normal. Start again whenever you’re ready."},
        {Phase::ended(Ending::of(EndingKind::sleep)), plain,
         "Sharing stopped when the Mac went to sleep",
         "The Mac went to sleep, so the room closed and listeners were disconnected. Start again "
         "for a new room."},
        {Phase::ended(Ending::of(EndingKind::roomIdle)), plain, roomClosed,
         "The room closed after a long time with no activity. Start again for a new room code."},
        {Phase::ended(Ending::of(EndingKind::roomMaxLifetime)), plain, roomClosed,
         "This room reached its maximum length and closed. Start again for a new room code."},
        {Phase::ended(Ending::of(EndingKind::roomLost)), plain, roomClosed,
         "The connection to Velmora was lost for too long, or kept dropping, so the room closed. "
         "Start again for a new room code."},
        {Phase::ended(Ending::of(EndingKind::relayUnreachable)), plain, "Can’t reach Velmora",
         "Velmora couldn’t reach its server. Check this Mac’s internet connection, then try "
         "again."},
        {Phase::ended(Ending::of(EndingKind::outputChanged)), plain,
         "Sharing stopped: audio output changed",
         "This Mac switched to an audio output Velmora can’t follow mid-room. Start again to "
         "share through the new output."},
        {Phase::ended(Ending::of(EndingKind::unexpected)), plain, "Sharing stopped unexpectedly",
         "Something went wrong. Start again; if it keeps happening, quit and reopen Velmora."},
        {Phase::ended(Ending::of(EndingKind::crashed)), plain, "Velmora stopped unexpectedly",
         "Velmora’s audio helper quit unexpectedly. Listeners may still see the room for a few "
         "minutes before it closes. Start again for a new room."},
    };
    for (const auto& c : cases) {
        // Many rows share the ended phase, so the trace adds the expected title to the phase name
        // to narrow down the row that failed.
        SCOPED_TRACE(std::string(caseName(c.phase.kind)) + ": " + c.status);
        const StatusCopy shown = copy(c.phase, c.context);
        EXPECT_EQ(shown.status, c.status);
        EXPECT_EQ(shown.detail, c.detail);
        // The sharing-stopped notification reuses the ending's detail.
        if (c.phase.kind == Kind::ended) {
            EXPECT_EQ(endingDetail(c.phase.ending), c.detail);
        }
    }
}

// Zero has a sentence of its own, 1 takes the singular and larger numbers take the plural. Large
// counts are plain digits, so 1000 gets no separator. The live title words zero differently, as
// “waiting for listeners”, so the two have to be kept up separately.
TEST(StatusCopyTest, ListenersText) {
    EXPECT_EQ(listenersText(0), "No one is listening yet");
    EXPECT_EQ(listenersText(1), "1 person listening");
    EXPECT_EQ(listenersText(2), "2 people listening");
    EXPECT_EQ(listenersText(1000), "1000 people listening");
}

}  // namespace
