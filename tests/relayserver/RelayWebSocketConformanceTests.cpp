// The listener side of the relay's WebSocket, frame by frame: what RFC 6455 asks of a server
// facing a client that masks or does not, fragments messages and control frames, sends broken
// UTF-8 and close frames of every kind, and the relay's own size limit. Each case speaks on a
// fresh connection to a relay that has a live room.
#include <gtest/gtest.h>

#include <set>

#include "relayserver/RawWebSocketClient.hpp"
#include "relayserver/RelayServerHarness.hpp"

namespace velmora::test {
namespace {

struct WireFrame {
    std::uint8_t opcode;
    std::string payload;
    bool fin = true;
    bool masked = true;
    std::uint8_t reserved = 0;
};

/// One thing the relay must do next: answer a text message of `messageType`, answer a pong
/// carrying `pong`, or end the link with one of `closeCodes` (0: without a close frame).
struct Outcome {
    std::string messageType;
    std::optional<std::string> pong;
    std::set<int> closeCodes;
};

Outcome answers(std::string type) { return {std::move(type), std::nullopt, {}}; }
Outcome pongs(std::string payload) { return {"", std::move(payload), {}}; }
Outcome closes(std::set<int> codes) { return {"", std::nullopt, std::move(codes)}; }

WireFrame textPart(std::string payload, bool fin = true) { return {0x1, std::move(payload), fin}; }
WireFrame continued(std::string payload, bool fin) { return {0x0, std::move(payload), fin}; }

TEST(RelayWebSocketConformance, EachFrameSequenceGetsTheAnswerOrTheCloseItCallsFor) {
    InProcessRelay relay;
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    const std::string join = clientMessage("JOIN_ROOM", {{"code", host.roomCode}}).dump();
    // A PING whose note holds "é" (0xC3 0xA9); split between those two bytes below.
    const std::string ping = clientMessage("PING", {{"t1", 1.0}, {"seq", 1}, {"note", "é"}}).dump();
    const auto split = ping.find("\xC3\xA9") + 1;
    const std::string closeCode4000 = {'\x0F', '\xA0'};

    struct Case {
        const char* name;
        std::vector<WireFrame> frames;
        std::vector<Outcome> outcomes;
    };
    const Case cases[] = {
        {"a masked text message", {textPart(join)}, {answers("ROOM_STATE")}},
        {"an unmasked text message", {{0x1, join, true, false}}, {closes({1002})}},
        {"a message in three fragments",
         {textPart(join.substr(0, 5), false), continued(join.substr(5, 10), false),
          continued(join.substr(15), true)},
         {answers("ROOM_STATE")}},
        {"a ping", {{0x9, "abc"}}, {pongs("abc")}},
        {"a ping between the fragments of a message",
         {textPart(join.substr(0, 5), false), {0x9, "mid"}, continued(join.substr(5), true)},
         {pongs("mid"), answers("ROOM_STATE")}},
        {"an unsolicited pong, then a message",
         {{0xA, "x"}, textPart(join)},
         {answers("ROOM_STATE")}},
        {"a fragmented ping", {{0x9, "abc", false}}, {closes({1002})}},
        {"a ping of 126 bytes", {{0x9, std::string(126, 'p')}}, {closes({1002})}},
        {"a continuation with nothing to continue", {continued("{}", true)}, {closes({1002})}},
        {"a new message inside a fragmented one",
         {textPart(join.substr(0, 5), false), textPart(join)},
         {closes({1002})}},
        {"a reserved bit with no extension agreed",
         {{0x1, join, true, true, 0x40}},
         {closes({1002})}},
        {"a reserved opcode", {{0x3, "x"}}, {closes({1002})}},
        {"text that is not UTF-8", {textPart("{\"type\":\"\xC3\x28\"}")}, {closes({1007})}},
        {"UTF-8 split between two fragments",
         {textPart(ping.substr(0, split), false), continued(ping.substr(split), true)},
         {answers("PONG")}},
        {"a message ending inside a UTF-8 sequence",
         {textPart(ping.substr(0, split - 1), false), continued("\xC3", true)},
         {closes({1007})}},
        // Beast checks for an unfinished sequence only in a frame that carries bytes; the text
        // then fails as JSON (1008). Either way it never becomes a message.
        {"an empty last fragment after half a UTF-8 sequence",
         {textPart(ping.substr(0, split), false), continued("", true)},
         {closes({1007, 1008})}},
        {"a message over the listener's limit",
         {textPart(std::string(4097, ' '))},
         {closes({1009})}},
        {"close 1000", {{0x8, std::string("\x03\xE8", 2)}}, {closes({1000})}},
        {"close 4000 with a reason", {{0x8, closeCode4000 + "bye"}}, {closes({4000})}},
        {"close with no code", {{0x8, ""}}, {closes({1000, 1005})}},
        // A failed link: 1002, or no close frame at all; never the code echoed.
        {"close with one byte", {{0x8, "\x03"}}, {closes({0, 1002})}},
        {"close 1005, which no frame may carry",
         {{0x8, std::string("\x03\xED", 2)}},
         {closes({0, 1002})}},
        {"close 5000", {{0x8, std::string("\x13\x88", 2)}}, {closes({0, 1002})}},
        {"a close reason that is not UTF-8",
         {{0x8, closeCode4000 + "\xC3\x28"}},
         {closes({0, 1002, 1007})}},
        {"a close frame of 126 bytes",
         {{0x8, closeCode4000 + std::string(124, 'r')}},
         {closes({0, 1002})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client("127.0.0.1", relay.port());
        ASSERT_TRUE(client.connected() && client.upgrade("/listen"));
        for (const auto& frame : c.frames) {
            client.sendFrame(frame.opcode, frame.payload, frame.fin, frame.masked, UINT64_MAX,
                             frame.reserved);
        }
        for (const auto& outcome : c.outcomes) {
            if (!outcome.messageType.empty()) {
                const auto answer = client.readMessage();
                EXPECT_TRUE(answer && answer->first == outcome.messageType)
                    << (answer ? answer->first + " " + answer->second : "no answer");
            } else if (outcome.pong) {
                std::optional<RawClient::Frame> frame;
                do frame = client.readFrame();
                while (frame && frame->opcode != 0xA && frame->opcode != 0x8);
                ASSERT_TRUE(frame && frame->opcode == 0xA) << "no pong";
                EXPECT_EQ(frame->payload, *outcome.pong);
            } else {
                const int code = client.closeCode();
                EXPECT_TRUE(outcome.closeCodes.contains(code)) << "closed with " << code;
            }
        }
    }
}

TEST(RelayWebSocketConformance, AQuietListenerThatAnswersPingsStaysAndOneThatDoesNotIsCut) {
    // Nothing but pings and pongs on either link: only the answering decides who stays.
    auto options = testRelayOptions();
    options.listenerIdleMs = 800.0;
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    const auto join = clientMessage("JOIN_ROOM", {{"code", host.roomCode}});
    RawClient answering("127.0.0.1", relay.port());
    RawClient silent("127.0.0.1", relay.port());
    for (RawClient* client : {&answering, &silent}) {
        ASSERT_TRUE(client->connected() && client->upgrade("/listen"));
        ASSERT_TRUE(client->sendText(join));
        const auto joined = client->readMessage();
        ASSERT_TRUE(joined && joined->first == "ROOM_STATE");
    }

    // The answering one keeps answering until the silent one is gone, and for three more pings.
    int pingsAfterCut = 0;
    bool silentCut = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pingsAfterCut < 3 && std::chrono::steady_clock::now() < giveUp) {
        const auto frame = answering.readFrame(std::chrono::seconds(5));
        ASSERT_TRUE(frame) << "the answering listener was cut or never pinged";
        ASSERT_NE(frame->opcode, 0x8) << "the answering listener was closed";
        if (frame->opcode != 0x9) continue;
        ASSERT_TRUE(answering.sendFrame(0xA, frame->payload));
        if (silentCut) ++pingsAfterCut;
        silentCut = silentCut || silent.closedByRelay();
    }
    EXPECT_TRUE(silentCut) << "a listener that never answers was kept";
    EXPECT_EQ(pingsAfterCut, 3);
    EXPECT_FALSE(answering.closedByRelay());
}

}  // namespace
}  // namespace velmora::test
