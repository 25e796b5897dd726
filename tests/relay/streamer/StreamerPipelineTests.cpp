// The chunk pipeline: capture buffers → 20 ms chunks → the local monitor and, once the room
// exists, the link is ready and the clock is locked, numbered audio frames on a real link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/streamer/StreamerHarness.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace streamertest;
using Access = AudioChunkStreamerTestAccess;

std::vector<ParsedFrame> framesOn(const TestRelay& relay, std::size_t connection) {
    const auto connections = relay.connections();
    return connection < connections.size() ? audioFrames(connections[connection])
                                           : std::vector<ParsedFrame>{};
}

bool waitForFrames(const TestRelay& relay, std::size_t connection, std::size_t count,
                   milliseconds timeout) {
    return relay.waitFor(
        [&](const auto& records) {
            return connection < records.size() && audioFrames(records[connection]).size() >= count;
        },
        timeout);
}

std::vector<std::int16_t> firstSamples(const std::vector<ParsedFrame>& frames) {
    std::vector<std::int16_t> samples;
    for (const auto& frame : frames) samples.push_back(frame.firstSample);
    return samples;
}

TEST(StreamerPipeline, BeforeAnyRoomChunksOnlyReachTheMonitorAndTheBacklogBoundIsExact) {
    TestRelay relay;
    StreamerHarness harness(relay.url());
    auto& streamer = harness.streamer();
    EXPECT_EQ(streamer.bytesPerChunk(), 3840u);
    EXPECT_EQ(streamer.maximumCaptureBacklogBytes(), 30720u);

    // Statistics before any link: zero counters, no texts, an empty estimate.
    const auto fresh = streamer.stats();
    EXPECT_EQ(fresh.sentChunks, 0);
    EXPECT_EQ(fresh.droppedChunks, 0);
    EXPECT_EQ(fresh.droppedCaptureBuffers, 0);
    EXPECT_FALSE(fresh.lastError);
    EXPECT_FALSE(fresh.terminationReason);
    EXPECT_FALSE(fresh.clockLocked);
    EXPECT_EQ(fresh.clockOffsetMs, 0.0);
    EXPECT_TRUE(std::isinf(fresh.clockMinRttMs) && fresh.clockMinRttMs > 0);
    EXPECT_EQ(fresh.clockSampleCount, 0);

    // The first chunk's monitor call holds the queue, so the next buffers pile up.
    const double firstFedAt = monotonicUptimeMs();
    harness.monitor.holdNext();
    harness.feed(480, 1);
    harness.feed(480, 1);
    ASSERT_TRUE(harness.monitor.waitUntilHeld(2s));
    // 15 × 1920 + 1916 + 4 bytes of PCM: exactly the 30 720-byte bound, all taken.
    for (int i = 0; i < 15; ++i) harness.feed(480, static_cast<std::int16_t>(10 + i));
    harness.feed(479, 30);
    harness.feed(1, 31);
    // One frame (4 bytes) more is refused, and so is a whole buffer.
    harness.feed(1, 32);
    harness.feed(480, 33);
    const double lastFedAt = monotonicUptimeMs();
    EXPECT_EQ(streamer.pendingCaptureBytes(), 30720u);
    std::this_thread::sleep_for(50ms);
    harness.monitor.release();

    ASSERT_TRUE(eventually([&] { return harness.monitor.size() >= 9; }, 2s));
    std::this_thread::sleep_for(50ms);
    auto chunks = harness.monitor.chunks();
    ASSERT_EQ(chunks.size(), 9u);
    std::vector<std::int16_t> markers;
    for (const auto& chunk : chunks) markers.push_back(chunk.firstSample);
    EXPECT_EQ(markers, (std::vector<std::int16_t>{1, 10, 12, 14, 16, 18, 20, 22, 24}));
    EXPECT_EQ(streamer.stats().droppedCaptureBuffers, 2);

    // 5000 bytes in one buffer: one chunk now, 1160 bytes kept for the next one.
    harness.feed(1250, 40);
    ASSERT_TRUE(eventually([&] { return harness.monitor.size() >= 10; }, 2s));
    harness.feed(290, 41);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(harness.monitor.size(), 10u);
    harness.feed(380, 42);
    ASSERT_TRUE(eventually([&] { return harness.monitor.size() >= 11; }, 2s));
    chunks = harness.monitor.chunks();
    EXPECT_EQ(chunks[9].firstSample, 40);
    EXPECT_EQ(chunks[10].firstSample, 40) << "the kept 1160 bytes start the next chunk";

    // Play times come from when the audio was captured, not from when the held-up queue got
    // to it: a chunk ends at most one 10 ms buffer after the one its last frame came in.
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(chunks[i].bytes, 3840u);
        EXPECT_GE(chunks[i].playAtLocalMs - 350.0, firstFedAt);
        EXPECT_LE(chunks[i].playAtLocalMs - 350.0, lastFedAt + 10.0);
    }
    EXPECT_GT(chunks[1].calledAtMs, lastFedAt + 40.0) << "the queue was not held";
    const auto state = Access::pipeline(streamer);
    EXPECT_EQ(state.sequence, 0u) << "nothing is numbered before the room exists";
    EXPECT_EQ(state.emittedFrames, 0);

    harness.finish();
    EXPECT_TRUE(relay.connections().empty()) << "no room, no link, no LEAVE";
    EXPECT_TRUE(harness.status.lines().empty());
}

// Each chunk is stamped with the capture time of its audio: the time of the buffer its last
// frame came in, plus that frame's place in the buffer. The buffers' own times are the
// truth, however late the queue cuts the chunks and however the capture was sliced.
TEST(StreamerPipeline, EveryChunkIsStampedWithTheCaptureTimeOfItsAudio) {
    struct Buffer {
        std::size_t frames;
        double capturedAtMs;  // relative to the case's origin
    };
    struct Case {
        const char* name;
        std::vector<Buffer> buffers;
        std::vector<double> chunkTimesMs;  // expected playAt − lead-in, from the origin
    };
    auto evenly = [](std::size_t frames, int count, int gapAfter = -1, double jumpMs = 0.0) {
        std::vector<Buffer> buffers;
        double at = 0.0;
        for (int i = 0; i < count; ++i) {
            buffers.push_back({frames, at});
            at += static_cast<double>(frames) / 48.0;
            if (i == gapAfter) at += jumpMs;
        }
        return buffers;
    };
    const std::vector<Case> cases = {
        {"10 ms buffers", evenly(480, 8), {20, 40, 60, 80}},
        {"256-frame buffers that do not line up with chunks", evenly(256, 15), {20, 40, 60, 80}},
        {"three chunks in one buffer", {{2880, 0.0}}, {20, 40, 60}},
        {"capture lost 50 ms after the fourth buffer", evenly(480, 8, 3, 50.0), {20, 40, 110, 130}},
        {"a buffer whose time runs backwards",
         {{480, 0}, {480, 10}, {480, 5}, {480, 15}},
         {20, 25}},
    };
    TestRelay relay;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamerHarness harness(relay.url());
        // Captured long ago, as if the queue had been held up for five seconds.
        const double origin = monotonicUptimeMs() - 5000.0;
        for (std::size_t i = 0; i < c.buffers.size(); ++i) {
            const auto& buffer = c.buffers[i];
            harness.feedCapturedAt(
                buffer.frames, static_cast<std::int16_t>(i + 1),
                static_cast<std::uint64_t>(std::llround((origin + buffer.capturedAtMs) * 1e6)));
        }
        ASSERT_TRUE(
            eventually([&] { return harness.monitor.size() >= c.chunkTimesMs.size(); }, 2s));
        const auto chunks = harness.monitor.chunks();
        ASSERT_EQ(chunks.size(), c.chunkTimesMs.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_NEAR(chunks[i].playAtLocalMs - 350.0 - origin, c.chunkTimesMs[i], 0.001)
                << "chunk " << i;
        }
        harness.finish();
    }
}

// A sound server on long cycles (PipeWire's longest: 8192 frames, 170 ms) hands over more than
// the 160 ms backlog bound at once. Such buffers are taken whole, cycle after cycle; of a buffer
// longer still, the frames that fit.
TEST(StreamerPipeline, CaptureBuffersLongerThanTheBacklogBoundAreTakenWhole) {
    TestRelay relay;
    StreamerHarness harness(relay.url());
    const double origin = monotonicUptimeMs() - 1000.0;
    const auto at = [&](double ms) { return static_cast<std::uint64_t>(std::llround(ms * 1e6)); };
    harness.feedCapturedAt(8192, 1, at(origin));
    ASSERT_TRUE(eventually([&] { return harness.monitor.size() >= 8; }, 2s));
    harness.feedCapturedAt(8192, 2, at(origin + 8192 / 48.0));
    ASSERT_TRUE(eventually([&] { return harness.monitor.size() >= 17; }, 2s));
    EXPECT_EQ(harness.streamer().stats().droppedCaptureBuffers, 0);

    // 20 000 frames at once: the 8192 the ring holds go in (with the 64 left from before,
    // 8 chunks), the rest is counted as lost.
    harness.feedCapturedAt(20000, 3, at(origin + 2 * 8192 / 48.0));
    ASSERT_TRUE(eventually([&] { return harness.monitor.size() >= 25; }, 2s));
    std::this_thread::sleep_for(100ms);
    const auto chunks = harness.monitor.chunks();
    ASSERT_EQ(chunks.size(), 25u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].bytes, 3840u);
        EXPECT_NEAR(chunks[i].playAtLocalMs - 350.0 - origin, 20.0 * static_cast<double>(i + 1),
                    0.001)
            << "chunk " << i;
    }
    EXPECT_EQ(chunks[8].firstSample, 1) << "the first buffer's last 512 frames start chunk 8";
    EXPECT_EQ(chunks[17].firstSample, 2) << "the second buffer's last 64 frames start chunk 17";
    EXPECT_EQ(harness.streamer().stats().droppedCaptureBuffers, 1);
    harness.finish();
}

// The collection keeps pace with the sound server's cycle, waking the queue once every few
// cycles, but never so rarely that the cycles arriving between two collections could outgrow
// the backlog bound (and be refused) while the queue keeps time.
TEST(StreamerPipeline, CollectionFollowsTheServersCycleWithoutLettingTheBacklogOverflow) {
    struct Case {
        std::uint32_t cycleFrames;
        double sampleRate;
        double intervalMs;
    };
    const Case cases[] = {
        {0, 48000.0, 40.0},                           // nothing captured yet
        {256, 48000.0, 40.0},                         // short cycles: the shortest interval
        {1024, 48000.0, 5 * 1024 / 48.0},             // five cycles
        {1024, 44100.0, 110.0},                       // five would be longer than the longest
        {2048, 48000.0, 160.0 - 2048 / 48.0 - 20.0},  // held back by the bound
        {8192, 48000.0, 40.0},                        // one cycle alone outgrows the bound
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(AudioChunkStreamer::captureCollectionIntervalMsFor(c.cycleFrames, c.sampleRate),
                    c.intervalMs, 1e-9)
            << c.cycleFrames << " frames at " << c.sampleRate << " Hz";
    }
    const double boundMs = static_cast<double>(AudioChunkStreamer::captureBacklogChunks) * 20.0;
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (std::uint32_t frames = 16; frames <= 8192; frames *= 2) {
            const double cycleMs = frames * 1000.0 / rate;
            const double intervalMs =
                AudioChunkStreamer::captureCollectionIntervalMsFor(frames, rate);
            EXPECT_GE(intervalMs, AudioChunkStreamer::captureCollectionIntervalMs);
            // Whole cycles that can wait at once: those of one interval, and the one under way.
            const double cyclesWaiting = std::floor(intervalMs / cycleMs) + 1.0;
            if (cyclesWaiting > 1.0) {
                EXPECT_LE(cyclesWaiting * cycleMs, boundMs - 20.0 + 1e-9)
                    << frames << " frames at " << rate << " Hz every " << intervalMs << " ms";
            }
        }
    }
}

TEST(StreamerPipeline, FramesNumberEveryChunkSinceTheRoomOpenedAndSkipWhileMutedOrUnlocked) {
    TestRelay relay;
    relay.setClockOffsetMs(5000.0);
    StreamerHarness harness(relay.url());

    // Two chunks before the room: heard locally, never numbered.
    harness.feedPaced(4, 1, 10ms);
    ASSERT_TRUE(eventually([&] { return harness.monitor.size() >= 2; }, 2s));
    ASSERT_TRUE(harness.openRoom());
    // Three chunks before the clock locks: numbered, not sent.
    ASSERT_FALSE(harness.streamer().stats().clockLocked);
    harness.feedPaced(6, 11, 10ms);
    ASSERT_TRUE(eventually([&] { return harness.monitor.size() >= 5; }, 2s));
    ASSERT_TRUE(harness.waitUntilLocked(5s));
    EXPECT_TRUE(framesOn(relay, 0).empty());

    harness.feedPaced(20, 100, 10ms);
    ASSERT_TRUE(waitForFrames(relay, 0, 10, 3s));
    const auto offset = harness.streamer().stats().clockOffsetMs;
    EXPECT_NEAR(offset, 5000.0, 5.0);
    auto frames = framesOn(relay, 0);
    ASSERT_EQ(frames.size(), 10u);
    const auto chunks = harness.monitor.chunks();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_TRUE(frame.magicOk);
        EXPECT_EQ(frame.version, 2u);
        EXPECT_EQ(frame.sequence, 3 + i);
        EXPECT_EQ(frame.sampleRate, 48000u);
        EXPECT_EQ(frame.channels, 2u);
        EXPECT_TRUE(frame.reservedZero);
        EXPECT_EQ(frame.framePosition, static_cast<std::int64_t>(960 * (3 + i)));
        EXPECT_EQ(frame.totalBytes, 3876u);
        EXPECT_EQ(frame.firstSample, 100 + 2 * static_cast<int>(i));
        // Listeners and the local monitor play the chunk at the same instant: the play-at
        // time is the monitor's local time moved onto the relay clock.
        const auto heard = std::find_if(chunks.begin(), chunks.end(), [&](const auto& chunk) {
            return chunk.firstSample == frame.firstSample;
        });
        ASSERT_NE(heard, chunks.end());
        EXPECT_NEAR(frame.playAtMs - heard->playAtLocalMs, 5000.0, 5.0);
        // Stamped from the capture, so at most the lead-in after its arrival (within the chunk's
        // own length and the clock's error), and it reached the relay before it was due. How
        // soon it arrives depends on the machine's load: the streaming benchmark measures that.
        EXPECT_LE(frame.playAtMs - frame.receivedAtMs, 5000.0 + 350.0 + 40.0);
        EXPECT_GT(frame.playAtMs - frame.receivedAtMs, 5000.0 + 5.0);
    }

    // Muted: five chunks are heard locally and counted, none is sent.
    EXPECT_TRUE(harness.streamer().toggleMuted());
    harness.feedPaced(10, 200, 10ms);
    ASSERT_TRUE(eventually([&] { return harness.monitor.size() >= 20; }, 2s));
    EXPECT_FALSE(harness.streamer().toggleMuted());
    harness.feedPaced(6, 300, 10ms);
    ASSERT_TRUE(waitForFrames(relay, 0, 13, 3s));
    frames = framesOn(relay, 0);
    ASSERT_EQ(frames.size(), 13u);
    for (std::size_t i = 10; i < 13; ++i) {
        EXPECT_EQ(frames[i].sequence, 18 + (i - 10)) << "the mute leaves a gap of five";
        EXPECT_EQ(frames[i].framePosition, static_cast<std::int64_t>(960 * (18 + (i - 10))));
        EXPECT_EQ(frames[i].firstSample, 300 + 2 * static_cast<int>(i - 10));
    }
    EXPECT_EQ(harness.monitor.size(), 23u);

    // A send counts once its completion has run, which can be just after the relay read it.
    ASSERT_TRUE(eventually([&] { return harness.streamer().stats().sentChunks >= 13; }, 2s));
    const auto stats = harness.streamer().stats();
    EXPECT_EQ(stats.sentChunks, 13);
    EXPECT_EQ(stats.droppedChunks, 0);
    EXPECT_FALSE(stats.lastError);
}

TEST(StreamerPipeline, FramesFromEarlierStepsWaitTwoAtMostAndOneStepsChunksNeverPushEachOtherOut) {
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    ASSERT_TRUE(harness.waitUntilLocked(5s));
    // A link that takes nothing more: once the socket's buffers are full, one step's frames
    // stay in flight and every later one waits.
    relay.pauseReading(0);
    ASSERT_TRUE(harness.feedUntilSendsStall(5s));
    ASSERT_TRUE(Access::pipeline(harness.streamer()).sending);
    // The stall's last step left several frames (marker 9) waiting; the first step after it
    // keeps one of them.
    auto before = Access::pipeline(harness.streamer());
    ASSERT_GE(before.waiting, 2u);
    Access::frameChunks(harness.streamer(), {pcmFrames(960, 70)});
    auto state = Access::pipeline(harness.streamer());
    EXPECT_EQ(state.waitingFirstSamples, (std::vector<std::int16_t>{9, 70}));
    EXPECT_EQ(state.droppedChunks - before.droppedChunks,
              static_cast<std::int64_t>(before.waiting) - 1);

    struct Step {
        std::vector<std::int16_t> markers;  // chunks framed in one step
        std::vector<std::int16_t> waitingAfter;
        std::int64_t dropped;
    };
    const Step steps[] = {
        // Two from earlier steps wait: the oldest makes room.
        {{71}, {70, 71}, 1},
        // One collection's three chunks: the first pushes 70 out, the others join it.
        {{72, 73, 74}, {71, 72, 73, 74}, 1},
        // The next step finds four from earlier steps: all but the newest make room.
        {{75}, {74, 75}, 3},
    };
    for (const Step& step : steps) {
        std::vector<std::vector<std::uint8_t>> chunks;
        for (const auto marker : step.markers) chunks.push_back(pcmFrames(960, marker));
        before = Access::pipeline(harness.streamer());
        Access::frameChunks(harness.streamer(), std::move(chunks));
        state = Access::pipeline(harness.streamer());
        SCOPED_TRACE("step framing " + std::to_string(step.markers.front()));
        EXPECT_EQ(state.waitingFirstSamples, step.waitingAfter);
        EXPECT_EQ(state.droppedChunks - before.droppedChunks, step.dropped);
        EXPECT_EQ(state.sentChunks, before.sentChunks);
        EXPECT_TRUE(state.sending);
    }
}

TEST(StreamerPipeline, ABurstOfCapturedAudioOnAHealthyLinkIsSentWhole) {
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    ASSERT_TRUE(harness.waitUntilLocked(5s));
    const auto before = harness.streamer().stats();

    // One collection finds 140 ms of audio (as after the sound server held the capture back):
    // its chunks are cut in one step, and none of them pushes another out while the first
    // one's send completes.
    harness.feedChunksInOneBuffer({61, 62, 63, 64, 65, 66, 67});
    ASSERT_TRUE(waitForFrames(relay, 0, 7, 3s));
    ASSERT_TRUE(eventually(
        [&] { return harness.streamer().stats().sentChunks == before.sentChunks + 7; }, 2s));

    EXPECT_EQ(firstSamples(framesOn(relay, 0)),
              (std::vector<std::int16_t>{61, 62, 63, 64, 65, 66, 67}));
    EXPECT_EQ(harness.streamer().stats().droppedChunks, before.droppedChunks);
}

TEST(StreamerPipeline, ASendCompletingAfterTheLinkWasReplacedChangesNothing) {
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    ASSERT_TRUE(harness.waitUntilLocked(5s));
    const auto before = Access::pipeline(harness.streamer());
    ASSERT_FALSE(before.sending);

    // Frame 41 is in flight when the link is replaced; frame 42 goes out on the new one.
    Access::frameAcrossLinkReplacement(harness.streamer(), {pcmFrames(960, 41)},
                                       {pcmFrames(960, 42)});
    ASSERT_TRUE(waitForFrames(relay, 0, 2, 3s));
    EXPECT_EQ(firstSamples(framesOn(relay, 0)), (std::vector<std::int16_t>{41, 42}));
    ASSERT_TRUE(eventually([&] { return !Access::pipeline(harness.streamer()).sending; }, 2s));
    std::this_thread::sleep_for(100ms);

    const auto after = Access::pipeline(harness.streamer());
    EXPECT_EQ(after.sentChunks, before.sentChunks + 1) << "only the new link's send counts";
    EXPECT_EQ(after.droppedChunks, before.droppedChunks);
    EXPECT_FALSE(after.sending);
    EXPECT_EQ(after.waiting, 0u);
    EXPECT_FALSE(after.lastError);

    // The pipeline goes on as usual afterwards.
    harness.feedPaced(4, 50, 10ms);
    ASSERT_TRUE(waitForFrames(relay, 0, 4, 3s));
    ASSERT_TRUE(eventually(
        [&] { return Access::pipeline(harness.streamer()).sentChunks == before.sentChunks + 3; },
        2s));
}

TEST(StreamerPipeline, ASendFailureWithTwoFramesWaitingDropsThemAndKeepsTheFailureText) {
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    ASSERT_TRUE(harness.waitUntilLocked(5s));
    const auto before = harness.streamer().stats();

    // A connection whose every send fails stands in for the socket while three chunks are
    // framed: their send fails, and the two behind the first count as dropped.
    auto failing = WebSocketConnection::create(harness.executor(), "not a relay address");
    Access::frameOnFailingSocket(harness.streamer(), failing,
                                 {pcmFrames(960, 51), pcmFrames(960, 52), pcmFrames(960, 53)});
    ASSERT_TRUE(eventually([&] { return !Access::pipeline(harness.streamer()).sending; }, 2s));

    const auto after = harness.streamer().stats();
    EXPECT_EQ(after.droppedChunks - before.droppedChunks, 2);
    EXPECT_EQ(after.sentChunks, before.sentChunks);
    EXPECT_EQ(after.lastError,
              std::optional<std::string>(make_error_code(WebSocketError::invalidUrl).message()));
    EXPECT_EQ(Access::pipeline(harness.streamer()).waiting, 0u);
    EXPECT_TRUE(framesOn(relay, 0).empty());

    // The next frame goes out on the live connection.
    harness.feedPaced(2, 60, 10ms);
    ASSERT_TRUE(waitForFrames(relay, 0, 1, 3s));
    EXPECT_EQ(framesOn(relay, 0).at(0).firstSample, 60);
    ASSERT_TRUE(eventually(
        [&] { return harness.streamer().stats().sentChunks == before.sentChunks + 1; }, 2s));
}

}  // namespace
}  // namespace velmora
