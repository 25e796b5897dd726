/*
 * Turns each event into a single logfmt line on standard error. relayLog first compares the level
 * with the process-wide threshold, then builds the line from the UTC time, the level, the message
 * and the fields, passing the message and each field's value through logfmtValue, and hands the
 * result to writeWhole. The threshold is atomic and the write holds a mutex, so threads may log
 * and change the level at the same time.
 */
#include "relayserver/RelayLog.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace velmora {
namespace {

// Levels compare by their place in the enum, error 0 up to debug 3, so the order in LogLevel
// decides what passes.
std::atomic<int> threshold{static_cast<int>(LogLevel::info)};
std::mutex writeMutex;

/// A value longer than this is cut: a line stays readable and bounded whatever a peer sent.
constexpr std::size_t maxValueBytes = 256;

std::string_view levelName(LogLevel level) {
    switch (level) {
        case LogLevel::error: return "error";
        case LogLevel::warn: return "warn";
        case LogLevel::info: return "info";
        case LogLevel::debug: return "debug";
    }
    return "info";
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

void writeWhole(const std::string& line) {
    std::lock_guard lock(writeMutex);
    std::size_t written = 0;
    // write may take only part of the line. The lock is held until the rest has followed, so lines
    // of two threads do not mix.
    while (written < line.size()) {
        const auto n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        // An interrupted call has written nothing, so the same remainder is tried again.
        if (n < 0 && errno == EINTR) continue;
        // A closed or full standard error loses the line; the relay goes on.
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::optional<LogLevel> readLogLevel(std::string_view text) {
    for (const auto level : {LogLevel::error, LogLevel::warn, LogLevel::info, LogLevel::debug}) {
        // Comparing with levelName keeps reading and writing on the same four names; the match is
        // exact, so "INFO" gives nullopt.
        if (text == levelName(level)) return level;
    }
    return std::nullopt;
}

void setRelayLogLevel(LogLevel level) { threshold.store(static_cast<int>(level)); }

bool relayLogEnabled(LogLevel level) {
    return static_cast<int>(level) <= threshold.load(std::memory_order_relaxed);
}

// Plain text comes back as it is: `ok` stays `ok`, `a b` becomes `"a b"`, and a tab becomes `\x09`
// within quotes. An empty or cut value is quoted as well.
std::string logfmtValue(std::string_view value) {
    bool cut = false;
    if (value.size() > maxValueBytes) {
        value = value.substr(0, maxValueBytes);
        cut = true;
    }
    bool quote = value.empty() || cut;
    std::string out;
    out.reserve(value.size() + 2);
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
            quote = true;
        } else if (c == '\n') {
            out += "\\n";
            quote = true;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
            quote = true;
        } else {
            if (c == ' ' || c == '=') quote = true;
            out.push_back(c);
        }
    }
    if (cut) out += "…";
    return quote ? "\"" + out + "\"" : out;
}

void relayLog(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
    if (!relayLogEnabled(level)) return;
    std::string line = "t=" + timestamp() + " level=" + std::string(levelName(level)) +
                       " msg=" + logfmtValue(message);
    for (const auto& field : fields) {
        line.push_back(' ');
        // Keys go in unescaped, so callers must pass ones without spaces, quotes or '='.
        line.append(field.key);
        line.push_back('=');
        line += logfmtValue(field.value);
    }
    line.push_back('\n');
    writeWhole(line);
}

}  // namespace velmora
