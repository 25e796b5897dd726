#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// A ws:// or wss:// URL taken apart for connecting. Plain value; usable from any thread.
struct WebSocketUrl {
    /// True for wss://: TLS with server verification.
    bool secure = false;
    /// Host name or IP literal, without the brackets of an IPv6 literal.
    std::string host;
    /// True when `host` is an IPv4 or IPv6 address rather than a name (no SNI then).
    bool hostIsAddress = false;
    /// The explicit port, or 80 for ws:// and 443 for wss://.
    std::uint16_t port = 0;
    /// Request target: path and query, always beginning with "/".
    std::string target = "/";

    /// The Host header value: the host (bracketed when IPv6) followed by ":port" unless
    /// the port is the scheme's default.
    std::string hostHeader() const;
};

/// Parses "ws://host[:port][/path][?query]" or the same with "wss://". The scheme is
/// case-insensitive and a "#fragment" is dropped. Returns nothing for any other scheme,
/// user information ("user@"), an empty or malformed host, a port outside 1–65535, or
/// spaces and control characters anywhere in the URL.
std::optional<WebSocketUrl> parseWebSocketUrl(std::string_view url);

}  // namespace velmora
