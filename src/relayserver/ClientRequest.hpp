#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "relay/AudioFrame.hpp"
#include "relay/OutgoingEnvelope.hpp"

/// What hosts and listeners send the relay server, read and judged before anything acts on it.
/// Pure and callable from any thread; a connection reads its messages on its own strand. Bad
/// input is a value (a `RequestProblem`), never an exception.
namespace velmora {

/// The listener side's own message types (the host side's are in `MessageType`).
namespace ListenerMessageType {
inline constexpr std::string_view joinRoom = "JOIN_ROOM";
}  // namespace ListenerMessageType

/// The ERROR codes the relay server sends besides `roomNotFoundErrorCode`.
namespace RelayErrorCode {
inline constexpr std::string_view badMessage = "BAD_MESSAGE";
inline constexpr std::string_view unknownType = "UNKNOWN_TYPE";
inline constexpr std::string_view outOfOrder = "OUT_OF_ORDER";
inline constexpr std::string_view badFrame = "BAD_FRAME";
inline constexpr std::string_view roomLimit = "ROOM_LIMIT";
inline constexpr std::string_view roomFull = "ROOM_FULL";
/// CREATE_ROOM from an address that holds --max-rooms-per-address live rooms.
inline constexpr std::string_view tooManyRooms = "TOO_MANY_ROOMS";
/// JOIN_ROOM from an address waiting out its penalty for naming unknown codes.
inline constexpr std::string_view tooManyAttempts = "TOO_MANY_ATTEMPTS";
/// PINGs or audio faster than the relay takes them; the excess is dropped.
inline constexpr std::string_view rateLimited = "RATE_LIMITED";
/// The room cannot be looked up or opened now (a cluster's bus is away): worth a retry.
inline constexpr std::string_view roomUnavailable = "ROOM_UNAVAILABLE";
}  // namespace RelayErrorCode

/// Why a message cannot be acted on: the ERROR's code and message.
struct RequestProblem {
    std::string code;
    std::string message;

    friend bool operator==(const RequestProblem&, const RequestProblem&) = default;
};

/// One control message from a host or a listener.
struct ClientRequest {
    enum class Kind { hello, createRoom, resumeSession, joinRoom, ping, clockSyncReport, leave };

    Kind kind = Kind::hello;
    /// RESUME_SESSION's `resumeToken`.
    std::string resumeToken;
    /// RESUME_SESSION's `roomCode`, JOIN_ROOM's `code`.
    std::string roomCode;
    /// JOIN_ROOM's `accept` names "opus": the listener decodes Opus (it takes PCM as well).
    bool acceptsOpus = false;
    /// PING's `t1` (the sender's clock) and `seq` when it sent one.
    double t1 = 0.0;
    std::optional<std::int64_t> seq;
    /// CLOCK_SYNC_REPORT's values; a field the sender left out keeps its default.
    ClockSyncReportPayload report;
};

/// A control message read, or the problem with it.
struct ReadRequest {
    std::optional<ClientRequest> request;
    RequestProblem problem;
};

/// Reads one text message: a JSON object with a string `type` and an object `payload` whose
/// fields, where the type has any, are of the right JSON type (`resumeToken`, `roomCode` and
/// `code` strings of at most 128 bytes, `t1` a finite number, `seq` an integer, the report's
/// numbers finite, JOIN_ROOM's optional `accept` 1 to 8 codec names of at most 16 bytes).
/// Other keys are ignored. HELLO's payload is not judged: the relay takes no
/// decision on it.
ReadRequest readClientRequest(std::string_view text);

/// The limits the relay puts on the audio it forwards.
inline constexpr std::uint8_t maxForwardedChannels = 8;
inline constexpr std::uint32_t minForwardedSampleRate = 8000;
inline constexpr std::uint32_t maxForwardedSampleRate = 192000;
/// The most audio one frame may hold: at 192 kHz and 8 channels, 120 KiB of PCM.
inline constexpr std::uint32_t maxForwardedFrameMs = 40;

/// Checks one binary message from a host: magic "SBP1", version 2, 1–8 channels, a rate of
/// 8000–192000 Hz, a finite play-at time and a PCM part of 1 to 40 ms of whole frames. The header,
/// or the problem with it.
struct CheckedFrame {
    std::optional<AudioFrameHeader> header;
    RequestProblem problem;
};
CheckedFrame checkHostFrame(std::span<const std::uint8_t> frame);

}  // namespace velmora
