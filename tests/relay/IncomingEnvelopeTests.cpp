/*
 * Checks how text from the relay becomes typed data along two paths. The strict decoder yields a
 * whole envelope or a failure text, and its payload then feeds the refusal defaults and the
 * participant test. The loose reader asks just for an object with a text type and hands on the
 * parsed object, from which PONG times and the session-end reason are read. Most behaviour is held
 * in tables of JSON text and expected result, run by one test body per table type.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/IncomingEnvelope.hpp"

namespace {

using namespace velmora;
using Payload = IncomingEnvelope::Payload;
using Room = IncomingEnvelope::Payload::Room;

// Expected envelope builders keep the table readable.
IncomingEnvelope envelope(std::string type, Payload payload = {}) {
    return {std::move(type), std::move(payload)};
}

// Setting the list makes it present even when it is empty, which differs from a payload whose list
// was never set.
Payload withParticipants(std::vector<ParticipantSummary> participants) {
    Payload payload;
    payload.participants = std::move(participants);
    return payload;
}

// One row of a decoding table. The name becomes part of the test's name, so it must be unique
// within its table and use only letters, digits or underscores.
struct DecodeCase {
    const char* name;
    std::string json;
    std::optional<IncomingEnvelope> expected;  // none: undecodable
};

class StrictDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(StrictDecoding, FollowsTheTypeRules) {
    const auto& c = GetParam();
    DecodedEnvelope decoded = decodeIncomingEnvelope(c.json);
    // The envelope and the failure text exclude each other: success leaves the text empty, and a
    // refusal must say something.
    if (c.expected) {
        ASSERT_TRUE(decoded.envelope) << decoded.failure;
        EXPECT_EQ(*decoded.envelope, *c.expected);
        EXPECT_TRUE(decoded.failure.empty());
    } else {
        EXPECT_FALSE(decoded.envelope);
        EXPECT_FALSE(decoded.failure.empty());
    }
}

const auto undecodable = std::nullopt;

// Sets just the three fields in the JSON; the rest stay empty and must compare so. The message's
// v, id and sentAt have no counterpart in the expected envelope, which is built from a type and a
// payload.
Payload welcome() {
    Payload payload;
    payload.protocolVersion = 1;
    payload.participantId = "p-1";
    payload.resumeToken = "tok";
    return payload;
}

Payload roomState() {
    Payload payload;
    payload.room = Room{"room-9", "ABC123"};
    payload.participantId = "p-1";
    payload.resumeToken = "tok-2";
    payload.reconnectGraceMs = 30000.0;
    // The second participant has a null role and no connectionStatus key at all; both must come
    // out as empty optionals.
    payload.participants = std::vector<ParticipantSummary>{{"p-1", "host", "connected"},
                                                           {"p-2", std::nullopt, std::nullopt}};
    return payload;
}

// Builds a payload with one field set, chosen by member pointer. Field is deduced from both
// arguments, so the value must have the field's exact type: callers write std::int64_t{1} and
// 45000.0, since a plain 1 would not compile.
template <class Field>
Payload single(std::optional<Field> Payload::*field, Field value) {
    Payload payload;
    payload.*field = std::move(value);
    return payload;
}

// The outer shape of a message. The type must be text and the payload an object: {} is enough, but
// a missing, null or array payload is refused. Null fields inside the payload count as absent, and
// unknown keys are skipped. The text as a whole must still be valid JSON in UTF-8, so 1e999 spoils
// the message although it stands in sentAt, which the result does not carry.
INSTANTIATE_TEST_SUITE_P(
    Envelope, StrictDecoding,
    testing::Values(
        DecodeCase{"welcome",
                   R"({"v":1,"id":"r-1","type":"WELCOME","sentAt":5,)"
                   R"("payload":{"protocolVersion":1,"participantId":"p-1","resumeToken":"tok"}})",
                   envelope("WELCOME", welcome())},
        DecodeCase{"roomState",
                   R"({"type":"ROOM_STATE","payload":{"room":{"id":"room-9","code":"ABC123"},)"
                   R"("participantId":"p-1","resumeToken":"tok-2","reconnectGraceMs":30000,)"
                   R"("participants":[{"id":"p-1","role":"host","connectionStatus":"connected"},)"
                   R"({"id":"p-2","role":null}]}})",
                   envelope("ROOM_STATE", roomState())},
        DecodeCase{"emptyPayload", R"({"type":"ROOM_STATE","payload":{}})", envelope("ROOM_STATE")},
        DecodeCase{
            "nullFieldsAreEmpty",
            R"({"type":"X","payload":{"participantId":null,"protocolVersion":null,)"
            R"("room":null,"code":null,"message":null,"resumeToken":null,)"
            R"("reconnectGraceMs":null,"participants":null,"participant":null,"reason":null}})",
            envelope("X")},
        DecodeCase{
            "unknownKeysIgnoredAtEveryLevel",
            R"({"type":"ROOM_STATE","extra":[1,{"a":2}],"payload":{"future":true,)"
            R"("room":{"id":"r","code":"C","name":5},)"
            R"("participants":[{"id":"p","muted":"yes"}]}})",
            envelope("ROOM_STATE",
                     [] {
                         // The extra keys, among them a numeric name in the room and a text muted
                         // on the participant, leave no trace here.
                         Payload payload;
                         payload.room = Room{"r", "C"};
                         payload.participants = std::vector<ParticipantSummary>{{"p", {}, {}}};
                         return payload;
                     }())},
        DecodeCase{"missingPayload", R"({"type":"WELCOME"})", undecodable},
        DecodeCase{"nullPayload", R"({"type":"WELCOME","payload":null})", undecodable},
        DecodeCase{"arrayPayload", R"({"type":"WELCOME","payload":[]})", undecodable},
        DecodeCase{"missingType", R"({"payload":{}})", undecodable},
        DecodeCase{"numericType", R"({"type":7,"payload":{}})", undecodable},
        DecodeCase{"notJSON", "WELCOME", undecodable}, DecodeCase{"empty", "", undecodable},
        DecodeCase{"trailingGarbage", R"({"type":"X","payload":{}} x)", undecodable},
        DecodeCase{"array", R"([{"type":"X","payload":{}}])", undecodable},
        DecodeCase{"invalidUTF8", "{\"type\":\"X\xFF\",\"payload\":{}}", undecodable},
        DecodeCase{"numberBeyondDouble", R"({"type":"X","payload":{},"sentAt":1e999})",
                   undecodable}),
    [](const auto& info) { return info.param.name; });

// Rules for participants, in the list and alone. A null list equals a missing one, while [] is a
// present, empty list. Each participant needs a text id; role and connectionStatus may be missing,
// but a number or boolean there is an error. One bad element refuses the whole message rather than
// being dropped, so a list is never silently shorter than the one sent.
INSTANTIATE_TEST_SUITE_P(
    Participants, StrictDecoding,
    testing::Values(
        DecodeCase{"nullIsAbsent", R"({"type":"ROOM_STATE","payload":{"participants":null}})",
                   envelope("ROOM_STATE")},
        DecodeCase{"emptyListIsPresent", R"({"type":"ROOM_STATE","payload":{"participants":[]}})",
                   envelope("ROOM_STATE", withParticipants({}))},
        DecodeCase{
            "oneWithoutIdSpoilsAll",
            R"({"type":"ROOM_STATE","payload":{"participants":[{"id":"a"},{"role":"listener"}]}})",
            undecodable},
        DecodeCase{"numericId", R"({"type":"ROOM_STATE","payload":{"participants":[{"id":1}]}})",
                   undecodable},
        DecodeCase{"nullId", R"({"type":"ROOM_STATE","payload":{"participants":[{"id":null}]}})",
                   undecodable},
        DecodeCase{"numericRole",
                   R"({"type":"ROOM_STATE","payload":{"participants":[{"id":"a","role":2}]}})",
                   undecodable},
        DecodeCase{
            "booleanStatus",
            R"({"type":"X","payload":{"participants":[{"id":"a","connectionStatus":true}]}})",
            undecodable},
        DecodeCase{"elementNotObject", R"({"type":"X","payload":{"participants":["a"]}})",
                   undecodable},
        DecodeCase{"listIsObject", R"({"type":"X","payload":{"participants":{"id":"a"}}})",
                   undecodable},
        DecodeCase{
            "singleParticipant",
            R"({"type":"PARTICIPANT_UPDATE","payload":{"participant":)"
            R"({"id":"p-3","role":"listener","connectionStatus":"disconnected"},"reason":"left"}})",
            envelope(
                "PARTICIPANT_UPDATE",
                [] {
                    // The single participant goes into its own field; the participants list must
                    // stay empty.
                    Payload payload;
                    payload.participant = ParticipantSummary{"p-3", "listener", "disconnected"};
                    payload.reason = "left";
                    return payload;
                }())},
        DecodeCase{"singleParticipantWithoutId",
                   R"({"type":"PARTICIPANT_UPDATE","payload":{"participant":{"role":"listener"}}})",
                   undecodable},
        DecodeCase{"singleParticipantString",
                   R"({"type":"PARTICIPANT_UPDATE","payload":{"participant":"p-3"}})",
                   undecodable}),
    [](const auto& info) { return info.param.name; });

// Type rules field by field, with no conversion between text and numbers. protocolVersion takes a
// number with an integral value that fits in 64 signed bits: 1.0 becomes 1 and −2 is kept, but
// 1.5, 1e30 and 9223372036854775808, one above the largest such value, are refused.
// reconnectGraceMs takes integers and fractions alike and is held as a double, so 1.5e3 becomes
// 1500.
INSTANTIATE_TEST_SUITE_P(
    Fields, StrictDecoding,
    testing::Values(
        DecodeCase{"roomWithoutCode", R"({"type":"ROOM_STATE","payload":{"room":{"id":"r"}}})",
                   undecodable},
        DecodeCase{"roomWithNumericId",
                   R"({"type":"ROOM_STATE","payload":{"room":{"id":1,"code":"C"}}})", undecodable},
        DecodeCase{"roomAsText", R"({"type":"ROOM_STATE","payload":{"room":"r"}})", undecodable},
        DecodeCase{"participantIdNumber", R"({"type":"WELCOME","payload":{"participantId":5}})",
                   undecodable},
        DecodeCase{"protocolVersionText", R"({"type":"WELCOME","payload":{"protocolVersion":"1"}})",
                   undecodable},
        DecodeCase{"protocolVersionIntegralFloat",
                   R"({"type":"WELCOME","payload":{"protocolVersion":1.0}})",
                   envelope("WELCOME", single(&Payload::protocolVersion, std::int64_t{1}))},
        DecodeCase{"protocolVersionFraction",
                   R"({"type":"WELCOME","payload":{"protocolVersion":1.5}})", undecodable},
        DecodeCase{"protocolVersionHuge",
                   R"({"type":"WELCOME","payload":{"protocolVersion":1e30}})", undecodable},
        DecodeCase{"protocolVersionAboveInt64",
                   R"({"type":"WELCOME","payload":{"protocolVersion":9223372036854775808}})",
                   undecodable},
        DecodeCase{"protocolVersionNegative",
                   R"({"type":"WELCOME","payload":{"protocolVersion":-2}})",
                   envelope("WELCOME", single(&Payload::protocolVersion, std::int64_t{-2}))},
        DecodeCase{"protocolVersionBoolean",
                   R"({"type":"WELCOME","payload":{"protocolVersion":true}})", undecodable},
        DecodeCase{"graceAsInteger",
                   R"({"type":"ROOM_STATE","payload":{"reconnectGraceMs":45000}})",
                   envelope("ROOM_STATE", single(&Payload::reconnectGraceMs, 45000.0))},
        DecodeCase{"graceAsFraction",
                   R"({"type":"ROOM_STATE","payload":{"reconnectGraceMs":1.5e3}})",
                   envelope("ROOM_STATE", single(&Payload::reconnectGraceMs, 1500.0))},
        DecodeCase{"graceAsText", R"({"type":"ROOM_STATE","payload":{"reconnectGraceMs":"45000"}})",
                   undecodable},
        DecodeCase{"codeAsNumber", R"({"type":"ERROR","payload":{"code":404}})", undecodable},
        DecodeCase{"messageAsObject", R"({"type":"ERROR","payload":{"message":{}}})", undecodable},
        DecodeCase{"tokenAsArray", R"({"type":"WELCOME","payload":{"resumeToken":["t"]}})",
                   undecodable},
        DecodeCase{"reasonAsNumber", R"({"type":"PARTICIPANT_UPDATE","payload":{"reason":1}})",
                   undecodable}),
    [](const auto& info) { return info.param.name; });

// A plain TEST can share this suite name because the tables run under prefixed names such as
// Envelope/StrictDecoding.
TEST(StrictDecoding, DeeplyNestedIgnoredValuesNeitherCrashNorBreakDecoding) {
    // Code that called itself once per bracket would need 100,000 stack frames here, both to read
    // the value and to release it. The key is unknown, so the message must still decode.
    const std::size_t depth = 100000;
    std::string json = R"({"type":"X","payload":{},"junk":)" + std::string(depth, '[') +
                       std::string(depth, ']') + "}";
    auto decoded = decodeIncomingEnvelope(json);
    ASSERT_TRUE(decoded.envelope) << decoded.failure;
    EXPECT_EQ(decoded.envelope->type, "X");
}

// Goes from the loose reader into the strict decoder, so a message whose type has already been
// looked at need not be parsed from text again.
TEST(StrictDecoding, AcceptsAnAlreadyParsedMessage) {
    auto message = readLooseMessage(R"({"type":"ROOM_STATE","payload":{"participants":[]}})");
    ASSERT_TRUE(message);
    auto decoded = decodeParsedEnvelope(message->object);
    ASSERT_TRUE(decoded.envelope) << decoded.failure;
    // Comparing an optional with a plain vector is true only if the optional holds one, so an
    // absent list would fail here.
    EXPECT_EQ(decoded.envelope->payload.participants, std::vector<ParticipantSummary>{});

    // Parsed JSON that is not an object gives no envelope.
    EXPECT_FALSE(decodeParsedEnvelope(nlohmann::json::array()).envelope);
}

struct ListenerCase {
    const char* name;
    std::optional<std::string> role;
    std::optional<std::string> connectionStatus;
    bool isConnectedListener;
};

class ConnectedListener : public testing::TestWithParam<ListenerCase> {};

// The participant counts unless its role is exactly "host" or its status exactly "disconnected".
// Comparison is case-sensitive, and missing or unfamiliar values do not exclude anyone.
TEST_P(ConnectedListener, ExcludesOnlyExactHostAndExactDisconnected) {
    const auto& c = GetParam();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((ParticipantSummary{"p", c.role, c.connectionStatus}.isConnectedListener()),
              c.isConnectedListener);
}

// Either condition is enough to exclude: a connected host is out, and so is a disconnected
// participant of unknown role. "Host", "Disconnected" and "reconnecting" all still count.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectedListener,
    testing::Values(ListenerCase{"nothingKnown", std::nullopt, std::nullopt, true},
                    ListenerCase{"listener", "listener", "connected", true},
                    ListenerCase{"host", "host", std::nullopt, false},
                    ListenerCase{"connectedHost", "host", "connected", false},
                    ListenerCase{"hostOtherCase", "Host", std::nullopt, true},
                    ListenerCase{"disconnected", std::nullopt, "disconnected", false},
                    ListenerCase{"disconnectedOtherCase", "listener", "Disconnected", true},
                    ListenerCase{"reconnecting", "listener", "reconnecting", true}),
    [](const auto& info) { return info.param.name; });

// Code and message get their defaults independently, so a refusal with just one of them keeps that
// one. Null is treated like a missing key.
TEST(RelayRefusal, FillsInTheDefaultsOfAnError) {
    struct Case {
        const char* json;
        RelayRefusal expected;
    };
    const Case cases[] = {
        {R"({"type":"ERROR","payload":{}})", {"ERROR", "The relay refused the request."}},
        {R"({"type":"ERROR","payload":{"code":null,"message":null}})",
         {"ERROR", "The relay refused the request."}},
        {R"({"type":"ERROR","payload":{"code":"ROOM_NOT_FOUND"}})",
         {"ROOM_NOT_FOUND", "The relay refused the request."}},
        {R"({"type":"ERROR","payload":{"message":"Slow down"}})", {"ERROR", "Slow down"}},
        {R"({"type":"ERROR","payload":{"code":"RATE_LIMITED","message":"Slow down"}})",
         {"RATE_LIMITED", "Slow down"}},
    };
    for (const auto& c : cases) {
        auto decoded = decodeIncomingEnvelope(c.json);
        ASSERT_TRUE(decoded.envelope) << c.json;
        // The defaults are added by relayRefusal from an already decoded payload; the decoder
        // itself leaves the missing fields empty.
        EXPECT_EQ(relayRefusal(decoded.envelope->payload), c.expected) << c.json;
    }
}

// Looser than the decoder above: nothing but the type is checked, so the payload may be missing or
// of any kind.
TEST(LooseReading, NeedsAnObjectWithATextType) {
    EXPECT_EQ(readLooseMessage(R"({"type":"PONG"})")->type, "PONG");
    // The payload 5 is passed on untouched, to be judged by whichever reader needs it.
    EXPECT_EQ(readLooseMessage(R"({"type":"PONG","payload":5})")->object["payload"], 5);
    // Covers text that is not JSON, JSON that is not an object, and a type that is missing or not
    // text. The last entry ends its type in a lead byte without its continuation byte, which is
    // invalid UTF-8.
    for (const char* bad : {"", "nope", "[]", R"("PONG")", R"({"payload":{}})", R"({"type":1})",
                            R"({"type":null})", "{\"type\":\"\xC3\"}"}) {
        EXPECT_FALSE(readLooseMessage(bad)) << bad;
    }
}

struct PongCase {
    const char* name;
    const char* json;
    std::optional<PongTimes> expected;
};

class PongReading : public testing::TestWithParam<PongCase> {};

TEST_P(PongReading, TakesAnyNumberAndIgnoresAnythingElse) {
    auto message = readLooseMessage(GetParam().json);
    // Each row has a text type and so passes the loose reader; an empty result below therefore
    // comes from readPongTimes.
    ASSERT_TRUE(message);
    EXPECT_EQ(readPongTimes(message->object), GetParam().expected);
}

// All three times must be numbers inside an object payload; one missing, null, text or boolean
// value discards the lot. Negative and fractional times pass. The largest unsigned 64-bit integer
// is taken too, rounded to the nearest double, 2^64.
INSTANTIATE_TEST_SUITE_P(
    Table, PongReading,
    testing::Values(
        PongCase{"integers", R"({"type":"PONG","payload":{"t1":1,"t2":2,"t3":3}})",
                 PongTimes{1, 2, 3}},
        PongCase{"fractions", R"({"type":"PONG","payload":{"t1":0.5,"t2":1e3,"t3":-2.25}})",
                 PongTimes{0.5, 1000, -2.25}},
        PongCase{"bigUnsigned",
                 R"({"type":"PONG","payload":{"t1":18446744073709551615,"t2":2,"t3":3}})",
                 PongTimes{18446744073709551615.0, 2, 3}},
        PongCase{"missingT2", R"({"type":"PONG","payload":{"t1":1,"t3":3}})", std::nullopt},
        PongCase{"nullT1", R"({"type":"PONG","payload":{"t1":null,"t2":2,"t3":3}})", std::nullopt},
        PongCase{"textT3", R"({"type":"PONG","payload":{"t1":1,"t2":2,"t3":"3"}})", std::nullopt},
        PongCase{"booleanT1", R"({"type":"PONG","payload":{"t1":true,"t2":2,"t3":3}})",
                 std::nullopt},
        PongCase{"noPayload", R"({"type":"PONG","t1":1,"t2":2,"t3":3})", std::nullopt},
        PongCase{"payloadNotObject", R"({"type":"PONG","payload":[1,2,3]})", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Any text is kept as it stands, even an empty one. "unknown" replaces a reason that is missing or
// not text, including when the payload itself is missing or is not an object.
TEST(SessionEndedReading, ReasonIsTheTextOrUnknown) {
    struct Case {
        const char* json;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"type":"SESSION_ENDED","payload":{"reason":"room-idle"}})", "room-idle"},
        {R"({"type":"SESSION_ENDED","payload":{"reason":""}})", ""},
        {R"({"type":"SESSION_ENDED","payload":{}})", "unknown"},
        {R"({"type":"SESSION_ENDED","payload":{"reason":42}})", "unknown"},
        {R"({"type":"SESSION_ENDED","payload":{"reason":null}})", "unknown"},
        {R"({"type":"SESSION_ENDED","payload":"room-idle"})", "unknown"},
        {R"({"type":"SESSION_ENDED"})", "unknown"},
    };
    for (const auto& c : cases) {
        auto message = readLooseMessage(c.json);
        ASSERT_TRUE(message) << c.json;
        EXPECT_EQ(readSessionEndedReason(message->object), c.reason) << c.json;
    }
    // Passing bare text checks that the reader does not rely on the loose reader having found an
    // object first.
    EXPECT_EQ(readSessionEndedReason(nlohmann::json("not an object")), "unknown");
}

}  // namespace
