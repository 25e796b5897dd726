// The capture session as a whole, in a child process: the real worker runtime, streamer and
// monitor on the scripted audio layer (capture_session_probe), streaming to a real WebSocket
// relay on loopback. Every path of the session ends the process, so the tests read its joined
// output and its exit status; the probe writes each audio-layer call as it happens, which shows
// what was created and released, and in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/TestRelay.hpp"
#include "support/TimerLateness.hpp"
#include "worker/capture/SentFrames.hpp"
#include "worker/capture/WorkerChild.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::WorkerChild;

// CAPTURE_SESSION_PROBE has to expand to a string naming the probe executable; the first argument
// the tests give it picks the scenario, the second is the relay's URL.
const std::string probePath = CAPTURE_SESSION_PROBE;

// One parsed "AUDIO" line of the probe. The time comes from the child process, yet tests compare
// it with relay arrival times and with TimerLateness spans, so both processes must stamp events on
// the same monotonic clock.
struct AudioCall {
    double atMs = 0.0;
    std::string name;      ///< the call, with " -> status" when it failed
    std::size_t line = 0;  ///< index in the joined output
};

std::vector<AudioCall> audioCalls(const WorkerChild& child) {
    static const std::regex pattern(R"(^AUDIO (\S+) (.+)$)");
    std::vector<AudioCall> calls;
    const auto& lines = child.lines();
    for (std::size_t index = 0; index < lines.size(); ++index) {
        std::smatch match;
        if (std::regex_match(lines[index].text, match, pattern)) {
            calls.push_back({std::stod(match[1]), match[2], index});
        }
    }
    return calls;
}

std::vector<std::string> callNames(const std::vector<AudioCall>& calls) {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.name);
    return names;
}

/// The calls that take down what a run made, in the order they happened.
std::vector<std::string> releases(const std::vector<AudioCall>& calls) {
    // Names are looked up whole, so a new kind of release stays invisible to the ordering checks
    // until it is added here, and a line such as "deviceStop held" does not count as a stop.
    static const std::set<std::string> releasing = {"deviceStop",
                                                    "destroyIOProcID",
                                                    "destroyAggregateDevice",
                                                    "removeTapFormatListener",
                                                    "player.stopPlayer",
                                                    "player.stopEngine",
                                                    "destroyProcessTap"};
    std::vector<std::string> names;
    for (const auto& call : calls) {
        // "deviceStop -> 1937010544" is looked up as "deviceStop", but the full name is what gets
        // returned, so a test can tell a refused release from a successful one. Without an arrow,
        // find() yields npos and substr() keeps the entire name.
        const std::string bare = call.name.substr(0, call.name.find(" -> "));
        if (releasing.count(bare) != 0) names.push_back(call.name);
    }
    return names;
}

// Compares the full name, status included: counting "readTapFormat" leaves out "readTapFormat ->
// 560947818". Callers that want failed calls too have to match on a prefix instead.
std::size_t countCalls(const std::vector<AudioCall>& calls, const std::string& name) {
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const AudioCall& call) { return call.name == name; }));
}

// Filters the joined output down to the worker's own report lines. Several tests compare the
// result as a whole, so an added, missing or reordered VELMORA_ line fails them.
std::vector<std::string> statusLines(const WorkerChild& child) {
    std::vector<std::string> lines;
    for (const auto& line : child.lines()) {
        if (line.text.starts_with("VELMORA_")) lines.push_back(line.text);
    }
    return lines;
}

// Gives the index of the first line with the prefix, or the number of lines when there is none. In
// that second case every call's index lies below the result, so callers need a separate check that
// the line was printed at all.
std::size_t lineIndex(const WorkerChild& child, const std::string& prefix) {
    const auto& lines = child.lines();
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (lines[index].text.starts_with(prefix)) return index;
    }
    return lines.size();
}

std::size_t occurrences(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& line) { return line.starts_with(prefix); }));
}

// The counters of the closing statistics line that the tests use. The minimum round-trip time is
// matched by the pattern but not kept.
struct StatsLine {
    long long sent = 0;
    long long dropped = 0;
    long long captureDrops = 0;
    bool clockLocked = false;
    double clockOffsetMs = 0.0;
    long long clockSamples = 0;
};

// Takes the first line that fits the full pattern and returns nothing when none does, so a
// renamed, reordered or reformatted field shows up as missing statistics. The clock offset needs
// exactly two decimals; the round-trip field may be any run of non-blank characters.
std::optional<StatsLine> statsLine(const WorkerChild& child) {
    static const std::regex pattern(
        R"(^VELMORA_STREAM_STATS sent=(\d+) dropped=(\d+) captureDrops=(\d+) )"
        R"(clockLocked=(true|false) clockOffsetMs=(-?\d+\.\d\d) clockMinRttMs=(\S+) )"
        R"(clockSamples=(\d+)$)");
    for (const auto& line : child.lines()) {
        std::smatch match;
        if (std::regex_match(line.text, match, pattern)) {
            // Group 6, the round-trip time, is passed over, which is why the sample count comes
            // from group 7. The initializers follow the order of the struct's fields.
            return StatsLine{std::stoll(match[1]), std::stoll(match[2]), std::stoll(match[3]),
                             match[4] == "true",   std::stod(match[5]),  std::stoll(match[7])};
        }
    }
    return std::nullopt;
}

// What a run prints from its start up to contacting the relay, in order. The set-up failure table
// refers to these lines by count, so inserting one here shifts the counts of every row that fails
// after it.
const std::vector<std::string> setUpLines = {
    "VELMORA_CREATING_AUDIO_TAP",
    "VELMORA_AUDIO_TAP id=41",
    "VELMORA_MAC_MONITOR_READY outputLatencyMs=10.7",
    "VELMORA_CREATING_AGGREGATE_DEVICE",
    "VELMORA_AGGREGATE_INPUT_STREAMS 1",
    "VELMORA_CREATING_IO_CALLBACK",
    "VELMORA_CAPTURE_STARTED duration=until-interrupt sampleRate=48000.0 channels=2",
    "VELMORA_CONNECTING_RELAY",
};

// Expected output of a run that fails part-way: the first `count` set-up lines, then the closing
// line. A count of 2 gives the tap creation, "VELMORA_AUDIO_TAP id=41" and then the failure.
// `count` must not exceed the size of setUpLines, since the range is built without a check.
std::vector<std::string> firstSetUpLines(std::size_t count, std::string then) {
    std::vector<std::string> lines(setUpLines.begin(),
                                   setUpLines.begin() + static_cast<std::ptrdiff_t>(count));
    lines.push_back(std::move(then));
    return lines;
}

// Starts the probe against a relay owned by the fixture. GoogleTest builds a new fixture for each
// test, so connections do not carry over between tests; they do within one, which is why table
// tests that count frames per row create a relay of their own.
class CaptureSessionTest : public ::testing::Test {
protected:
    // Puts the relay's clock five seconds away from this machine's, so the offset the worker
    // measures has a known, clearly non-zero answer. With both clocks equal, a worker that never
    // measured anything could report 0 and still look right.
    void SetUp() override { relay.setClockOffsetMs(5000.0); }

    // The test owns the returned child. A failed start is recorded with EXPECT because
    // GoogleTest's ASSERT macros need a function that returns void; the child is returned in
    // either case.
    std::unique_ptr<WorkerChild> startProbe(const std::string& scenario) {
        auto child = std::make_unique<WorkerChild>(
            std::vector<std::string>{probePath, scenario, relay.url()});
        EXPECT_TRUE(child->started());
        return child;
    }

    /// Waits until the room is open and the relay has received `frames` audio frames.
    void waitUntilStreaming(WorkerChild& child, std::size_t frames = 10) {
        // A failed ASSERT leaves only this helper, not the test that called it. The worker's own
        // line is awaited first and the relay's count second, so a failure tells whether the
        // session never opened or opened without audio arriving.
        ASSERT_TRUE(child.waitForLineStarting("VELMORA_SOURCE_SYNC_ACTIVE leadMs=350", 20s))
            << child.transcript();
        ASSERT_TRUE(relay.waitFor(
            [frames](const auto& connections) {
                return test::binaryMessageCount(connections) >= frames;
            },
            15s))
            << child.transcript();
    }

    /// Reads the rest of the output and returns the exit status (none: no normal exit).
    std::optional<int> finish(WorkerChild& child) {
        // Drains the output before asking for the exit status, so statusLines(), audioCalls() and
        // statsLine() see the complete run afterwards. It sends no signal: the caller must already
        // have given the child a reason to end.
        EXPECT_TRUE(child.readToEnd(30s)) << child.transcript();
        return child.exitCode(10s);
    }

    TestRelay relay;
};

// Walks the set-up one step at a time. Each scenario breaks a later step than most before it, so
// more status lines are printed and more has to be released. These runs end by themselves, without
// a signal.
TEST_F(CaptureSessionTest, SetUpFailuresReportTheStepAndReleaseWhatExistsInReverseOrder) {
    // Releases expected once the player exists but the tap format listener does not. The
    // engine-fails row expects both player stops as well, although its monitor never printed the
    // ready line.
    const std::vector<std::string> monitorAndTap = {"player.stopPlayer", "player.stopEngine",
                                                    "destroyProcessTap"};
    const struct Case {
        const char* scenario;
        std::vector<std::string> lines;  // every status line, in order
        // The rows with kind=capture expect 6 and the one with kind=unexpected expects 1, so a
        // caller can tell the two apart without reading the text.
        int exitStatus;
        // The releasing calls in the order they must happen. Empty in the first two rows, where no
        // tap came into being: its creation either failed or returned id 0, so there is nothing to
        // destroy.
        std::vector<std::string> released;
    } cases[] = {
        {"tap-status",
         {"VELMORA_CREATING_AUDIO_TAP",
          "VELMORA_FAILURE kind=capture AudioHardwareCreateProcessTap failed ('nope'; OSStatus "
          "1852797029)."},
         6,
         {}},
        {"tap-id-0",
         {"VELMORA_CREATING_AUDIO_TAP", "VELMORA_AUDIO_TAP id=0",
          "VELMORA_FAILURE kind=capture AudioHardwareCreateProcessTap returned no object failed "
          "('!obj'; OSStatus 560947818)."},
         6,
         {}},
        {"tap-never-ready",
         firstSetUpLines(2,
                         "VELMORA_FAILURE kind=capture AudioObjectGetPropertyData failed "
                         "('!obj'; OSStatus 560947818)."),
         6,
         {"destroyProcessTap"}},
        {"format-unreadable",
         firstSetUpLines(2,
                         "VELMORA_FAILURE kind=capture AudioObjectGetPropertyData failed "
                         "('what'; OSStatus 2003329396)."),
         6,
         {"destroyProcessTap"}},
        {"format-int24",
         firstSetUpLines(2,
                         "VELMORA_FAILURE kind=capture Unsupported tap format: "
                         "formatID='lpcm' flags=12 bits=24."),
         6,
         {"destroyProcessTap"}},
        {"playback-format-refused",
         firstSetUpLines(2,
                         "VELMORA_FAILURE kind=capture Unsupported tap format: "
                         "formatID='lpcm' flags=9 bits=32."),
         6,
         {"destroyProcessTap"}},
        // The engine's own error is not one of the worker's failures: reported as unexpected.
        {"engine-fails",
         firstSetUpLines(2, "VELMORA_FAILURE kind=unexpected The output device is busy."), 1,
         monitorAndTap},
        {"process-unknown",
         firstSetUpLines(3,
                         "VELMORA_FAILURE kind=capture Mac source monitor error: Core Audio "
                         "could not resolve Velmora's own process for feedback exclusion"),
         6, monitorAndTap},
        {"mute-refused",
         firstSetUpLines(3,
                         "VELMORA_FAILURE kind=capture Mac source monitor error: could not "
                         "arm feedback-safe source muting: No session manager is running."),
         6, monitorAndTap},
        {"aggregate-fails",
         firstSetUpLines(4,
                         "VELMORA_FAILURE kind=capture AudioHardwareCreateAggregateDevice "
                         "failed ('what'; OSStatus 2003329396)."),
         6,
         {"removeTapFormatListener", "player.stopPlayer", "player.stopEngine",
          "destroyProcessTap"}},
        {"stream-count-fails",
         firstSetUpLines(4,
                         "VELMORA_FAILURE kind=capture AudioObjectGetPropertyDataSize(input "
                         "streams) failed ('!dev'; OSStatus 560227702)."),
         6,
         {"destroyAggregateDevice", "removeTapFormatListener", "player.stopPlayer",
          "player.stopEngine", "destroyProcessTap"}},
        {"ioproc-fails",
         firstSetUpLines(6,
                         "VELMORA_FAILURE kind=capture AudioDeviceCreateIOProcID failed "
                         "('nope'; OSStatus 1852797029)."),
         6,
         {"destroyAggregateDevice", "removeTapFormatListener", "player.stopPlayer",
          "player.stopEngine", "destroyProcessTap"}},
        {"ioproc-without-id",
         firstSetUpLines(6,
                         "VELMORA_FAILURE kind=capture Create IOProc failed ('what'; "
                         "OSStatus 2003329396)."),
         6,
         {"destroyAggregateDevice", "removeTapFormatListener", "player.stopPlayer",
          "player.stopEngine", "destroyProcessTap"}},
        {"start-fails",
         firstSetUpLines(7,
                         "VELMORA_FAILURE kind=capture AudioDeviceStart failed ('stop'; "
                         "OSStatus 1937010544)."),
         6,
         {"destroyIOProcID", "destroyAggregateDevice", "removeTapFormatListener",
          "player.stopPlayer", "player.stopEngine", "destroyProcessTap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        auto child = startProbe(c.scenario);
        const auto status = finish(*child);
        EXPECT_EQ(status, c.exitStatus) << child->transcript();
        // Compares the whole list, so a run that goes one step too far, or prints a second failure
        // while unwinding, does not pass. The messages show a status twice, as text and as a
        // number: 'nope' is the bytes 6E 6F 70 65, which read as one 32-bit value are 1852797029.
        EXPECT_EQ(statusLines(*child), c.lines) << child->transcript();
        const auto calls = audioCalls(*child);
        EXPECT_EQ(releases(calls), c.released) << child->transcript();
        // Everything is released before the failure is reported and the process ends.
        const std::size_t failureLine = lineIndex(*child, "VELMORA_FAILURE");
        for (const auto& call : calls) EXPECT_LT(call.line, failureLine) << call.name;
        // Nothing was left behind for the relay: no room was asked for.
        EXPECT_TRUE(relay.connections().empty());
    }
}

// Checks the retry in the middle of an otherwise normal run: two reads answer "not ready", the
// third succeeds, and the set-up must then print the same lines as if nothing had happened.
TEST_F(CaptureSessionTest, FormatReadsRetryWhileTheTapIsNotReady) {
    // '!obj' twice, then a format: the set-up goes on after two 50 ms pauses.
    TimerLateness lateness;
    // The lateness recorder above has to exist before the child starts, so that it covers the time
    // in which the reads are made.
    auto child = startProbe("tap-not-ready");
    ASSERT_TRUE(child->waitForLineStarting("VELMORA_STREAM_ROOM", 20s)) << child->transcript();
    child->signal(SIGINT);
    EXPECT_EQ(finish(*child), 0);
    std::vector<AudioCall> reads;
    for (const auto& call : audioCalls(*child)) {
        // Matches on the prefix because the failed reads carry their status in the name and have
        // to be part of the sequence.
        if (call.name.starts_with("readTapFormat")) reads.push_back(call);
    }
    ASSERT_EQ(callNames(reads),
              (std::vector<std::string>{"readTapFormat -> 560947818", "readTapFormat -> 560947818",
                                        "readTapFormat"}));
    // The lower bound sits one millisecond under the 50 ms pause. The upper bound further down
    // grows by the measured wake-up lateness, because a busy machine can lengthen a sleep.
    EXPECT_GE(reads[1].atMs - reads[0].atMs, 49.0);
    EXPECT_GE(reads[2].atMs - reads[1].atMs, 49.0);
    // Only sleeps apart: far less than the 20 attempts' full second.
    EXPECT_LT(reads[2].atMs - reads[0].atMs,
              900.0 + lateness.between(reads[0].atMs, reads[2].atMs));
    const auto lines = statusLines(*child);
    // Needed before the range below: with fewer lines, begin() plus the size of setUpLines would
    // point past the end.
    ASSERT_GE(lines.size(), setUpLines.size());
    // Only the beginning is compared, since this run goes on to open a room and prints more lines
    // after the set-up.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + setUpLines.size()),
              setUpLines);
}

// Variations that must not stop a session. Each one has to show its own status line, stream
// audible sound, end with status 0 on SIGINT and print no failure.
TEST_F(CaptureSessionTest, UnusualButWorkableDevicesStillStream) {
    const struct Case {
        const char* scenario;
        const char* reported;  // the status line that shows the difference
        // How many times the worker asks for its own process object. The late case expects four;
        // countCalls() takes exact names, so all four must be logged without a failure status.
        std::size_t processLookups;
    } cases[] = {
        // 0 input streams is only reported.
        {"no-input-streams", "VELMORA_AGGREGATE_INPUT_STREAMS 0", 1},
        // 16-bit integer capture is the other sample kind the conversion takes.
        {"format-int16",
         "VELMORA_CAPTURE_STARTED duration=until-interrupt sampleRate=48000.0 channels=2", 1},
        // The sound server learns about this process a little late.
        {"process-late", "VELMORA_AGGREGATE_INPUT_STREAMS 1", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // A new relay for each row. With the fixture's relay, frames of the previous row would
        // already satisfy the wait below and the level check could look at the wrong run.
        TestRelay scenarioRelay;
        scenarioRelay.setClockOffsetMs(5000.0);
        auto child = std::make_unique<WorkerChild>(
            std::vector<std::string>{probePath, c.scenario, scenarioRelay.url()});
        ASSERT_TRUE(child->waitForLineStarting(c.reported, 20s)) << child->transcript();
        ASSERT_TRUE(child->waitForLineStarting("VELMORA_SOURCE_SYNC_ACTIVE leadMs=350", 20s))
            << child->transcript();
        ASSERT_TRUE(scenarioRelay.waitFor(
            [](const auto& connections) { return test::binaryMessageCount(connections) >= 5; },
            15s))
            << child->transcript();
        // The relay hears the delivered tone (level 0.5) whatever the capture format.
        const auto frames = test::sentFrames(scenarioRelay.connections());
        ASSERT_FALSE(frames.empty());
        const auto left = frames.back().channel(0);
        // The comparison ignores the sign, but max_element still returns the signed sample, hence
        // the outer abs: samples 0.3 and -0.5 select -0.5 and give a peak of 0.5. The last frame
        // received is the one measured.
        const float peak = std::abs(*std::max_element(
            left.begin(), left.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }));
        EXPECT_NEAR(peak, 0.5f, 0.01f);
        child->signal(SIGINT);
        EXPECT_EQ(finish(*child), 0) << child->transcript();
        EXPECT_EQ(occurrences(statusLines(*child), "VELMORA_FAILURE"), 0u) << child->transcript();
        EXPECT_EQ(countCalls(audioCalls(*child), "audioProcessObject"), c.processLookups);
    }
}

// Covers a complete live session: mute and unmute, an ordered stop, and then a cross-check of the
// worker's statistics and frame numbering against what the relay stored.
TEST_F(CaptureSessionTest, StopWhileLiveEndsPlaybackThenCaptureThenTheStream) {
    auto child = startProbe("healthy");
    waitUntilStreaming(*child);

    // Mute and unmute: the relay hears nothing in between, and the numbering shows the gap.
    const std::size_t beforeMute = test::binaryMessageCount(relay.connections());
    // The same signal toggles the mute: the first one must report muted=true, the second
    // muted=false. Waiting for each report keeps the two signals from running together.
    child->signal(SIGUSR1);
    ASSERT_TRUE(child->waitForLineStarting("VELMORA_STREAM_MUTED muted=true", 5s));
    std::this_thread::sleep_for(400ms);
    // Taken before the signal is sent, so the first frame after the long gap must have arrived
    // later than this moment.
    const double unmuteSentAt = monotonicUptimeMs();
    child->signal(SIGUSR1);
    ASSERT_TRUE(child->waitForLineStarting("VELMORA_STREAM_MUTED muted=false", 5s));
    // Waits for ten frames more than before the mute, so that the numbering check further down has
    // audio on the far side of the gap.
    ASSERT_TRUE(relay.waitFor(
        [beforeMute](const auto& connections) {
            return test::binaryMessageCount(connections) >= beforeMute + 10;
        },
        10s));

    child->signal(SIGINT);
    const auto status = finish(*child);
    EXPECT_EQ(status, 0) << child->transcript();

    // Local playback stops first, then capture, and only then does the relay hear LEAVE.
    const auto calls = audioCalls(*child);
    const auto tearDown = releases(calls);
    // After a live stop the list ends at the device stop: the tap, the aggregate device and the
    // listener are not destroyed one by one before the process exits. A stop before the room
    // exists expects the full list instead.
    EXPECT_EQ(tearDown,
              (std::vector<std::string>{"player.stopPlayer", "player.stopEngine", "deviceStop"}))
        << child->transcript();
    auto leave = relay.waitForMessage(0, "LEAVE", 5s);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->json()["payload"]["reason"], "host-ended");
    const auto deviceStop = std::find_if(calls.begin(), calls.end(), [](const AudioCall& call) {
        return call.name == "deviceStop";
    });
    ASSERT_NE(deviceStop, calls.end());
    EXPECT_LT(deviceStop->atMs, leave->atMs);
    // Waiting for the close also means that the frames read further down are the complete set,
    // which the equality with the worker's own count depends on. Code 1000 is WebSocket's normal
    // closure.
    auto closed = relay.waitForClosed(0, 5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->clientCloseCode, std::optional<std::uint16_t>(1000));

    // The statistics are the run's last word and agree with what the relay received.
    const auto lines = statusLines(*child);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("VELMORA_STREAM_STATS ")) << child->transcript();
    EXPECT_EQ(occurrences(lines, "VELMORA_FAILURE"), 0u);
    auto stats = statsLine(*child);
    ASSERT_TRUE(stats) << child->transcript();
    const auto frames = test::sentFrames(relay.connections());
    EXPECT_EQ(stats->sent, static_cast<long long>(frames.size()));
    EXPECT_TRUE(stats->clockLocked);
    // The relay runs on this machine with its clock set 5000 ms apart, so the measured offset has
    // to come out at that value, within 5 ms.
    EXPECT_NEAR(stats->clockOffsetMs, 5000.0, 5.0);

    // Numbering: every frame continues the previous one's position by its own length, or
    // jumps by whole chunks where frames were not sent. The mute made one long jump; other
    // skipped chunks can only be frames the congested socket pushed out.
    std::size_t muteGaps = 0;
    std::uint64_t otherSkipped = 0;
    for (std::size_t index = 1; index < frames.size(); ++index) {
        const auto& previous = frames[index - 1];
        const auto& frame = frames[index];
        // Must stop the test when it fails: the subtraction below is unsigned, and a repeated or
        // lower sequence number would wrap round to a huge count of skipped chunks.
        ASSERT_GT(frame.sequence, previous.sequence);
        const std::uint64_t skipped = frame.sequence - previous.sequence - 1;
        // Traced with numbers: after sequence 7 at position 6720 with 960 sample frames comes
        // sequence 10, so 2 chunks were skipped and the position must be 6720 + 960 + 2 * 960 =
        // 9600.
        EXPECT_EQ(frame.framePosition,
                  previous.framePosition + previous.frameCount() + skipped * 960);
        // A chunk of 960 sample frames lasts 20 ms at 48000 Hz, so the limit is 18 skipped chunks.
        // The 400 ms mute spans about 20 of them; the margin of two allows for where the signals
        // fall within a chunk.
        if (skipped * 20 >= 360) {
            ++muteGaps;
            EXPECT_GT(frame.receivedAtMs, unmuteSentAt);
        } else {
            otherSkipped += skipped;
        }
    }
    EXPECT_EQ(muteGaps, 1u);
    // Each remaining hole needs a dropped frame to account for it. Fewer holes than drops is
    // accepted, because a drop may also fall inside the muted stretch or outside the frames
    // received.
    EXPECT_LE(otherSkipped, static_cast<std::uint64_t>(stats->dropped));
}

// The local copy's queue shares the streamer's thread: an engine that hangs or keeps failing
// slowly must not hold up the frames, the pings or the capture collection.
TEST_F(CaptureSessionTest, ALocalPlaybackEngineThatHangsOrFailsNeverHoldsUpTheLink) {
    // Both commands keep the engine busy for the same five seconds, one start of 5000 ms or ten of
    // 500 ms, so a single stallEnd serves both rows.
    const struct {
        const char* name;
        const char* command;
        std::size_t failedStarts;
    } cases[] = {
        {"one start that hangs for 5 s", "engine-stall 5000 0", 0},
        {"starts that fail after 500 ms each, for 5 s", "engine-stall 500 10", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimerLateness lateness;
        TestRelay caseRelay;
        caseRelay.setClockOffsetMs(5000.0);
        WorkerChild child({probePath, "healthy", caseRelay.url()});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.waitForLineStarting("VELMORA_SOURCE_SYNC_ACTIVE leadMs=350", 20s))
            << child.transcript();
        // The local copy must be playing before the engine is stalled. This is the first of the
        // two PLAYING lines counted at the end; the second one shows the recovery.
        ASSERT_TRUE(child.waitForLineStarting("VELMORA_MAC_MONITOR_PLAYING", 10s));
        // Taken before the command goes out, so the real stall begins no earlier than this and
        // stallEnd is never later than its true end.
        const double stalledAt = monotonicUptimeMs();
        ASSERT_TRUE(child.send(c.command));
        // Five seconds of stall and two more for the engine to answer and playback to resume
        // before the stop is signalled.
        std::this_thread::sleep_for(7s);
        const double stallEnd = stalledAt + 5000.0;
        child.signal(SIGINT);
        EXPECT_TRUE(child.readToEnd(30s)) << child.transcript();
        EXPECT_EQ(child.exitCode(10s), 0) << child.transcript();

        double worstFrameGap = 0.0;
        double worstFrameGapEnd = 0.0;
        double worstPingGap = 0.0;
        double worstPingGapEnd = 0.0;
        double previousFrame = 0.0;
        double previousPing = 0.0;
        const auto connections = caseRelay.connections();
        ASSERT_FALSE(connections.empty());
        for (const auto& message : connections.front().received) {
            // Looks only at the stall and its edges. The lead of 2.5 s is longer than one ping
            // interval, so a gap that starts before the stall is measured too; leaving out the
            // rest keeps connection set-up and tear-down from counting as gaps.
            if (message.atMs < stalledAt - 2500.0 || message.atMs > stallEnd + 500.0) continue;
            if (message.binary) {
                // Zero means that no frame has been seen in the window yet, so the first one only
                // sets the starting point. The end of the worst gap is remembered as well, so the
                // lateness can be looked up for exactly that stretch.
                if (previousFrame > 0.0 && message.atMs - previousFrame > worstFrameGap) {
                    worstFrameGap = message.atMs - previousFrame;
                    worstFrameGapEnd = message.atMs;
                }
                previousFrame = message.atMs;
            } else if (message.type() == "PING") {
                if (previousPing > 0.0 && message.atMs - previousPing > worstPingGap) {
                    worstPingGap = message.atMs - previousPing;
                    worstPingGapEnd = message.atMs;
                }
                previousPing = message.atMs;
            }
        }
        std::printf("%s: worst gap between frames %.1f ms, between pings %.1f ms\n", c.name,
                    worstFrameGap, worstPingGap);
        // Frames leave every 40 ms collection, pings every 2 s; a held-up queue shows the stall.
        EXPECT_GT(previousFrame, stallEnd) << "frames stopped during the stall";
        // A gap is judged against how late this machine woke sleepers across that same gap.
        EXPECT_LT(worstFrameGap,
                  500.0 + lateness.between(worstFrameGapEnd - worstFrameGap, worstFrameGapEnd));
        // Needs at least two pings inside the window. With fewer the gap would stay 0 and the
        // upper limit below would pass without having measured anything.
        EXPECT_GT(worstPingGap, 0.0);
        // The 2 s ping interval plus half a second of tolerance, extended by how late sleepers
        // were woken during that gap. A sender blocked for the full stall would go well past it.
        EXPECT_LT(
            worstPingGap,
            2000.0 + 500.0 + lateness.between(worstPingGapEnd - worstPingGap, worstPingGapEnd));
        auto stats = statsLine(child);
        ASSERT_TRUE(stats) << child.transcript();
        // A queue held up by the engine would drop every 10 ms buffer of the 5 s stall (some 500);
        // a machine too busy to run the streamer for a moment may cost a handful.
        EXPECT_LT(stats->captureDrops, 25);
        // Each failed start says so once, and playback comes back when the engine answers.
        const auto lines = statusLines(child);
        EXPECT_EQ(occurrences(lines, "VELMORA_MAC_MONITOR_ERROR the engine is stalled"),
                  c.failedStarts);
        EXPECT_EQ(occurrences(lines, "VELMORA_MAC_MONITOR_PLAYING"), 2u) << child.transcript();
    }
}

// The relay ends the session, not the user. The tear-down has to be the same as after an ordinary
// stop; only the exit status and the SESSION_ENDED line tell the two apart.
TEST_F(CaptureSessionTest, SessionEndedByTheRelayEndsTheWorkerWithStatus3) {
    auto child = startProbe("healthy");
    waitUntilStreaming(*child, 3);
    ASSERT_TRUE(relay.sendToLatest(TestRelay::sessionEnded("room-idle")));
    // The worker raises SIGINT on itself; the normal tear-down follows.
    const auto status = finish(*child);
    EXPECT_EQ(status, 3) << child->transcript();
    const auto lines = statusLines(*child);
    const auto ended =
        std::find(lines.begin(), lines.end(), "VELMORA_SESSION_ENDED reason=room-idle");
    ASSERT_NE(ended, lines.end()) << child->transcript();
    EXPECT_TRUE(lines.back().starts_with("VELMORA_STREAM_STATS ")) << child->transcript();
    EXPECT_EQ(occurrences(lines, "VELMORA_FAILURE"), 0u);
    EXPECT_EQ(releases(audioCalls(*child)),
              (std::vector<std::string>{"player.stopPlayer", "player.stopEngine", "deviceStop"}));
}

// Two format changes in one run: the first starts the tear-down, the second arrives while that is
// still under way. Only the first may be reported.
TEST_F(CaptureSessionTest, AFormatChangeWhileLiveIsReportedOnceAndEndsWithStatus4) {
    auto child = startProbe("healthy");
    waitUntilStreaming(*child, 3);
    // Reads made during set-up. The expected total is this number plus two, one read for each
    // change sent below.
    const std::size_t readsBefore = countCalls(audioCalls(*child), "readTapFormat");
    // The tear-down is held at the device stop while a second change arrives.
    ASSERT_TRUE(child->send("hold-stop"));
    ASSERT_TRUE(child->send("format 44100"));
    // Only once the device stop is being held is the tear-down known to be in progress; a second
    // change sent earlier could arrive before it.
    ASSERT_TRUE(child->waitForLine(
        [](const std::string& line) { return line.ends_with(" deviceStop held"); }, 10s))
        << child->transcript();
    ASSERT_TRUE(child->send("format 32000"));
    ASSERT_TRUE(child->waitForLine(
        [&, seen = std::size_t{0}](const std::string& line) mutable {
            // The target includes the reads of the set-up, so the predicate has to be given the
            // output from its first line, and each line once. ends_with leaves out failed reads,
            // which end in their status.
            return line.ends_with(" readTapFormat") && ++seen == readsBefore + 2;
        },
        10s))
        << child->transcript();
    // Released only after the second change has been read; otherwise the process could end first
    // and the test would prove nothing about it.
    ASSERT_TRUE(child->send("release-stop"));
    const auto status = finish(*child);
    EXPECT_EQ(status, 4) << child->transcript();
    const auto lines = statusLines(*child);
    EXPECT_EQ(occurrences(lines, "VELMORA_FAILURE"), 1u) << child->transcript();
    // The text names 44100 Hz, the first change. The later 32000 Hz must not replace it.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "VELMORA_FAILURE kind=output-format-changed The tap changed from 48000.0 "
                        "Hz to 44100.0 Hz."),
              lines.end())
        << child->transcript();
    // Both changes were looked at; the second one wrote nothing.
    EXPECT_EQ(countCalls(audioCalls(*child), "readTapFormat"), readsBefore + 2)
        << child->transcript();
    // The normal tear-down: playback, capture, LEAVE, statistics.
    EXPECT_EQ(releases(audioCalls(*child)),
              (std::vector<std::string>{"player.stopPlayer", "player.stopEngine", "deviceStop"}));
    EXPECT_TRUE(relay.waitForMessage(0, "LEAVE", 5s));
    EXPECT_TRUE(lines.back().starts_with("VELMORA_STREAM_STATS ")) << child->transcript();
}

// The stop begins as an ordinary SIGINT, which alone would end with 0. A format change noticed
// before the process has ended must still turn the exit status into 4.
TEST_F(CaptureSessionTest, AFormatChangeDuringTheTearDownStillEndsWithStatus4) {
    auto child = startProbe("healthy");
    waitUntilStreaming(*child, 3);
    ASSERT_TRUE(child->send("hold-stop"));
    // The command and the signal travel apart: the stop must not overtake the hold.
    ASSERT_TRUE(
        child->waitForLine([](const std::string& line) { return line == "PROBE hold-stop"; }, 10s))
        << child->transcript();
    child->signal(SIGINT);
    ASSERT_TRUE(child->waitForLine(
        [](const std::string& line) { return line.ends_with(" deviceStop held"); }, 10s))
        << child->transcript();
    ASSERT_TRUE(child->send("format 44100"));
    // The failure has to be seen before the device stop is released, or the child could finish
    // before it handles the change.
    ASSERT_TRUE(child->waitForLineStarting("VELMORA_FAILURE kind=output-format-changed", 10s))
        << child->transcript();
    ASSERT_TRUE(child->send("release-stop"));
    EXPECT_EQ(finish(*child), 4) << child->transcript();
    // The statistics still come last, after the failure line, because the tear-down that was
    // already running carries on to its normal end.
    EXPECT_TRUE(statusLines(*child).back().starts_with("VELMORA_STREAM_STATS "));
}

// Two harmless notifications: one whose format compares equal and one whose format cannot be read.
// Neither may report a failure or end the session.
TEST_F(CaptureSessionTest, FormatNotificationsWithoutARealChangeAreIgnored) {
    auto child = startProbe("healthy");
    waitUntilStreaming(*child, 3);
    const std::size_t readsBefore = countCalls(audioCalls(*child), "readTapFormat");
    // The format id alone changes: read and found equal.
    ASSERT_TRUE(child->send("format-id"));
    ASSERT_TRUE(child->waitForLine(
        [&, seen = std::size_t{0}](const std::string& line) mutable {
            // Becomes true at the first read beyond those of the set-up, which shows that the
            // notification was looked at and not merely unanswered.
            return line.find(" readTapFormat") != std::string::npos && ++seen > readsBefore;
        },
        5s));
    // A notification whose format cannot be read.
    ASSERT_TRUE(child->send("format-unreadable"));
    // The same status ends the run with 6 when it comes during set-up, in the format-unreadable
    // row. While live it must be passed over.
    ASSERT_TRUE(child->waitForLine(
        [](const std::string& line) { return line.ends_with("readTapFormat -> 2003329396"); }, 5s));
    // Still live: frames keep coming.
    const std::size_t framesNow = test::binaryMessageCount(relay.connections());
    // Counts from a snapshot taken after both notifications were handled, so the five further
    // frames cannot be ones sent before them.
    EXPECT_TRUE(relay.waitFor(
        [framesNow](const auto& connections) {
            return test::binaryMessageCount(connections) >= framesNow + 5;
        },
        5s));
    child->signal(SIGINT);
    EXPECT_EQ(finish(*child), 0) << child->transcript();
    EXPECT_EQ(occurrences(statusLines(*child), "VELMORA_FAILURE"), 0u) << child->transcript();
}

// Stops the worker while it waits for the relay. Set-up is complete but there is no stream to say
// goodbye on, so everything is released step by step and the exit status is 0.
TEST_F(CaptureSessionTest, StopBeforeTheRoomExistsReleasesEverythingSilently) {
    RelayScript stalled;
    stalled.admission = RelayAdmission::stallUpgrade;
    // Has to be set before the probe starts, so that the script applies to its connection. With
    // the upgrade stalled, the worker stays in the connecting phase for as long as the test needs.
    relay.setDefaultScript(stalled);
    auto child = startProbe("healthy");
    ASSERT_TRUE(child->waitForLineStarting("VELMORA_CONNECTING_RELAY", 20s)) << child->transcript();
    // Waits for the connection itself as well, because the status line is printed before the relay
    // has necessarily seen anything.
    ASSERT_TRUE(relay.waitForConnections(1, 10s));
    child->signal(SIGINT);
    const auto status = finish(*child);
    EXPECT_EQ(status, 0) << child->transcript();
    // Exact equality makes "silently" a checked rule: no failure, no statistics and no room line
    // may follow the set-up.
    EXPECT_EQ(statusLines(*child), setUpLines) << child->transcript();
    EXPECT_EQ(releases(audioCalls(*child)),
              (std::vector<std::string>{"deviceStop", "destroyIOProcID", "destroyAggregateDevice",
                                        "removeTapFormatListener", "player.stopPlayer",
                                        "player.stopEngine", "destroyProcessTap"}))
        << child->transcript();
}

// The user asks for a normal stop, but the device refuses. The run must then end as a capture
// failure with status 6, and the failure takes the place of the statistics as the last line.
TEST_F(CaptureSessionTest, ADeviceThatWillNotStopIsACaptureFailure) {
    auto child = startProbe("stop-fails");
    waitUntilStreaming(*child, 3);
    child->signal(SIGINT);
    const auto status = finish(*child);
    EXPECT_EQ(status, 6) << child->transcript();
    const auto lines = statusLines(*child);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "VELMORA_FAILURE kind=capture AudioDeviceStop failed ('stop'; OSStatus 1937010544).");
    EXPECT_EQ(occurrences(lines, "VELMORA_STREAM_STATS"), 0u);
    // Playback was already stopped; the device is stopped once more, then everything goes.
    EXPECT_EQ(releases(audioCalls(*child)),
              (std::vector<std::string>{"player.stopPlayer", "player.stopEngine",
                                        "deviceStop -> 1937010544", "deviceStop -> 1937010544",
                                        "destroyIOProcID", "destroyAggregateDevice",
                                        "removeTapFormatListener", "destroyProcessTap"}))
        << child->transcript();
}

// Runs the real executable instead of the probe, with nothing scripted, to check how it reports a
// machine on which no sound server can be reached.
TEST(CaptureWorkerTest, WithoutASoundServerTheWorkerFailsWithACaptureError) {
    // The process id in the name keeps test processes running at the same time from sharing, or
    // removing, each other's directory.
    const auto empty = std::filesystem::temp_directory_path() /
                       ("velmora-no-sound-server-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty);
    // Both runtime directories point at the empty one, so a sound server running on the test
    // machine is not found through them.
    WorkerChild worker({VELMORA_EXECUTABLE, "--velmora-capture-worker"},
                       {.environment = {"XDG_RUNTIME_DIR=" + empty.string(),
                                        "PIPEWIRE_RUNTIME_DIR=" + empty.string(), "PIPEWIRE_REMOTE",
                                        "PULSE_SERVER"}});
    ASSERT_TRUE(worker.started());
    EXPECT_TRUE(worker.readToEnd(20s));
    EXPECT_EQ(worker.exitCode(10s), 6);
    const auto lines = statusLines(worker);
    // A single line in all: the connection fails before the worker announces the creation of the
    // audio tap.
    ASSERT_EQ(lines.size(), 1u) << worker.transcript();
    EXPECT_TRUE(
        lines[0].starts_with("VELMORA_FAILURE kind=capture Could not connect to the sound "
                             "server (PipeWire): "))
        << lines[0];
    // The reason says something, on the one line.
    EXPECT_GT(lines[0].size(),
              std::string("VELMORA_FAILURE kind=capture Could not connect to the sound server "
                          "(PipeWire): ")
                      .size() +
                  3);
    std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace velmora
