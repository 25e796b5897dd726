#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace velmora {

/// The TCP port of the control bridge.
inline constexpr std::uint16_t bridgePort = 43117;

/// The Host header values a bridge on `port` accepts: "127.0.0.1:<port>" and "localhost:<port>".
std::set<std::string> bridgeHostsForPort(std::uint16_t port);

/// What to do with the bytes of a connection's one receive. Exactly one of:
struct BridgeRequest {
    /// Cancel the connection without answering (no bytes, or bytes that are not UTF-8).
    struct Close {
        friend bool operator==(const Close&, const Close&) = default;
    };
    /// Answer at once on the bridge's queue (400, 403 or 204), without routing.
    struct Answer {
        int statusCode = 0;
        std::optional<std::string> origin;
        std::string body;
        friend bool operator==(const Answer&, const Answer&) = default;
    };
    /// Hand to the main thread for routing. `origin`, when present, is an allowed one.
    struct Route {
        std::string method;
        std::string path;
        std::optional<std::string> origin;
        friend bool operator==(const Route&, const Route&) = default;
    };

    std::variant<Close, Answer, Route> outcome;
};

/// Judges the bytes of one receive: request line, path, header fields, Host and Origin checks,
/// OPTIONS and the Origin rule for POST. Pure; any thread. Never throws for any input.
BridgeRequest parseBridgeRequest(std::string_view bytes,
                                 const std::set<std::string>& allowedOrigins,
                                 const std::set<std::string>& allowedHosts);

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);

}  // namespace velmora
