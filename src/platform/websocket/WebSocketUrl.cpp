/*
 * Splits a ws or wss URL into the parts a connection needs and builds the Host header value from
 * them. Parsing runs left to right over string views and gives up with an empty optional at the
 * first thing it does not accept, so a returned result has a checked host and a port from 1 to
 * 65535. The host is kept without brackets, and hostHeader() puts them back for IPv6.
 */
#include "platform/websocket/WebSocketUrl.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velmora {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal with three iterators would read past the end of
    // a shorter second string.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold.
// Percent signs are not accepted, so escaped host names are refused.
bool isRegisteredNameCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_';
}

// Five characters are enough for 65535, and the limit also keeps the number far from overflow.
// "00080" gives 80, while "0", "65536" and "80a" are refused, the last because parsing stops
// before the end.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// The port is left out when it is the scheme's default. Host "::1" on port 9000 gives
// "[::1]:9000"; "example.com" with wss on 443 stays "example.com".
std::string WebSocketUrl::hostHeader() const {
    const bool isIpv6 = hostIsAddress && host.find(':') != std::string::npos;
    std::string header = isIpv6 ? "[" + host + "]" : host;
    const std::uint16_t defaultPort = secure ? 443 : 80;
    if (port != defaultPort) header += ":" + std::to_string(port);
    return header;
}

std::optional<WebSocketUrl> parseWebSocketUrl(std::string_view url) {
    // Refuses control characters, spaces and DEL anywhere in the URL. Host and target go into the
    // HTTP upgrade request, where a line break would start a new header.
    const bool hasForbiddenCharacter = std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
    if (hasForbiddenCharacter) return std::nullopt;

    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    WebSocketUrl result;
    const std::string_view scheme = url.substr(0, schemeEnd);
    if (equalsIgnoringCase(scheme, "wss")) {
        result.secure = true;
    } else if (!equalsIgnoringCase(scheme, "ws")) {
        return std::nullopt;
    }

    std::string_view rest = url.substr(schemeEnd + 3);
    // The fragment is cut off first, since it is not sent to a server and might itself contain a
    // slash or question mark.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    const auto authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    if (authorityEnd != std::string_view::npos) {
        const std::string_view target = rest.substr(authorityEnd);
        result.target = target.front() == '/' ? std::string(target) : "/" + std::string(target);
    }
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host;
    std::string_view portText;
    bool bracketed = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:9000" the closing bracket is at index 4, so the host is the 3 characters
        // "::1" and ":9000" is left for the port.
        host = authority.substr(1, close - 1);
        const std::string_view afterHost = authority.substr(close + 1);
        if (!afterHost.empty()) {
            if (afterHost.front() != ':') return std::nullopt;
            portText = afterHost.substr(1);
            if (portText.empty()) return std::nullopt;
        }
        bracketed = true;
    } else {
        // Splits at the first colon, so an IPv6 address without brackets does not pass: "::1"
        // leaves an empty host, and "fe80::1" leaves ":1" as the port.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
    }
    if (host.empty()) return std::nullopt;

    boost::system::error_code addressError;
    const auto address = boost::asio::ip::make_address(std::string(host), addressError);
    if (bracketed) {
        if (addressError || !address.is_v6()) return std::nullopt;
    } else if (!std::all_of(host.begin(), host.end(), isRegisteredNameCharacter)) {
        return std::nullopt;
    }
    result.host = std::string(host);
    result.hostIsAddress = !addressError;

    // Empty here means that no port was written, because a colon with nothing after it was refused
    // above.
    if (portText.empty()) {
        result.port = result.secure ? 443 : 80;
    } else if (const auto port = parsePort(portText)) {
        result.port = *port;
    } else {
        return std::nullopt;
    }
    return result;
}

}  // namespace velmora
