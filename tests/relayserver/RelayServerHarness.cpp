/*
 * Runs a relay inside the test process and scripts both sides of its protocol, host and listener,
 * over blocking WebSocket connections. The relay has to exist first, because its URLs need the
 * port it got while listening; a host then creates or resumes a room, and its room code lets
 * listeners join. Failed steps come back as an empty optional or false, leaving the verdict to the
 * test.
 */
#include "relayserver/RelayServerHarness.hpp"

#include <boost/beast/websocket/error.hpp>

#include <fstream>

namespace velmora::test {

using nlohmann::json;

RelayServerOptions testRelayOptions() {
    RelayServerOptions options;
    options.listenAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port, so relays running side by side cannot collide.
    options.listenPort = 0;
    options.threads = 2;
    options.webRoot = "/nonexistent";
    // Every test client comes from 127.0.0.1, and most tests send audio as fast as they can:
    // the limits against attackers stand aside unless a test sets them back.
    options.maxRoomsPerAddress = options.maxRooms;
    options.freeFailedJoins = 1000000;
    options.audioRatePercent = 10000;
    // One hour, in milliseconds.
    options.audioBurstMs = 60.0 * 60.0 * 1000.0;
    return options;
}

InProcessRelay::InProcessRelay(RelayServerOptions options) : server_(std::move(options)) {
    // Listening comes before the thread starts, so the port is known once the constructor returns.
    // A failure leaves `thread_` unstarted, which the destructor allows for.
    if (auto problem = server_.listen()) {
        ADD_FAILURE() << "the relay cannot listen: " << *problem;
        return;
    }
    thread_ = std::thread([this] { server_.run(); });
}

InProcessRelay::~InProcessRelay() {
    // Stop before joining: the thread ends only when `run()` returns, and destroying a joinable
    // `std::thread` would terminate the process.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void writeTextFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

json clientMessage(const std::string& type, json payload) {
    return {{"v", 1},
            {"id", "test-1"},
            {"type", type},
            {"sentAt", 1.0},
            {"payload", std::move(payload)}};
}

std::string testFrame(std::uint32_t sequence, std::size_t frames) {
    std::vector<std::uint8_t> pcm(frames * 4);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        // Consecutive sequences shift the byte ramp by 31: sequence 2 starts 62, 63, 64. As 31 is
        // odd, the pattern repeats only after 256 sequences.
        pcm[i] = static_cast<std::uint8_t>((sequence * 31 + i) & 0xFF);
    }
    const auto frame = makeAudioFrame(sequence, 48000, 2, static_cast<std::int64_t>(sequence) * 960,
                                      1000.0 + sequence * 20.0, pcm);
    return std::string(frame.begin(), frame.end());
}

std::optional<json> TestHost::createRoom() {
    if (!sendJson(clientMessage("HELLO", {{"clientVersion", "test"}}))) return std::nullopt;
    if (!next("WELCOME")) return std::nullopt;
    if (!sendJson(clientMessage("CREATE_ROOM", {{"name", "Test"}}))) return std::nullopt;
    auto state = next("ROOM_STATE");
    if (!state) return std::nullopt;
    // Stored only after ROOM_STATE arrives, so a failed attempt leaves the earlier values alone.
    roomCode = (*state)["payload"]["room"]["code"];
    roomId = (*state)["payload"]["room"]["id"];
    resumeToken = (*state)["payload"]["resumeToken"];
    return (*state)["payload"];
}

std::optional<json> TestHost::resume(const std::string& token, const std::string& code) {
    if (!sendJson(clientMessage("HELLO", {{"clientVersion", "test"}}))) return std::nullopt;
    if (!next("WELCOME")) return std::nullopt;
    if (!sendJson(clientMessage("RESUME_SESSION", {{"resumeToken", token}, {"roomCode", code}}))) {
        return std::nullopt;
    }
    // Reads messages itself because two types can end the wait; `next("ROOM_STATE")` would skip an
    // ERROR.
    for (;;) {
        auto received = client_.receive();
        if (!received || received->first) return std::nullopt;
        auto message = json::parse(received->second.data, nullptr, false);
        const auto type = message.value("type", "");
        if (type == "ROOM_STATE") {
            roomCode = message["payload"]["room"]["code"];
            roomId = message["payload"]["room"]["id"];
            resumeToken = message["payload"]["resumeToken"];
            return message;
        }
        if (type == "ERROR") return message;
    }
}

bool TestHost::sendFrame(const std::string& frame) {
    const auto error = client_.send(WebSocketMessage::binary(frame));
    // Success takes both: a send that produced a result, and a result holding no error.
    return error && !*error;
}

bool TestHost::sendJson(const json& message) {
    const auto error = client_.sendJson(message);
    return error && !*error;
}

std::optional<json> TestListener::join(const std::string& code, json accept) {
    json payload = {{"code", code}};
    // Null leaves the key out altogether, as from a client that names no codecs; an empty list is
    // still sent.
    if (!accept.is_null()) payload["accept"] = std::move(accept);
    const auto error = client_.sendJson(clientMessage("JOIN_ROOM", std::move(payload)));
    if (!error || *error) return std::nullopt;
    for (;;) {
        auto received = client_.receive();
        if (!received || received->first) return std::nullopt;
        auto message = json::parse(received->second.data, nullptr, false);
        const auto type = message.value("type", "");
        if (type == "ROOM_STATE" || type == "ERROR") return message;
    }
}

std::optional<std::string> TestListener::nextFrame(std::chrono::milliseconds timeout) {
    // One deadline covers the whole call, so skipped control messages use up the timeout instead
    // of renewing it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto received = client_.receive(left);
        if (!received || received->first) return std::nullopt;
        if (received->second.kind == WebSocketMessageKind::binary) return received->second.data;
    }
}

bool waitForEnd(BlockingWebSocketClient& client, std::chrono::milliseconds timeout,
                bool* closeFrame) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto received = client.receive(left);
        if (!received) return false;
        if (received->first) {
            // `closed` means the WebSocket closing handshake took place; a cut connection reports
            // another error and gives false. On timeout `closeFrame` stays untouched.
            if (closeFrame) *closeFrame = received->first == boost::beast::websocket::error::closed;
            return true;
        }
    }
}

}  // namespace velmora::test
