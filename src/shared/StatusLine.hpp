#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// The worker-to-host status-line vocabulary. Every builder returns one complete line,
/// ending in "\n", ready for `writeStandardError`. Fields that carry outside text (relay
/// reasons, room codes and ids, device names, error descriptions) never break the line:
/// any CR or LF inside them becomes a space, so nothing can forge a further status line.
namespace velmora::StatusToken {

inline constexpr std::string_view creatingAudioTap = "VELMORA_CREATING_AUDIO_TAP";
inline constexpr std::string_view audioTap = "VELMORA_AUDIO_TAP id=";
inline constexpr std::string_view monitorReady = "VELMORA_MAC_MONITOR_READY outputLatencyMs=";
inline constexpr std::string_view creatingAggregateDevice = "VELMORA_CREATING_AGGREGATE_DEVICE";
inline constexpr std::string_view aggregateInputStreams = "VELMORA_AGGREGATE_INPUT_STREAMS ";
inline constexpr std::string_view creatingIOCallback = "VELMORA_CREATING_IO_CALLBACK";
inline constexpr std::string_view captureStarted = "VELMORA_CAPTURE_STARTED duration=";
inline constexpr std::string_view connectingRelay = "VELMORA_CONNECTING_RELAY";
inline constexpr std::string_view relayConnecting = "VELMORA_RELAY_CONNECTING attempt=";
inline constexpr std::string_view streamRoom = "VELMORA_STREAM_ROOM code=";
inline constexpr std::string_view sourceSyncActive = "VELMORA_SOURCE_SYNC_ACTIVE leadMs=";
inline constexpr std::string_view monitorPlaying = "VELMORA_MAC_MONITOR_PLAYING targetMs=";
inline constexpr std::string_view listeners = "VELMORA_LISTENERS count=";
inline constexpr std::string_view streamMuted = "VELMORA_STREAM_MUTED muted=";
inline constexpr std::string_view streamMutedTrue = "VELMORA_STREAM_MUTED muted=true";
inline constexpr std::string_view streamMutedFalse = "VELMORA_STREAM_MUTED muted=false";
inline constexpr std::string_view relayInterrupted = "VELMORA_RELAY_INTERRUPTED";
inline constexpr std::string_view relayReconnecting = "VELMORA_RELAY_RECONNECTING";
inline constexpr std::string_view relayReconnectingAttempt = "VELMORA_RELAY_RECONNECTING attempt=";
inline constexpr std::string_view relayRestored = "VELMORA_RELAY_RESTORED";
inline constexpr std::string_view outputChanged = "VELMORA_OUTPUT_CHANGED";
inline constexpr std::string_view monitorError = "VELMORA_MAC_MONITOR_ERROR ";
inline constexpr std::string_view sessionEnded = "VELMORA_SESSION_ENDED reason=";
inline constexpr std::string_view leftAfterReconnect = "VELMORA_LEFT_AFTER_RECONNECT";
inline constexpr std::string_view streamStats = "VELMORA_STREAM_STATS sent=";
inline constexpr std::string_view streamError = "VELMORA_STREAM_ERROR ";
inline constexpr std::string_view parentGone = "VELMORA_PARENT_GONE";
inline constexpr std::string_view failure = "VELMORA_FAILURE kind=";

}  // namespace velmora::StatusToken

namespace velmora {

/// Shortest decimal that reads back to the same double, always with a fractional part (48000.0).
std::string formatReal(double value);
/// printf-style "%.<decimals>f"; positive infinity reads "inf", as printf writes it.
std::string formatFixed(double value, int decimals);
/// "true" or "false".
std::string formatBool(bool value);
/// Every CR and LF becomes a single space, so the text cannot end the line it is written in.
std::string singleLine(std::string_view text);

/// Failure kinds of "VELMORA_FAILURE kind=" lines.
namespace FailureKind {
inline constexpr std::string_view capture = "capture";
inline constexpr std::string_view relayRefused = "relay-refused";
inline constexpr std::string_view relayUnreachable = "relay-unreachable";
inline constexpr std::string_view unexpected = "unexpected";
inline constexpr std::string_view outputFormatChanged = "output-format-changed";
}  // namespace FailureKind

/// Builders of the complete status lines, each ending in "\n".
namespace StatusLine {

std::string creatingAudioTap();
std::string audioTap(std::uint32_t tapID);
std::string monitorReady(double outputLatencyMs);
std::string creatingAggregateDevice();
std::string aggregateInputStreams(std::int64_t count);
std::string creatingIOCallback();
std::string captureStarted(double sampleRate, std::int64_t channels);
std::string connectingRelay();
std::string relayConnecting(std::int64_t attempt);
std::string streamRoom(std::string_view code, std::string_view roomID);
std::string sourceSyncActive(double leadMs);
std::string monitorPlaying(double targetMs);
std::string listeners(std::int64_t count);
std::string streamMuted(bool muted);
std::string relayInterrupted();
std::string relayReconnecting(std::int64_t attempt);
std::string relayRestored();
std::string outputChanged(double outputLatencyMs, std::string_view deviceName);
std::string monitorError(std::string_view message);
std::string sessionEnded(std::string_view reason);
std::string leftAfterReconnect();
std::string streamStats(std::int64_t sent, std::int64_t dropped, std::int64_t captureDrops,
                        bool clockLocked, double clockOffsetMs, double clockMinRttMs,
                        std::int64_t clockSamples);
std::string streamError(std::string_view message);
std::string parentGone();
std::string failure(std::string_view kind, std::string_view message);

/// The message of the "output-format-changed" failure.
std::string outputFormatChangedMessage(double oldSampleRate, double newSampleRate);

}  // namespace StatusLine
}  // namespace velmora
