#pragma once

// A relay server in the test process on 127.0.0.1 (an ephemeral port), and the clients tests
// drive it with: a host that speaks the worker's side of the handshake and a listener, both
// real WebSocket connections.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioFrame.hpp"
#include "relayserver/RelayServer.hpp"
#include "support/BlockingWebSocketClient.hpp"

namespace velmora::test {

/// Options with small limits so tests see them act quickly, and the limits per address and on
/// audio against real time out of the way; each test adjusts what it needs.
RelayServerOptions testRelayOptions();

/// `velmora-relay`'s library on its own threads, listening on 127.0.0.1.
class InProcessRelay {
public:
    explicit InProcessRelay(RelayServerOptions options = testRelayOptions());
    /// Stops the server and waits for its threads.
    ~InProcessRelay();

    std::string hostURL() const { return "ws://127.0.0.1:" + std::to_string(server_.port()); }
    std::string listenerURL() const { return hostURL() + "/listen"; }
    std::uint16_t port() const { return server_.port(); }
    nlohmann::json health() const { return nlohmann::json::parse(server_.healthJSON()); }
    void stop() { server_.stop(); }
    /// As SIGHUP: the certificate and the pages read again.
    void reload() { server_.reload(); }

private:
    RelayServer server_;
    std::thread thread_;
};

/// Writes `text` to `path`, making the folders on the way.
void writeTextFile(const std::filesystem::path& path, const std::string& text);

/// A control message in the worker's envelope shape.
nlohmann::json clientMessage(const std::string& type,
                             nlohmann::json payload = nlohmann::json::object());

/// A well-formed stereo 48 kHz frame of `frames` frames whose samples encode `sequence`.
std::string testFrame(std::uint32_t sequence, std::size_t frames = 960);

/// A host connection: HELLO, WELCOME, CREATE_ROOM or RESUME_SESSION, ROOM_STATE.
class TestHost {
public:
    explicit TestHost(const std::string& url, WebSocketOptions options = {})
        : client_(url, std::move(options)) {}

    /// HELLO and CREATE_ROOM; the ROOM_STATE's payload, or none.
    std::optional<nlohmann::json> createRoom();
    /// HELLO and RESUME_SESSION; the answer (ROOM_STATE or ERROR), or none.
    std::optional<nlohmann::json> resume(const std::string& token, const std::string& code);
    /// The next message of `type`, skipping others.
    std::optional<nlohmann::json> next(
        const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return client_.receiveJsonOfType(type, timeout);
    }
    bool sendFrame(const std::string& frame);
    bool sendJson(const nlohmann::json& message);
    BlockingWebSocketClient& client() { return client_; }

    std::string roomCode;
    std::string roomId;
    std::string resumeToken;

private:
    BlockingWebSocketClient client_;
};

/// A listener connection.
class TestListener {
public:
    explicit TestListener(const std::string& url, WebSocketOptions options = {})
        : client_(url, std::move(options)) {}

    /// JOIN_ROOM (with `accept` when it is not null); the first answer (ROOM_STATE or ERROR) as
    /// a whole message, or none.
    std::optional<nlohmann::json> join(const std::string& code, nlohmann::json accept = nullptr);
    /// The next binary message, skipping control messages.
    std::optional<std::string> nextFrame(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::optional<nlohmann::json> next(
        const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return client_.receiveJsonOfType(type, timeout);
    }
    BlockingWebSocketClient& client() { return client_; }

private:
    BlockingWebSocketClient client_;
};

/// Whether the connection ends (a close frame or a failed receive) within the timeout,
/// skipping whatever arrives before. `closeFrame` tells whether it was a close frame.
bool waitForEnd(BlockingWebSocketClient& client, std::chrono::milliseconds timeout,
                bool* closeFrame = nullptr);

}  // namespace velmora::test
