/*
 * Translates the controller's phase into the few states the bridge reports, and writes them as
 * JSON. bridgeStatus picks the state and sentence, borrowing the wording of StatusCopy for
 * starting and ended phases, and encode serialises the result.
 */
#include "host/bridge/MacBridgeStatus.hpp"

#include <nlohmann/json.hpp>

#include "host/StatusCopy.hpp"

namespace velmora {

std::string encode(const MacBridgeStatus& status) {
    try {
        // The ordered variant keeps keys in insertion order; the plain json type would sort them
        // by name.
        nlohmann::ordered_json object;
        object["state"] = status.state;
        if (status.roomCode) object["roomCode"] = *status.roomCode;
        object["message"] = status.message;
        object["muted"] = status.muted;
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be written; the page then sees an empty object.
        return "{}";
    }
}

MacBridgeStatus bridgeStatus(const Phase& phase, const std::optional<std::string>& roomCode,
                             bool castMuted) {
    using Kind = Phase::Kind;
    // There is no default branch; a value that matches no case leaves the switch and is reported
    // as unavailable.
    switch (phase.kind) {
        case Kind::needsPermission:
        case Kind::permissionDenied:
            return {"error", std::nullopt,
                    "Open Velmora for Mac and allow audio capture, then try again.", false};
        case Kind::ready: return {"idle", std::nullopt, "Ready to share this Mac’s sound.", false};
        case Kind::starting:
        // Called with the default context, so the mute and the listener count do not influence
        // this text.
        case Kind::connecting: return {"starting", std::nullopt, copy(phase).detail, false};
        case Kind::live:
            // Only the two sharing results carry the room code and the real mute. Elsewhere muted
            // is false, even if castMuted is true.
            return {"sharing", roomCode,
                    castMuted ? "Muted for listeners; the room stays open."
                              : "This Mac’s sound is live.",
                    castMuted};
        case Kind::reconnecting:
            return {"sharing", roomCode, "Connection lost — reconnecting…", castMuted};
        case Kind::stopping: return {"stopping", std::nullopt, "Stopping.", false};
        case Kind::ended:
            // An ending of kind stopped reads as "idle", any other as "ended"; both take their
            // message from endingDetail.
            return {phase.ending.kind == Ending::Kind::stopped ? "idle" : "ended", std::nullopt,
                    endingDetail(phase.ending), false};
    }
    return unavailableBridgeStatus();
}

MacBridgeStatus unavailableBridgeStatus() {
    return {"error", std::nullopt, "Velmora for Mac is unavailable.", false};
}

}  // namespace velmora
