#pragma once

#include <optional>
#include <string>

#include "host/Phase.hpp"

namespace velmora {

/// The JSON document the control bridge returns for a state.
struct MacBridgeStatus {
    /// "idle", "starting", "sharing", "stopping", "ended" or "error".
    std::string state;
    /// The room code while sharing; the key is left out when there is none.
    std::optional<std::string> roomCode;
    /// A sentence for people.
    std::string message;
    /// Listeners are muted.
    bool muted = false;

    friend bool operator==(const MacBridgeStatus&, const MacBridgeStatus&) = default;
};

/// One compact JSON object with the keys in the order state, roomCode, message, muted;
/// "{}" if it cannot be encoded. Pure; any thread.
std::string encode(const MacBridgeStatus& status);

/// The bridge status for the controller's phase, room code and listener mute. Pure; any thread
/// (the controller calls it on the main thread with its own state).
MacBridgeStatus bridgeStatus(const Phase& phase, const std::optional<std::string>& roomCode,
                             bool castMuted);

/// The status reported once the controller no longer exists.
MacBridgeStatus unavailableBridgeStatus();

}  // namespace velmora
