/*
 * Builds the JSON text of the relay's control messages. Each message function assembles a payload
 * and passes it to relayMessage, directly or, for a room that is not found, through errorMessage;
 * relayMessage wraps it in the envelope and encodes it. The functions keep no state of their own:
 * the caller supplies the time. ordered_json keeps keys in the order they were inserted, so the
 * order of the statements here is the order in the text.
 */
#include "relayserver/RelayReplies.hpp"

#include "relay/IncomingEnvelope.hpp"
#include "relay/OutgoingEnvelope.hpp"

namespace velmora {

using nlohmann::ordered_json;

ordered_json participantJSON(const ParticipantState& participant) {
    return ordered_json{{"id", participant.id},
                        {"role", participant.role},
                        {"connectionStatus", participant.connectionStatus}};
}

std::string relayMessage(std::string_view type, ordered_json payload, std::string_view room,
                         double relayNowMs) {
    OutgoingEnvelope<ordered_json> envelope;
    envelope.id = "relay-" + makeRandomUUID();
    envelope.type = std::string(type);
    if (!room.empty()) envelope.room = std::string(room);
    envelope.sentAt = relayNowMs;
    envelope.payload = std::move(payload);
    // Every text in these messages was either made here or checked as UTF-8 by the WebSocket
    // layer when it arrived, so encoding cannot fail; the replacement only guards the invariant.
    auto encoded = encodeEnvelope(envelope);
    if (encoded.text) return std::move(*encoded.text);
    // The -1 asks for compact text. The replace handler puts U+FFFD in place of invalid UTF-8,
    // where the default handler would throw.
    return ordered_json(envelope).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string welcomeMessage(const std::string& participantId, const std::string& resumeToken,
                           double relayNowMs) {
    // The nested braces become a JSON object because each inner pair starts with a string. The
    // empty room argument leaves `room` out of the envelope.
    return relayMessage(
        MessageType::welcome,
        {{"protocolVersion", 1}, {"participantId", participantId}, {"resumeToken", resumeToken}},
        {}, relayNowMs);
}

std::string roomStateMessage(const RoomStateContent& content, double relayNowMs) {
    ordered_json participants = ordered_json::array();
    for (const auto& participant : content.participants) {
        participants.push_back(participantJSON(participant));
    }
    ordered_json payload = {{"room", {{"id", content.roomId}, {"code", content.roomCode}}},
                            {"participantId", content.participantId}};
    // A field without a value is absent from the payload, not null, so a reader has to test for
    // the key.
    if (content.resumeToken) payload["resumeToken"] = *content.resumeToken;
    if (content.reconnectGraceMs) payload["reconnectGraceMs"] = *content.reconnectGraceMs;
    payload["participants"] = std::move(participants);
    if (content.audioCodec) {
        ordered_json audio = {{"codec", *content.audioCodec}};
        // The bitrate is read only for Opus: "pcm" gives just {"codec":"pcm"}, whatever
        // opusBitrate holds.
        if (*content.audioCodec == "opus") audio["bitrate"] = content.opusBitrate;
        payload["audio"] = std::move(audio);
    }
    return relayMessage(MessageType::roomState, std::move(payload), content.roomId, relayNowMs);
}

std::string participantUpdateMessage(const std::string& roomId, const ParticipantState& participant,
                                     std::optional<std::string> reason, double relayNowMs) {
    ordered_json payload = {{"participant", participantJSON(participant)}};
    if (reason) payload["reason"] = *reason;
    return relayMessage(MessageType::participantUpdate, std::move(payload), roomId, relayNowMs);
}

std::string errorMessage(std::string_view code, std::string_view message, double relayNowMs) {
    return relayMessage(MessageType::error, {{"code", code}, {"message", message}}, {}, relayNowMs);
}

std::string roomNotFoundMessage(double relayNowMs) {
    return errorMessage(roomNotFoundErrorCode, "The room no longer exists.", relayNowMs);
}

std::string sessionEndedMessage(const std::string& roomId, std::string_view reason,
                                double relayNowMs) {
    return relayMessage(MessageType::sessionEnded, {{"reason", reason}}, roomId, relayNowMs);
}

std::string pongMessage(double t1, std::optional<std::int64_t> seq, double t2, double relayNowMs) {
    // t3 is the same instant as the envelope's `sentAt`. With t2 = 5000 and t3 = 5002 the relay
    // held the PING for 2 ms, which the sender can take off its round trip.
    ordered_json payload = {{"t1", t1}, {"t2", t2}, {"t3", relayNowMs}};
    if (seq) payload["seq"] = *seq;
    return relayMessage(MessageType::pong, std::move(payload), {}, relayNowMs);
}

}  // namespace velmora
