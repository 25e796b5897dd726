// The monitor on a real PipeWire server: the chunks are heard on the speakers at their play
// times, and a change of the default output is reported with the new device's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "PipeWireTestSupport.hpp"
#include "monitor/MacAudioMonitor.hpp"
#include "platform/audio/ScriptedAudio.hpp"
#include "platform/clock/MonotonicClock.hpp"
#include "support/TimerLateness.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

/// 20 ms chunks of a continuous 1 kHz cosine at half scale, stereo PCM16.
std::vector<std::vector<std::uint8_t>> toneChunks(int count) {
    std::vector<std::vector<std::uint8_t>> chunks;
    std::size_t sample = 0;
    for (int chunk = 0; chunk < count; ++chunk) {
        std::vector<std::uint8_t> bytes;
        for (int frame = 0; frame < 960; ++frame, ++sample) {
            auto value = static_cast<std::int16_t>(
                std::lround(16384.0 * std::cos(2.0 * M_PI * 1000.0 * sample / 48000.0)));
            for (int channel = 0; channel < 2; ++channel) {
                bytes.push_back(
                    static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF));
                bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
            }
        }
        chunks.push_back(std::move(bytes));
    }
    return chunks;
}

class MacAudioMonitorOnPipeWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        audio = test::connectToPipeWire(why);
        if (!audio) {
            if (test::pipewireSessionProvided()) {
                FAIL() << "the test PipeWire session does not answer: " << why;
            }
            GTEST_SKIP() << "no PipeWire server in this session (scripts/test starts one): " << why;
        }
    }

    std::shared_ptr<MacAudioMonitor> makeMonitor() {
        return MacAudioMonitor::create(*audio, ScriptedAudio::float32Stereo(48000.0),
                                       [this](std::string_view line) {
                                           std::lock_guard guard(linesLock);
                                           lines.emplace_back(line);
                                       });
    }

    std::optional<std::string> lineStartingWith(const std::string& prefix) {
        std::lock_guard guard(linesLock);
        for (const auto& line : lines) {
            if (line.starts_with(prefix)) return line;
        }
        return std::nullopt;
    }

    std::unique_ptr<PipeWireAudio> audio;
    std::mutex linesLock;
    std::vector<std::string> lines;
};

TEST_F(MacAudioMonitorOnPipeWireTest, ChunksAreHeardOnTheSpeakersAtTheirPlayTimes) {
    test::SpeakersRecording recording;
    ASSERT_TRUE(recording.waitUntilRunning(5s)) << "cannot record the speakers";
    auto chunks = toneChunks(25);

    // Three monitors one after another; the middle result judges, so that one cycle the
    // scheduler delayed on a loaded machine does not decide.
    std::vector<double> errorsMs;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto monitor = makeMonitor();
        // The test session's graph runs 256-frame cycles at 48 kHz.
        EXPECT_EQ(lineStartingWith("VELMORA_MAC_MONITOR_READY"),
                  "VELMORA_MAC_MONITOR_READY outputLatencyMs=5.3\n");
        std::this_thread::sleep_for(200ms);

        // As the streamer hands them over: one chunk every 20 ms, each to be heard 350 ms later.
        double firstPlayAt = 0.0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            double playAt = monotonicUptimeMs() + 350.0;
            if (i == 0) firstPlayAt = playAt;
            monitor->enqueue(chunks[i], playAt);
            std::this_thread::sleep_for(20ms);
        }
        std::optional<double> onset;
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!onset && std::chrono::steady_clock::now() < deadline) {
            onset = recording.onsetAfter(firstPlayAt - 300.0, 0.25f);
            if (!onset) std::this_thread::sleep_for(50ms);
        }
        monitor->stop();
        ASSERT_TRUE(onset.has_value()) << "the monitor's sound never reached the speakers";
        double errorMs = *onset - firstPlayAt;
        std::printf("first chunk heard %+.2f ms from its play time\n", errorMs);
        errorsMs.push_back(errorMs);
        EXPECT_TRUE(lineStartingWith("VELMORA_MAC_MONITOR_PLAYING targetMs=").has_value());
        std::this_thread::sleep_for(500ms);  // the previous round's tone has ended
    }
    std::sort(errorsMs.begin(), errorsMs.end());
    EXPECT_LT(std::fabs(errorsMs[1]), 6.0);
}

// A fresh monitor starts at a random point of the sound server's cycle. Its sound must land on
// the chunks' play times whatever that point is: in every start, at the first chunk and at one
// after a silent chunk, at the session's own short cycle and at a long one (1024 frames, 21.3
// ms, where an error of up to a cycle would show most). The speakers' monitor is timed two
// ways: by the server's report (`now − delay`, the convention the player places its samples
// by) and by the sink's own sample count, which does not depend on that report.
TEST_F(MacAudioMonitorOnPipeWireTest, EveryStartLandsOnThePlayTimesWhateverTheCyclesPhase) {
    test::SpeakersRecording recording;
    ASSERT_TRUE(recording.waitUntilRunning(5s)) << "cannot record the speakers";
    TimerLateness lateness;
    // The tone with chunk 12 silent: the onsets are chunk 0's and chunk 13's.
    auto chunks = toneChunks(25);
    std::fill(chunks[12].begin(), chunks[12].end(), std::uint8_t{0});
    constexpr double chunkMs = 20.0;

    for (int quantum : {0, 1024}) {
        SCOPED_TRACE("forced quantum " + std::to_string(quantum));
        test::ForcedQuantum forced(quantum);
        std::this_thread::sleep_for(300ms);
        struct Run {
            double serverMs[2];
            double sinkCountMs[2];
            double latenessMs[2];  ///< the latest wake-up the probe saw around each onset
        };
        std::vector<Run> runs;
        for (int start = 0; start < 5; ++start) {
            auto monitor = makeMonitor();
            // Starts spread over the cycle, however long it is.
            std::this_thread::sleep_for(std::chrono::microseconds(200'000 + 4'300 * start));
            // Play times as the capture stamps them: one chunk's length apart.
            const double firstPlayAt = monotonicUptimeMs() + 350.0;
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                monitor->enqueue(chunks[i], firstPlayAt + chunkMs * static_cast<double>(i));
                std::this_thread::sleep_for(20ms);
            }
            const double dueMs[2] = {firstPlayAt, firstPlayAt + 13 * chunkMs};
            ASSERT_TRUE(recording.waitUntilRecorded(dueMs[1] + 100.0, 5s));
            monitor->stop();
            Run run{};
            for (int onset = 0; onset < 2; ++onset) {
                auto heard = recording.onsetTimesAfter(dueMs[onset] - 15.0, 0.25f);
                ASSERT_TRUE(heard) << "onset " << onset << " never reached the speakers";
                run.serverMs[onset] = heard->serverClockMs - dueMs[onset];
                run.sinkCountMs[onset] = heard->sinkCountMs - dueMs[onset];
                // From the chunk's hand-over (350 ms before) to when it was heard.
                run.latenessMs[onset] = lateness.worst(dueMs[onset] - 400.0, dueMs[onset] + 20.0);
            }
            std::printf(
                "start %d: heard − play time, first chunk %+.2f ms (by the sink's count %+.2f), "
                "after the silence %+.2f ms (%+.2f); timers late by up to %.1f ms\n",
                start, run.serverMs[0], run.sinkCountMs[0], run.serverMs[1], run.sinkCountMs[1],
                std::max(run.latenessMs[0], run.latenessMs[1]));
            runs.push_back(run);
            std::this_thread::sleep_for(300ms);  // this start's tone has ended
        }
        // A machine that woke this process late may have kept the player from a cycle as
        // well: the latest wake-up the probe saw is allowed on top.
        for (int onset = 0; onset < 2; ++onset) {
            SCOPED_TRACE(onset == 0 ? "first chunk" : "after the silent chunk");
            double low[2] = {INFINITY, INFINITY}, high[2] = {-INFINITY, -INFINITY};
            double mostLate = 0.0;
            for (const auto& run : runs) {
                mostLate = std::max(mostLate, run.latenessMs[onset]);
                EXPECT_LT(std::fabs(run.serverMs[onset]), 2.0 + run.latenessMs[onset]);
                const double both[2] = {run.serverMs[onset], run.sinkCountMs[onset]};
                for (int timing = 0; timing < 2; ++timing) {
                    low[timing] = std::min(low[timing], both[timing]);
                    high[timing] = std::max(high[timing], both[timing]);
                }
            }
            EXPECT_LT(high[0] - low[0], 2.0 + mostLate) << "spread by the server's report";
            // The count's anchor is the same for every start, so its error leaves the spread.
            EXPECT_LT(high[1] - low[1], 2.0 + mostLate) << "spread by the sink's count";
        }
    }
}

TEST_F(MacAudioMonitorOnPipeWireTest, DefaultOutputChangeIsReportedWithTheDevicesName) {
    auto monitor = makeMonitor();
    std::string sinkName = "velmora-test-monitor-headphones-" + std::to_string(::getpid());
    test::DefaultHeadphones headphones(sinkName);
    ASSERT_EQ(headphones.failure(), "");
    std::optional<std::string> changed;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!changed && std::chrono::steady_clock::now() < deadline) {
        changed = lineStartingWith("VELMORA_OUTPUT_CHANGED");
        if (!changed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(changed, "VELMORA_OUTPUT_CHANGED outputLatencyMs=5.3 name=Test-Headphones\n");
    // The monitor's stream follows the default output.
    EXPECT_TRUE(test::waitForGraph([&](const test::GraphSnapshot& graph) {
        return graph.sinksOf("velmora.monitor") == std::vector<std::string>{sinkName};
    }));
    monitor->stop();
}

}  // namespace
}  // namespace velmora
