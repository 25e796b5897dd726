// Room opening against the test relay over loopback: the handshake's messages, answers
// that are retried, refusals, and stops before the room exists.
#include <gtest/gtest.h>

#include <ostream>

#include <regex>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/OutgoingEnvelope.hpp"
#include "relay/streamer/StreamerHarness.hpp"
#include "support/TimerLateness.hpp"
#include "worker/ProbeError.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace streamertest;
using nlohmann::ordered_json;

// Opens rooms through a StreamerHarness against a scripted TestRelay and checks the four ways an
// opening ends: a room, a retry on a new connection, a refusal or a cancellation. Each test sets
// up the relay before it starts the opening, because the script decides what the first connection
// hears. Outcomes are read from three places: the returned value or failure, the relay's record of
// connections and messages, and the status lines. Upper time limits are widened by the timer
// lateness measured over the same interval, while lower limits are not.
std::vector<std::string> keysInOrder(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Parses the raw text again into ordered_json, which keeps keys in the order they were written.
// Plain nlohmann::json sorts them, so the key-order checks would then say nothing about the
// message. Malformed text makes parse throw, which fails the test.
ordered_json orderedJson(const RelayMessageRecord& record) {
    return ordered_json::parse(record.data);
}

bool isMessageID(const std::string& id) {
    // A lowercase version 4 UUID behind "mac-": the third group must start with 4 and the fourth
    // with 8, 9, a or b. The pattern is static so that it is compiled once, and regex_match
    // accepts no extra characters at either end.
    static const std::regex pattern(
        "mac-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, pattern);
}

TEST(StreamerRoomOpening, AFullOpeningSendsHelloAndCreateRoomWithEveryField) {
    TestRelay relay;
    // These values differ from the relay's defaults (the code is QX7K2M when none is set), so
    // finding them in the result shows that they came from the relay's answer.
    RelayRoomSettings room;
    room.id = "room-42";
    room.code = "ZX81QP";
    relay.setRoom(room);
    StreamerHarness harness(relay.url());

    // The two readings bracket the whole opening. The sentAt of HELLO must fall between them,
    // which holds only if the message is stamped in milliseconds of this same uptime clock.
    const double start = monotonicUptimeMs();
    const auto opened = harness.openRoom();
    const double end = monotonicUptimeMs();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->roomCode, "ZX81QP");
    EXPECT_EQ(opened->roomID, "room-42");

    const auto connections = relay.connections();
    ASSERT_EQ(connections.size(), 1u);
    const auto& link = connections[0];
    for (const auto& [name, value] : link.requestHeaders) {
        EXPECT_NE(name, "Sec-WebSocket-Protocol") << "no subprotocol is asked for";
    }
    // At least two rather than exactly two, since an open link goes on sending, for example pings.
    // It has to be an ASSERT because the next lines index both entries.
    ASSERT_GE(link.received.size(), 2u);
    ASSERT_EQ(link.received[0].type(), "HELLO");
    ASSERT_EQ(link.received[1].type(), "CREATE_ROOM");
    EXPECT_FALSE(link.received[0].binary);
    EXPECT_FALSE(link.received[1].binary);

    const auto hello = orderedJson(link.received[0]);
    EXPECT_EQ(keysInOrder(hello),
              (std::vector<std::string>{"v", "id", "type", "sentAt", "payload"}))
        << "no from or room before WELCOME";
    EXPECT_EQ(hello["v"], 1);
    EXPECT_TRUE(isMessageID(hello["id"].get<std::string>())) << hello["id"];
    ASSERT_TRUE(hello["sentAt"].is_number());
    EXPECT_GE(hello["sentAt"].get<double>(), start);
    EXPECT_LE(hello["sentAt"].get<double>(), end);
    const std::string clientVersion = HelloPayload::current().clientVersion;
    // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
    // of the version string may change without breaking it.
    EXPECT_EQ(clientVersion.rfind("macos-host-", 0), 0u) << clientVersion;
    EXPECT_EQ(hello["payload"].dump(), ordered_json({{"clientVersion", clientVersion},
                                                     {"platform", "unknown"},
                                                     {"displayName", "Velmora for Mac"}})
                                           .dump());

    const auto create = orderedJson(link.received[1]);
    // WELCOME has assigned the participant by now, so "from" is present, but "room" is still
    // absent because the relay has not yet answered with a room.
    EXPECT_EQ(keysInOrder(create),
              (std::vector<std::string>{"v", "id", "type", "from", "sentAt", "payload"}));
    EXPECT_EQ(create["from"], "participant-1");
    EXPECT_TRUE(isMessageID(create["id"].get<std::string>()));
    EXPECT_NE(create["id"], hello["id"]);
    EXPECT_GE(create["sentAt"].get<double>(), hello["sentAt"].get<double>());
    // Key order included: the payload is compared as written.
    const ordered_json media = {{"kind", "device-host"},
                                {"id", "mac-system-audio"},
                                {"title", "Device Host"},
                                {"subtitle", "Mac system audio \xC2\xB7 synchronized source"},
                                {"hasVideo", false}};
    EXPECT_EQ(create["payload"].dump(), ordered_json({{"name", "Mac Audio"},
                                                      {"privacy", "private"},
                                                      {"collaborativeControls", false},
                                                      {"media", media}})
                                            .dump());
    EXPECT_NE(link.received[1].data.find("Mac system audio \xC2\xB7 synchronized source"),
              std::string::npos)
        << "the middle dot travels as two UTF-8 bytes";

    // The first ROOM_STATE lists only the host: the count 0 is published; no retry line.
    EXPECT_EQ(harness.status.texts(), std::vector<std::string>{"VELMORA_LISTENERS count=0"});

    // Finishing after a successful opening must produce a LEAVE. It is the first envelope in this
    // test to carry both "from" and "room", with "room" placed between "from" and "sentAt".
    harness.finish();
    const auto leave = relay.waitForMessage(0, "LEAVE", 3s);
    ASSERT_TRUE(leave);
    const auto leaveJson = ordered_json::parse(leave->data);
    EXPECT_EQ(keysInOrder(leaveJson),
              (std::vector<std::string>{"v", "id", "type", "from", "room", "sentAt", "payload"}));
    EXPECT_EQ(leaveJson["room"], "room-42");
}

TEST(StreamerRoomOpening, MessagesBeforeWelcomeAreSkipped) {
    TestRelay relay;
    RelayScript script;
    // Three well-formed envelopes of the wrong type arrive ahead of WELCOME. The last one travels
    // as a binary frame, so a binary frame holding valid JSON is skipped as well, unlike the
    // binary junk in the retry cases below, which fails the attempt.
    script.beforeWelcome = {
        RelayFrame::json(TestRelay::envelope("PONG", {{"t1", 1.0}, {"t2", 2.0}, {"t3", 3.0}})),
        RelayFrame::json(TestRelay::envelope("NOTICE", nlohmann::json::object())),
        RelayFrame::bytes(TestRelay::envelope("ROOM_STATE", {{"room", nullptr}}).dump())};
    relay.scriptConnection(0, script);
    StreamerHarness harness(relay.url());

    const auto opened = harness.openRoom();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->roomCode, "QX7K2M");
    EXPECT_EQ(relay.connections().size(), 1u);
    // Together with the single connection this shows that the messages were skipped within attempt
    // 1, not recovered from by a second attempt.
    EXPECT_TRUE(harness.status.withPrefix("VELMORA_RELAY_CONNECTING").empty());
}

struct RetriedAnswer {
    const char* name;
    RelayScript script;
    /// Whether the WELCOME of the failed attempt was kept (its id is `from` in the next HELLO).
    bool welcomeKept;

    // GoogleTest finds this by argument-dependent lookup when it prints the parameter. Without it,
    // a failure would show the bytes of the struct instead of the case's name.
    friend void PrintTo(const RetriedAnswer& value, std::ostream* out) { *out << value.name; }
};

// Lets a changed script be built inside the Values list. The parameter is a plain function
// pointer, so only lambdas without captures can be passed.
RelayScript scriptWith(void (*change)(RelayScript&)) {
    RelayScript script;
    change(script);
    return script;
}

class StreamerRetriedAnswer : public ::testing::TestWithParam<RetriedAnswer> {};

TEST_P(StreamerRetriedAnswer, FailsTheAttemptAndTheNextOneOpensTheRoom) {
    TimerLateness lateness;
    TestRelay relay;
    // Only connection 0 gets the bad script. The retry arrives as connection 1 and meets the
    // default behaviour, which is why the second attempt can open the room.
    relay.scriptConnection(0, GetParam().script);
    StreamerHarness harness(relay.url());

    const auto opened = harness.openRoom();
    ASSERT_TRUE(opened);
    const auto connections = relay.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(harness.status.withPrefix("VELMORA_RELAY_CONNECTING").size(), 1u);
    // The zero wait is enough because the line was written before openRoom returned. The call is
    // made to get the line's timestamp.
    const auto retry = harness.status.waitFor("VELMORA_RELAY_CONNECTING attempt=2", 0ms);
    ASSERT_TRUE(retry);

    // The back-off after attempt 1 is 400–480 ms, counted from the unusable answer.
    ASSERT_FALSE(connections[0].sent.empty());
    // The last message the relay sent on the first connection is the unusable answer itself, so
    // its time marks the start of the back-off.
    const double failedAt = connections[0].sent.back().atMs;
    EXPECT_GE(retry->atMs - failedAt, 399.0);
    EXPECT_LE(retry->atMs - failedAt, 480.0 + 60.0 + lateness.between(failedAt, retry->atMs));

    const auto secondHello = orderedJson(connections[1].receivedOfType("HELLO").at(0));
    // In the RoomStateWithoutRoom case WELCOME was accepted before the attempt failed, so the next
    // HELLO says participant-1. The relay then assigns participant-2, and CREATE_ROOM must use
    // that newer identity.
    if (GetParam().welcomeKept) {
        EXPECT_EQ(secondHello["from"], "participant-1");
    } else {
        EXPECT_FALSE(secondHello.contains("from"));
    }
    EXPECT_FALSE(secondHello.contains("room"));
    // The room is created with the identity of the WELCOME that succeeded.
    EXPECT_EQ(orderedJson(connections[1].receivedOfType("CREATE_ROOM").at(0))["from"],
              "participant-2");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StreamerRetriedAnswer,
    ::testing::Values(
        RetriedAnswer{"WelcomeWithProtocolVersion2",
                      scriptWith([](RelayScript& s) { s.welcomeProtocolVersion = 2; }), false},
        RetriedAnswer{"WelcomeWithoutParticipantId",
                      scriptWith([](RelayScript& s) { s.welcomeHasParticipantId = false; }), false},
        RetriedAnswer{"RoomStateWithoutRoom",
                      scriptWith([](RelayScript& s) { s.roomStateHasRoom = false; }), true},
        RetriedAnswer{"BinaryJunkBeforeWelcome", scriptWith([](RelayScript& s) {
                          // The length is given explicitly because the first byte is NUL: built
                          // from the bare literal, the string would be empty. The 7 bytes are 00,
                          // ff, a space and "junk".
                          s.beforeWelcome = {RelayFrame::bytes(std::string("\x00\xff junk", 7))};
                      }),
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

// The optional code and message are what the relay puts in its error, and the expected pair is
// what the failure must carry. They differ only when the relay leaves both out and the streamer
// supplies its own texts.
struct Refusal {
    const char* name;
    std::string refusedType;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::string expectedCode;
    std::string expectedMessage;

    friend void PrintTo(const Refusal& value, std::ostream* out) { *out << value.name; }
};

class StreamerRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(StreamerRefusal, EndsTheOpeningAtOnceWithoutRetry) {
    TimerLateness lateness;
    const auto& refusal = GetParam();
    TestRelay relay;
    RelayScript script;
    script.replies[refusal.refusedType] = {TestRelay::error(refusal.code, refusal.message)};
    // Set as the default script, so a wrongly made second connection would be refused too and
    // could not open a room.
    relay.setDefaultScript(script);
    StreamerHarness harness(relay.url());

    const double start = monotonicUptimeMs();
    auto opening = harness.startOpening();
    const auto failure = openingFailure(opening, 5s);
    const double took = monotonicUptimeMs() - start;
    ASSERT_TRUE(failure);
    const auto* refused = std::get_if<ProbeError::RelayRefused>(&failure->errorCase());
    ASSERT_NE(refused, nullptr) << failure->errorDescription();
    EXPECT_EQ(refused->code, refusal.expectedCode);
    EXPECT_EQ(refused->message, refusal.expectedMessage);
    // The limit lies below 400 ms, the shortest back-off after attempt 1, so even one wait before
    // giving up would exceed it unless timers ran late.
    EXPECT_LT(took, 380.0 + lateness.between(start, start + took))
        << "no back-off before giving up";

    // Longer than the 480 ms upper end of the first back-off, so a retry still pending after the
    // failure would show up as a second connection.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(relay.connections().size(), 1u);
    EXPECT_TRUE(harness.status.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, StreamerRefusal,
    ::testing::Values(Refusal{"HelloRefused", "HELLO", "RELAY_FULL", "No room for more hosts.",
                              "RELAY_FULL", "No room for more hosts."},
                      Refusal{"CreateRoomRefused", "CREATE_ROOM", "ROOM_LIMIT",
                              "Too many rooms.\nTry later.", "ROOM_LIMIT",
                              "Too many rooms.\nTry later."},
                      Refusal{"RefusedWithoutCodeOrMessage", "CREATE_ROOM", std::nullopt,
                              std::nullopt, "ERROR", "The relay refused the request."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamerRoomOpening, AbortConnectingFailsAHandshakeInProgressAtOnce) {
    TimerLateness lateness;
    TestRelay relay;
    RelayScript silent;
    silent.answerNothing = true;
    relay.setDefaultScript(silent);
    StreamerHarness harness(relay.url());

    auto opening = harness.startOpening();
    // Waits until the relay has HELLO, so that the stop lands in the middle of the handshake and
    // not before the connection exists.
    ASSERT_TRUE(relay.waitForMessage(0, "HELLO", 5s));
    const double stopAt = monotonicUptimeMs();
    harness.requestStop();
    const auto failure = openingFailure(opening, 2s);
    const double took = monotonicUptimeMs() - stopAt;
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->is<ProbeError::Cancelled>()) << failure->errorDescription();
    EXPECT_LT(took, 100.0 + lateness.between(stopAt, stopAt + took));
    std::printf("[ measured ] handshake abort → cancelled: %.1f ms\n", took);

    const auto closed = relay.waitForClosed(0, 3s);
    ASSERT_TRUE(closed);
    // 1001 is the WebSocket code for "going away". An opening that is cut short closes with it,
    // while a room that is left properly closes with 1000.
    EXPECT_EQ(closed->clientCloseCode, std::optional<std::uint16_t>(1001));

    harness.finish();
    const auto connections = relay.connections();
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0].receivedOfType("LEAVE").empty()) << "no LEAVE before a room";
    EXPECT_TRUE(harness.status.lines().empty());
}

TEST(StreamerRoomOpening, AStopWhileWaitingBetweenAttemptsCancelsWithinFiftyMilliseconds) {
    TimerLateness lateness;
    TestRelay relay;
    relay.stopListening();
    StreamerHarness harness(relay.url());

    auto opening = harness.startOpening();
    // Attempt 2 fails at once too; the wait before attempt 3 lasts 800–960 ms.
    ASSERT_TRUE(harness.status.waitFor("VELMORA_RELAY_CONNECTING attempt=2", 3s));
    // Attempt 2 is refused at once, so 200 ms later the streamer is well inside its wait of at
    // least 800 ms, and the stop has to break that wait rather than a connection attempt.
    std::this_thread::sleep_for(200ms);
    const double stopAt = monotonicUptimeMs();
    harness.setStopFlag();
    const auto failure = openingFailure(opening, 2s);
    const double took = monotonicUptimeMs() - stopAt;
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->is<ProbeError::Cancelled>()) << failure->errorDescription();
    EXPECT_LT(took, 50.0 + 30.0 + lateness.between(stopAt, stopAt + took));
    std::printf("[ measured ] stop during back-off → cancelled: %.1f ms\n", took);
    // The absence of an attempt=3 line shows that the wait ended in cancellation without starting
    // another attempt.
    EXPECT_EQ(harness.status.texts(),
              std::vector<std::string>{"VELMORA_RELAY_CONNECTING attempt=2"});
}

TEST(StreamerRoomOpening, AbortConnectingLeavesAnOpenRoomAlone) {
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());

    harness.streamer().abortConnecting();
    // Read after the abort call returns, so a ping received more than 300 ms later shows that the
    // link outlived the abort.
    const double abortAt = monotonicUptimeMs();
    // The link keeps pinging on the same connection.
    ASSERT_TRUE(relay.waitFor(
        [&](const auto& records) {
            for (const auto& ping : pings(records[0])) {
                if (ping.receivedAtMs > abortAt + 300.0) return true;
            }
            return false;
        },
        3s));
    EXPECT_FALSE(relay.connections()[0].closedAtMs);

    harness.finish();
    const auto closed = relay.waitForClosed(0, 3s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->receivedOfType("LEAVE").size(), 1u);
    // The connection ends only through finish, with one LEAVE and the normal code 1000. Had the
    // abort acted on the open room, the code or the connection count would differ.
    EXPECT_EQ(closed->clientCloseCode, std::optional<std::uint16_t>(1000));
    EXPECT_EQ(relay.connections().size(), 1u);
}

}  // namespace
}  // namespace velmora
