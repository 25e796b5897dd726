/*
 * Fixes the exact text of the status lines and of the number formats inside them. The number tests
 * cover the helpers, the table then checks whole lines including the closing line feed, and the
 * last test feeds hostile text through the builders that accept outside strings. Since a line feed
 * marks the end of a line, each builder must produce exactly one, at the very end.
 */
#include <gtest/gtest.h>

#include <limits>

#include "shared/StatusLine.hpp"

namespace {

using namespace velmora;

TEST(NumberFormatTest, RealsInShortestFormWithAFraction) {
    struct Case {
        double value;
        const char* text;
    };
    // Shortest form means the fewest digits that read back as the same double, so 0.1 stays "0.1"
    // and a third takes sixteen digits. Whole numbers still get ".0", and 1e20 is written out in
    // full instead of with an exponent.
    const Case cases[] = {
        {48000.0, "48000.0"},
        {44100.0, "44100.0"},
        {10.0, "10.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {1e20, "100000000000000000000.0"},
        {96.875, "96.875"},
        {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatReal(c.value), c.text) << c.value;
}

TEST(NumberFormatTest, FixedFormsAsPrintfWritesThem) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // A small negative value keeps its sign after rounding, so -0.004 gives "-0.00", and infinity
    // is written as "inf" whatever the number of decimals.
    const Case cases[] = {
        {350.0, 0, "350"},    {349.5, 0, "350"}, {12.345, 1, "12.3"},    {12.35, 2, "12.35"},
        {-0.004, 2, "-0.00"}, {inf, 2, "inf"},   {1234.56, 1, "1234.6"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatFixed(c.value, c.decimals), c.text) << c.value;
    EXPECT_EQ(formatBool(true), "true");
    EXPECT_EQ(formatBool(false), "false");
}

TEST(StatusLineTest, EveryLineHasItsExactText) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string line;
        const char* expected;
    };
    // Precision belongs to the field: the sample rate uses the shortest form, leadMs has no
    // decimals, latencies and targetMs have one, and the clock values have two. With no clock
    // samples the minimum round trip is still infinite and prints as "inf". The offset -12.345
    // prints as -12.35 because the stored double lies just beyond the halfway point.
    const Case cases[] = {
        {StatusLine::creatingAudioTap(), "VELMORA_CREATING_AUDIO_TAP\n"},
        {StatusLine::audioTap(117), "VELMORA_AUDIO_TAP id=117\n"},
        {StatusLine::monitorReady(21.333), "VELMORA_MAC_MONITOR_READY outputLatencyMs=21.3\n"},
        {StatusLine::creatingAggregateDevice(), "VELMORA_CREATING_AGGREGATE_DEVICE\n"},
        {StatusLine::aggregateInputStreams(1), "VELMORA_AGGREGATE_INPUT_STREAMS 1\n"},
        {StatusLine::creatingIOCallback(), "VELMORA_CREATING_IO_CALLBACK\n"},
        {StatusLine::captureStarted(48000.0, 2),
         "VELMORA_CAPTURE_STARTED duration=until-interrupt sampleRate=48000.0 channels=2\n"},
        {StatusLine::connectingRelay(), "VELMORA_CONNECTING_RELAY\n"},
        {StatusLine::relayConnecting(3), "VELMORA_RELAY_CONNECTING attempt=3\n"},
        {StatusLine::streamRoom("abc123", "room-9"),
         "VELMORA_STREAM_ROOM code=abc123 room=room-9\n"},
        {StatusLine::sourceSyncActive(350.0), "VELMORA_SOURCE_SYNC_ACTIVE leadMs=350\n"},
        {StatusLine::monitorPlaying(1234.56), "VELMORA_MAC_MONITOR_PLAYING targetMs=1234.6\n"},
        {StatusLine::listeners(0), "VELMORA_LISTENERS count=0\n"},
        {StatusLine::streamMuted(true), "VELMORA_STREAM_MUTED muted=true\n"},
        {StatusLine::relayInterrupted(), "VELMORA_RELAY_INTERRUPTED\n"},
        {StatusLine::relayReconnecting(60), "VELMORA_RELAY_RECONNECTING attempt=60\n"},
        {StatusLine::relayRestored(), "VELMORA_RELAY_RESTORED\n"},
        {StatusLine::outputChanged(8.0, "USB Audio Speakers"),
         "VELMORA_OUTPUT_CHANGED outputLatencyMs=8.0 name=USB Audio Speakers\n"},
        {StatusLine::monitorError("engine stopped"), "VELMORA_MAC_MONITOR_ERROR engine stopped\n"},
        {StatusLine::sessionEnded("room-idle"), "VELMORA_SESSION_ENDED reason=room-idle\n"},
        {StatusLine::leftAfterReconnect(), "VELMORA_LEFT_AFTER_RECONNECT\n"},
        {StatusLine::streamStats(10, 2, 0, false, 0.0, inf, 0),
         "VELMORA_STREAM_STATS sent=10 dropped=2 captureDrops=0 clockLocked=false "
         "clockOffsetMs=0.00 "
         "clockMinRttMs=inf clockSamples=0\n"},
        {StatusLine::streamStats(500, 0, 1, true, -12.345, 3.4, 32),
         "VELMORA_STREAM_STATS sent=500 dropped=0 captureDrops=1 clockLocked=true "
         "clockOffsetMs=-12.35 "
         "clockMinRttMs=3.40 clockSamples=32\n"},
        {StatusLine::streamError("Relay error: closed"),
         "VELMORA_STREAM_ERROR Relay error: closed\n"},
        {StatusLine::parentGone(), "VELMORA_PARENT_GONE\n"},
        {StatusLine::failure("capture", "Unsupported tap format."),
         "VELMORA_FAILURE kind=capture Unsupported tap format.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
    // This is only the message text, so it has no prefix and no line feed. The whole-number rates
    // still print with ".0".
    EXPECT_EQ(StatusLine::outputFormatChangedMessage(48000, 44100),
              "The tap changed from 48000.0 Hz to 44100.0 Hz.");
}

// Outside text must never end a status line early and forge the next one.
TEST(StatusLineTest, OutsideTextCannotBreakTheLine) {
    const std::string forged = "x\r\nVELMORA_FAILURE kind=capture y\n";
    // Both arguments of streamRoom and failure are covered, as the kind and the room code could
    // break a line just as the free text could.
    const std::string lines[] = {
        StatusLine::streamRoom(forged, forged), StatusLine::outputChanged(1.0, forged),
        StatusLine::monitorError(forged),       StatusLine::sessionEnded(forged),
        StatusLine::streamError(forged),        StatusLine::failure("relay-refused", forged),
        StatusLine::failure(forged, "message"),
    };
    for (const auto& line : lines) {
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        // The first line feed being the last character proves there is exactly one. A line with
        // none fails as well, because find then returns npos.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
    // Each control character becomes its own space, so "\r\n" leaves two spaces rather than one.
    EXPECT_EQ(StatusLine::sessionEnded("a\r\nb"), "VELMORA_SESSION_ENDED reason=a  b\n");
}

}  // namespace
