// What relays of a cluster tell each other: every reader takes another relay's bytes as
// untrusted, and the frame's play-at is the only byte range a relay rewrites.
#include <gtest/gtest.h>

#include "relay/AudioFrame.hpp"
#include "relayserver/cluster/RoomRecord.hpp"

namespace velmora {
namespace {

TEST(RoomRecord, RoundTripsAndRefusesRecordsThatWouldMisleadARelay) {
    const RoomRecord record{"room-0123abcd", "relay-a", "host-42", std::string(64, 'f'),
                            1765700000000};
    const auto read = decodeRoomRecord(encodeRoomRecord(record));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->roomId, record.roomId);
    EXPECT_EQ(read->ownerNode, record.ownerNode);
    EXPECT_EQ(read->hostParticipantId, record.hostParticipantId);
    EXPECT_EQ(read->tokenDigest, record.tokenDigest);
    EXPECT_EQ(read->createdAtUnixMs, record.createdAtUnixMs);
    EXPECT_TRUE(read->hostConnected);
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

}  // namespace
}  // namespace velmora
