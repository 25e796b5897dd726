// What relays of a cluster tell each other: every reader takes another relay's bytes as
// untrusted, and the frame's play-at is the only byte range a relay rewrites.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "relay/AudioFrame.hpp"
#include "relayserver/cluster/RoomRecord.hpp"

namespace velmora {
namespace {

TEST(RoomRecord, RoundTripsAndRefusesRecordsThatWouldMisleadARelay) {
    const RoomRecord record{"room-0123abcd", "relay-a", "host-42", std::string(64, 'f'),
                            1765700000000,   true,      "run-77"};
    const auto read = decodeRoomRecord(encodeRoomRecord(record));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->roomId, record.roomId);
    EXPECT_EQ(read->ownerNode, record.ownerNode);
    EXPECT_EQ(read->hostParticipantId, record.hostParticipantId);
    EXPECT_EQ(read->tokenDigest, record.tokenDigest);
    EXPECT_EQ(read->createdAtUnixMs, record.createdAtUnixMs);
    EXPECT_TRUE(read->hostConnected);
    EXPECT_EQ(read->ownerStart, record.ownerStart);
    RoomRecord away = record;
    away.hostConnected = false;
    EXPECT_FALSE(decodeRoomRecord(encodeRoomRecord(away))->hostConnected);

    const std::string good = R"("hostParticipantId":"h","tokenDigest":"","createdAtUnixMs":1)";
    const std::vector<std::string> refused = {
        "",
        "[]",
        "not json",
        R"({"roomId":"room-1","owner":"a"})",
        // Ids and names become subjects: wildcards, dots and spaces must not get through.
        R"({"roomId":"room.*","owner":"a",)" + good + "}",
        R"({"roomId":"room-1","owner":"a.>",)" + good + "}",
        R"({"roomId":"room 1","owner":"a",)" + good + "}",
        R"({"roomId":"","owner":"a",)" + good + "}",
        R"({"roomId":"room-1","owner":"a","hostParticipantId":"h","tokenDigest":"","createdAtUnixMs":"1"})",
        R"({"roomId":7,"owner":"a","hostParticipantId":"h","tokenDigest":"","createdAtUnixMs":1})",
        R"({"roomId":"r","owner":"a",)" + good + R"(,"hostConnected":"no"})",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(decodeRoomRecord(text)) << text;
    }
}

TEST(RoomRecord, EventsAndListenerReportsRoundTripAndBadOnesAreDropped) {
    for (const RoomEvent& event : {RoomEvent{RoomEvent::Kind::hostPresence, true, {}},
                                   RoomEvent{RoomEvent::Kind::ended, false, "host-ended"},
                                   RoomEvent{RoomEvent::Kind::owner, false, "relay-b"},
                                   RoomEvent{RoomEvent::Kind::listenerCount, false, {}, 12}}) {
        const auto read = decodeRoomEvent(encodeRoomEvent(event));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->kind, event.kind);
        EXPECT_EQ(read->hostConnected, event.hostConnected);
        EXPECT_EQ(read->text, event.text);
        EXPECT_EQ(read->count, event.count);
    }
    for (const std::string& text : std::vector<std::string>{
             R"({"type":"host"})", R"({"type":"host","connected":"yes"})",
             R"({"type":"owner","node":"a b"})", R"({"type":"ended"})",
             R"({"type":"ended","reason":")" + std::string(100, 'x') + "\"}",
             R"({"type":"reboot"})", "{", "null", R"({"type":"listeners","count":-1})",
             R"({"type":"listeners","count":"many"})"}) {
        EXPECT_FALSE(decodeRoomEvent(text)) << text;
    }

    const ListenerReport report{
        ListenerReport::Kind::present, "relay-c", {"listener-1", "listener-2"}};
    const auto read = decodeListenerReport(encodeListenerReport(report));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, report.kind);
    EXPECT_EQ(read->node, report.node);
    EXPECT_EQ(read->participantIds, report.participantIds);
    for (const std::string& text :
         std::vector<std::string>{R"({"type":"joined","node":"c"})",
                                  R"({"type":"joined","node":"c","participantIds":[1]})",
                                  R"({"type":"joined","node":"c*","participantIds":[]})",
                                  R"({"type":"waved","node":"c","participantIds":[]})"}) {
        EXPECT_FALSE(decodeListenerReport(text)) << text;
    }
}

TEST(RoomRecord, MovingAFramesPlayAtChangesThoseEightBytesOnly) {
    const std::vector<std::uint8_t> pcm(3840, 0x5A);
    const auto frame = makeAudioFrame(77, 48000, 2, 960 * 77, 1234.5, pcm);
    const auto moved = withPlayAtMoved(frame, -250000.25);
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->size(), frame.size());
    const auto header = readAudioFrameHeader(*moved);
    ASSERT_TRUE(header);
    EXPECT_DOUBLE_EQ(header->playAtMs, 1234.5 - 250000.25);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (i >= 28 && i < 36) continue;
        ASSERT_EQ((*moved)[i], frame[i]) << "byte " << i;
    }
    // Not a frame: nothing to move, nothing forwarded.
    EXPECT_FALSE(withPlayAtMoved(std::vector<std::uint8_t>(35, 0), 1.0));
    std::vector<std::uint8_t> wrongMagic = frame;
    wrongMagic[0] = 'X';
    EXPECT_FALSE(withPlayAtMoved(wrongMagic, 1.0));
}

// Everything another relay may send, each way it can be wrong: a reader that let one through
// would hand listeners what no host could send, make a room look full or crowded, or do
// arithmetic that overflows.
TEST(RoomRecord, MalformedMessagesFromOtherRelaysAreRefused) {
    enum class Kind { record, event, report, frame };
    struct Case {
        const char* name;
        Kind kind;
        std::string text;
    };
    const std::string ids = R"("roomId":"room-1","owner":"relay-a","hostParticipantId":"host-1",)";
    const auto record = [&](const std::string& rest) { return "{" + ids + rest + "}"; };
    const std::string digest = R"("tokenDigest":")" + std::string(64, 'a') + R"(",)";
    std::string manyIds;
    for (std::size_t i = 0; i <= maxReportedListeners; ++i) {
        manyIds += (i ? ",\"" : "\"") + std::string("listener-") + std::to_string(i) + "\"";
    }
    const auto frame = [](auto change) {
        auto bytes = makeAudioFrame(1, 48000, 2, 0, 1000.0, std::vector<std::uint8_t>(3840, 1));
        change(bytes);
        return std::string(bytes.begin(), bytes.end());
    };
    const auto playAt = [](std::vector<std::uint8_t>& bytes, double value) {
        const auto bits = std::bit_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i) bytes[28 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    };
    const std::vector<Case> cases = {
        {"creation time INT64_MIN", Kind::record,
         record(digest + R"("createdAtUnixMs":-9223372036854775808)")},
        {"creation time INT64_MAX", Kind::record,
         record(digest + R"("createdAtUnixMs":9223372036854775807)")},
        {"creation time past INT64_MAX", Kind::record,
         record(digest + R"("createdAtUnixMs":18446744073709551615)")},
        {"creation time before 1970", Kind::record, record(digest + R"("createdAtUnixMs":-1)")},
        {"creation time a fraction", Kind::record, record(digest + R"("createdAtUnixMs":1.5)")},
        {"digest not hex", Kind::record,
         record(R"("tokenDigest":")" + std::string(64, 'z') + R"(","createdAtUnixMs":1)")},
        {"digest too short", Kind::record, record(R"("tokenDigest":"abc","createdAtUnixMs":1)")},
        {"host id with markup", Kind::record,
         R"({"roomId":"room-1","owner":"relay-a","hostParticipantId":"<b>h</b>",)" + digest +
             R"("createdAtUnixMs":1})"},
        {"run id with a dot", Kind::record,
         record(digest + R"("createdAtUnixMs":1,"ownerStart":"run.1")")},
        {"run id a number", Kind::record, record(digest + R"("createdAtUnixMs":1,"ownerStart":7)")},
        {"listener count past any room", Kind::event,
         R"({"type":"listeners","count":18446744073709551615})"},
        {"listener count a fraction", Kind::event, R"({"type":"listeners","count":2.5})"},
        {"end reason with markup", Kind::event, R"({"type":"ended","reason":"<b>x</b>"})"},
        {"end reason empty", Kind::event, R"({"type":"ended","reason":""})"},
        {"owner with a wildcard", Kind::event, R"({"type":"owner","node":"relay-*"})"},
        {"owner missing", Kind::event, R"({"type":"owner"})"},
        {"more listeners than any relay holds", Kind::report,
         R"({"type":"present","node":"relay-c","participantIds":[)" + manyIds + "]}"},
        {"a join naming two listeners", Kind::report,
         R"({"type":"joined","node":"relay-c","participantIds":["listener-1","listener-2"]})"},
        {"a leave naming none", Kind::report,
         R"({"type":"left","node":"relay-c","participantIds":[]})"},
        {"a listener id with markup", Kind::report,
         R"({"type":"joined","node":"relay-c","participantIds":["<script>"]})"},
        {"a listener id of 300 bytes", Kind::report,
         R"({"type":"joined","node":"relay-c","participantIds":[")" + std::string(300, 'l') +
             R"("]})"},
        {"frame version 3", Kind::frame, frame([](auto& b) { b[4] = 3; })},
        {"frame with 9 channels", Kind::frame, frame([](auto& b) { b[16] = 9; })},
        {"frame at 4 kHz", Kind::frame, frame([](auto& b) {
             b[13] = 0x0F;
             b[12] = 0xA0;
         })},
        {"frame with no samples", Kind::frame, frame([](auto& b) { b.resize(36); })},
        {"frame with half a sample", Kind::frame, frame([](auto& b) { b.resize(39); })},
        {"frame playing at NaN", Kind::frame, frame([&](auto& b) { playAt(b, std::nan("")); })},
        {"frame playing at infinity", Kind::frame,
         frame([&](auto& b) { playAt(b, std::numeric_limits<double>::infinity()); })},
    };
    for (const auto& [name, kind, text] : cases) {
        switch (kind) {
            case Kind::record: EXPECT_FALSE(decodeRoomRecord(text)) << name; break;
            case Kind::event: EXPECT_FALSE(decodeRoomEvent(text)) << name; break;
            case Kind::report: EXPECT_FALSE(decodeListenerReport(text)) << name; break;
            case Kind::frame:
                EXPECT_FALSE(withPlayAtMoved(
                    std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                    1.0))
                    << name;
                break;
        }
    }
    // A good frame whose moved play-at would not be a number any more.
    const auto farOff = frame([&](auto& b) { playAt(b, std::numeric_limits<double>::max()); });
    EXPECT_FALSE(
        withPlayAtMoved(std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(farOff.data()), farOff.size()),
                        std::numeric_limits<double>::max()));
    // The edges that are fine stay fine: a record without a run id (an older relay's), a
    // present report of exactly the most ids, a frame at 192 kHz.
    EXPECT_TRUE(decodeRoomRecord(record(digest + R"("createdAtUnixMs":0)")));
    std::string most;
    for (std::size_t i = 0; i < maxReportedListeners; ++i) {
        most += (i ? ",\"" : "\"") + std::string("listener-") + std::to_string(i) + "\"";
    }
    EXPECT_TRUE(
        decodeListenerReport(R"({"type":"present","node":"c","participantIds":[)" + most + "]}"));
    const auto fast = makeAudioFrame(1, 192000, 8, 0, 1.0, std::vector<std::uint8_t>(16, 0));
    EXPECT_TRUE(withPlayAtMoved(fast, -1.0));
}

}  // namespace
}  // namespace velmora
