// Bad input, abuse and limits: every case gets ERROR and/or a close, never a crash, and never
// disturbs a room that is streaming meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <bit>
#include <cstdint>
#include <fstream>
#include <limits>

#include "relayserver/RelayServerHarness.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One row of the table that the first test walks. A row fixes the path, the messages that bring
// the link to a given state, the bad message, and the reaction expected: an error code plus
// whether the link ends.
struct AbuseCase {
    const char* name;
    // Picks the URL: the listener path when true, the host path when false. The same message can
    // be judged differently by path, as HELLO is out of order for a listener.
    bool listenerPath;
    /// Sent first, each answered before the next.
    std::vector<json> before;
    /// The bad message: text when `binary` is false.
    std::string message;
    bool binary;
    const char* errorCode;
    // True when the relay must end the link after the ERROR, false when the link must go on
    // answering a PING.
    bool closes;
};

std::string text(const json& value) { return value.dump(); }

// Builds the rows. The damaged frames start from a valid testFrame(1) and differ from it in one
// field, so a rejection can be put down to that field. The offsets written here must follow the
// frame header: version at byte 4, sample rate at 12, channels at 16, play time at 28.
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
    // The explicit length of 4 is needed: without it the string would stop at the first zero byte,
    // and the replacement would shrink the header by three bytes instead of setting the rate to 16
    // in little-endian order.
    slowRate.replace(12, 4, std::string("\x10\0\0\0", 4));  // 16 Hz
    // One byte too many leaves the samples at an odd length, which 16-bit audio can't fill.
    std::string halfSample = testFrame(1) + "x";
    // Overwrites bytes 28 to 35, the last eight of the 36-byte header, with the bit pattern of the
    // double, lowest byte first. Working on the bits keeps NaN and infinity exact, and the shifts
    // give the same byte order on any host.
    const auto playingAt = [](double playAtMs) {
        std::string frame = testFrame(1);
        const auto bits = std::bit_cast<std::uint64_t>(playAtMs);
        for (int i = 0; i < 8; ++i) frame[28 + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        return frame;
    };
    const std::string notANumber = playingAt(std::numeric_limits<double>::quiet_NaN());
    const std::string infinite = playingAt(std::numeric_limits<double>::infinity());
    // A whole, valid header with nothing after it, unlike the four-byte "SBP1" row, which ends
    // inside the header.
    const std::string headerOnly = testFrame(1, 0);
    // Hosts send 20 ms a frame; the relay forwards up to twice that, at the frame's own rate.
    const std::string stereo41ms = testFrame(1, 1968);
    // At 48 kHz, 65000 samples last about 1354 ms, and at 4 bytes each they make 260000 bytes plus
    // the header. The ERROR must therefore come from the duration check, as a message over the
    // size limit would end the link instead. The 1968 samples above are the near miss: 1968 / 48 =
    // 41 ms, just past the 40 ms allowed.
    const std::string stereo1350ms = testFrame(1, 65000);  // 254 KiB, under the message limit
    // A long frame that is small in bytes: 8000 mono samples of 2 bytes take 16000 bytes yet last
    // 1 s at 8000 Hz, where a second of 48 kHz stereo takes 192000. A duration worked out from a
    // fixed rate or from the byte count would be wrong here.
    const auto monoSecond = [] {
        const std::vector<std::uint8_t> pcm(8000 * 2, 1);
        const auto frame = makeAudioFrame(1, 8000, 1, 0, 1000.0, pcm);
        return std::string(frame.begin(), frame.end());
    }();
    // The rows follow a pattern worth keeping when adding one: with nothing sent before, the bad
    // message ends the link; once a room has been created, a single bad message leaves it open.
    // After HELLO alone it depends on the message: an early frame is forgiven, while a malformed
    // RESUME_SESSION or a second HELLO is not.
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
        {"frame of 41 ms", false, {hello, create}, stereo41ms, true, "BAD_FRAME", false},
        {"frame of 1.35 s", false, {hello, create}, stereo1350ms, true, "BAD_FRAME", false},
        {"frame of 1 s at 8 kHz mono",
         false,
         {hello, create},
         monoSecond,
         true,
         "BAD_FRAME",
         false},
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

// Runs each row on a new connection against one shared relay, while a separate room stays open
// throughout. After each row that room must still pass a frame from host to listener, so harm done
// to the relay shows up at the row that caused it.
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
        // Takes one reply off the link for each setup message, so a setup step that goes
        // unanswered fails here and isn't mistaken for a reaction to the bad message.
        for (const auto& message : c.before) {
            ASSERT_EQ(client.sendJson(message), boost::system::error_code{});
            ASSERT_TRUE(client.receive());
        }
        const auto sent = client.send(c.binary ? WebSocketMessage::binary(c.message)
                                               : WebSocketMessage::text(c.message));
        ASSERT_EQ(sent, boost::system::error_code{});
        // An ERROR is required in every row, including those that end the link, so the relay has
        // to deliver it before it closes.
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
        // The counter moves on with each row, so the frame expected is the one just sent and not
        // one left over from an earlier row.
        ASSERT_TRUE(bystander.sendFrame(testFrame(sequence)));
        EXPECT_EQ(audience.nextFrame(), testFrame(sequence));
        ++sequence;
    }
}

// Speaks WebSocket by hand over a plain TCP socket, so that the test decides the exact close code
// sent and sees the exact bytes that come back.
TEST(RelayServerAbuse, CloseCodesThatDoNotExistAreNeverEchoed) {
    struct Case {
        std::uint16_t code;
        bool exists;
    };
    // The codes sit at the edges: 4999 is the last one of the private range, 5000 the first beyond
    // it, and 65535 the largest that two bytes hold.
    for (const auto c : {Case{1000, true}, Case{4000, true}, Case{4999, true}, Case{5000, false},
                         Case{65535, false}}) {
        SCOPED_TRACE(c.code);
        InProcessRelay relay;
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
        const timeval timeout{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        boost::asio::write(socket,
                           boost::asio::buffer(std::string(
                               "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
        boost::asio::streambuf head;
        boost::asio::read_until(socket, head, "\r\n\r\n");
        // A masked close frame (zero mask) with the code and no reason.
        const std::string close = {'\x88',
                                   '\x82',
                                   0,
                                   0,
                                   0,
                                   0,
                                   static_cast<char>(c.code >> 8),
                                   static_cast<char>(c.code & 0xFF)};
        // The code travels high byte first: 1000 is 0x03E8, sent as 03 E8. With a zero mask the
        // payload bytes stay as they are, so they can be compared directly with the answer.
        boost::asio::write(socket, boost::asio::buffer(close));
        // Whatever the relay answers before it closes: a close frame is 4 bytes here.
        std::string answer(head.size(), '\0');
        // read_until may take in more than the HTTP reply, so bytes of the close frame can already
        // be in the buffer. They are kept, and only the text up to and including the blank line is
        // cut off.
        head.sgetn(answer.data(), static_cast<std::streamsize>(answer.size()));
        answer.erase(0, answer.find("\r\n\r\n") + 4);
        boost::system::error_code error;
        std::array<char, 64> bytes{};
        // Reads until the relay closes, which arrives as an error such as end of file. Collecting
        // everything up to there also catches extra bytes after the close frame.
        while (!error) {
            const auto read = socket.read_some(boost::asio::buffer(bytes), error);
            answer.append(bytes.data(), read);
        }
        if (c.exists) {
            // Echoed, as RFC 6455 asks.
            ASSERT_EQ(answer.size(), 4u);
            // Compares the two code bytes: they follow a 2-byte header in the relay's unmasked
            // frame, but a 2-byte header and a 4-byte mask in the one sent.
            EXPECT_EQ(answer.substr(2), close.substr(6));
        } else {
            // Failed: either 1002 or no close frame at all, never the code echoed.
            EXPECT_TRUE(answer.empty() || answer == std::string("\x88\x02\x03\xEA", 4))
                << answer.size() << " bytes";
        }
    }
}

TEST(RelayServerAbuse, ALinkThatKeepsBreakingRulesIsCut) {
    InProcessRelay relay;
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    // One bad frame leaves a host's link open, so it is the repetition that must end it. Send
    // results are ignored because the relay may cut the link before the fortieth frame; the exact
    // threshold is not tested.
    for (int i = 0; i < 40; ++i) host.sendFrame("junk");
    EXPECT_TRUE(waitForEnd(host.client(), 3s));
}

// The 16036 bytes are 4000 stereo samples of 4 bytes plus the 36-byte header, about twice the
// limit set here. The room's own setup messages have to fit within that limit too.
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
    // Nothing of the oversize message may reach the room, not even a part of it.
    EXPECT_FALSE(listener.nextFrame(std::chrono::milliseconds(300)));
}

// Tests three limits on one relay, in an order that matters: the connections refused by the room
// limits must have ended before the address limit is counted, or they would use up its four
// places.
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
    // Waiting for the end also gives this connection's place back before the count further down.
    EXPECT_TRUE(waitForEnd(second.client(), 3s));

    TestListener first(relay.listenerURL());
    ASSERT_TRUE(first.join(host.roomCode));
    TestListener extra(relay.listenerURL());
    // join hands back the relay's reply, so a refusal is a value too; the code tells it from a
    // success.
    const auto full = extra.join(host.roomCode);
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)["payload"]["code"], "ROOM_FULL");
    EXPECT_TRUE(waitForEnd(extra.client(), 3s));

    // host + first listener + two idle connections: the fifth is refused.
    BlockingWebSocketClient idle1(relay.hostURL());
    BlockingWebSocketClient idle2(relay.hostURL());
    // A PONG proves that the relay has accepted the connection and is serving it, so both idle
    // links hold a place before the fifth one tries.
    ASSERT_EQ(idle1.sendJson(clientMessage("PING", {{"t1", 1}})), boost::system::error_code{});
    ASSERT_EQ(idle2.sendJson(clientMessage("PING", {{"t1", 1}})), boost::system::error_code{});
    ASSERT_TRUE(idle1.receiveJsonOfType("PONG"));
    ASSERT_TRUE(idle2.receiveJsonOfType("PONG"));
    BlockingWebSocketClient refused(relay.hostURL());
    const auto sent = refused.sendJson(clientMessage("HELLO"));
    // The refusal may show at different moments, so each counts: no send result, a send error, or
    // a send that succeeds on a link that then ends.
    EXPECT_TRUE(!sent || *sent || waitForEnd(refused, 3s));
}

TEST(RelayServerLimits, AConnectionThatNeverReachesARoomIsClosedAfterTheHandshakeTime) {
    auto options = testRelayOptions();
    options.handshakeTimeoutMs = 300;
    InProcessRelay relay(options);
    BlockingWebSocketClient silent(relay.listenerURL());
    const double start = monotonicUptimeMs();
    // Answering a PING doesn't count as reaching a room, so this traffic must not put off the
    // timeout.
    ASSERT_EQ(silent.sendJson(clientMessage("PING", {{"t1", 1}})), boost::system::error_code{});
    EXPECT_TRUE(waitForEnd(silent, 3s));
    // Guards against a link closed at once for some other reason. The bound is below 300 because
    // the clock starts only after the client has been created, when part of the time may have
    // passed.
    EXPECT_GE(monotonicUptimeMs() - start, 250);

    // A raw TCP connection that never finishes its HTTP request.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
    // The blank line that ends the HTTP headers is left out, so the relay keeps waiting for the
    // rest of the request.
    boost::asio::write(socket, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
    char byte = 0;
    boost::system::error_code error;
    // Asks for a single byte: the read fails only if the link ends with nothing sent, so a relay
    // that answered with any data would fail the test.
    boost::asio::read(socket, boost::asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error);  // closed by the relay, not left hanging
}

}  // namespace
}  // namespace velmora::test
