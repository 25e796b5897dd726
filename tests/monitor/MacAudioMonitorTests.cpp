/*
 * Drives the local audio monitor against a scripted audio layer and checks it from two sides: the
 * status lines it writes and the player events the script records. The suite runs each test twice,
 * once with the monitor on a thread of its own and once on an io_context that a fixture thread
 * runs. PCM chunks go in through enqueue and are worked on later on that queue, so a test calls
 * stop, or waits for lines, before it looks at the results. The scripted host clock stands still,
 * so a recorded start time minus its fixed value is the lead the monitor worked out.
 */
#include "monitor/MacAudioMonitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/ScriptedAudio.hpp"
#include "platform/clock/MonotonicClock.hpp"
#include "worker/ProbeError.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Kind = ScriptedAudio::PlayerEvent::Kind;

// Host ticks of 125/3 ns, as on machines whose host clock is not in nanoseconds, so that
// every conversion between uptime and host time is exercised.
constexpr HostTimebase oddTimebase{125, 3};
// Where the scripted host clock stands: 9e12 ticks of 125/3 ns are 375,000 s. A time 100 ms in the
// past is still a positive tick count from here, while one 1e12 ms back falls before the clock's
// origin.
constexpr std::uint64_t fixedHostTime = 9'000'000'000'000ULL;

// Packs samples as little-endian 16-bit PCM, low byte first: -32768 is 0x8000 and becomes the
// bytes 00 80.
std::vector<std::uint8_t> pcm16(std::initializer_list<std::int16_t> samples) {
    std::vector<std::uint8_t> bytes;
    for (std::int16_t sample : samples) {
        // Going through the unsigned type keeps the shift below from carrying a sign: -1 becomes
        // 0xFFFF and gives FF FF.
        auto bits = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return bytes;
}

// Zeroed 16-bit PCM, two bytes a sample. The usual 960 stereo frames are 3840 bytes, or 20 ms at
// 48 kHz.
std::vector<std::uint8_t> silentChunk(std::uint32_t frames, std::uint32_t channels = 2) {
    // The widening comes first, so the product is computed in size_t and not in 32 bits.
    return std::vector<std::uint8_t>(static_cast<std::size_t>(frames) * channels * 2, 0);
}

// Status lines are compared as whole strings, so expected times must be rounded to one decimal
// just as the monitor prints them.
std::string fixed1(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.1f", value);
    return text;
}

// Turns host ticks into ms through the odd timebase: 24,000 ticks × 125/3 are 1,000,000 ns, so 1
// ms. The count is unsigned, so a caller that subtracts two host times must put the later one
// first.
double ticksToMs(std::uint64_t ticks) {
    return static_cast<double>(ticks) * oddTimebase.numer / oddTimebase.denom / 1e6;
}

// Threads of this process with a given name.
int threadsNamed(const std::string& name) {
    int count = 0;
    // Linux lists one directory per thread here, with the thread's name in its comm file. The
    // kernel keeps at most 15 characters of a name, which "velmora-monitor" just fills.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        // A thread that ends between the listing and the read has no name to give, and is not
        // counted.
        if (std::getline(comm, taskName) && taskName == name) ++count;
    }
    return count;
}

// Where the monitor's queue runs: on a thread of its own, or as a strand on a context that
// another thread runs (as the worker shares the streamer's).
enum class QueueKind { ownThread, sharedContext };

// Holds the scripted audio layer, the lines written so far and the shared io_context with its
// thread. Monitors made by a test refer back to all of these, so they are locals of the test body
// and are gone before the fixture is torn down.
class MacAudioMonitorTest : public ::testing::TestWithParam<QueueKind> {
protected:
    MacAudioMonitorTest() {
        audio.script.hostTime = fixedHostTime;
        audio.script.timebase = oddTimebase;
        // (480 + 24 + 96) frames at 48 kHz: 12.5 ms.
        audio.script.outputFigures = AudioOutputFigures{48000.0, 480, 24, 96};
        // Started last: the context and its work guard are members already built by now, so run()
        // has something to hold it and does not return at once.
        sharedThread = std::thread([this] { shared.run(); });
    }

    ~MacAudioMonitorTest() override {
        // Dropping the guard lets run() return once its remaining handlers are done. Without it
        // the join below would wait for good.
        sharedWork.reset();
        sharedThread.join();
    }

    // A null context makes the monitor create a thread for its queue; a non-null one makes it run
    // its work there.
    boost::asio::io_context* queueContext() {
        return GetParam() == QueueKind::sharedContext ? &shared : nullptr;
    }

    std::shared_ptr<MacAudioMonitor> makeMonitor(double sampleRate = 48000.0) {
        return MacAudioMonitor::create(
            audio, ScriptedAudio::float32Stereo(sampleRate),
            [this](std::string_view line) {
                // The writer can run on the queue's thread while the test thread reads the lines,
                // so both sides take the lock.
                std::lock_guard guard(linesLock);
                lines.emplace_back(line);
            },
            queueContext());
    }

    // Returns a copy, so a test can compare or index the lines without holding the lock while the
    // queue goes on writing.
    std::vector<std::string> writtenLines() {
        std::lock_guard guard(linesLock);
        return lines;
    }

    // Polls for about 5 s (1000 × 5 ms). The count covers the whole run, ready line included, so
    // waiting for 2 means one line after creation.
    bool waitForLines(std::size_t count) {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (writtenLines().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    /// Hands over a chunk every 5 ms (each 20 ms later than the one before, from `playAtMs`)
    /// until one starts the player; returns the play time of the chunk whose time the playing
    /// line reports.
    double enqueueUntilPlaying(MacAudioMonitor& monitor, double playAtMs) {
        // Lines written before the call are passed over, so a playing line from an earlier start
        // cannot be taken for the new one.
        const std::size_t before = writtenLines().size();
        std::vector<double> handedOver;
        for (int attempt = 0; attempt < 1000; ++attempt, playAtMs += 20.0) {
            monitor.enqueue(silentChunk(960), playAtMs);
            // Recorded before the lines are read, so the chunk that started the player is in the
            // list by the time its line can be seen.
            handedOver.push_back(playAtMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto written = writtenLines();
            for (std::size_t i = before; i < written.size(); ++i) {
                if (!written[i].starts_with("VELMORA_MAC_MONITOR_PLAYING")) continue;
                // The line holds the time to one decimal only, so the match is made on the
                // formatted text. The times lie 20 ms apart, so no two of them format alike.
                for (double time : handedOver) {
                    if (written[i] ==
                        "VELMORA_MAC_MONITOR_PLAYING targetMs=" + fixed1(time) + "\n") {
                        return time;
                    }
                }
                ADD_FAILURE() << "no chunk handed over has the time of " << written[i];
                return 0.0;
            }
        }
        ADD_FAILURE() << "the player never started";
        return 0.0;
    }

    // Keeps the order in which the events were recorded, so index 1 is the second event of that
    // kind.
    std::vector<ScriptedAudio::PlayerEvent> eventsOf(Kind kind) {
        std::vector<ScriptedAudio::PlayerEvent> matching;
        for (auto& event : audio.playerEvents()) {
            if (event.kind == kind) matching.push_back(event);
        }
        return matching;
    }

    // The whole event sequence without its details, for tests that check the order of engine and
    // player calls.
    std::vector<Kind> kinds() {
        std::vector<Kind> result;
        for (auto& event : audio.playerEvents()) result.push_back(event.kind);
        return result;
    }

    ScriptedAudio audio;
    std::mutex linesLock;
    std::vector<std::string> lines;
    boost::asio::io_context shared;
    // Keeps the shared context running while it is idle. It is built from the context, so it must
    // be declared after it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> sharedWork =
        boost::asio::make_work_guard(shared);
    std::thread sharedThread;
};

INSTANTIATE_TEST_SUITE_P(Queues, MacAudioMonitorTest,
                         ::testing::Values(QueueKind::ownThread, QueueKind::sharedContext),
                         [](const auto& info) {
                             // Google Test accepts only letters, digits and underscores in a
                             // parameter's name, hence names without spaces.
                             return info.param == QueueKind::ownThread ? "OwnThread"
                                                                       : "SharedContext";
                         });

TEST_P(MacAudioMonitorTest, CreationStartsTheEngineAndReportsTheLatencyEstimate) {
    auto monitor = makeMonitor();
    // Nothing is waited for here: the engine must have been started and the ready line written by
    // the time creation returns.
    EXPECT_EQ(writtenLines(),
              std::vector<std::string>{"VELMORA_MAC_MONITOR_READY outputLatencyMs=12.5\n"});
    // The player waits for the first chunk.
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::engineStart});
    monitor->stop();
}

TEST_P(MacAudioMonitorTest, LatencyEstimateFollowsTheDefaultOutputFigures) {
    struct Case {
        // Printed with a failed expectation, since the loop would otherwise not tell which row was
        // wrong.
        const char* name;
        std::optional<AudioOutputFigures> figures;
        double expectedMs;
    };
    // The estimate is latency plus safety offset plus buffer size, over the rate: 441 / 44100 is
    // 10 ms, and 600 / 48000 is 12.5 ms. One figure that cannot be read makes the whole estimate 0
    // rather than a partial sum.
    const Case cases[] = {
        {"no default output", std::nullopt, 0.0},
        {"rate of 0", AudioOutputFigures{0.0, 480, 24, 96}, 0.0},
        {"negative rate", AudioOutputFigures{-48000.0, 480, 24, 96}, 0.0},
        {"unreadable latency", AudioOutputFigures{48000.0, std::nullopt, 24, 96}, 0.0},
        {"unreadable safety offset", AudioOutputFigures{48000.0, 480, std::nullopt, 96}, 0.0},
        {"unreadable buffer size", AudioOutputFigures{48000.0, 480, 24, std::nullopt}, 0.0},
        {"unreadable rate", AudioOutputFigures{std::nullopt, 480, 24, 96}, 0.0},
        {"44.1 kHz", AudioOutputFigures{44100.0, 0, 0, 441}, 10.0},
        {"48 kHz", AudioOutputFigures{48000.0, 480, 24, 96}, 12.5},
    };
    for (const Case& c : cases) {
        // No monitor exists in this test, so no queue reads the script meanwhile and it can be
        // changed without its lock.
        audio.script.outputFigures = c.figures;
        EXPECT_DOUBLE_EQ(MacAudioMonitor::estimatedOutputLatencyMs(audio), c.expectedMs) << c.name;
    }
}

TEST_P(MacAudioMonitorTest, NoDefaultOutputReportsZeroLatency) {
    // Cleared before the monitor is made, because the ready line carries the estimate taken during
    // creation.
    audio.script.outputFigures.reset();
    auto monitor = makeMonitor();
    EXPECT_EQ(writtenLines(),
              std::vector<std::string>{"VELMORA_MAC_MONITOR_READY outputLatencyMs=0.0\n"});
}

TEST_P(MacAudioMonitorTest, RefusedFormatIsAnUnsupportedFormatError) {
    auto format = ScriptedAudio::float32Stereo(48000.0);
    format.channelsPerFrame = 0;
    try {
        MacAudioMonitor::create(
            audio, format, [](std::string_view) {}, queueContext());
        FAIL() << "a format with 0 channels was accepted";
    } catch (const ProbeError& error) {
        // The error holds one of several cases. Asserting which one first keeps std::get below
        // from throwing on another.
        ASSERT_TRUE(error.is<ProbeError::UnsupportedFormat>());
        EXPECT_EQ(std::get<ProbeError::UnsupportedFormat>(error.errorCase()).format, format);
    }
    // The script records failed starts as well, so an empty list shows that the format was refused
    // before the engine was touched.
    EXPECT_TRUE(eventsOf(Kind::engineStart).empty());
}

TEST_P(MacAudioMonitorTest, EngineThatDoesNotStartFailsCreationWithItsOwnError) {
    // The script uses up one result per engine start, and starts succeed once the list is empty.
    // This one is spent on the start made during creation.
    audio.script.engineStartResults = {std::string("The output device is busy.")};
    try {
        makeMonitor();
        FAIL() << "creation succeeded without an engine";
    } catch (const ProbeError&) {
        FAIL() << "an engine failure must not be a ProbeError";
    } catch (const AudioEngineError& error) {
        EXPECT_STREQ(error.what(), "The output device is busy.");
    }
    // The ready line is written only after the engine has started, so a failed creation leaves no
    // output at all.
    EXPECT_TRUE(writtenLines().empty());
}

TEST_P(MacAudioMonitorTest, FirstChunkStartsThePlayerOneLatencyBeforeItsPlayTime) {
    auto monitor = makeMonitor();
    // Taken before the chunk is handed over, so the queue's own reading of the clock can only be
    // later and the lead only shorter.
    double now = monotonicUptimeMs();
    monitor->enqueue(silentChunk(960), now + 350.0);
    // Work already queued is finished before stop returns, which is why the events can be read
    // with no further wait.
    monitor->stop();
    // The start came no later than this after `now` (tens of ms on a busy or sanitized run).
    const double elapsedMs = monotonicUptimeMs() - now;

    auto plays = eventsOf(Kind::playAt);
    ASSERT_EQ(plays.size(), 1u);
    // Guards the unsigned subtraction below, which would wrap to a huge lead if the start lay
    // before the host clock.
    ASSERT_GE(plays[0].hostTime, fixedHostTime);
    // 350 − 12.5 ms after the moment the chunk was handed over, less the time the queue took
    // to get to it.
    double leadMs = ticksToMs(plays[0].hostTime - fixedHostTime);
    // The extra 0.01 ms covers rounding to whole ticks of about 42 ns.
    EXPECT_LE(leadMs, 337.5 + 0.01);
    EXPECT_GE(leadMs, 337.5 - elapsedMs - 0.01);
    EXPECT_TRUE(eventsOf(Kind::playNow).empty());
    auto written = writtenLines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], "VELMORA_MAC_MONITOR_PLAYING targetMs=" + fixed1(now + 350.0) + "\n");
}

TEST_P(MacAudioMonitorTest, PlaysAtOnceWhenTheTargetIsWithinTwoMillisecondsOrPast) {
    struct Case {
        const char* name;
        double msAfterLatency;  // the chunk's play time, relative to now + latency
        Kind expected;
    };
    const Case cases[] = {
        {"1.5 ms ahead", 1.5, Kind::playNow},    {"at once", 0.0, Kind::playNow},
        {"already past", -100.0, Kind::playNow}, {"far in the past", -1.0e9, Kind::playNow},
        {"40 ms ahead", 40.0, Kind::playAt},
    };
    for (const Case& c : cases) {
        // A new layer for each case keeps the starts of earlier cases out of the list. It is
        // declared before the monitor so that it outlives it.
        ScriptedAudio fresh;
        fresh.script.hostTime = fixedHostTime;
        fresh.script.timebase = oddTimebase;
        fresh.script.outputFigures = AudioOutputFigures{48000.0, 480, 24, 96};
        auto monitor = MacAudioMonitor::create(
            fresh, ScriptedAudio::float32Stereo(48000.0), [](std::string_view) {}, queueContext());
        // Adding the 12.5 ms latency cancels what the monitor subtracts: "1.5 ms ahead" is a play
        // time 14 ms from now, and the start is then due in 1.5 ms. The 40 ms case leaves about 38
        // ms for a slow queue before it would turn into an immediate start.
        monitor->enqueue(silentChunk(960), monotonicUptimeMs() + 12.5 + c.msAfterLatency);
        monitor->stop();
        std::vector<Kind> starts;
        for (auto& event : fresh.playerEvents()) {
            if (event.kind == Kind::playAt || event.kind == Kind::playNow)
                starts.push_back(event.kind);
        }
        EXPECT_EQ(starts, std::vector<Kind>{c.expected}) << c.name;
    }
}

TEST_P(MacAudioMonitorTest, WorkRunsOnTheQueueItWasGivenInCallOrder) {
    std::mutex writersLock;
    std::vector<std::thread::id> playingWriters;
    auto monitor = MacAudioMonitor::create(
        audio, ScriptedAudio::float32Stereo(48000.0),
        [&](std::string_view line) {
            std::lock_guard guard(writersLock);
            if (line.starts_with("VELMORA_MAC_MONITOR_PLAYING")) {
                playingWriters.push_back(std::this_thread::get_id());
            }
        },
        queueContext());
    const bool shares = GetParam() == QueueKind::sharedContext;

    // Handed over from the shared context's own thread, as the streamer does in the worker:
    // the work waits for the caller's turn to end instead of blocking it.
    std::promise<void> handedOver;
    boost::asio::post(shared, [&] {
        const double now = monotonicUptimeMs();
        monitor->enqueue(silentChunk(960), now + 350.0);
        monitor->enqueue(silentChunk(480), now + 370.0);
        // Fulfilled from inside the handler, after both chunks are in, so that stop below cannot
        // get ahead of them.
        handedOver.set_value();
    });
    handedOver.get_future().wait();
    monitor->stop();
    // The queue has run work by now, so a thread of its own has named itself.
    EXPECT_EQ(threadsNamed("velmora-monitor"), shares ? 0 : 1);

    // One line for two chunks: the second joined a player that was already running.
    ASSERT_EQ(playingWriters.size(), 1u);
    if (shares) {
        EXPECT_EQ(playingWriters[0], sharedThread.get_id());
    } else {
        EXPECT_NE(playingWriters[0], sharedThread.get_id());
        // Neither the caller nor the shared context's thread may do the work when the monitor has
        // a thread of its own.
        EXPECT_NE(playingWriters[0], std::this_thread::get_id());
    }
    auto scheduled = eventsOf(Kind::schedule);
    ASSERT_EQ(scheduled.size(), 2u);
    // The two chunks differ in length so that their order can be told from the frame counts.
    EXPECT_EQ(scheduled[0].frames, 960u);
    EXPECT_EQ(scheduled[1].frames, 480u);
}

TEST_P(MacAudioMonitorTest, LaterChunksFollowBackToBackWhateverTheirTimes) {
    auto monitor = makeMonitor();
    double now = monotonicUptimeMs();
    monitor->enqueue(silentChunk(960), now + 350.0);
    monitor->enqueue(silentChunk(960), now + 5000.0);  // its own time is ignored
    monitor->enqueue(silentChunk(480), now - 5000.0);
    monitor->stop();

    // The first buffer is scheduled before the player is started, and the later two are just added
    // with no further start. The last two events come from stop().
    EXPECT_EQ(kinds(),
              (std::vector<Kind>{Kind::engineStart, Kind::schedule, Kind::playAt, Kind::schedule,
                                 Kind::schedule, Kind::stop, Kind::engineStop}));
    auto scheduled = eventsOf(Kind::schedule);
    EXPECT_EQ(scheduled[2].frames, 480u);
    EXPECT_EQ(writtenLines().size(), 2u);  // ready, playing: one start only
}

TEST_P(MacAudioMonitorTest, ChunksThatDoNotFitTheChannelLayoutAreDroppedSilently) {
    auto monitor = makeMonitor();
    double now = monotonicUptimeMs();
    // A stereo frame of 16-bit samples is 4 bytes. The three chunks have 0, 3 and 6 bytes; the
    // last holds one whole frame and a half, and is dropped whole rather than cut down to the full
    // frame.
    monitor->enqueue({}, now + 350.0);
    monitor->enqueue({1, 2, 3}, now + 350.0);
    monitor->enqueue({1, 2, 3, 4, 5, 6}, now + 350.0);
    monitor->stop();
    EXPECT_TRUE(eventsOf(Kind::schedule).empty());
    EXPECT_TRUE(eventsOf(Kind::playAt).empty());
    EXPECT_EQ(writtenLines().size(), 1u);
}

TEST_P(MacAudioMonitorTest, MakeBufferScalesAndDeinterleavesSamples) {
    auto monitor = makeMonitor();
    // Six interleaved samples make three frames, alternately left and right. Each is divided by
    // 32768, so -32768 gives exactly -1 and 32767 stays just below 1.
    auto buffer = monitor->makeBuffer(pcm16({-32768, 0, 16384, 32767, 1, -1}));
    ASSERT_TRUE(buffer.has_value());
    ASSERT_EQ(buffer->frameLength(), 3u);
    auto left = buffer->floatChannelData(0);
    auto right = buffer->floatChannelData(1);
    EXPECT_FLOAT_EQ(left[0], -1.0f);
    EXPECT_FLOAT_EQ(right[0], 0.0f);
    EXPECT_FLOAT_EQ(left[1], 0.5f);
    EXPECT_FLOAT_EQ(right[1], 32767.0f / 32768.0f);
    EXPECT_FLOAT_EQ(left[2], 1.0f / 32768.0f);
    EXPECT_FLOAT_EQ(right[2], -1.0f / 32768.0f);

    EXPECT_FALSE(monitor->makeBuffer({}).has_value());
    EXPECT_FALSE(monitor->makeBuffer(pcm16({1, 2, 3})).has_value());  // 1.5 stereo frames
    // Now the data is valid but the audio layer hands out no buffer, which must also end in an
    // empty result.
    audio.script.refuseBuffers = true;
    EXPECT_FALSE(monitor->makeBuffer(pcm16({1, 2})).has_value());
}

TEST_P(MacAudioMonitorTest, EngineThatStoppedIsRestartedAndEachFailureCostsTheChunk) {
    auto monitor = makeMonitor();
    audio.stopEngineBehindTheScenes();
    {
        // The monitor's queue is already live here, so the script is changed under its lock.
        auto lock = audio.scriptLock();
        audio.script.engineStartResults = {std::string("no device\nat all"),
                                           std::string("still no device")};
    }
    // Each chunk that finds the engine stopped is lost while a start is tried; a failed start
    // says so, and the next chunk tries again.
    double now = monotonicUptimeMs();
    monitor->enqueue(silentChunk(960), now + 350.0);
    // The first failure must be over before the next chunk goes in, or that chunk could be lost to
    // the same attempt and the second scripted error would stay unused.
    ASSERT_TRUE(waitForLines(2));
    monitor->enqueue(silentChunk(960), now + 370.0);
    ASSERT_TRUE(waitForLines(3));
    // How many chunks are lost while the third start runs depends on timing, so chunks are fed
    // until one plays and its time is used for the check below.
    const double playedAt = enqueueUntilPlaying(*monitor, now + 390.0);
    monitor->stop();

    auto written = writtenLines();
    ASSERT_EQ(written.size(), 4u);
    // The line break in the scripted error comes out as a space, so one report stays one line.
    EXPECT_EQ(written[1], "VELMORA_MAC_MONITOR_ERROR no device at all\n");
    EXPECT_EQ(written[2], "VELMORA_MAC_MONITOR_ERROR still no device\n");
    EXPECT_EQ(written[3], "VELMORA_MAC_MONITOR_PLAYING targetMs=" + fixed1(playedAt) + "\n");
    // One start at creation, two that failed and one that worked.
    EXPECT_EQ(eventsOf(Kind::engineStart).size(), 4u);
    EXPECT_EQ(eventsOf(Kind::schedule).size(), 1u);
}

// The queue may be the streamer's: an engine start that hangs (a sound server that does not
// answer) must not hold up the queue's other work, nor let chunks pile up.
TEST_P(MacAudioMonitorTest, AnEngineStartThatHangsNeverHoldsUpTheQueue) {
    auto monitor = makeMonitor();
    {
        // Set after creation, so that only the restart is slow and not the first start.
        auto lock = audio.scriptLock();
        audio.script.engineStartDuration = 2s;
    }
    audio.stopEngineBehindTheScenes();
    // A 20 ms pacer on the shared context, as the streamer hands over chunks; with the
    // monitor's own queue the pacer has the context to itself.
    boost::asio::steady_timer pacer(shared);
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> done;
    std::vector<double> latenessMs;
    std::size_t mostWaiting = 0;
    std::function<void(int)> tick = [&](int count) {
        // Due times count from the common start and not from the previous tick, so a delay shows
        // in full and does not shift the ticks after it.
        const auto due = start + count * 20ms;
        latenessMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due)
                .count());
        monitor->enqueue(silentChunk(960), monotonicUptimeMs() + 350.0);
        // Read right after a hand-over, when the number of waiting chunks is at its highest.
        mostWaiting = std::max(mostWaiting, monitor->waitingChunks());
        // Tick 150 is due 3 s after the start, 1 s after the 2 s engine start is over, which
        // leaves time for playback to resume.
        if (count == 150) {
            done.set_value();
            return;
        }
        pacer.expires_at(due + 20ms);
        // The count is captured by value because this call has returned by the time the timer
        // fires. The other locals outlive the ticks, since the test waits for the last one.
        pacer.async_wait([&, count](const boost::system::error_code&) { tick(count + 1); });
    };
    // Even the first tick runs on the shared thread, so the lateness list and the maximum are
    // touched by one thread until the promise hands them over.
    boost::asio::post(shared, [&] { tick(0); });
    done.get_future().wait();

    const double worst = *std::max_element(latenessMs.begin(), latenessMs.end());
    std::printf("pacer's worst lateness while the engine start hung for 2 s: %.1f ms\n", worst);
    // A queue held by the start would be 2 s late; a busy test machine is a few ms late.
    EXPECT_LT(worst, 500.0);
    EXPECT_LE(mostWaiting, MacAudioMonitor::maximumWaitingChunks);
    // Over 3 s of chunks, the start ran once, and playback resumed once it had finished.
    EXPECT_EQ(eventsOf(Kind::engineStart).size(), 2u);
    const auto written = writtenLines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(written[1].starts_with("VELMORA_MAC_MONITOR_PLAYING")) << written[1];
    monitor->stop();
}

TEST_P(MacAudioMonitorTest, OutputChangeStopsThePlayerAndTheNextChunkStartsItAgain) {
    auto monitor = makeMonitor();
    double now = monotonicUptimeMs();
    monitor->enqueue(silentChunk(960), now + 350.0);
    // The new figures add up to 1200 frames, 25 ms at 48 kHz, in place of 12.5 ms.
    audio.changeDefaultOutput("USB Headset", AudioOutputFigures{48000.0, 960, 0, 240});
    // Ready, playing and the output change make three lines. Waiting for them ensures that the
    // change has been dealt with before the next chunk arrives.
    ASSERT_TRUE(waitForLines(3));
    monitor->enqueue(silentChunk(960), now + 400.0);
    monitor->stop();
    // The second start came no later than this after `now`: on a busy (or sanitized) run that
    // is tens of ms, and the lead is that much shorter.
    const double elapsedMs = monotonicUptimeMs() - now;

    EXPECT_EQ(kinds(),
              (std::vector<Kind>{Kind::engineStart, Kind::schedule, Kind::playAt, Kind::stop,
                                 Kind::reconnect, Kind::engineStart, Kind::schedule, Kind::playAt,
                                 Kind::stop, Kind::engineStop}));
    auto written = writtenLines();
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[2], "VELMORA_OUTPUT_CHANGED outputLatencyMs=25.0 name=USB Headset\n");
    EXPECT_EQ(written[3], "VELMORA_MAC_MONITOR_PLAYING targetMs=" + fixed1(now + 400.0) + "\n");
    // The second start is anchored with the new output's 25 ms.
    double leadMs = ticksToMs(eventsOf(Kind::playAt)[1].hostTime - fixedHostTime);
    EXPECT_LE(leadMs, 375.0 + 0.01);
    EXPECT_GE(leadMs, 375.0 - elapsedMs - 0.01);
}

TEST_P(MacAudioMonitorTest, OutputChangeReportsAnErrorAndAnUnnamedDevice) {
    auto monitor = makeMonitor();
    {
        auto lock = audio.scriptLock();
        // Scripted after creation, so it is spent on the restart that the output change brings.
        audio.script.engineStartResults = {std::string("device vanished")};
    }
    audio.changeDefaultOutput(std::nullopt, std::nullopt);
    monitor->stop();
    auto written = writtenLines();
    ASSERT_EQ(written.size(), 3u);
    // The failed restart is reported first, and the change is still announced after it, with 0.0
    // and a stand-by name for the missing figures and name.
    EXPECT_EQ(written[1], "VELMORA_MAC_MONITOR_ERROR device vanished\n");
    EXPECT_EQ(written[2], "VELMORA_OUTPUT_CHANGED outputLatencyMs=0.0 name=another output\n");
}

TEST_P(MacAudioMonitorTest, AfterStopChunksAndOutputChangesAreIgnored) {
    auto monitor = makeMonitor();
    monitor->stop();
    // Counted after stop, so its own player and engine stops are part of the baseline.
    auto before = audio.playerEvents().size();
    monitor->enqueue(silentChunk(960), monotonicUptimeMs() + 350.0);
    audio.changeDefaultOutput("USB Headset", AudioOutputFigures{48000.0, 0, 0, 480});
    // Called directly as well, so the check does not depend on whether the listener is still
    // registered.
    monitor->handleOutputConfigurationChange();
    monitor.reset();  // runs the queue dry
    EXPECT_EQ(audio.playerEvents().size(), before);
    EXPECT_EQ(writtenLines().size(), 1u);
}

TEST_P(MacAudioMonitorTest, ConvertsBetweenUptimeAndHostTime) {
    auto monitor = makeMonitor();
    double now = monotonicUptimeMs();
    // The conversion reads the uptime clock itself, a little after `now`, so the result can fall
    // short of 100 ms by the time that passed, but not exceed it.
    std::uint64_t ahead = monitor->audioTime(now + 100.0);
    const double elapsedMs = monotonicUptimeMs() - now;
    double aheadMs = ticksToMs(ahead - fixedHostTime);
    EXPECT_LE(aheadMs, 100.0 + 0.01);
    EXPECT_GE(aheadMs, 100.0 - elapsedMs - 0.01);
    // The host clock stands still, so converting back gives the same distance, with no elapsed
    // time to allow for.
    EXPECT_NEAR(monitor->millisecondsUntil(ahead), aheadMs, 1e-6);

    std::uint64_t behind = monitor->audioTime(now - 100.0);
    // Checked on the raw ticks, since subtracting the fixed host time from a smaller unsigned
    // value would wrap.
    EXPECT_LT(behind, fixedHostTime);
    const double untilBehindMs = monitor->millisecondsUntil(behind);
    EXPECT_LT(untilBehindMs, -100.0 + 0.01);
    EXPECT_GE(untilBehindMs, -100.0 - (monotonicUptimeMs() - now) - 0.01);

    // Earlier than the host clock's origin: clamped to 0, never wrapped round.
    EXPECT_EQ(monitor->audioTime(now - 1.0e12), 0u);
    // The distance is signed: tick 0 lies 375,000,000 ms before the scripted host time.
    EXPECT_NEAR(monitor->millisecondsUntil(0), -ticksToMs(fixedHostTime), 1e-3);
}

}  // namespace
}  // namespace velmora
