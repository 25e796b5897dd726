/*
 * Checks the two steps that turn a host phase into the bridge's answer body: `bridgeStatus` maps
 * phase, room code and mute flag to a status, and `encode` writes that status as compact JSON.
 * Both are called directly, with no server or event loop, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "host/StatusCopy.hpp"
#include "host/bridge/MacBridgeStatus.hpp"

namespace {

using namespace velmora;
using Kind = Phase::Kind;

// Room code and mute flag reach the status only for live and reconnecting. The ready,
// permissionDenied and stopping rows pass "ABC123" and true on purpose and expect no code and
// false, so a stale room can't show through.
TEST(MacBridgeStatusTest, StatusForEachPhase) {
    struct Case {
        Phase phase;
        std::optional<std::string> roomCode;
        bool castMuted;
        MacBridgeStatus expected;
    };
    // Both permission phases must give the same text, so it is written once.
    const std::string permissionText =
        "Open Velmora for Mac and allow audio capture, then try again.";
    const Case cases[] = {
        {Phase::of(Kind::ready),
         "ABC123",
         true,
         {"idle", std::nullopt, "Ready to share this Mac’s sound.", false}},
        {Phase::of(Kind::needsPermission),
         std::nullopt,
         false,
         {"error", std::nullopt, permissionText, false}},
        {Phase::of(Kind::permissionDenied),
         "ABC123",
         true,
         {"error", std::nullopt, permissionText, false}},
        {Phase::of(Kind::starting),
         std::nullopt,
         false,
         {"starting", std::nullopt, "Getting this Mac’s sound ready.", false}},
        {Phase::connecting(1),
         std::nullopt,
         false,
         {"starting", std::nullopt, "Opening your room.", false}},
        {Phase::connecting(4),
         std::nullopt,
         false,
         {"starting", std::nullopt, copy(Phase::connecting(4)).detail, false}},
        {Phase::of(Kind::live),
         "ABC123",
         false,
         {"sharing", "ABC123", "This Mac’s sound is live.", false}},
        {Phase::of(Kind::live),
         "ABC123",
         true,
         {"sharing", "ABC123", "Muted for listeners; the room stays open.", true}},
        {Phase::of(Kind::live),
         std::nullopt,
         false,
         {"sharing", std::nullopt, "This Mac’s sound is live.", false}},
        {Phase::of(Kind::reconnecting),
         "ABC123",
         true,
         {"sharing", "ABC123", "Connection lost — reconnecting…", true}},
        {Phase::of(Kind::stopping), "ABC123", true, {"stopping", std::nullopt, "Stopping.", false}},
        {Phase::ended(Ending::of(Ending::Kind::stopped)),
         std::nullopt,
         false,
         {"idle", std::nullopt, endingDetail(Ending::of(Ending::Kind::stopped)), false}},
        {Phase::ended(Ending::of(Ending::Kind::roomIdle)),
         std::nullopt,
         false,
         {"ended", std::nullopt, endingDetail(Ending::of(Ending::Kind::roomIdle)), false}},
        {Phase::ended(Ending::relayRefused("Full.")),
         std::nullopt,
         false,
         {"ended", std::nullopt, "Full.", false}},
    };
    for (const auto& c : cases) {
        // The printed name is that of the phase kind alone, so a failure in one of the three live
        // rows or three ended rows has to be told apart by the compared values.
        EXPECT_EQ(bridgeStatus(c.phase, c.roomCode, c.castMuted), c.expected)
            << caseName(c.phase.kind);
    }
    // The table takes its expected text for attempt 4 from `copy` itself and would accept any
    // wording; this line pins the attempt number in it.
    EXPECT_NE(copy(Phase::connecting(4)).detail.find("(attempt 4)"), std::string::npos);
}

// Strings are compared whole, so key order, spacing and the unescaped ’ all count. An absent room
// code drops its key instead of giving null.
TEST(MacBridgeStatusTest, CompactJsonInKeyOrderWithoutAbsentRoomCode) {
    EXPECT_EQ(encode({"sharing", "ABC123", "This Mac’s sound is live.", false}),
              R"({"state":"sharing","roomCode":"ABC123","message":"This Mac’s sound is live.",)"
              R"("muted":false})");
    EXPECT_EQ(encode({"idle", std::nullopt, "Ready to share this Mac’s sound.", false}),
              R"({"state":"idle","message":"Ready to share this Mac’s sound.","muted":false})");
    EXPECT_EQ(encode(unavailableBridgeStatus()),
              R"({"state":"error","message":"Velmora for Mac is unavailable.","muted":false})");
    // In the raw literal, \" and \n are each a backslash plus a character, so the quote and line
    // feed in the input must come out escaped.
    EXPECT_EQ(encode({"ended", std::nullopt, "a \"quoted\"\nline", true}),
              R"({"state":"ended","message":"a \"quoted\"\nline","muted":true})");
}

// The byte 0xC3 opens a two-byte UTF-8 sequence that nothing completes. The whole object is given
// up, not just the message.
TEST(MacBridgeStatusTest, TextThatCannotBeEncodedGivesAnEmptyObject) {
    EXPECT_EQ(encode({"ended", std::nullopt, "\xC3", false}), "{}");
}

}  // namespace
