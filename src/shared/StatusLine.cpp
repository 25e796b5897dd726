/*
 * Formats values as text and assembles the status lines from them. The builders turn numbers and
 * flags into text, pass text parameters through singleLine, and hand the result to the private
 * line helper, which joins token and rest and adds the one line feed. Where a token ends in "=" or
 * a space, the first value follows it directly.
 */
#include "shared/StatusLine.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmora {

std::string formatReal(double value) {
    // Fixed notation can be long: the largest double has 309 digits before the point and the
    // smallest positive one needs 324 decimals, so 400 characters hold either with its sign.
    std::array<char, 400> buffer{};
    // Fixed notation keeps large rates readable (48000.0, never 4.8e+04).
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::fixed);
    if (ec != std::errc{}) return std::isnan(value) ? "nan" : "inf";
    std::string text(buffer.data(), end);
    // A whole number is written without a point, so 48000 gains ".0" while 44100.5 stays as it is;
    // infinity and NaN get no suffix.
    if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string formatFixed(double value, int decimals) {
    std::array<char, 400> buffer{};
    // snprintf returns the length the text needs, not the length written. With the 0 to 2 decimals
    // used below, the longest double takes 313 characters, so n stays inside the buffer; a caller
    // asking for more decimals must keep the text under 400.
    int n = std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
    if (n < 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string formatBool(bool value) { return value ? "true" : "false"; }

std::string singleLine(std::string_view text) {
    std::string out(text);
    // Characters are replaced one for one, so a CR LF pair becomes two spaces and the length does
    // not change.
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

namespace StatusLine {
namespace {

std::string line(std::string_view token, std::string_view rest = {}) {
    std::string out;
    // The extra byte is for the line feed.
    out.reserve(token.size() + rest.size() + 1);
    out.append(token);
    out.append(rest);
    out.push_back('\n');
    return out;
}

}  // namespace

std::string creatingAudioTap() { return line(StatusToken::creatingAudioTap); }
std::string audioTap(std::uint32_t tapID) {
    return line(StatusToken::audioTap, std::to_string(tapID));
}
std::string monitorReady(double outputLatencyMs) {
    return line(StatusToken::monitorReady, formatFixed(outputLatencyMs, 1));
}
std::string creatingAggregateDevice() { return line(StatusToken::creatingAggregateDevice); }
std::string aggregateInputStreams(std::int64_t count) {
    return line(StatusToken::aggregateInputStreams, std::to_string(count));
}
std::string creatingIOCallback() { return line(StatusToken::creatingIOCallback); }
std::string captureStarted(double sampleRate, std::int64_t channels) {
    return line(StatusToken::captureStarted,
                "until-interrupt sampleRate=" + formatReal(sampleRate) +
                    " channels=" + std::to_string(channels));
}
std::string connectingRelay() { return line(StatusToken::connectingRelay); }
std::string relayConnecting(std::int64_t attempt) {
    return line(StatusToken::relayConnecting, std::to_string(attempt));
}
std::string streamRoom(std::string_view code, std::string_view roomID) {
    return line(StatusToken::streamRoom, singleLine(code) + " room=" + singleLine(roomID));
}
std::string sourceSyncActive(double leadMs) {
    return line(StatusToken::sourceSyncActive, formatFixed(leadMs, 0));
}
std::string monitorPlaying(double targetMs) {
    return line(StatusToken::monitorPlaying, formatFixed(targetMs, 1));
}
std::string listeners(std::int64_t count) {
    return line(StatusToken::listeners, std::to_string(count));
}
std::string streamMuted(bool muted) { return line(StatusToken::streamMuted, formatBool(muted)); }
std::string relayInterrupted() { return line(StatusToken::relayInterrupted); }
std::string relayReconnecting(std::int64_t attempt) {
    // This token extends relayReconnecting with " attempt=", so a reader that matches the shorter
    // token as a prefix matches this line too.
    return line(StatusToken::relayReconnectingAttempt, std::to_string(attempt));
}
std::string relayRestored() { return line(StatusToken::relayRestored); }
std::string outputChanged(double outputLatencyMs, std::string_view deviceName) {
    // The token carries no field of its own, so the rest has to begin with a space. The name
    // stands last because a device name may itself contain spaces.
    return line(StatusToken::outputChanged, " outputLatencyMs=" + formatFixed(outputLatencyMs, 1) +
                                                " name=" + singleLine(deviceName));
}
std::string monitorError(std::string_view message) {
    return line(StatusToken::monitorError, singleLine(message));
}
std::string sessionEnded(std::string_view reason) {
    return line(StatusToken::sessionEnded, singleLine(reason));
}
std::string leftAfterReconnect() { return line(StatusToken::leftAfterReconnect); }
std::string streamStats(std::int64_t sent, std::int64_t dropped, std::int64_t captureDrops,
                        bool clockLocked, double clockOffsetMs, double clockMinRttMs,
                        std::int64_t clockSamples) {
    return line(StatusToken::streamStats,
                std::to_string(sent) + " dropped=" + std::to_string(dropped) + " captureDrops=" +
                    std::to_string(captureDrops) + " clockLocked=" + formatBool(clockLocked) +
                    " clockOffsetMs=" + formatFixed(clockOffsetMs, 2) +
                    " clockMinRttMs=" + formatFixed(clockMinRttMs, 2) +
                    " clockSamples=" + std::to_string(clockSamples));
}
std::string streamError(std::string_view message) {
    return line(StatusToken::streamError, singleLine(message));
}
std::string parentGone() { return line(StatusToken::parentGone); }
std::string failure(std::string_view kind, std::string_view message) {
    // The kinds in FailureKind contain no space, so the first space after "kind=" separates the
    // kind from a message that may contain more.
    return line(StatusToken::failure, singleLine(kind) + " " + singleLine(message));
}

std::string outputFormatChangedMessage(double oldSampleRate, double newSampleRate) {
    return "The tap changed from " + formatReal(oldSampleRate) + " Hz to " +
           formatReal(newSampleRate) + " Hz.";
}

}  // namespace StatusLine
}  // namespace velmora
