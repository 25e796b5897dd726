/*
 * Two tables drive parseWebSocketUrl: URLs that must give a value, whose parts are then compared
 * one by one, and strings that must give none. A failure names its URL through SCOPED_TRACE or the
 * streamed text.
 */
#include "platform/websocket/WebSocketUrl.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(WebSocketUrl, TakesUsableUrlsApart) {
    struct Case {
        const char* url;
        bool secure;
        const char* host;
        bool hostIsAddress;
        std::uint16_t port;
        // Path and query without the fragment. A missing path becomes "/", so "?x=1" gives
        // "/?x=1".
        const char* target;
        // Carries the port only when it differs from the scheme's default: wss drops 443, ws keeps
        // it. An IPv6 address has brackets here but not in host.
        const char* hostHeader;
    };
    const Case cases[] = {
        {"wss://relay.velmora.app", true, "relay.velmora.app", false, 443, "/",
         "relay.velmora.app"},
        {"ws://127.0.0.1:43210", false, "127.0.0.1", true, 43210, "/", "127.0.0.1:43210"},
        {"WSS://Relay.Example:8443/ws?room=1#frag", true, "Relay.Example", false, 8443,
         "/ws?room=1", "Relay.Example:8443"},
        {"ws://[::1]:9000/x", false, "::1", true, 9000, "/x", "[::1]:9000"},
        {"ws://localhost?x=1", false, "localhost", false, 80, "/?x=1", "localhost"},
        {"wss://host:443/", true, "host", false, 443, "/", "host"},
        {"ws://host:443", false, "host", false, 443, "/", "host:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = parseWebSocketUrl(c.url);
        // Stops the test at a refused URL, because the checks below dereference the result.
        ASSERT_TRUE(url);
        EXPECT_EQ(url->secure, c.secure);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->hostIsAddress, c.hostIsAddress);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
        EXPECT_EQ(url->hostHeader(), c.hostHeader);
    }
}

TEST(WebSocketUrl, RefusesUnusableUrls) {
    for (const char* text :
         {"", "relay.velmora.app", "https://relay.velmora.app", "ws://", "ws://:80",
          "ws://host:", "ws://host:0", "ws://host:65536", "ws://host:8o", "ws://user:secret@host/",
          "ws://ho st/", "ws://host/pa th", "ws://host/\r\nX-Injected: 1", "ws://[::1",
          "ws://[127.0.0.1]/", "ws://[::1]x/", "ws://h%41st/"}) {
        EXPECT_FALSE(parseWebSocketUrl(text)) << text;
    }
}

}  // namespace
}  // namespace velmora
