#include <gtest/gtest.h>

#include "host/StatusCopy.hpp"

namespace {

using namespace velmora;
using Kind = Phase::Kind;

TEST(StatusCopyTest, LiveTitleFollowsMuteAndListeners) {
    struct Case {
        CopyContext context;
        const char* status;
        const char* detail;
    };
    const char* playAnything =
        "Play anything on this Mac. Listeners join by scanning the code with a phone camera or "
        "entering it in Velmora.";
    const Case cases[] = {
        {{false, 0, std::nullopt, false}, "Sharing — waiting for listeners", playAnything},
        {{false, 1, std::nullopt, false}, "Sharing to 1 person listening", playAnything},
        {{false, 12, std::string("Note."), false}, "Sharing to 12 people listening", "Note."},
        {{true, 3, std::string("Note."), false},
         "Muted for listeners",
         "The room stays open, but listeners hear silence. This Mac still plays as normal."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(copy(Phase::of(Kind::live), c.context), (StatusCopy{c.status, c.detail}));
    }
}

TEST(StatusCopyTest, ConnectingDetailNamesRetriesFromTheSecondAttempt) {
    EXPECT_EQ(copy(Phase::connecting(1)).detail, "Opening your room.");
    EXPECT_EQ(copy(Phase::connecting(0)).detail, "Opening your room.");
    EXPECT_EQ(copy(Phase::connecting(2)).detail,
              "Still trying to reach Velmora’s server (attempt 2). Check this Mac’s internet "
              "connection.");
}

TEST(StatusCopyTest, ReadyTextSaysWhenPermissionWasJustGranted) {
    CopyContext granted;
    granted.grantedThisSession = true;
    EXPECT_EQ(copy(Phase::of(Kind::ready), granted).detail.rfind("Permission granted. ", 0), 0u);
    EXPECT_EQ(copy(Phase::of(Kind::ready)).detail,
              "Start a room, then play anything — everything this Mac plays goes to your "
              "listeners.");
}

TEST(StatusCopyTest, EndingsHaveTitlesAndDetails) {
    struct Case {
        Ending ending;
        const char* title;
        const char* detail;
    };
    const Case cases[] = {
        {Ending::relayRefused("Too many rooms."), "Couldn’t open a room", "Too many rooms."},
        {Ending::relayRefused(""), "Couldn’t open a room",
         "Velmora’s server couldn’t open a room right now. Try again shortly."},
        {Ending::captureFailed("secret detail"), "Couldn’t capture this Mac’s sound",
         "macOS didn’t let Velmora capture this Mac’s sound. Check Privacy & Security → Screen & "
         "System Audio Recording, then try again."},
        {Ending::of(Ending::Kind::roomMaxLifetime), "The room has closed",
         "This room reached its maximum length and closed. Start again for a new room code."},
        {Ending::of(Ending::Kind::crashed), "Velmora stopped unexpectedly",
         "Velmora’s audio helper quit unexpectedly. Listeners may still see the room for a few "
         "minutes before it closes. Start again for a new room."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(copy(Phase::ended(c.ending)), (StatusCopy{c.title, c.detail}));
        EXPECT_EQ(endingDetail(c.ending), c.detail);
    }
}

TEST(StatusCopyTest, ListenersText) {
    EXPECT_EQ(listenersText(0), "No one is listening yet");
    EXPECT_EQ(listenersText(1), "1 person listening");
    EXPECT_EQ(listenersText(2), "2 people listening");
    EXPECT_EQ(listenersText(1000), "1000 people listening");
}

}  // namespace
