// The worker from end to end: the real executable, built to stream to a relay on loopback,
// against the test PipeWire session (WirePlumber, a null sink "speakers" as the default
// output) with another process playing tones, and the test relay in this process with its clock
// 5 s ahead of ours.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "PipeWireTestSupport.hpp"
#include "platform/clock/MonotonicClock.hpp"
#include "support/TestRelay.hpp"
#include "support/TimerLateness.hpp"
#include "worker/capture/SentFrames.hpp"
#include "worker/capture/WorkerChild.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::GraphSnapshot;
using test::SentFrame;
using test::WorkerChild;

const std::string workerPath = VELMORA_E2E_WORKER;
constexpr std::uint16_t relayPort = VELMORA_E2E_RELAY_PORT;
constexpr double relayOffsetMs = 5000.0;
constexpr double leadInMs = 350.0;
constexpr double rate = 48000.0;

std::string uniqueName(const std::string& what) {
    static int counter = 0;
    return "velmora-e2e-" + what + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

/// The one sink a node feeds, or "" when it feeds none or several.
std::string onlySinkOf(const GraphSnapshot& graph, const std::string& node) {
    auto sinks = graph.sinksOf(node);
    return sinks.size() == 1 ? sinks[0] : "";
}

std::string tapPrefix(pid_t worker) { return "velmora.tap." + std::to_string(worker) + "."; }

std::unique_ptr<test::ChildProcess> startPlayer(const std::string& file, const std::string& name) {
    return test::startPlayer(file, name);
}

/// One sample of the stream the relay received: its value and the local time at which the
/// frame's stamp says it is to be heard.
struct StampedSample {
    double playAtLocalMs;
    float value;
};

std::vector<StampedSample> stampedLeftChannel(const std::vector<SentFrame>& frames) {
    std::vector<StampedSample> samples;
    for (const auto& frame : frames) {
        const auto left = frame.channel(0);
        for (std::size_t i = 0; i < left.size(); ++i) {
            samples.push_back({frame.playAtMs - relayOffsetMs + i * 1000.0 / rate, left[i]});
        }
    }
    return samples;
}

std::optional<double> onsetIn(const std::vector<StampedSample>& samples, double fromMs,
                              float threshold) {
    for (const auto& sample : samples) {
        if (sample.playAtLocalMs >= fromMs && std::fabs(sample.value) > threshold) {
            return sample.playAtLocalMs;
        }
    }
    return std::nullopt;
}

std::vector<float> valuesBetween(const std::vector<StampedSample>& samples, double fromMs,
                                 double toMs) {
    std::vector<float> values;
    for (const auto& sample : samples) {
        if (sample.playAtLocalMs >= fromMs && sample.playAtLocalMs < toMs) {
            values.push_back(sample.value);
        }
    }
    return values;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// The median over 20 ms blocks of the power at `frequency`: a block that a glitch broke does
/// not decide.
double blockPower(const std::vector<float>& values, double frequency) {
    constexpr std::size_t block = 960;
    std::vector<double> powers;
    for (std::size_t at = 0; at + block <= values.size(); at += block) {
        std::vector<float> part(values.begin() + static_cast<std::ptrdiff_t>(at),
                                values.begin() + static_cast<std::ptrdiff_t>(at + block));
        powers.push_back(test::tonePower(part, rate, frequency));
    }
    return median(powers);
}

/// Checks that a stretch of audio is a sine at `frequency` with amplitude `level`, and that the
/// other test frequency is not in it.
void expectTone(const std::vector<float>& values, double frequency, double other, double level,
                const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_GT(values.size(), rate * 0.3);
    EXPECT_NEAR(test::peakLevel(values), level, 0.05);
    const double expected = level * level / 4.0;
    EXPECT_NEAR(blockPower(values, frequency), expected, expected * 0.25);
    EXPECT_LT(blockPower(values, other), expected * 0.01);
}

std::optional<long long> statsSent(const WorkerChild& worker) {
    static const std::regex pattern(R"(^VELMORA_STREAM_STATS sent=(\d+) .*clockLocked=true .*$)");
    for (const auto& line : worker.lines()) {
        std::smatch match;
        if (std::regex_match(line.text, match, pattern)) return std::stoll(match[1]);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> statsDropped(const WorkerChild& worker) {
    static const std::regex pattern(R"(^VELMORA_STREAM_STATS sent=\d+ dropped=(\d+) .*$)");
    for (const auto& line : worker.lines()) {
        std::smatch match;
        if (std::regex_match(line.text, match, pattern)) return std::stoull(match[1]);
    }
    return std::nullopt;
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Only a check that the server answers: no audio layer stays connected, as its
        // connection would sweep what a killed worker left behind.
        auto audio = test::connectToPipeWire(why);
        if (!audio) {
            if (test::pipewireSessionProvided()) {
                FAIL() << "the test PipeWire session does not answer: " << why;
            }
            GTEST_SKIP() << "no PipeWire server in this session (scripts/test starts one): " << why;
        }
        relay = std::make_unique<TestRelay>(relayPort);
        relay->setClockOffsetMs(relayOffsetMs);
        ASSERT_TRUE(recording.waitUntilRunning(5s)) << "cannot record the speakers";
    }

    std::unique_ptr<WorkerChild> startWorker() {
        auto worker = std::make_unique<WorkerChild>(
            std::vector<std::string>{workerPath, "--velmora-capture-worker"});
        EXPECT_TRUE(worker->started());
        return worker;
    }

    /// Waits until the worker is live and the relay receives frames.
    void waitUntilStreaming(WorkerChild& worker) {
        const std::size_t framesBefore = test::binaryMessageCount(relay->connections());
        ASSERT_TRUE(worker.waitForLineStarting("VELMORA_SOURCE_SYNC_ACTIVE leadMs=350", 30s))
            << worker.transcript();
        ASSERT_TRUE(relay->waitFor(
            [framesBefore](const auto& connections) {
                return test::binaryMessageCount(connections) >= framesBefore + 5;
            },
            20s))
            << worker.transcript();
    }

    test::SpeakersRecording recording;
    std::unique_ptr<TestRelay> relay;
};

TEST_F(EndToEndTest, TheRelayGetsTheTonesStampedAndTheSpeakersPlayThemLeadInLater) {
    const std::string playerName = uniqueName("player");
    // Silence first, so that the player is captured before it makes a sound; then 1 kHz, 2 kHz
    // and a long 500 Hz tail that keeps the player running past the worker's end.
    const std::string tones = test::writeToneFile({{0.0, 0.0, 1.5},
                                                   {1000.0, 0.5, 1.0},
                                                   {0.0, 0.0, 0.6},
                                                   {2000.0, 0.5, 1.0},
                                                   {0.0, 0.0, 0.6},
                                                   {500.0, 0.3, 60.0}});

    auto worker = startWorker();
    waitUntilStreaming(*worker);
    const pid_t workerPid = worker->pid();

    const double playerStartedAt = monotonicUptimeMs();
    auto player = startPlayer(tones, playerName);
    ASSERT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        return onlySinkOf(graph, playerName).starts_with(tapPrefix(workerPid));
    })) << "the worker's tap never captured the player";

    // Both tones have reached the relay and the speakers.
    ASSERT_TRUE(recording.waitUntilRecorded(playerStartedAt + 1500 + 2600 + leadInMs + 200, 20s));
    const auto frames = test::sentFrames(relay->connections());
    ASSERT_GT(frames.size(), 100u);
    const auto stream = stampedLeftChannel(frames);

    // --- What the relay received: the tones, at their level, in well-formed frames.
    const auto firstTone = onsetIn(stream, playerStartedAt, 0.1f);
    ASSERT_TRUE(firstTone) << "the relay never heard the first tone";
    const auto secondTone = onsetIn(stream, *firstTone + 1300.0, 0.1f);
    ASSERT_TRUE(secondTone) << "the relay never heard the second tone";
    EXPECT_GT(*secondTone - *firstTone, 1600.0 - 25.0);
    expectTone(valuesBetween(stream, *firstTone + 100.0, *firstTone + 900.0), 1000.0, 2000.0, 0.5,
               "relay, first tone");
    expectTone(valuesBetween(stream, *secondTone + 100.0, *secondTone + 900.0), 2000.0, 1000.0, 0.5,
               "relay, second tone");

    for (const auto& frame : frames) {
        EXPECT_EQ(frame.version, 2u);
        EXPECT_EQ(frame.sampleRate, 48000u);
        EXPECT_EQ(frame.channels, 2u);
        EXPECT_TRUE(frame.reservedZero);
        EXPECT_EQ(frame.frameCount(), 960u);
    }

    // --- Numbering and stamps: positions follow the sequence, and every play-at time is the
    // capture time of the chunk's audio + offset + lead-in. The sound server hands a cycle's
    // audio over at the cycle's start, so a chunk can reach the relay up to one cycle (256
    // frames here, 5.3 ms) before the time its last frame stands for, never earlier.
    std::vector<double> sendDelays;  // arrival at the relay − capture time the stamp implies
    std::vector<double> stampVersusPosition;
    for (std::size_t index = 0; index < frames.size(); ++index) {
        const auto& frame = frames[index];
        if (index > 0) {
            const auto& previous = frames[index - 1];
            ASSERT_GT(frame.sequence, previous.sequence);
            EXPECT_EQ(frame.framePosition, previous.framePosition + previous.frameCount() +
                                               (frame.sequence - previous.sequence - 1) * 960ull);
        }
        const double capturedAt = frame.playAtMs - relayOffsetMs - leadInMs;
        sendDelays.push_back(frame.receivedAtMs - capturedAt);
        stampVersusPosition.push_back(frame.playAtMs -
                                      static_cast<double>(frame.framePosition) * 1000.0 / rate);
    }
    const double earliestArrival = *std::min_element(sendDelays.begin(), sendDelays.end());
    constexpr double cycleMs = 256.0 * 1000.0 / rate;
    EXPECT_GE(earliestArrival, -cycleMs - 1.0) << "a frame arrived before the time its stamp gives";
    // The streamer collects captured audio every 40 ms, two 20 ms chunks at a time: in a run
    // one chunk of each pair waits some x < 20 ms and the other x + 20 ms, so the median lies
    // below 40 ms, plus the cycle in which the server hands the audio over.
    EXPECT_LT(median(sendDelays), 40.0 + 10.0);
    // The stamps follow the audio clock: against the frame position they never run early, and
    // their lower envelope (the chunk cuts that came right away) stays put; it steps up only
    // where the capture itself lost audio, time going on without samples (a sound server
    // starved of CPU). The local copy plays the samples back to back from its start, so it is
    // early by what was lost since then.
    constexpr std::size_t envelopeFrames = 10;
    const double baseline = *std::min_element(
        stampVersusPosition.begin(),
        stampVersusPosition.begin() +
            static_cast<std::ptrdiff_t>(std::min(envelopeFrames, stampVersusPosition.size())));
    auto lostBefore = [&](std::size_t index) {
        const std::size_t from = index + 1 >= envelopeFrames ? index + 1 - envelopeFrames : 0;
        const double floor =
            *std::min_element(stampVersusPosition.begin() + static_cast<std::ptrdiff_t>(from),
                              stampVersusPosition.begin() + static_cast<std::ptrdiff_t>(index + 1));
        return std::max(0.0, floor - baseline);
    };
    for (std::size_t index = 0; index < frames.size(); ++index) {
        EXPECT_GE(stampVersusPosition[index], baseline - 2.0)
            << "frame " << frames[index].sequence << " is stamped earlier than its audio allows";
    }
    auto frameAt = [&](double playAtLocalMs) {
        for (std::size_t index = 0; index < frames.size(); ++index) {
            const double start = frames[index].playAtMs - relayOffsetMs;
            if (start <= playAtLocalMs && playAtLocalMs < start + 20.0) return index;
        }
        return frames.size();
    };
    const std::size_t firstToneFrame = frameAt(*firstTone);
    const std::size_t secondToneFrame = frameAt(*secondTone);
    ASSERT_LT(firstToneFrame, frames.size());
    ASSERT_LT(secondToneFrame, frames.size());
    const double lostByFirstTone = lostBefore(firstToneFrame);
    const double lostBySecondTone = lostBefore(secondToneFrame);
    EXPECT_LT(*secondTone - *firstTone, 1600.0 + 25.0 + (lostBySecondTone - lostByFirstTone));

    // --- The speakers: the tones only as the delayed copy, when the stamps say.
    const auto heardFirst = recording.onsetAfter(playerStartedAt, 0.1f);
    ASSERT_TRUE(heardFirst) << "the speakers never played the first tone";
    EXPECT_LT(*heardFirst - *firstTone, 20.0) << "local copy against the frames' play-at";
    EXPECT_GT(*heardFirst - *firstTone, -20.0 - lostByFirstTone)
        << "local copy against the frames' play-at";
    // About the lead-in after the relay got it: the frame left as soon as its chunk was cut, and
    // the onset lies somewhere in its 20 ms.
    const double afterArrival = *heardFirst - frames[firstToneFrame].receivedAtMs;
    EXPECT_GT(afterArrival, leadInMs - 40.0 - lostByFirstTone);
    EXPECT_LT(afterArrival, leadInMs + 40.0);
    const auto heardSecond = recording.onsetAfter(*heardFirst + 1300.0, 0.1f);
    ASSERT_TRUE(heardSecond);
    EXPECT_LT(*heardSecond - *secondTone, 20.0);
    EXPECT_GT(*heardSecond - *secondTone, -20.0 - lostBySecondTone);
    std::printf(
        "speakers − play-at: %.1f ms, %.1f ms; speakers − relay arrival: %.1f ms; "
        "arrival − stamped capture: median %.1f ms, earliest %.1f ms; capture lost by the "
        "tones: %.1f ms, %.1f ms; %zu frames\n",
        *heardFirst - *firstTone, *heardSecond - *secondTone, afterArrival, median(sendDelays),
        earliestArrival, lostByFirstTone, lostBySecondTone, frames.size());
    expectTone(recording.samplesBetween(*heardFirst + 100.0, *heardFirst + 900.0), 1000.0, 2000.0,
               0.5, "speakers, first tone");
    expectTone(recording.samplesBetween(*heardSecond + 100.0, *heardSecond + 900.0), 2000.0, 1000.0,
               0.5, "speakers, second tone");
    // Before the delayed copy the speakers were silent: the player itself was never heard.
    EXPECT_LT(test::peakLevel(recording.samplesBetween(playerStartedAt, *heardFirst - 5.0)), 0.02f);

    // --- Mute: frames stop, the speakers keep playing, and the numbering shows the gap.
    worker->signal(SIGUSR1);
    auto muted = worker->waitForLineStarting("VELMORA_STREAM_MUTED muted=true", 5s);
    ASSERT_TRUE(muted) << worker->transcript();
    std::this_thread::sleep_for(600ms);
    const double unmuteSentAt = monotonicUptimeMs();
    worker->signal(SIGUSR1);
    ASSERT_TRUE(worker->waitForLineStarting("VELMORA_STREAM_MUTED muted=false", 5s));
    const std::size_t framesAtUnmute = test::binaryMessageCount(relay->connections());
    ASSERT_TRUE(relay->waitFor(
        [framesAtUnmute](const auto& connections) {
            return test::binaryMessageCount(connections) >= framesAtUnmute + 20;
        },
        10s));
    {
        const auto all = test::sentFrames(relay->connections());
        std::size_t firstAfter = 0;
        for (std::size_t index = 0; index < all.size(); ++index) {
            const bool during = all[index].receivedAtMs > muted->atMs + 100.0 &&
                                all[index].receivedAtMs < unmuteSentAt;
            EXPECT_FALSE(during) << "a frame reached the relay while muted";
            if (firstAfter == 0 && all[index].receivedAtMs >= unmuteSentAt) firstAfter = index;
        }
        ASSERT_GT(firstAfter, 0u);
        const auto& before = all[firstAfter - 1];
        const auto& after = all[firstAfter];
        const std::uint64_t skipped = after.sequence - before.sequence - 1;
        EXPECT_GE(skipped * 20.0, 600.0 - 40.0);
        EXPECT_EQ(after.framePosition, before.framePosition + before.frameCount() + skipped * 960);
    }
    const double muteFrom = muted->atMs + 100.0;
    ASSERT_TRUE(recording.waitUntilRecorded(unmuteSentAt, 5s));
    const auto whileMuted = recording.samplesBetween(muteFrom, unmuteSentAt);
    EXPECT_NEAR(test::peakLevel(whileMuted), 0.3, 0.05) << "the local copy stopped while muted";

    // --- Stop: LEAVE, statistics, status 0, and the player back on the speakers.
    const std::size_t framesBeforeStop = test::binaryMessageCount(relay->connections());
    worker->signal(SIGINT);
    EXPECT_TRUE(worker->readToEnd(20s)) << worker->transcript();
    EXPECT_EQ(worker->exitCode(10s), 0) << worker->transcript();
    const double exitedAt = monotonicUptimeMs();
    auto leave = relay->waitForMessage(0, "LEAVE", 5s);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->json()["payload"]["reason"], "host-ended");
    auto closed = relay->waitForClosed(0, 5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->clientCloseCode, std::optional<std::uint16_t>(1000));
    const auto lines = worker->texts();
    std::vector<std::string> statusLines;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(statusLines),
                 [](const std::string& line) { return line.starts_with("VELMORA_"); });
    ASSERT_FALSE(statusLines.empty());
    EXPECT_TRUE(statusLines.back().starts_with("VELMORA_STREAM_STATS ")) << worker->transcript();
    const auto sent = statsSent(*worker);
    ASSERT_TRUE(sent) << worker->transcript();
    EXPECT_EQ(*sent, static_cast<long long>(test::binaryMessageCount(relay->connections())));
    EXPECT_GE(*sent, static_cast<long long>(framesBeforeStop));

    EXPECT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        return onlySinkOf(graph, playerName) == "speakers" &&
               !graph.hasMetadataKey("velmora.retarget");
    })) << "the player did not go back to the speakers";
    // And it is heard there directly again, soon: the 500 Hz tail at its own level.
    ASSERT_TRUE(recording.waitUntilRecorded(exitedAt + 3000.0, 10s));
    const auto back = recording.onsetAfter(exitedAt, 0.1f);
    ASSERT_TRUE(back) << "the player was not heard after the worker ended";
    EXPECT_LT(*back - exitedAt, 2000.0);
    ASSERT_TRUE(recording.waitUntilRecorded(*back + 600.0, 5s));
    expectTone(recording.samplesBetween(*back + 100.0, *back + 600.0), 500.0, 1000.0, 0.3,
               "speakers, after the stop");
    std::printf("player heard directly again %.0f ms after the worker's exit\n", *back - exitedAt);
}

// Each start of the worker meets the sound server at another point of its cycle, and may lose
// or miss a cycle while the player's route changes. In every run the local copy must land on
// the frames' play-at times: the beeps' onsets on the speakers, timed by the server's report and
// by the sink's own sample count, against the onsets in the frames.
TEST_F(EndToEndTest, TheLocalCopyLandsOnPlayAtInEveryRun) {
    TimerLateness lateness;
    std::vector<test::ToneSegment> segments = {{0.0, 0.0, 1.5}};
    for (int beep = 0; beep < 6; ++beep) {
        segments.push_back({1000.0, 0.5, 0.1});
        segments.push_back({0.0, 0.0, 0.4});
    }
    const std::string beeps = test::writeToneFile(segments);

    struct Run {
        double serverMs;     ///< median over the beeps of speakers − play-at
        double sinkCountMs;  ///< the same, the speakers timed by the sink's count
        double excessMs;     ///< median over the beeps of how far beyond its allowance each was
        double allowanceMs;  ///< median over the beeps of the allowance
    };
    std::vector<Run> runs;
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE("run " + std::to_string(start));
        auto worker = startWorker();
        waitUntilStreaming(*worker);
        const std::string playerName = uniqueName("beeps");
        const double playerStartedAt = monotonicUptimeMs();
        auto player = startPlayer(beeps, playerName);
        ASSERT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
            return onlySinkOf(graph, playerName).starts_with(tapPrefix(worker->pid()));
        })) << "the worker's tap never captured the player";
        const double endMs = playerStartedAt + 4500.0 + leadInMs + 300.0;
        ASSERT_TRUE(recording.waitUntilRecorded(endMs, 20s));

        std::vector<SentFrame> frames;
        for (auto& frame : test::sentFrames(relay->connections())) {
            if (frame.playAtMs - relayOffsetMs >= playerStartedAt) frames.push_back(frame);
        }
        const auto stream = stampedLeftChannel(frames);
        std::vector<double> byServer, bySinkCount, excess, allowance;
        for (auto due = onsetIn(stream, playerStartedAt, 0.1f); due;
             due = onsetIn(stream, *due + 300.0, 0.1f)) {
            const auto heard = recording.onsetTimesAfter(*due - 100.0, 0.1f);
            ASSERT_TRUE(heard) << "a beep the relay got never reached the speakers";
            byServer.push_back(heard->serverClockMs - *due);
            bySinkCount.push_back(heard->sinkCountMs - *due);
            // A machine that woke this process late while the player wrote the beep (up to
            // two cycles of 1024 frames before it) may have kept the player from a cycle as
            // well: the latest wake-up the probe saw then is allowed on top.
            allowance.push_back(lateness.worst(*due - 50.0, *due + 5.0));
            excess.push_back(std::max(0.0, std::fabs(byServer.back()) - allowance.back()));
        }
        player.reset();
        worker->signal(SIGINT);
        EXPECT_TRUE(worker->readToEnd(20s)) << worker->transcript();
        EXPECT_EQ(worker->exitCode(10s), 0) << worker->transcript();
        ASSERT_GE(byServer.size(), 4u) << "the relay got too few of the beeps";
        runs.push_back({median(byServer), median(bySinkCount), median(excess), median(allowance)});
        std::printf(
            "run %d: local copy − play-at, median of %zu beeps: %+.2f ms (by the sink's count "
            "%+.2f ms); timers late around a beep by %.1f ms (median)\n",
            start, byServer.size(), runs.back().serverMs, runs.back().sinkCountMs,
            runs.back().allowanceMs);
    }
    double low[2] = {INFINITY, INFINITY}, high[2] = {-INFINITY, -INFINITY}, allowed = 0.0;
    for (const auto& run : runs) {
        EXPECT_LT(run.excessMs, 2.0) << "the local copy is off play-at in this run";
        const double both[2] = {run.serverMs, run.sinkCountMs};
        for (int timing = 0; timing < 2; ++timing) {
            low[timing] = std::min(low[timing], both[timing]);
            high[timing] = std::max(high[timing], both[timing]);
        }
        allowed = std::max(allowed, run.allowanceMs);
    }
    EXPECT_LT(high[0] - low[0], 2.0 + allowed) << "spread by the server's report";
    EXPECT_LT(high[1] - low[1], 2.0 + allowed) << "spread by the sink's count";
}

TEST_F(EndToEndTest, AKilledWorkersPlayersPlayOnTheSpeakersAgain) {
    const std::string playerName = uniqueName("player");
    const std::string tone = test::writeToneFile({{500.0, 0.3, 60.0}});
    auto player = startPlayer(tone, playerName);
    ASSERT_TRUE(test::waitForGraph(
        [&](const GraphSnapshot& graph) { return onlySinkOf(graph, playerName) == "speakers"; }));

    auto first = startWorker();
    waitUntilStreaming(*first);
    ASSERT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        return onlySinkOf(graph, playerName).starts_with(tapPrefix(first->pid()));
    })) << "the worker's tap never captured the player";

    first->signal(SIGKILL);
    const auto status = first->waitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    const double killedAt = monotonicUptimeMs();
    // The session manager hands the orphaned stream to the default output at once...
    EXPECT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        return onlySinkOf(graph, playerName) == "speakers";
    })) << "the player stayed off the speakers after the worker was killed";
    // ...where it is heard again, directly.
    ASSERT_TRUE(recording.waitUntilRecorded(killedAt + 2000.0, 10s));
    auto heard = recording.samplesBetween(killedAt + 1500.0, killedAt + 2000.0);
    EXPECT_NEAR(test::peakLevel(heard), 0.3, 0.05) << "nothing on the speakers after the kill";

    // What the killed worker wrote into the session's metadata is still there...
    const auto afterKill = test::snapshotGraph();
    const test::GraphNode* playerNode = afterKill.nodeNamed(playerName);
    ASSERT_NE(playerNode, nullptr);
    EXPECT_TRUE(afterKill.metadataValue(playerNode->id, "velmora.retarget").has_value());

    // ...until the next worker sweeps it: that one captures the player, and on its clean
    // stop puts it back on the speakers, not on the dead tap.
    auto next = startWorker();
    waitUntilStreaming(*next);
    EXPECT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        return onlySinkOf(graph, playerName).starts_with(tapPrefix(next->pid()));
    })) << "the next worker did not capture the player";
    next->signal(SIGINT);
    EXPECT_TRUE(next->readToEnd(20s)) << next->transcript();
    EXPECT_EQ(next->exitCode(10s), 0) << next->transcript();
    const double stoppedAt = monotonicUptimeMs();
    EXPECT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        const test::GraphNode* node = graph.nodeNamed(playerName);
        if (node == nullptr) return false;
        auto target = graph.metadataValue(node->id, "target.object");
        return onlySinkOf(graph, playerName) == "speakers" &&
               !graph.hasMetadataKey("velmora.retarget") && (!target || *target == "-1");
    })) << "a stale re-target survived the next worker";
    ASSERT_TRUE(recording.waitUntilRecorded(stoppedAt + 1500.0, 10s));
    heard = recording.samplesBetween(stoppedAt + 1000.0, stoppedAt + 1500.0);
    EXPECT_NEAR(test::peakLevel(heard), 0.3, 0.05);
}

// Cycles of 8192 frames (a forced quantum, or players asking for long latencies) hand the tap
// more at once than the backlog bound; cycles of 32 frames hand it 1500 buffers a second. Both
// must reach the relay whole and stamped with their capture times.
TEST_F(EndToEndTest, TonesArriveIntactAndInTimeWhateverTheCycleLength) {
    for (const int quantum : {8192, 32}) {
        SCOPED_TRACE("quantum " + std::to_string(quantum));
        test::ForcedQuantum forced(quantum);
        relay.reset();  // one listener on the port at a time
        relay = std::make_unique<TestRelay>(relayPort);
        relay->setClockOffsetMs(relayOffsetMs);
        const std::string playerName = uniqueName("player");
        auto player = startPlayer(test::writeToneFile({{1000.0, 0.5, 60.0}}), playerName);
        ASSERT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
            return onlySinkOf(graph, playerName) == "speakers";
        }));

        auto worker = startWorker();
        waitUntilStreaming(*worker);
        ASSERT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
            return onlySinkOf(graph, playerName).starts_with(tapPrefix(worker->pid()));
        })) << "the worker's tap never captured the player";
        const double capturedFrom = monotonicUptimeMs();
        std::this_thread::sleep_for(3s);
        worker->signal(SIGINT);
        EXPECT_TRUE(worker->readToEnd(20s)) << worker->transcript();
        EXPECT_EQ(worker->exitCode(10s), 0) << worker->transcript();
        EXPECT_TRUE(worker->waitForLineStarting("VELMORA_STREAM_STATS", 0ms));
        EXPECT_NE(worker->transcript().find(" captureDrops=0 "), std::string::npos)
            << worker->transcript();

        // Every frame follows the one before it: no audio lost between them, and no frame
        // missing but those the worker counts as dropped on the link.
        const auto frames = test::sentFrames(relay->connections());
        ASSERT_GT(frames.size(), 100u);
        std::uint64_t skipped = 0;
        for (std::size_t index = 1; index < frames.size(); ++index) {
            const auto& previous = frames[index - 1];
            ASSERT_GT(frames[index].sequence, previous.sequence);
            const std::uint64_t gap = frames[index].sequence - previous.sequence - 1;
            EXPECT_EQ(frames[index].framePosition,
                      previous.framePosition + previous.frameCount() + gap * 960);
            skipped += gap;
        }
        EXPECT_LE(skipped, statsDropped(*worker).value_or(0));
        // Stamped with the capture time of their audio: a frame reaches the relay no earlier
        // than one cycle before the time its stamp gives (the server hands a cycle's audio over
        // at the cycle's start) and no later than a cycle, a collection and some slack after.
        const double cycleMs = quantum * 1000.0 / rate;
        double earliest = 1e9;
        double latest = -1e9;
        for (const auto& frame : frames) {
            const double delay = frame.receivedAtMs - (frame.playAtMs - relayOffsetMs - leadInMs);
            earliest = std::min(earliest, delay);
            latest = std::max(latest, delay);
        }
        std::printf("quantum %d: %zu frames reached the relay %.1f to %.1f ms after capture\n",
                    quantum, frames.size(), earliest, latest);
        EXPECT_GE(earliest, -cycleMs - 1.0);
        EXPECT_LT(latest, cycleMs + 40.0 + 150.0);
        // The tone itself, at its level, in the frames captured after the tap took the player.
        const auto stream = stampedLeftChannel(frames);
        const auto values = valuesBetween(stream, capturedFrom + leadInMs + 300.0,
                                          capturedFrom + leadInMs + 2500.0);
        expectTone(values, 1000.0, 2000.0, 0.5, "relay");
        relay.reset();
    }
}

TEST_F(EndToEndTest, AWorkerWhoseHostIsKilledGivesThePlayersBackWithinSeconds) {
    // Orphans come to this test process, as they go to `systemd --user` on many desktops.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string playerName = uniqueName("player");
    const std::string tone = test::writeToneFile({{500.0, 0.3, 60.0}});
    auto player = startPlayer(tone, playerName);
    ASSERT_TRUE(test::waitForGraph(
        [&](const GraphSnapshot& graph) { return onlySinkOf(graph, playerName) == "speakers"; }));

    WorkerChild host({WORKER_SIGNAL_PROBE, "host", workerPath, "--velmora-capture-worker"},
                     {.blockStopSignals = false, .environment = {}});
    auto announced = host.waitForLine(
        [](const std::string& line) { return line.starts_with("WORKER_PID="); }, 10s);
    ASSERT_TRUE(announced) << host.transcript();
    const pid_t workerPID = std::stoi(announced->text.substr(11));
    waitUntilStreaming(host);
    ASSERT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        return onlySinkOf(graph, playerName).starts_with(tapPrefix(workerPID));
    })) << "the worker's tap never captured the player";

    host.signal(SIGKILL);
    const double killedAt = monotonicUptimeMs();
    int status = -1;
    while (waitpid(workerPID, &status, WNOHANG) != workerPID &&
           monotonicUptimeMs() - killedAt < 20000.0) {
        std::this_thread::sleep_for(5ms);
    }
    const double endedAt = monotonicUptimeMs();
    ASSERT_TRUE(WIFEXITED(status)) << "the orphaned worker did not end: " << host.transcript();
    EXPECT_EQ(WEXITSTATUS(status), 0) << host.transcript();
    std::printf("orphaned worker ended %.0f ms after its host was killed\n", endedAt - killedAt);
    EXPECT_LT(endedAt - killedAt, 5000.0);
    // It left the room in order and gave the player back to the speakers.
    EXPECT_TRUE(host.waitForLineStarting("VELMORA_STREAM_STATS", 5s)) << host.transcript();
    EXPECT_TRUE(relay->waitForMessage(0, "LEAVE", 5s));
    EXPECT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        return onlySinkOf(graph, playerName) == "speakers";
    })) << "the player stayed off the speakers";
    ASSERT_TRUE(recording.waitUntilRecorded(endedAt + 1500.0, 10s));
    EXPECT_NEAR(test::peakLevel(recording.samplesBetween(endedAt + 1000.0, endedAt + 1500.0)), 0.3,
                0.05)
        << "nothing on the speakers after the worker ended";
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace velmora
