// How the controller reads the worker's status lines: phases, stored fields, redraws.
#include "host/ControllerFixture.hpp"
#include "shared/HostConfiguration.hpp"

namespace velmora::testing {
namespace {

using Kind = Phase::Kind;

// Lines are handed straight to the controller, so their effect can be checked right after the
// call, without waiting for a process or the event loop.
class StatusLineReaderTest : public ControllerTest {
protected:
    void SetUp() override {
        makeController(Launcher::scripted);
        controller->startSharing();  // a scripted worker, so that the run can be stopped
        ASSERT_EQ(controller->phase(), phaseOf(Kind::starting));
    }

    /// Feeds one line; returns whether it redrew.
    bool feed(const std::string& line) {
        // Compares the redraw count before and after, so it tells whether there was a redraw but
        // not how many.
        const int before = record->renders;
        controller->consumeLine(line);
        return record->renders > before;
    }
};

// The steps form one sequence, each starting from the phase the one before it left, so they cannot
// be reordered freely. An attempt that is not a number counts as 2, even after attempt 3. Room
// lines with the code “ab1” or no code leave the phase alone and do not redraw, while “abc-123”
// makes the room live.
TEST_F(StatusLineReaderTest, PhaseLinesInOrder) {
    const struct {
        const char* line;
        Phase phase;
        bool redraws;
    } steps[] = {
        {"VELMORA_CREATING_AUDIO_TAP", phaseOf(Kind::starting), false},
        {"VELMORA_CONNECTING_RELAY", Phase::connecting(1), true},
        {"VELMORA_RELAY_CONNECTING attempt=3", Phase::connecting(3), true},
        {"VELMORA_RELAY_CONNECTING attempt=soon", Phase::connecting(2), true},
        {"VELMORA_STREAM_ROOM code=ab1 room=r1", Phase::connecting(2), false},
        {"VELMORA_STREAM_ROOM code=", Phase::connecting(2), false},
        {"VELMORA_STREAM_ROOM code=abc-123 room=r1", phaseOf(Kind::live), true},
        {"VELMORA_RELAY_RECONNECTING attempt=3", phaseOf(Kind::reconnecting), true},
        {"VELMORA_RELAY_RESTORED", phaseOf(Kind::live), true},
        {"VELMORA_RELAY_INTERRUPTED", phaseOf(Kind::reconnecting), true},
        {"  VELMORA_RELAY_RESTORED", phaseOf(Kind::reconnecting), false},  // must start the line
        {"VELMORA_RELAY_RESTORED", phaseOf(Kind::live), true},
        {"", phaseOf(Kind::live), false},
        {"VELMORA_SOMETHING_NEW x=1", phaseOf(Kind::live), false},
        {"\xEF\xBF\xBD garbage", phaseOf(Kind::live), false},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(feed(step.line), step.redraws) << step.line;
        EXPECT_EQ(controller->phase(), step.phase) << step.line;
    }
}

TEST_F(StatusLineReaderTest, ARoomLineStoresTheCodeLinkAndQRCodeAndAnnouncesTheRoom) {
    // Unlike the relay lines, a room line is found behind a prefix. The code is cleaned before it
    // is stored: the spaces and the hyphen go and the letters become capitals, so “abc-123” turns
    // into ABC123. The hyphen comes back only in the notification, as ABC-123.
    ASSERT_TRUE(feed("prefix VELMORA_STREAM_ROOM code=  abc-123 room=r-1 "));
    EXPECT_EQ(controller->roomCode(), "ABC123");
    // The link is built from the cleaned code, and the QR code must hold exactly the same link.
    const std::string link = VelmoraHost::inviteURL("ABC123", VelmoraHost::productionRelayURL());
    EXPECT_EQ(controller->inviteURL(), link);
    ASSERT_EQ(record->qrCodes.size(), 1u);
    EXPECT_EQ(record->qrCodes[0], std::make_pair(link, 240.0));
    EXPECT_EQ(controller->phase(), phaseOf(Kind::live));
    EXPECT_EQ(record->authorizationRequests, 1);
    EXPECT_TRUE(controller->notificationsRequested());
    ASSERT_EQ(record->notifications.size(), 1u);
    EXPECT_EQ(record->notifications[0].title, "Velmora is sharing this Mac’s sound");
    EXPECT_EQ(record->notifications[0].body,
              "Room ABC-123 is open. Stop it from the Velmora menu-bar icon when you’re done.");
    EXPECT_EQ(record->notifications[0].identifier, "velmora-sharing-started");

    // A later room in the same app instance does not ask for permission again.
    ASSERT_TRUE(feed("VELMORA_STREAM_ROOM code=XYZ789 room=r-2"));
    EXPECT_EQ(record->authorizationRequests, 1);
    EXPECT_EQ(record->notifications.size(), 2u);
    EXPECT_EQ(controller->roomCode(), "XYZ789");
}

// A line already on its way when the stop is requested must not bring the window back to live or
// connecting. Its data is still stored: the room line sets the code and the link and draws one QR
// code although the phase stays at stopping.
TEST_F(StatusLineReaderTest, WhileStoppingLinesStoreButNeverMoveThePhase) {
    controller->requestStop(StopCause::user);
    ASSERT_EQ(controller->phase(), phaseOf(Kind::stopping));
    for (const char* line : {"VELMORA_CONNECTING_RELAY", "VELMORA_RELAY_CONNECTING attempt=2",
                             "VELMORA_STREAM_ROOM code=abc123 room=r1", "VELMORA_RELAY_INTERRUPTED",
                             "VELMORA_RELAY_RECONNECTING attempt=1", "VELMORA_RELAY_RESTORED"}) {
        feed(line);
        EXPECT_EQ(controller->phase(), phaseOf(Kind::stopping)) << line;
    }
    EXPECT_EQ(controller->roomCode(), "ABC123");
    EXPECT_TRUE(controller->inviteURL().has_value());
    EXPECT_EQ(record->qrCodes.size(), 1u);
}

TEST_F(StatusLineReaderTest, FieldLines) {
    EXPECT_TRUE(feed("VELMORA_LISTENERS count=3"));
    EXPECT_EQ(controller->listenerCount(), 3);
    // A count that is not a number keeps the last good value, here 3, yet the line still redraws.
    EXPECT_TRUE(feed("VELMORA_LISTENERS count=many"));
    EXPECT_EQ(controller->listenerCount(), 3);
    EXPECT_TRUE(feed("VELMORA_LISTENERS count=0"));
    EXPECT_EQ(controller->listenerCount(), 0);

    EXPECT_TRUE(feed("VELMORA_STREAM_MUTED muted=true"));
    EXPECT_TRUE(controller->castMuted());
    EXPECT_TRUE(feed("VELMORA_STREAM_MUTED muted=false"));
    EXPECT_FALSE(controller->castMuted());

    EXPECT_TRUE(feed("VELMORA_SESSION_ENDED reason=room-idle "));
    EXPECT_EQ(controller->remoteEndReason(), "room-idle");

    // The name runs to the end of the line, so it may contain spaces, and is trimmed at both ends.
    // With no name at all, the note speaks of “another output”.
    EXPECT_TRUE(feed("VELMORA_OUTPUT_CHANGED outputLatencyMs=12.0 name= MacBook Pro Speakers "));
    EXPECT_EQ(controller->outputNote(),
              "This Mac now plays through MacBook Pro Speakers. Listeners are not affected.");
    EXPECT_TRUE(feed("VELMORA_OUTPUT_CHANGED outputLatencyMs=12.0"));
    EXPECT_EQ(controller->outputNote(),
              "This Mac now plays through another output. Listeners are not affected.");
}

// The first word after “kind=” is the kind and the rest of the line is the message; blanks alone
// count as no message. The order of the cases matters: the second must clear the message left by
// the first, and the last must clear the kind as well.
TEST_F(StatusLineReaderTest, FailureLinesStoreKindAndMessageReplacingEarlierOnes) {
    const struct {
        const char* line;
        std::optional<std::string> kind;
        std::optional<std::string> message;
    } cases[] = {
        {"VELMORA_FAILURE kind=relay-refused Too many rooms. Try later.", "relay-refused",
         "Too many rooms. Try later."},
        {"VELMORA_FAILURE kind=capture", "capture", std::nullopt},
        {"VELMORA_FAILURE kind=capture   ", "capture", std::nullopt},
        {"VELMORA_FAILURE kind=", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(feed(c.line)) << c.line;
        EXPECT_EQ(controller->failureKind(), c.kind) << c.line;
        EXPECT_EQ(controller->failureMessage(), c.message) << c.line;
    }
}

// An unfinished line is held until its line feed arrives. “VELMORA_RELAY_CONN” waits for “ECTING
// attempt=4”, and “count=” leaves the count at 0 until “2” and a line feed complete it.
TEST_F(StatusLineReaderTest, OutputIsCutIntoLinesAcrossBlocks) {
    controller->consumeOutput("VELMORA_CONNECTING_RELAY\nVELMORA_RELAY_CONN");
    EXPECT_EQ(controller->phase(), Phase::connecting(1));
    controller->consumeOutput("ECTING attempt=4\n\nVELMORA_LISTENERS count=");
    EXPECT_EQ(controller->phase(), Phase::connecting(4));
    EXPECT_EQ(controller->listenerCount(), 0);
    controller->consumeOutput("2\n");
    EXPECT_EQ(controller->listenerCount(), 2);
    // Invalid UTF-8 is replaced, not fatal.
    controller->consumeOutput("VELMORA_FAILURE kind=capture bad \xFF\xFE bytes\n");
    // Each of the two invalid bytes becomes one U+FFFD, written here as its three UTF-8 bytes, and
    // the words around them survive.
    EXPECT_EQ(controller->failureMessage(), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

// Fields are cleared at two moments. What describes the open room (code, link, listeners, mute and
// QR code) goes when the run ends; what explains the ending stays until the next launch.
TEST_F(StatusLineReaderTest, TheEndOfARunResetsTheRoomAndTheLaunchResetsEverything) {
    auto child = scripted->children().at(0);
    controller->consumeOutput(
        "VELMORA_STREAM_ROOM code=ABC123 room=r\nVELMORA_LISTENERS count=2\n"
        "VELMORA_STREAM_MUTED muted=true\nVELMORA_OUTPUT_CHANGED name=Desk\n"
        "VELMORA_SESSION_ENDED reason=room-max-lifetime\n");
    // Both the end of the output and the exit are reported, so the run finishes without waiting
    // for the grace. The reason stored from the last line picks the ending.
    child->emitEnd();
    child->emitExit(3, false);
    ASSERT_TRUE(waitForPhase(Phase::ended(Ending::of(Ending::Kind::roomMaxLifetime))));
    EXPECT_EQ(controller->roomCode(), std::nullopt);
    EXPECT_EQ(controller->inviteURL(), std::nullopt);
    EXPECT_EQ(controller->listenerCount(), 0);
    EXPECT_FALSE(controller->castMuted());
    EXPECT_EQ(record->qrCleared, 1);
    // Kept for the ended screen until the next launch.
    EXPECT_TRUE(controller->outputNote().has_value());
    EXPECT_EQ(controller->remoteEndReason(), "room-max-lifetime");

    // The launch clears what the ended screen still needed, so the old reason and note cannot
    // colour the new run.
    controller->startSharing();
    EXPECT_EQ(controller->outputNote(), std::nullopt);
    EXPECT_EQ(controller->remoteEndReason(), std::nullopt);
    EXPECT_EQ(controller->failureKind(), std::nullopt);
}

}  // namespace
}  // namespace velmora::testing
