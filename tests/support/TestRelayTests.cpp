/*
 * Drives the scriptable relay with real WebSocket clients over loopback and checks both what the
 * client receives and what the relay records. The helpers at the top build worker-shaped JSON
 * messages; the tests send them through a blocking client and read back answers, errors or close
 * results. Each test builds its own relay, so connection indexes start at 0 and follow the order
 * in which clients are accepted. Because the relay runs on its own thread, tests wait on its
 * records with a timeout before asserting on them, or before a step that depends on the
 * connection's state.
 */
#include "support/BlockingWebSocketClient.hpp"
#include "support/TestRelay.hpp"

#include "platform/clock/MonotonicClock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Worker-shaped messages (ordered: key order is part of the wire format), so that the
// relay's own wire-format check finds nothing.
using ordered_json = nlohmann::ordered_json;

// Every message gets the same `id`, so tests tell messages apart by type and arrival order. Keys
// are inserted in wire order, and `ordered_json` keeps that order when serialising.
ordered_json clientEnvelope(const std::string& type, ordered_json payload) {
    ordered_json message;
    message["v"] = 1;
    message["id"] = "mac-0f8fad5b-d9cb-469f-a165-70867728950e";
    message["type"] = type;
    message["sentAt"] = monotonicUptimeMs();
    message["payload"] = std::move(payload);
    return message;
}

// Picks a payload by type and delegates to the overload above. The payload starts as an explicit
// object because a default-constructed JSON value is null: a type without a branch here is sent
// with `{}`.
ordered_json clientEnvelope(const std::string& type) {
    ordered_json payload = ordered_json::object();
    if (type == "HELLO") {
        payload["clientVersion"] = "macos-host-0.1.0";
        payload["platform"] = "unknown";
        payload["displayName"] = "Velmora for Mac";
    } else if (type == "CREATE_ROOM") {
        payload["name"] = "Mac Audio";
        payload["privacy"] = "private";
        payload["collaborativeControls"] = false;
        ordered_json media;
        media["kind"] = "device-host";
        media["id"] = "mac-system-audio";
        media["title"] = "Device Host";
        // The two escapes are the UTF-8 bytes of a middle dot. A hex escape swallows every hex
        // digit after it, so the space behind `\xb7` also ends the escape.
        media["subtitle"] = "Mac system audio \xc2\xb7 synchronized source";
        media["hasVideo"] = false;
        payload["media"] = media;
    } else if (type == "LEAVE") {
        payload["reason"] = "host-ended";
    }
    return clientEnvelope(type, payload);
}

ordered_json resumeSession(const std::string& token, const std::string& roomCode) {
    ordered_json payload;
    payload["resumeToken"] = token;
    payload["roomCode"] = roomCode;
    return clientEnvelope("RESUME_SESSION", payload);
}

// `t1` is used for both `sentAt` and the payload, so the message has a single send time. Nested
// pairs that start with a string become JSON objects, in the order written.
ordered_json ping(int seq, double t1) {
    return {{"v", 1},
            {"id", "mac-ping-" + std::to_string(seq)},
            {"type", "PING"},
            {"sentAt", t1},
            {"payload", {{"t1", t1}, {"seq", seq}}}};
}

TEST(TestRelay, HealthySessionFromHelloToLeave) {
    TestRelay relay;
    // A large offset makes the relay clock clearly distinct from the local one: a PING read at
    // local time 1000 gets a t2 of about 6000.
    relay.setClockOffsetMs(5000.0);
    RelayRoomSettings room;
    room.id = "room-9";
    room.code = "AB12CD";
    room.reconnectGraceMs = 30000.0;
    room.listeners = {TestRelay::participant("listener-1", "listener", "connected")};
    relay.setRoom(room);

    BlockingWebSocketClient client(relay.url());
    // The send yields an optional error code. Comparing it with a default error code fails for a
    // real error and also for an empty result, so one assertion covers both.
    ASSERT_EQ(client.sendJson(clientEnvelope("HELLO")), boost::system::error_code{});
    const auto welcome = client.receiveJsonOfType("WELCOME");
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["payload"]["protocolVersion"], 1);
    EXPECT_EQ((*welcome)["payload"]["participantId"], "participant-1");
    EXPECT_TRUE((*welcome)["payload"]["resumeToken"].is_string());

    ASSERT_EQ(client.sendJson(clientEnvelope("CREATE_ROOM")), boost::system::error_code{});
    const auto roomState = client.receiveJsonOfType("ROOM_STATE");
    ASSERT_TRUE(roomState);
    const json& payload = (*roomState)["payload"];
    EXPECT_EQ(payload["room"], json({{"id", "room-9"}, {"code", "AB12CD"}}));
    EXPECT_EQ(payload["participantId"], "participant-1");
    EXPECT_EQ(payload["reconnectGraceMs"], 30000.0);
    EXPECT_TRUE(payload["resumeToken"].is_string());
    // JSON arrays compare in order, so this also fixes that the host comes first and the
    // configured listeners follow.
    EXPECT_EQ(payload["participants"],
              json::array({TestRelay::participant("participant-1", "host", "connected"),
                           TestRelay::participant("listener-1", "listener", "connected")}));

    // t1 is read before the PING is sent and t4 after the PONG has arrived, so the two local times
    // bracket everything the relay did in between.
    const double t1 = monotonicUptimeMs();
    ASSERT_EQ(client.sendJson(ping(0, t1)), boost::system::error_code{});
    const auto pong = client.receiveJsonOfType("PONG");
    const double t4 = monotonicUptimeMs();
    ASSERT_TRUE(pong);
    const json& times = (*pong)["payload"];
    EXPECT_EQ(times["t1"], t1);
    const double t2 = times["t2"].get<double>();
    const double t3 = times["t3"].get<double>();
    // The relay clock is the local clock shifted by the offset, so its stamps fall
    // inside the round trip once the offset is taken off.
    EXPECT_GE(t2 - 5000.0, t1);
    // Both stamps carry the same offset, so they can be compared directly.
    EXPECT_LE(t2, t3);
    EXPECT_LE(t3 - 5000.0, t4);

    // One stereo frame of silence behind a version 2 header.
    std::string frame(40, '\0');
    // Five characters replace five, so the buffer keeps its 40 bytes and everything not set here
    // stays zero.
    frame.replace(0, 5, "SBP1\x02");
    frame[16] = 2;
    ASSERT_EQ(client.send(WebSocketMessage::binary(frame)), boost::system::error_code{});
    ASSERT_EQ(client.sendJson(clientEnvelope("LEAVE")), boost::system::error_code{});
    client.connection().cancel(WebSocketCloseCode::normalClosure);

    // The record is taken once the connection has ended, so the count below covers the whole
    // session, including the LEAVE sent just before the close.
    const auto closed = relay.waitForClosed(0, 5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->clientCloseCode, 1000);
    ASSERT_EQ(closed->received.size(), 5u);
    // The empty entry is the binary frame: it is not JSON, so `type()` returns "" for it.
    const std::vector<std::string> types{"HELLO", "CREATE_ROOM", "PING", "", "LEAVE"};
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(closed->received[i].type(), types[i]) << i;
        if (i > 0) {
            EXPECT_GE(closed->received[i].atMs, closed->received[i - 1].atMs);
        }
    }
    EXPECT_TRUE(closed->received[3].binary);
    EXPECT_EQ(closed->received[3].data, frame);
    EXPECT_EQ(closed->sentOfType("PONG").size(), 1u);
    EXPECT_EQ(closed->target, "/");
    // The streamed `front()` is evaluated only when the expectation fails, which means the list
    // has an element. Calling it on an empty list would be undefined.
    EXPECT_TRUE(closed->protocolViolations.empty()) << closed->protocolViolations.front();
}

// The first case meets all three conditions for a resume; each later case breaks exactly one, so a
// wrong answer points to that condition. A new relay per case keeps rooms and tokens from carrying
// over.
TEST(TestRelay, ResumeNeedsAKnownTokenAndAnExistingRoom) {
    struct Case {
        const char* name;
        bool useIssuedToken;
        bool useRoomCode;
        bool forgetRoom;
        const char* expectedType;
    };
    const Case cases[] = {
        {"issued token", true, true, false, "ROOM_STATE"},
        {"unknown token", false, true, false, "ERROR"},
        {"other room code", true, false, false, "ERROR"},
        {"room forgotten", true, true, true, "ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        // Declared outside the block so that the token outlives the host client, which is
        // destroyed before the second client connects.
        std::string token;
        {
            BlockingWebSocketClient host(relay.url());
            host.sendJson(clientEnvelope("HELLO"));
            ASSERT_TRUE(host.receiveJsonOfType("WELCOME"));
            host.sendJson(clientEnvelope("CREATE_ROOM"));
            const auto roomState = host.receiveJsonOfType("ROOM_STATE");
            ASSERT_TRUE(roomState);
            token = (*roomState)["payload"]["resumeToken"].get<std::string>();
        }
        // The call takes effect on the relay's thread before it returns, so the resume below
        // cannot still find the room.
        if (c.forgetRoom) relay.forgetRoom();

        BlockingWebSocketClient resumed(relay.url());
        resumed.sendJson(clientEnvelope("HELLO"));
        ASSERT_TRUE(resumed.receiveJsonOfType("WELCOME"));
        // `QX7K2M` is the default code in `RelayRoomSettings`, which applies because this test
        // never calls `setRoom`.
        resumed.sendJson(resumeSession(c.useIssuedToken ? token : "made-up",
                                       c.useRoomCode ? "QX7K2M" : "ZZZZZZ"));
        // Takes the very next message instead of waiting for a given type, so an unexpected answer
        // shows up as a type mismatch rather than a timeout.
        const auto answer = resumed.receive();
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->first);
        const json message = json::parse(answer->second.data);
        EXPECT_EQ(message["type"], c.expectedType);
        if (std::string(c.expectedType) == "ROOM_STATE") {
            // The resumed host keeps the identity it had when it created the room.
            EXPECT_EQ(message["payload"]["participantId"], "participant-1");
            EXPECT_NE(message["payload"]["resumeToken"], token);
        } else {
            EXPECT_EQ(message["payload"]["code"], "ROOM_NOT_FOUND");
        }
    }
}

// Each pass opens exactly one connection, so the loop index equals the relay's connection index
// and selects the script. Connections 0 and 3 have none of their own and must behave as healthy,
// which shows that scripts do not leak to their neighbours.
TEST(TestRelay, EachConnectionFollowsItsOwnScript) {
    TestRelay relay;
    RelayScript odd;
    odd.beforeWelcome = {TestRelay::pong(1.0, 2.0, 3.0)};
    odd.welcomeProtocolVersion = 2;
    odd.welcomeHasParticipantId = false;
    odd.roomStateHasRoom = false;
    relay.scriptConnection(1, odd);
    // `refusing` returns a reference to the temporary script. That is fine here because
    // `scriptConnection` takes its argument by value, copying it before the temporary ends.
    relay.scriptConnection(2, RelayScript{}.refusing("HELLO", "BANNED", "Go away."));

    struct Expected {
        std::vector<std::string> helloAnswers;
        bool roomStateHasRoom;
    };
    const Expected expected[] = {
        {{"WELCOME"}, true},
        {{"PONG", "WELCOME"}, false},
        {{"ERROR"}, false},
        {{"WELCOME"}, true},
    };
    for (std::size_t index = 0; index < std::size(expected); ++index) {
        SCOPED_TRACE(index);
        BlockingWebSocketClient client(relay.url());
        client.sendJson(clientEnvelope("HELLO"));
        std::vector<json> answers;
        for (std::size_t i = 0; i < expected[index].helloAnswers.size(); ++i) {
            const auto received = client.receive();
            ASSERT_TRUE(received);
            ASSERT_FALSE(received->first);
            answers.push_back(json::parse(received->second.data));
            EXPECT_EQ(answers.back()["type"], expected[index].helloAnswers[i]);
        }
        const json& last = answers.back();
        if (last["type"] == "ERROR") {
            EXPECT_EQ(last["payload"], json({{"code", "BANNED"}, {"message", "Go away."}}));
            // A refused HELLO ends the exchange here, so `roomStateHasRoom` is not consulted for
            // that row.
            continue;
        }
        EXPECT_EQ(last["payload"].contains("participantId"), index != 1);
        EXPECT_EQ(last["payload"]["protocolVersion"], index == 1 ? 2 : 1);
        client.sendJson(clientEnvelope("CREATE_ROOM"));
        const auto roomState = client.receiveJsonOfType("ROOM_STATE");
        ASSERT_TRUE(roomState);
        EXPECT_EQ((*roomState)["payload"].contains("room"), expected[index].roomStateHasRoom);
    }
}

TEST(TestRelay, JunkArrivesAsScriptedWithItsKind) {
    TestRelay relay;
    RelayScript junk;
    // The explicit length 2 is needed because the first byte is NUL; built from the literal alone,
    // the string would be empty. The last frame is valid JSON whose `type` is a number, not a
    // string.
    junk.onOpen = {RelayFrame::text("{not json"), RelayFrame::bytes(std::string("\x00\xff", 2)),
                   RelayFrame::json({{"type", 7}, {"payload", "nope"}})};
    relay.setDefaultScript(junk);

    BlockingWebSocketClient client(relay.url());
    for (const auto& frame : junk.onOpen) {
        const auto received = client.receive();
        ASSERT_TRUE(received);
        ASSERT_FALSE(received->first);
        EXPECT_EQ(received->second.data, frame.data);
        EXPECT_EQ(received->second.kind,
                  frame.binary ? WebSocketMessageKind::binary : WebSocketMessageKind::text);
    }
}

TEST(TestRelay, PushedMessagesReachTheLatestConnection) {
    TestRelay relay;
    BlockingWebSocketClient first(relay.url());
    // Waiting here before creating the second client pins `first` to index 0. Otherwise the two
    // could be accepted in either order.
    ASSERT_TRUE(relay.waitFor(
        [](const auto& records) { return records.size() == 1 && records[0].upgradedAtMs; }, 5s));
    BlockingWebSocketClient second(relay.url());
    // `sendToLatest` skips connections that are not upgraded yet, so without this wait the push
    // could go to `first`.
    ASSERT_TRUE(relay.waitFor(
        [](const auto& records) {
            return records.size() == 2 && records[0].upgradedAtMs && records[1].upgradedAtMs;
        },
        5s));

    ASSERT_TRUE(relay.sendToLatest(TestRelay::participantUpdate(
        TestRelay::participant("listener-7", std::nullopt, std::nullopt), "left")));
    ASSERT_TRUE(relay.send(0, TestRelay::sessionEnded(std::nullopt)));

    const auto update = second.receiveJsonOfType("PARTICIPANT_UPDATE");
    ASSERT_TRUE(update);
    EXPECT_EQ((*update)["payload"],
              json({{"participant", {{"id", "listener-7"}}}, {"reason", "left"}}));
    const auto ended = first.receiveJsonOfType("SESSION_ENDED");
    ASSERT_TRUE(ended);
    // Without a reason the payload is still an empty object, not null or absent.
    EXPECT_EQ((*ended)["payload"], json::object());

    relay.dropConnection(0);
    ASSERT_TRUE(relay.waitForClosed(0, 5s));
    EXPECT_FALSE(relay.send(0, TestRelay::sessionEnded("room-idle")));
}

TEST(TestRelay, SilenceStopsAnswersButKeepsTheConnection) {
    TestRelay relay;
    RelayScript script;
    // The first PING has to be answered within these 300 ms of the upgrade, so it is sent straight
    // away.
    script.silentAfter = 300ms;
    relay.setDefaultScript(script);

    BlockingWebSocketClient client(relay.url());
    client.sendJson(ping(0, monotonicUptimeMs()));
    ASSERT_TRUE(client.receiveJsonOfType("PONG"));

    ASSERT_TRUE(relay.waitFor(
        [](const auto& records) {
            // Leaves 100 ms beyond the silence threshold: with an upgrade at 1000, silence starts
            // at 1300 and the second PING goes out after 1400. No record needs to change for this
            // to become true, because `waitFor` also re-checks periodically.
            return !records.empty() && records[0].upgradedAtMs &&
                   monotonicUptimeMs() > *records[0].upgradedAtMs + 400.0;
        },
        5s));
    client.sendJson(ping(1, monotonicUptimeMs()));
    // Proves the second PING reached the relay, so the missing answer below means silence and not
    // a message still in transit.
    ASSERT_TRUE(relay.waitFor(
        [](const auto& records) { return records[0].receivedOfType("PING").size() == 2; }, 5s));
    EXPECT_FALSE(client.receive(500ms)) << "a silent relay must not answer";
    const auto record = relay.connections().at(0);
    EXPECT_FALSE(record.closedAtMs);
    EXPECT_EQ(record.sentOfType("PONG").size(), 1u);
}

TEST(TestRelay, ScriptedEndingsReachTheClient) {
    struct Case {
        const char* name;
        RelayScript script;
        bool closeFrame;
    };
    RelayScript closing;
    closing.closeAfter = 100ms;
    // Differs from the default of 1000, so seeing it later proves that the scripted code was used.
    closing.closeCode = 4001;
    RelayScript dropping;
    dropping.dropAfter = 100ms;
    const Case cases[] = {{"close frame", closing, true}, {"dropped TCP", dropping, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        relay.setDefaultScript(c.script);
        BlockingWebSocketClient client(relay.url());
        const auto received = client.receive();
        ASSERT_TRUE(received);
        EXPECT_TRUE(received->first);
        // Beast reports `closed` only after a close frame exchange; a dropped socket surfaces as a
        // different error.
        EXPECT_EQ(received->first == boost::beast::websocket::error::closed, c.closeFrame)
            << received->first.message();
        const auto closed = relay.waitForClosed(0, 5s);
        ASSERT_TRUE(closed);
        if (c.closeFrame) {
            // This is the code in the client's own close frame, which echoes the one the relay
            // sent.
            EXPECT_EQ(closed->clientCloseCode, 4001);
        }
    }
}

TEST(TestRelay, AdmissionFaultsFailTheClientsHandshake) {
    struct Case {
        const char* name;
        RelayAdmission admission;
    };
    const Case cases[] = {{"upgrade rejected", RelayAdmission::rejectUpgrade},
                          {"closed at once", RelayAdmission::closeAtOnce}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        RelayScript script;
        script.admission = c.admission;
        relay.setDefaultScript(script);
        BlockingWebSocketClient client(relay.url());
        const auto sent = client.sendJson(clientEnvelope("HELLO"));
        // Two separate checks: the send must have finished within its wait, and it must have
        // finished with an error, since no WebSocket was ever established.
        ASSERT_TRUE(sent);
        EXPECT_TRUE(*sent);
        ASSERT_TRUE(relay.waitForClosed(0, 5s));
        EXPECT_FALSE(relay.connections().at(0).upgradedAtMs);
    }
}

TEST(TestRelay, StalledUpgradeHoldsTheClientUntilItCancels) {
    TestRelay relay;
    RelayScript script;
    script.admission = RelayAdmission::stallUpgrade;
    relay.setDefaultScript(script);
    BlockingWebSocketClient client(relay.url());
    // A recorded target means the relay has read the upgrade request, so the connection is now in
    // the stalled state under test.
    ASSERT_TRUE(relay.waitFor(
        [](const auto& records) { return !records.empty() && !records[0].target.empty(); }, 5s));
    // An empty result means the send was still pending after 300 ms, unlike a rejected upgrade,
    // where it completes with an error.
    EXPECT_FALSE(client.send(WebSocketMessage::text("{}"), 300ms));
    // The relay never answers or closes by itself in this mode, so the client has to end the
    // connection for the wait below to succeed.
    client.connection().cancel(WebSocketCloseCode::goingAway);
    ASSERT_TRUE(relay.waitForClosed(0, 5s));
}

TEST(TestRelay, StopsAndStartsListeningOnTheSamePort) {
    TestRelay relay;
    // Read while still listening, because the port is ephemeral and the restart must bind the same
    // one for URLs already handed out to stay valid.
    const auto port = relay.port();
    relay.stopListening();
    {
        BlockingWebSocketClient refused(relay.url());
        const auto sent = refused.sendJson(clientEnvelope("HELLO"));
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, boost::asio::error::connection_refused) << sent->message();
    }
    // The system refused the attempt before the relay could accept it, so it leaves no record and
    // uses up no index.
    EXPECT_TRUE(relay.connections().empty());

    ASSERT_TRUE(relay.startListening());
    EXPECT_EQ(relay.port(), port);
    BlockingWebSocketClient client(relay.url());
    client.sendJson(clientEnvelope("HELLO"));
    EXPECT_TRUE(client.receiveJsonOfType("WELCOME"));
}

}  // namespace
}  // namespace velmora
