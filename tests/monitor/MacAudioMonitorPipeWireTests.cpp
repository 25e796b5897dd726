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

TEST_F(MacAudioMonitorOnPipeWireTest, DefaultOutputChangeIsReportedWithTheDevicesName) {
    auto monitor = makeMonitor();
    std::string sinkName = "velmora-test-monitor-headphones-" + std::to_string(::getpid());
    test::ChildProcess load({"pactl", "load-module", "module-null-sink", "sink_name=" + sinkName,
                             "sink_properties=device.description=Test-Headphones"},
                            true);
    auto moduleIndex = load.readLine(10s);
    ASSERT_TRUE(moduleIndex.has_value()) << "pactl could not add a sink";
    struct Restore {
        std::string module;
        ~Restore() {
            test::ChildProcess({"pactl", "set-default-sink", "speakers"}).wait(10s);
            test::ChildProcess({"pactl", "unload-module", module}).wait(10s);
        }
    } restore{*moduleIndex};
    ASSERT_TRUE(test::waitForGraph(
        [&](const test::GraphSnapshot& graph) { return graph.nodeNamed(sinkName) != nullptr; }));

    test::ChildProcess({"pactl", "set-default-sink", sinkName}).wait(10s);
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
