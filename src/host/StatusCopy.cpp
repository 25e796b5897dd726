/*
 * Chooses the title and detail text a user reads for the host's current phase. `copy` switches on
 * the phase and, for `ready` and `live`, refines the choice from the context; an ended phase is
 * handed to `endingTitle` and `endingDetail`, which switch on the ending's kind. The functions
 * keep no state, so the same phase and context give the same text each time. A new phase or ending
 * kind needs its own case here, or it falls through to the generic or empty text after the switch.
 */
#include "host/StatusCopy.hpp"

#include <QString>

namespace velmora {
namespace {

// Gives the headline for an ended run. It depends on the kind alone; `ending.message` is not read
// here.
std::string endingTitle(const Ending& ending) {
    using Kind = Ending::Kind;
    switch (ending.kind) {
        case Kind::relayRefused: return "Couldn’t open a room";
        case Kind::captureFailed: return "Couldn’t capture this Mac’s sound";
        case Kind::stopped: return "Sharing stopped";
        case Kind::sleep: return "Sharing stopped when the Mac went to sleep";
        // These three share one headline because the outcome is the same for the user;
        // `endingDetail` tells the causes apart.
        case Kind::roomIdle:
        case Kind::roomMaxLifetime:
        case Kind::roomLost: return "The room has closed";
        case Kind::relayUnreachable: return "Can’t reach Velmora";
        case Kind::outputChanged: return "Sharing stopped: audio output changed";
        case Kind::unexpected: return "Sharing stopped unexpectedly";
        case Kind::crashed: return "Velmora stopped unexpectedly";
    }
    return "Sharing stopped";
}

// Goes through `QString` so that the UTF-8 text is lowered as Unicode characters rather than byte
// by byte.
std::string toLower(const std::string& text) {
    return QString::fromStdString(text).toLower().toStdString();
}

}  // namespace

// Zero and one need their own wording; other counts take the plural, so 3 gives "3 people
// listening".
std::string listenersText(int listenerCount) {
    if (listenerCount == 0) return "No one is listening yet";
    if (listenerCount == 1) return "1 person listening";
    return std::to_string(listenerCount) + " people listening";
}

std::string endingDetail(const Ending& ending) {
    using Kind = Ending::Kind;
    switch (ending.kind) {
        // The one kind whose own message is shown to the user, unchanged. An empty message falls
        // back to the fixed text, so the detail is not left blank; the other kinds ignore
        // `ending.message`.
        case Kind::relayRefused:
            if (!ending.message.empty()) return ending.message;
            return "Velmora’s server couldn’t open a room right now. Try again shortly.";
        case Kind::captureFailed:
            return "macOS didn’t let Velmora capture this Mac’s sound. Check Privacy & Security → "
                   "Screen & System Audio Recording, then try again.";
        case Kind::stopped:
            return "This Mac’s sound is back to normal. Start again whenever you’re ready.";
        case Kind::sleep:
            return "The Mac went to sleep, so the room closed and listeners were disconnected. "
                   "Start again for a new room.";
        case Kind::roomIdle:
            return "The room closed after a long time with no activity. Start again for a new room "
                   "code.";
        case Kind::roomMaxLifetime:
            return "This room reached its maximum length and closed. Start again for a new room "
                   "code.";
        case Kind::roomLost:
            return "The connection to Velmora was lost for too long, or kept dropping, so the room "
                   "closed. Start again for a new room code.";
        case Kind::relayUnreachable:
            return "Velmora couldn’t reach its server. Check this Mac’s internet connection, then "
                   "try again.";
        case Kind::outputChanged:
            return "This Mac switched to an audio output Velmora can’t follow mid-room. Start "
                   "again "
                   "to share through the new output.";
        case Kind::unexpected:
            return "Something went wrong. Start again; if it keeps happening, quit and reopen "
                   "Velmora.";
        case Kind::crashed:
            return "Velmora’s audio helper quit unexpectedly. Listeners may still see the room for "
                   "a "
                   "few minutes before it closes. Start again for a new room.";
    }
    return {};
}

// Returns the title first and the detail second. The context matters only in `ready` and `live`;
// the other phases give the same text whatever it holds.
StatusCopy copy(const Phase& phase, const CopyContext& context) {
    using Kind = Phase::Kind;
    switch (phase.kind) {
        case Kind::connecting:
            // Attempts below 2 get the calm wording. From the second on, the title stays the same
            // and the detail names the number: attempt 3 gives "(attempt 3)" and a hint to check
            // the connection.
            if (phase.attempt < 2) return {"Connecting to Velmora…", "Opening your room."};
            return {"Connecting to Velmora…", "Still trying to reach Velmora’s server (attempt " +
                                                  std::to_string(phase.attempt) +
                                                  "). Check this Mac’s internet connection."};
        case Kind::needsPermission:
            return {"Allow Velmora to hear this Mac",
                    "Velmora shares everything this Mac plays — music, videos, calls — with the "
                    "people you invite. macOS will ask you once to allow System Audio Recording."};
        case Kind::permissionDenied:
            return {
                "Audio capture is turned off",
                "Velmora can’t hear this Mac until you allow it. In System Settings → Privacy & "
                "Security → Screen & System Audio Recording, turn on Velmora for Mac under "
                "“System Audio Recording Only”, then come back here."};
        case Kind::ready:
            // Only the detail differs: it confirms the permission when it was granted during this
            // session.
            if (context.grantedThisSession) {
                return {
                    "Ready to share",
                    "Permission granted. Start a room, then play anything — everything this Mac "
                    "plays goes to your listeners."};
            }
            return {"Ready to share",
                    "Start a room, then play anything — everything this Mac plays goes to your "
                    "listeners."};
        case Kind::starting: return {"Starting…", "Getting this Mac’s sound ready."};
        case Kind::live: {
            // Tested before the listener count and the output note, so while muted neither of them
            // appears.
            if (context.castMuted) {
                return {"Muted for listeners",
                        "The room stays open, but listeners hear silence. This Mac still plays as "
                        "normal."};
            }
            // Zero has to be caught before `listenersText` is used, or the title would read
            // "Sharing to no one is listening yet". A count of 2 gives "Sharing to 2 people
            // listening".
            std::string status =
                context.listenerCount == 0
                    ? "Sharing — waiting for listeners"
                    : "Sharing to " + toLower(listenersText(context.listenerCount));
            // An output note replaces the joining hint entirely rather than being added to it. A
            // note that is present but empty still counts, and leaves the detail blank.
            std::string detail = context.outputNote.value_or(
                "Play anything on this Mac. Listeners join by scanning the code with a phone "
                "camera "
                "or entering it in Velmora.");
            return {std::move(status), std::move(detail)};
        }
        case Kind::reconnecting:
            return {
                "Connection lost — reconnecting…",
                "Listeners will hear sound again as soon as the connection is back. The room code "
                "stays the same."};
        case Kind::stopping:
            return {"Stopping…", "Closing the room and giving this Mac its normal sound back."};
        case Kind::ended: return {endingTitle(phase.ending), endingDetail(phase.ending)};
    }
    return {};
}

}  // namespace velmora
