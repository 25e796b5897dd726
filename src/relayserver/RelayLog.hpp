#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

/// The relay's log: one logfmt line per event on standard error, so that journald, a
/// container runtime or a plain redirect keeps it without a library of ours. Process-wide (the
/// rooms, links and the server all write to it); any thread.
///
/// Never pass a resume token, a password or a room code as a value: a code lets whoever reads
/// the log listen in while the room lives, so rooms are named by their id.
namespace velmora {

enum class LogLevel { error, warn, info, debug };

/// "error", "warn", "info" or "debug".
std::optional<LogLevel> readLogLevel(std::string_view text);

struct LogField {
    std::string_view key;
    std::string value;
};

/// Lines below this level are not written. Default: info.
void setRelayLogLevel(LogLevel level);
bool relayLogEnabled(LogLevel level);

/// Writes `t=… level=… msg="…" key=value …` with one write(2), values quoted where logfmt
/// needs it and control characters escaped, so a line is always one line.
void relayLog(LogLevel level, std::string_view message,
              std::initializer_list<LogField> fields = {});

/// The logfmt form of one value (exposed for tests).
std::string logfmtValue(std::string_view value);

}  // namespace velmora
