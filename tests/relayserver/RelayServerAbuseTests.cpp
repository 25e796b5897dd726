// Bad input, abuse and limits: every case gets ERROR and/or a close, never a crash, and never
// disturbs a room that is streaming meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <bit>
#include <cstdint>
#include <fstream>
#include <limits>

#include "relayserver/RelayServerHarness.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct AbuseCase {
    const char* name;
    bool listenerPath;
    /// Sent first, each answered before the next.
    std::vector<json> before;
    /// The bad message: text when `binary` is false.
    std::string message;
    bool binary;
    const char* errorCode;
    bool closes;
};

std::string text(const json& value) { return value.dump(); }

std::vector<AbuseCase> abuseCases() {
    const json hello = clientMessage("HELLO");
    const json create = clientMessage("CREATE_ROOM");
    std::string badMagic = testFrame(1);
    badMagic[0] = 'X';
    std::string badVersion = testFrame(1);
    badVersion[4] = 3;
    std::string nineChannels = testFrame(1);
    nineChannels[16] = 9;
    std::string slowRate = testFrame(1);
    slowRate.replace(12, 4, std::string("\x10\0\0\0", 4));  // 16 Hz
    std::string halfSample = testFrame(1) + "x";
    const auto playingAt = [](double playAtMs) {
        std::string frame = testFrame(1);
        const auto bits = std::bit_cast<std::uint64_t>(playAtMs);
        for (int i = 0; i < 8; ++i) frame[28 + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        return frame;
    };
    const std::string notANumber = playingAt(std::numeric_limits<double>::quiet_NaN());
    const std::string infinite = playingAt(std::numeric_limits<double>::infinity());
    const std::string headerOnly = testFrame(1, 0);
    return {
        {"not JSON before HELLO", false, {}, "{nope", false, "BAD_MESSAGE", true},
        {"JSON that is not an object", false, {}, "[1,2]", false, "BAD_MESSAGE", true},
        {"no payload", false, {}, R"({"type":"HELLO"})", false, "BAD_MESSAGE", true},
        {"type not a string", false, {}, R"({"type":7,"payload":{}})", false, "BAD_MESSAGE", true},
        {"unknown type", false, {}, text(clientMessage("SHOUT")), false, "UNKNOWN_TYPE", true},
        {"CREATE_ROOM before HELLO", false, {}, text(create), false, "OUT_OF_ORDER", true},
        {"RESUME_SESSION with a number token",
         false,
         {hello},
         text(clientMessage("RESUME_SESSION", {{"resumeToken", 5}, {"roomCode", "ABC123"}})),
         false,
         "BAD_MESSAGE",
         true},
        {"RESUME_SESSION with an enormous code",
         false,
         {hello},
         text(clientMessage("RESUME_SESSION",
                            {{"resumeToken", "x"}, {"roomCode", std::string(5000, 'A')}})),
         false,
         "BAD_MESSAGE",
         true},
        {"frame before HELLO", false, {}, testFrame(1), true, "OUT_OF_ORDER", true},
        {"frame before CREATE_ROOM", false, {hello}, testFrame(1), true, "OUT_OF_ORDER", false},
        {"second HELLO", false, {hello}, text(hello), false, "OUT_OF_ORDER", true},
        {"second CREATE_ROOM", false, {hello, create}, text(create), false, "OUT_OF_ORDER", false},
        {"JOIN_ROOM on the host path",
         false,
         {},
         text(clientMessage("JOIN_ROOM", {{"code", "ABC123"}})),
         false,
         "OUT_OF_ORDER",
         true},
        {"PING without t1",
         false,
         {hello, create},
         text(clientMessage("PING", {{"seq", 1}})),
         false,
         "BAD_MESSAGE",
         false},
        {"report with a text number",
         false,
         {hello, create},
         text(clientMessage("CLOCK_SYNC_REPORT", {{"syncErrorMs", "1"}})),
         false,
         "BAD_MESSAGE",
         false},
        {"frame with a bad magic", false, {hello, create}, badMagic, true, "BAD_FRAME", false},
        {"frame of version 3", false, {hello, create}, badVersion, true, "BAD_FRAME", false},
        {"frame of 9 channels", false, {hello, create}, nineChannels, true, "BAD_FRAME", false},
        {"frame at 16 Hz", false, {hello, create}, slowRate, true, "BAD_FRAME", false},
        {"frame with half a sample", false, {hello, create}, halfSample, true, "BAD_FRAME", false},
        {"frame shorter than a header", false, {hello, create}, "SBP1", true, "BAD_FRAME", false},
        {"frame played at NaN", false, {hello, create}, notANumber, true, "BAD_FRAME", false},
        {"frame played at infinity", false, {hello, create}, infinite, true, "BAD_FRAME", false},
        {"frame with no samples", false, {hello, create}, headerOnly, true, "BAD_FRAME", false},
        {"HELLO on the listener path", true, {}, text(hello), false, "OUT_OF_ORDER", true},
        {"JOIN_ROOM with a wrong code",
         true,
         {},
         text(clientMessage("JOIN_ROOM", {{"code", "??????"}})),
         false,
         "ROOM_NOT_FOUND",
         true},
        {"JOIN_ROOM without a code",
         true,
         {},
         text(clientMessage("JOIN_ROOM")),
         false,
         "BAD_MESSAGE",
         true},
        {"frame from a listener", true, {}, testFrame(1), true, "BAD_FRAME", true},
    };
}

TEST(RelayServerAbuse, EveryBadInputGetsAnErrorOrACloseAndTheOtherRoomStreamsOn) {
    InProcessRelay relay;
    TestHost bystander(relay.hostURL());
    ASSERT_TRUE(bystander.createRoom());
    TestListener audience(relay.listenerURL());
    ASSERT_TRUE(audience.join(bystander.roomCode));
    std::uint32_t sequence = 0;

    for (const auto& c : abuseCases()) {
        SCOPED_TRACE(c.name);
        BlockingWebSocketClient client(c.listenerPath ? relay.listenerURL() : relay.hostURL());
        for (const auto& message : c.before) {
            ASSERT_EQ(client.sendJson(message), boost::system::error_code{});
            ASSERT_TRUE(client.receive());
        }
        const auto sent = client.send(c.binary ? WebSocketMessage::binary(c.message)
                                               : WebSocketMessage::text(c.message));
        ASSERT_EQ(sent, boost::system::error_code{});
        const auto error = client.receiveJsonOfType("ERROR");
        ASSERT_TRUE(error);
        EXPECT_EQ((*error)["payload"]["code"], c.errorCode);
        EXPECT_TRUE((*error)["payload"]["message"].is_string());
        if (c.closes) {
            EXPECT_TRUE(waitForEnd(client, 3s));
        } else {
            // Still served: a PING gets its PONG.
            ASSERT_EQ(client.sendJson(clientMessage("PING", {{"t1", 1.0}})),
                      boost::system::error_code{});
            EXPECT_TRUE(client.receiveJsonOfType("PONG"));
        }
        ASSERT_TRUE(bystander.sendFrame(testFrame(sequence)));
        EXPECT_EQ(audience.nextFrame(), testFrame(sequence));
        ++sequence;
    }
}

TEST(RelayServerAbuse, ALinkThatKeepsBreakingRulesIsCut) {
    InProcessRelay relay;
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    for (int i = 0; i < 40; ++i) host.sendFrame("junk");
    EXPECT_TRUE(waitForEnd(host.client(), 3s));
}

TEST(RelayServerAbuse, OversizeMessagesEndTheConnection) {
    auto options = testRelayOptions();
    options.maxMessageBytes = 8192;
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener listener(relay.listenerURL());
    ASSERT_TRUE(listener.join(host.roomCode));
    host.sendFrame(testFrame(1, 4000));  // 16036 bytes
    // The relay sends 1009 and closes; the part of the message it never read may reset the
    // connection before the client reads that close frame, so only the end is certain.
    EXPECT_TRUE(waitForEnd(host.client(), 3s));
    EXPECT_FALSE(listener.nextFrame(std::chrono::milliseconds(300)));
}

TEST(RelayServerLimits, RoomsListenersAndConnectionsPerAddressAreBounded) {
    auto options = testRelayOptions();
    options.maxRooms = 1;
    options.maxListenersPerRoom = 1;
    options.maxConnectionsPerAddress = 4;
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());

    TestHost second(relay.hostURL());
    ASSERT_TRUE(second.sendJson(clientMessage("HELLO")));
    ASSERT_TRUE(second.next("WELCOME"));
    ASSERT_TRUE(second.sendJson(clientMessage("CREATE_ROOM")));
    const auto noRoom = second.next("ERROR");
    ASSERT_TRUE(noRoom);
    EXPECT_EQ((*noRoom)["payload"]["code"], "ROOM_LIMIT");
    EXPECT_TRUE(waitForEnd(second.client(), 3s));

    TestListener first(relay.listenerURL());
    ASSERT_TRUE(first.join(host.roomCode));
    TestListener extra(relay.listenerURL());
    const auto full = extra.join(host.roomCode);
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)["payload"]["code"], "ROOM_FULL");
    EXPECT_TRUE(waitForEnd(extra.client(), 3s));

    // host + first listener + two idle connections: the fifth is refused.
    BlockingWebSocketClient idle1(relay.hostURL());
    BlockingWebSocketClient idle2(relay.hostURL());
    ASSERT_EQ(idle1.sendJson(clientMessage("PING", {{"t1", 1}})), boost::system::error_code{});
    ASSERT_EQ(idle2.sendJson(clientMessage("PING", {{"t1", 1}})), boost::system::error_code{});
    ASSERT_TRUE(idle1.receiveJsonOfType("PONG"));
    ASSERT_TRUE(idle2.receiveJsonOfType("PONG"));
    BlockingWebSocketClient refused(relay.hostURL());
    const auto sent = refused.sendJson(clientMessage("HELLO"));
    EXPECT_TRUE(!sent || *sent || waitForEnd(refused, 3s));
}

TEST(RelayServerLimits, AConnectionThatNeverReachesARoomIsClosedAfterTheHandshakeTime) {
    auto options = testRelayOptions();
    options.handshakeTimeoutMs = 300;
    InProcessRelay relay(options);
    BlockingWebSocketClient silent(relay.listenerURL());
    const double start = monotonicUptimeMs();
    ASSERT_EQ(silent.sendJson(clientMessage("PING", {{"t1", 1}})), boost::system::error_code{});
    EXPECT_TRUE(waitForEnd(silent, 3s));
    EXPECT_GE(monotonicUptimeMs() - start, 250);

    // A raw TCP connection that never finishes its HTTP request.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
    boost::asio::write(socket, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
    char byte = 0;
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error);  // closed by the relay, not left hanging
}

}  // namespace
}  // namespace velmora::test
