#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The control messages the relay server sends, in the relay's envelope: `v` 1, `id` "relay-"
/// and a random UUID, `type`, `room` when there is one, `sentAt` on the relay's clock,
/// `payload`. Pure and callable from any thread.
namespace velmora {

/// One participant as the relay describes it to hosts and listeners.
struct ParticipantState {
    std::string id;
    /// "host" or "listener".
    std::string role;
    /// "connected" or "disconnected".
    std::string connectionStatus;
};

nlohmann::ordered_json participantJSON(const ParticipantState& participant);

/// An envelope's text; `room` is left out when empty.
std::string relayMessage(std::string_view type, nlohmann::ordered_json payload,
                         std::string_view room, double relayNowMs);

std::string welcomeMessage(const std::string& participantId, const std::string& resumeToken,
                           double relayNowMs);

/// What a ROOM_STATE carries; the host's own fields are left out of a listener's.
struct RoomStateContent {
    std::string roomId;
    std::string roomCode;
    std::string participantId;
    std::optional<std::string> resumeToken;
    std::optional<double> reconnectGraceMs;
    std::vector<ParticipantState> participants;
    /// A listener's: the audio it gets, "opus" (with `opusBitrate`) or "pcm".
    std::optional<std::string> audioCodec;
    std::uint32_t opusBitrate = 0;
};
std::string roomStateMessage(const RoomStateContent& content, double relayNowMs);

std::string participantUpdateMessage(const std::string& roomId, const ParticipantState& participant,
                                     std::optional<std::string> reason, double relayNowMs);

std::string errorMessage(std::string_view code, std::string_view message, double relayNowMs);

/// ROOM_NOT_FOUND, worded the same whether the room never existed, has ended or the resume
/// token was wrong, so a guess learns nothing.
std::string roomNotFoundMessage(double relayNowMs);

std::string sessionEndedMessage(const std::string& roomId, std::string_view reason,
                                double relayNowMs);

/// PONG {t1 echoed, t2 when the PING was read, t3 now, seq when the PING had one}.
std::string pongMessage(double t1, std::optional<std::int64_t> seq, double t2, double relayNowMs);

}  // namespace velmora
