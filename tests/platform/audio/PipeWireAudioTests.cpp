// The audio layer against a real PipeWire server with WirePlumber and pipewire-pulse (the
// private session scripts/test starts, whose default output is the null sink "speakers").
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "PipeWireTestSupport.hpp"
#include "platform/clock/MonotonicClock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::GraphSnapshot;

/// Collects the left channel of what the IO callback receives.
struct Capture {
    // 960000 frames, 20 s at 48 kHz. The store is allocated before the capture starts, so the
    // callback never has to grow it; what comes after it is full is dropped, while `calls` goes on
    // counting.
    static constexpr std::size_t capacity = 48000 * 20;
    std::vector<float> left = std::vector<float>(capacity);
    std::atomic<std::size_t> frames{0};
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint32_t> channels{0};

    // The client data is the address of the Capture that was given to createIOProcID, so that
    // object has to stay alive for as long as calls can come.
    static OSStatus ioProc(AudioObjectID, const AudioTimeStamp&, AudioBufferList input,
                           const AudioTimeStamp&, AudioBufferList, const AudioTimeStamp&,
                           void* clientData) {
        auto* self = static_cast<Capture*>(clientData);
        self->calls.fetch_add(1);
        for (const AudioBuffer& buffer : input) {
            self->channels.store(buffer.numberChannels);
            // A buffer without channels would divide by zero in the frame count below, and one
            // without data has nothing to copy.
            if (buffer.data == nullptr || buffer.numberChannels == 0) continue;
            const auto* samples = static_cast<const float*>(buffer.data);
            // Bytes to frames: 2048 bytes of stereo float are 2048 / (4 * 2) = 256 frames.
            std::size_t count = buffer.dataByteSize / (sizeof(float) * buffer.numberChannels);
            std::size_t at = self->frames.load();
            // Takes the first sample of each interleaved frame, which is the left channel, and
            // stops at the end of the store.
            for (std::size_t i = 0; i < count && at < capacity; ++i) {
                self->left[at++] = samples[i * buffer.numberChannels];
            }
            // Published only after the samples are written, so that a reader on another thread
            // that loads `frames` first finds every sample below it complete.
            self->frames.store(at);
        }
        return 0;
    }

    /// The last `count` frames captured so far.
    std::vector<float> latest(std::size_t count) const {
        // Loaded once, because the callback may advance it meanwhile. With 1000 frames captured
        // and 4800 asked for, the result has 1000, so callers check the size before they judge the
        // sound.
        std::size_t end = frames.load();
        std::size_t begin = end > count ? end - count : 0;
        return {left.begin() + static_cast<std::ptrdiff_t>(begin),
                left.begin() + static_cast<std::ptrdiff_t>(end)};
    }
};

// The process id keeps apart test runs that share a server, and the counter keeps apart the calls
// within one run, so a node left from another test is not taken for this one's. The counter has no
// lock: call this from the test thread only.
std::string uniqueName(const std::string& what) {
    static int counter = 0;
    return "velmora-test-" + what + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

// Writes the forced rate into the server's settings metadata and waits up to 10 s for the command
// to end. The graph takes up the new rate in its own time, so a caller still has to poll for the
// effect.
void forceGraphRate(const char* rate) {
    test::ChildProcess({"pw-metadata", "-n", "settings", "0", "clock.force-rate", rate}).wait(10s);
}

// Compares the whole list: a node linked to no sink, or to the expected one and a second one, does
// not count as routed.
bool routedTo(const GraphSnapshot& graph, const std::string& node, const std::string& sink) {
    auto sinks = graph.sinksOf(node);
    return sinks == std::vector<std::string>{sink};
}

// Text for a failure message: the sinks of each named node, then all the metadata, so that a
// re-target left behind shows up next to the route it caused.
std::string describe(const GraphSnapshot& graph, const std::vector<std::string>& nodes) {
    std::string text;
    for (const auto& name : nodes) {
        text += name + " →";
        for (const auto& sink : graph.sinksOf(name)) text += " " + sink;
        text += "\n";
    }
    for (const auto& [subject, key, value] : graph.metadata) {
        text += std::to_string(subject) + " " + key + " = " + value + "\n";
    }
    return text;
}

// Gives each test a connection and a tone file of its own. Tests may drop the connection
// themselves, as the one that destroys the layer does, so nothing here relies on `audio` at the
// end of a test.
class PipeWireAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        audio = test::connectToPipeWire(why);
        if (!audio) {
            // A missing server is a failure where a session was promised and a skip elsewhere, so
            // a broken test session cannot pass as a row of skipped tests.
            if (test::pipewireSessionProvided()) {
                FAIL() << "the test PipeWire session does not answer: " << why;
            }
            GTEST_SKIP() << "no PipeWire server in this session (scripts/test starts one): " << why;
        }
        // Reached only with a connection: FAIL and GTEST_SKIP both return from SetUp, and gtest
        // then leaves out the test body.
        tone = test::makeToneFile(1000.0, 30.0, 0.5);
    }

    // Creates the tap first and applies muting in a second step through setTapDescription. The
    // caller's description is filled in place, because startCapture later finds the tap by the
    // uuid written here.
    AudioObjectID makeTap(TapMuteBehavior behaviour, ProcessTapDescription& description) {
        description.name = "Velmora system audio";
        description.uuid = uniqueName("tap");
        AudioObjectID tap = 0;
        EXPECT_EQ(audio->createProcessTap(description, tap), AudioStatus::noError);
        EXPECT_NE(tap, audioObjectUnknown);
        if (behaviour != TapMuteBehavior::unmuted) {
            AudioObjectID self = ownProcess();
            // Without this exclusion a muting tap would take our own playback stream as well, and
            // the local copy would feed back into the capture instead of reaching the speakers.
            description.exclusionList = {self};
            description.muteBehavior = behaviour;
            // setTapDescription answers with an empty optional on success and with a text
            // otherwise, unlike the calls that return a status code.
            EXPECT_EQ(audio->setTapDescription(tap, description), std::nullopt);
        }
        return tap;
    }

    // The server may not list this process yet, and the lookup then still returns noError with an
    // unknown object. So the loop goes by the object and not by the status, for at most 20 tries
    // of 50 ms, one second in all.
    AudioObjectID ownProcess() {
        AudioObjectID self = 0;
        for (int attempt = 0; attempt < 20 && self == 0; ++attempt) {
            EXPECT_EQ(audio->audioProcessObject(::getpid(), self), AudioStatus::noError);
            if (self == 0) std::this_thread::sleep_for(50ms);
        }
        EXPECT_NE(self, audioObjectUnknown);
        return self;
    }

    // The format becomes readable only after the node has negotiated it. Until then badObject is
    // the expected answer, and another status is recorded as a failure while the polling goes on.
    // Gives up with an empty optional after 100 tries of 20 ms, about 2 s.
    std::optional<AudioStreamBasicDescription> waitForFormat(AudioObjectID tap) {
        AudioStreamBasicDescription format;
        for (int attempt = 0; attempt < 100; ++attempt) {
            OSStatus status = audio->readTapFormat(tap, format);
            if (status == AudioStatus::noError) return format;
            EXPECT_EQ(status, AudioStatus::badObject);
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // The pair that deviceStop and destroyIOProcID need. Both stay 0 until startCapture fills them
    // in.
    struct Device {
        AudioObjectID id = 0;
        AudioDeviceIOProcID proc = 0;
    };

    // Builds the capture in the order the layer needs: a device that refers to the tap by its
    // uuid, then the callback, then the start. A tap that mutes when tapped takes over the other
    // players only from this start on. `capture` must outlive the running device.
    Device startCapture(const ProcessTapDescription& description, Capture& capture) {
        Device device;
        AggregateDeviceDescription aggregate;
        aggregate.name = "Velmora System Audio";
        aggregate.uid = uniqueName("aggregate");
        aggregate.tapUIDs = {description.uuid};
        EXPECT_EQ(audio->createAggregateDevice(aggregate, device.id), AudioStatus::noError);
        EXPECT_EQ(audio->createIOProcID(device.id, &Capture::ioProc, &capture, device.proc),
                  AudioStatus::noError);
        EXPECT_EQ(audio->deviceStart(device.id, device.proc), AudioStatus::noError);
        return device;
    }

    // A tone started at a host time is heard one reported latency later. Three rounds; the
    // middle one judges, so that one cycle the scheduler delayed on a loaded machine does not
    // decide.
    void expectHeardAtTheRequestedTime(AudioPlayer& player, const PlaybackFormat& format,
                                       test::SpeakersRecording& recording, double latencyMs,
                                       double toleranceMs) {
        std::vector<double> errorsMs;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            auto buffer = audio->makePCMBuffer(format, 9600);
            ASSERT_TRUE(buffer.has_value());
            // 9600 frames are 200 ms at 48 kHz, long enough to be found and short enough to be
            // over before the next round listens.
            buffer->setFrameLength(9600);
            for (std::uint32_t channel = 0; channel < 2; ++channel) {
                auto data = buffer->floatChannelData(channel);
                for (std::uint32_t i = 0; i < 9600; ++i) {
                    // The phase of a quarter turn starts the tone at its peak of 0.5, so the very
                    // first sample is above the 0.25 threshold of onsetAfter. A sine from zero
                    // would cross it only 4 samples later, a twelfth of its 48-sample period.
                    data[i] = 0.5f * static_cast<float>(
                                         std::sin(2.0 * M_PI * 1000.0 * i / 48000.0 + M_PI / 2.0));
                }
            }
            player.scheduleBuffer(*buffer);
            // 250 ms ahead, in nanoseconds. The buffer is already scheduled by then, so the player
            // has time to line up its first sample with a cycle of the output.
            std::uint64_t startAt = audio->currentHostTime() + 250'000'000ULL;
            player.play(startAt);
            // Host time is monotonic nanoseconds; the recording counts the same clock in ms.
            const double expectedMs = static_cast<double>(startAt) / 1e6 + latencyMs;

            std::optional<double> onset;
            auto deadline = std::chrono::steady_clock::now() + 3s;
            while (!onset && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(50ms);
                // Listening from 200 ms before the expected time lets a tone that comes too early
                // be found and measured too. The previous round's tone must have ended by then,
                // which the stop and the 300 ms pause below see to.
                onset = recording.onsetAfter(expectedMs - 200.0, 0.25f);
            }
            ASSERT_TRUE(onset.has_value()) << "the tone never reached the speakers";
            double errorMs = *onset - expectedMs;
            std::printf("started at a host time: heard %+.2f ms from it\n", errorMs);
            errorsMs.push_back(errorMs);
            player.stopPlayer();
            std::this_thread::sleep_for(300ms);
        }
        // After sorting, index 1 is the middle of three: errors of 0.4, 0.6 and 21.7 ms would be
        // judged as 0.6.
        std::sort(errorsMs.begin(), errorsMs.end());
        EXPECT_LT(std::fabs(errorsMs[1]), toleranceMs)
            << "heard " << errorsMs[1] << " ms off the requested time";
    }

    std::unique_ptr<PipeWireAudio> audio;
    std::string tone;
};

TEST_F(PipeWireAudioTest, TapIsOurOwnSinkNodeWithANegotiatedFloatStereoFormat) {
    ProcessTapDescription description;
    AudioObjectID tap = makeTap(TapMuteBehavior::unmuted, description);
    auto format = waitForFormat(tap);
    ASSERT_TRUE(format.has_value()) << "the tap's format never became readable";
    EXPECT_EQ(format->formatID, audioFormatLinearPCM);
    EXPECT_EQ(format->formatFlags & audioFormatFlagIsFloat, audioFormatFlagIsFloat);
    EXPECT_EQ(format->formatFlags & audioFormatFlagIsNonInterleaved, 0u);
    EXPECT_EQ(format->bitsPerChannel, 32u);
    EXPECT_EQ(format->channelsPerFrame, 2u);
    // Interleaved, so one frame holds both channels: 2 * 4 bytes = 8.
    EXPECT_EQ(format->bytesPerFrame, 8u);
    EXPECT_DOUBLE_EQ(format->sampleRate, 48000.0);  // the test server's graph rate

    // The layer names a tap's node after the process and the tap: process 4321 and tap 57 give
    // velmora.tap.4321.57. The routing tests build the same name to recognise the tap as a sink.
    std::string nodeName = "velmora.tap." + std::to_string(::getpid()) + "." + std::to_string(tap);
    EXPECT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        const auto* node = graph.nodeNamed(nodeName);
        return node != nullptr && node->mediaClass == "Audio/Sink" &&
               node->description == "Velmora system audio";
    })) << "no sink node "
        << nodeName;

    EXPECT_EQ(audio->destroyProcessTap(tap), AudioStatus::noError);
    // The server removes the node some time after the call returns, so its absence is polled for,
    // while the id has to be unknown to the layer by the time it is read below.
    EXPECT_TRUE(test::waitForGraph(
        [&](const GraphSnapshot& graph) { return graph.nodeNamed(nodeName) == nullptr; }));
    AudioStreamBasicDescription ignored;
    EXPECT_EQ(audio->readTapFormat(tap, ignored), AudioStatus::badObject);
}

TEST_F(PipeWireAudioTest, FormatChangeReachesTheListenerOnItsExecutor) {
    ProcessTapDescription description;
    AudioObjectID tap = makeTap(TapMuteBehavior::unmuted, description);
    ASSERT_TRUE(waitForFormat(tap).has_value());

    boost::asio::io_context listenerQueue;
    // Keeps run() from returning while no handler is queued. Without it the thread could end
    // before the first notification arrives, and the listener would never run.
    auto work = boost::asio::make_work_guard(listenerQueue);
    std::thread listenerThread([&] { listenerQueue.run(); });
    std::mutex lock;
    std::vector<double> ratesSeen;
    bool onListenerThread = true;
    TapFormatListenerID listener = 0;
    // The handler captures locals of this test by reference, so it has to be removed and its
    // thread joined before they go out of scope.
    ASSERT_EQ(audio->addTapFormatListener(
                  tap, listenerQueue.get_executor(),
                  [&] {
                      AudioStreamBasicDescription format;
                      // The notification carries no format, so the handler reads it from the tap.
                      // A read that fails in the middle of a change is passed over; a later
                      // notification can still bring the rate.
                      if (audio->readTapFormat(tap, format) != AudioStatus::noError) return;
                      std::lock_guard guard(lock);
                      ratesSeen.push_back(format.sampleRate);
                      // Accumulated with a logical and, so a single call on a foreign thread stays
                      // recorded however many correct ones follow.
                      onListenerThread =
                          onListenerThread && std::this_thread::get_id() == listenerThread.get_id();
                  },
                  listener),
              AudioStatus::noError);

    // The graph's rate changes, as when the output device switches to 44.1 kHz.
    struct Restore {
        // Lifts the forced rate even when an ASSERT leaves the test early. On the normal way out
        // it runs after the graph was forced back to 48 kHz, and a running graph then stays there.
        ~Restore() {
            test::ChildProcess({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"})
                .wait(10s);
        }
    } restore;
    test::ChildProcess({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"})
        .wait(10s);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(lock);
            if (std::find(ratesSeen.begin(), ratesSeen.end(), 44100.0) != ratesSeen.end()) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The listener goes first, then the guard and the loop, and the join comes last. After it no
    // handler can be running, so the results are final when they are checked.
    EXPECT_EQ(audio->removeTapFormatListener(tap, listener), AudioStatus::noError);
    work.reset();
    listenerQueue.stop();
    listenerThread.join();
    std::unique_lock guard(lock);
    EXPECT_NE(std::find(ratesSeen.begin(), ratesSeen.end(), 44100.0), ratesSeen.end())
        << "the listener never saw the 44.1 kHz format";
    EXPECT_TRUE(onListenerThread);

    // And back (a running graph keeps its rate when the force is merely lifted), so that the
    // suites after this one find the graph at 48 kHz.
    test::ChildProcess({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "48000"})
        .wait(10s);
    bool back = false;
    // Up to 250 tries of 20 ms, 5 s in all. A read that fails counts as not back yet, since the
    // tap may be between two formats.
    for (int attempt = 0; attempt < 250 && !back; ++attempt) {
        AudioStreamBasicDescription format;
        back = audio->readTapFormat(tap, format) == AudioStatus::noError &&
               format.sampleRate == 48000.0;
        if (!back) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(back) << "the tap stayed at 44.1 kHz";
    EXPECT_EQ(audio->destroyProcessTap(tap), AudioStatus::noError);
}

TEST_F(PipeWireAudioTest, OperationsOnMissingObjectsReturnTheirStatusCodes) {
    AudioStreamBasicDescription format;
    // Starts at a value that no call here should leave behind, so that the 0 expected further down
    // proves that the size was written.
    std::uint32_t size = 99;
    AudioDeviceIOProcID proc = 0;
    // An id the layer never gave out. Calls on taps answer it with badObject and calls on devices
    // with badDevice, so a caller can tell which kind of object was gone.
    AudioObjectID missing = 999999;
    EXPECT_EQ(audio->readTapFormat(missing, format), AudioStatus::badObject);
    EXPECT_EQ(audio->destroyProcessTap(missing), AudioStatus::badObject);
    EXPECT_TRUE(audio->setTapDescription(missing, ProcessTapDescription{}).has_value());
    EXPECT_EQ(audio->inputStreamsByteSize(missing, size), AudioStatus::badDevice);
    EXPECT_EQ(audio->createIOProcID(missing, &Capture::ioProc, nullptr, proc),
              AudioStatus::badDevice);
    EXPECT_EQ(audio->deviceStart(missing, 1), AudioStatus::badDevice);
    EXPECT_EQ(audio->destroyAggregateDevice(missing), AudioStatus::badDevice);

    // A device whose tap does not exist has no input stream; one without a callback cannot
    // start.
    AggregateDeviceDescription aggregate;
    aggregate.tapUIDs = {"NO-SUCH-TAP"};
    AudioObjectID device = 0;
    // An unknown tap uuid does not make the creation fail. It shows only when the streams are
    // asked for, as a size of 0 bytes where a device with a live tap reports 4.
    ASSERT_EQ(audio->createAggregateDevice(aggregate, device), AudioStatus::noError);
    EXPECT_EQ(audio->inputStreamsByteSize(device, size), AudioStatus::noError);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(audio->createIOProcID(device, nullptr, nullptr, proc), AudioStatus::illegalOperation);
    // The device exists here, unlike in the checks above, so the refusal is about the callback id
    // and has another code.
    EXPECT_EQ(audio->deviceStart(device, 12345), AudioStatus::illegalOperation);
    EXPECT_EQ(audio->destroyAggregateDevice(device), AudioStatus::noError);

    // A process the server does not know has no audio process object.
    AudioObjectID object = 1;
    // `object` starts at 1, so the result shows that the lookup overwrote it. The call itself
    // succeeds: an unknown process is an ordinary answer and not an error, which is why ownProcess
    // can poll.
    EXPECT_EQ(audio->audioProcessObject(999999, object), AudioStatus::noError);
    EXPECT_EQ(object, audioObjectUnknown);
}

// Follows a muting tap through its life with one player that was there before the capture and one
// that starts during it. Both have to move to the tap and back, while our own stream stays on the
// speakers throughout.
TEST_F(PipeWireAudioTest, MutingTapCapturesEveryOtherPlayerAndLeavesOurOwnStreamsAlone) {
    std::string playerName = uniqueName("player");
    auto player = test::startPlayer(tone, playerName);
    ASSERT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        return routedTo(graph, playerName, "speakers");
    })) << "pw-play never reached the speakers";

    ProcessTapDescription description;
    AudioObjectID tap = makeTap(TapMuteBehavior::mutedWhenTapped, description);
    ASSERT_TRUE(waitForFormat(tap).has_value());
    std::string tapName = "velmora.tap." + std::to_string(::getpid()) + "." + std::to_string(tap);

    // Our own playback stream, as the local monitor makes it.
    auto format = audio->makePlaybackFormat(48000.0, 2);
    ASSERT_TRUE(format.has_value());
    auto own = audio->makePlayer(*format);
    ASSERT_EQ(own->startEngine(), std::nullopt);

    // Muted when tapped: nothing moves before capture starts.
    std::this_thread::sleep_for(300ms);
    // A fixed pause and one snapshot, and not waitForGraph: the route is right from the beginning,
    // so a wait would succeed at once and could not show that it stays that way.
    EXPECT_TRUE(routedTo(test::snapshotGraph(), playerName, "speakers"));

    Capture capture;
    Device device = startCapture(description, capture);
    std::uint32_t streamsSize = 0;
    EXPECT_EQ(audio->inputStreamsByteSize(device.id, streamsSize), AudioStatus::noError);
    // A size in bytes and not a count: one stream id of 32 bits.
    EXPECT_EQ(streamsSize, 4u);

    std::string laterName = uniqueName("later-player");
    // Started while the capture runs, so the tap has to pick up new streams too and not just those
    // it found at the start.
    auto later = test::startPlayer(tone, laterName);
    EXPECT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        return routedTo(graph, playerName, tapName) && routedTo(graph, laterName, tapName) &&
               routedTo(graph, "velmora.monitor", "speakers");
    })) << "the players were not re-targeted to the tap, or our own stream was";
    // One driver clocks capture and local playback: the tap and our stream share a group.
    auto graph = test::snapshotGraph();
    // nodeNamed gives null for a node that is not in the graph, so these two checks must stop the
    // test before the pointers are used.
    ASSERT_NE(graph.nodeNamed(tapName), nullptr);
    ASSERT_NE(graph.nodeNamed("velmora.monitor"), nullptr);
    EXPECT_EQ(graph.nodeNamed(tapName)->group, audio->nodeGroup());
    EXPECT_EQ(graph.nodeNamed("velmora.monitor")->group, audio->nodeGroup());

    // The tap hears the tone: 1 kHz at amplitude 0.5 from each of the two players, nothing at
    // 1.5 kHz.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    double power = 0.0;
    // The re-targeted players need a moment until their sound arrives, so this polls until the
    // latest 100 ms carry the tone. Those 4800 frames hold exactly 100 periods of 1 kHz and 150 of
    // 1.5 kHz, so neither frequency leaks into the measurement of the other.
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        auto samples = capture.latest(4800);
        if (samples.size() < 4800) continue;
        power = test::tonePower(samples, 48000.0, 1000.0);
        if (power > 0.05) break;
    }
    auto samples = capture.latest(4800);
    ASSERT_EQ(samples.size(), 4800u);
    EXPECT_GT(power, 0.05) << "no 1 kHz tone in the captured audio";
    // Measured against the tone itself, so the limit follows the level: a power of 0.25 at 1 kHz
    // allows 0.00025 here.
    EXPECT_LT(test::tonePower(samples, 48000.0, 1500.0), power / 1000.0);
    float peak = 0.0f;
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    EXPECT_GT(peak, 0.4f);
    // Two tones of 0.5 add up to at most 1.0, when they are in phase. The margin is small enough
    // that a stream mixed in twice can show.
    EXPECT_LT(peak, 1.05f);
    EXPECT_EQ(capture.channels.load(), 2u);

    ASSERT_EQ(audio->deviceStop(device.id, device.proc), AudioStatus::noError);
    // Read after deviceStop has returned and compared once the graph has settled, so a callback
    // that arrives in between is caught.
    std::uint64_t callsAtStop = capture.calls.load();
    // The routes alone would not prove the clean-up, because streams can return to the speakers
    // while the re-target entry stays in the metadata. Both have to be gone from the tap's side.
    EXPECT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        return routedTo(graph, playerName, "speakers") && routedTo(graph, laterName, "speakers") &&
               !graph.hasMetadataKey("velmora.retarget");
    })) << "stopping capture did not give the players back to the speakers\n"
        << describe(test::snapshotGraph(), {playerName, laterName});
    EXPECT_EQ(capture.calls.load(), callsAtStop) << "the IO callback ran after the stop";

    // Taken down in reverse order of creation: the callback, then the device that refers to the
    // tap, then the tap.
    EXPECT_EQ(audio->destroyIOProcID(device.id, device.proc), AudioStatus::noError);
    EXPECT_EQ(audio->destroyAggregateDevice(device.id), AudioStatus::noError);
    EXPECT_EQ(audio->destroyProcessTap(tap), AudioStatus::noError);
}

TEST_F(PipeWireAudioTest, DestroyingTheTapOrTheLayerGivesThePlayersBack) {
    std::string playerName = uniqueName("player");
    auto player = test::startPlayer(tone, playerName);
    ASSERT_TRUE(test::waitForGraph(
        [&](const GraphSnapshot& graph) { return routedTo(graph, playerName, "speakers"); }));

    // The order matters: the second pass destroys the connection that the first one still needs.
    for (bool destroyLayer : {false, true}) {
        SCOPED_TRACE(destroyLayer ? "layer destroyed" : "tap destroyed");
        ProcessTapDescription description;
        AudioObjectID tap = makeTap(TapMuteBehavior::mutedWhenTapped, description);
        ASSERT_TRUE(waitForFormat(tap).has_value());
        std::string tapName =
            "velmora.tap." + std::to_string(::getpid()) + "." + std::to_string(tap);
        Capture capture;
        // The capture is left running on purpose of the check: the players have to come back
        // without a deviceStop before the tap or the layer goes.
        startCapture(description, capture);
        ASSERT_TRUE(test::waitForGraph(
            [&](const GraphSnapshot& graph) { return routedTo(graph, playerName, tapName); }));
        if (destroyLayer) {
            audio.reset();
        } else {
            EXPECT_EQ(audio->destroyProcessTap(tap), AudioStatus::noError);
        }
        // Looks at the graph through the test support and not through `audio`, which is null after
        // the second pass.
        EXPECT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
            return routedTo(graph, playerName, "speakers") &&
                   !graph.hasMetadataKey("velmora.retarget");
        }));
    }
}

TEST_F(PipeWireAudioTest, KilledProcessLeavesNoStaleRouteBehind) {
    std::string playerName = uniqueName("player");
    auto player = test::startPlayer(tone, playerName);
    ASSERT_TRUE(test::waitForGraph(
        [&](const GraphSnapshot& graph) { return routedTo(graph, playerName, "speakers"); }));

    // A separate process holds the tap, because it has to die without taking the test along. Its
    // output is read, and the line it prints marks the point from which it is tapping.
    test::ChildProcess holder({VELMORA_TAP_HOLDER_PATH}, true);
    ASSERT_EQ(holder.readLine(10s), "tapping");
    // The holder's tap id is not known here, so its sink can be recognised only by the part of the
    // name up to the process id.
    std::string holderPrefix = "velmora.tap." + std::to_string(holder.pid()) + ".";
    std::uint32_t playerNode = 0;
    ASSERT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        auto sinks = graph.sinksOf(playerName);
        if (sinks.size() != 1 || !sinks[0].starts_with(holderPrefix)) return false;
        // Kept for later, because metadata is stored under the node's id and not its name. The
        // wait ends only when the route and the re-target entry are both there, so the kill cannot
        // come between the two.
        playerNode = graph.nodeNamed(playerName)->id;
        return graph.metadataValue(playerNode, "velmora.retarget").has_value();
    })) << "the holder never captured the player";

    // SIGKILL cannot be handled, so none of the holder's own clean-up runs and its metadata stays
    // on the server.
    holder.kill(SIGKILL);
    ASSERT_TRUE(holder.wait(5s).has_value());
    // WirePlumber gives the orphaned stream to the default output at once...
    EXPECT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        return routedTo(graph, playerName, "speakers");
    })) << "the player stayed silent after the holder was killed";
    // ...but the re-target the killed process wrote is still there...
    auto afterKill = test::snapshotGraph();
    EXPECT_TRUE(afterKill.metadataValue(playerNode, "velmora.retarget").has_value());
    EXPECT_TRUE(afterKill.metadataValue(playerNode, "target.object").has_value());
    // ...until the next layer to connect sweeps it.
    std::string why;
    // Connecting is all that is needed: no tap is created on this layer.
    auto next = test::connectToPipeWire(why);
    ASSERT_TRUE(next != nullptr) << why;
    EXPECT_TRUE(test::waitForGraph([&](const GraphSnapshot& graph) {
        // The target may be removed or set to -1, which names no particular sink. Either way the
        // stream is left to the default output.
        auto target = graph.metadataValue(playerNode, "target.object");
        return !graph.metadataValue(playerNode, "velmora.retarget") &&
               (!target || *target == "-1") && routedTo(graph, playerName, "speakers");
    })) << "the stale re-target was not swept";
}

TEST_F(PipeWireAudioTest, PlayerStartedAtAHostTimeIsHeardOneReportedLatencyLater) {
    test::SpeakersRecording recording;
    ASSERT_TRUE(recording.waitUntilRunning(5s)) << "cannot record the speakers";

    auto figures = audio->defaultOutputFigures();
    ASSERT_TRUE(figures.has_value());
    ASSERT_TRUE(figures->nominalSampleRate && figures->bufferFrameSize);
    // Frames over rate, in milliseconds. With a buffer of 256 frames at 48 kHz and nothing from
    // the other two figures this is 256 / 48000 * 1000 = 5.33 ms.
    double latencyMs =
        (*figures->outputLatencyFrames + *figures->safetyOffsetFrames + *figures->bufferFrameSize) /
        *figures->nominalSampleRate * 1000.0;
    EXPECT_EQ(audio->defaultOutputName(), "Speakers");

    auto format = audio->makePlaybackFormat(48000.0, 2);
    ASSERT_TRUE(format.has_value());
    auto player = audio->makePlayer(*format);
    // Starting the engine only sets the stream running. The sound begins with play(), so the time
    // the stream takes to start is not part of what is measured.
    ASSERT_EQ(player->startEngine(), std::nullopt);
    std::this_thread::sleep_for(300ms);  // running, playing silence

    // 6 ms is a little more than one 5.3 ms cycle, so a start that lands on the neighbouring cycle
    // still passes here.
    expectHeardAtTheRequestedTime(*player, *format, recording, latencyMs, 6.0);
}

// A player in the tap's format plays from the tap's own node: the sound server wakes this
// process once per cycle for capture and local copy together, and the copy keeps to its times.
TEST_F(PipeWireAudioTest, APlayerInTheTapsFormatPlaysFromTheTapsOwnNodeOnTime) {
    test::SpeakersRecording recording;
    ASSERT_TRUE(recording.waitUntilRunning(5s)) << "cannot record the speakers";
    ProcessTapDescription description;
    AudioObjectID tap = makeTap(TapMuteBehavior::mutedWhenTapped, description);
    // The tap must have its format before the player is made, because the player can share the
    // tap's node only if the two formats agree.
    ASSERT_TRUE(waitForFormat(tap).has_value());
    Capture capture;
    Device device = startCapture(description, capture);

    auto figures = audio->defaultOutputFigures();
    ASSERT_TRUE(figures.has_value());
    ASSERT_TRUE(figures->nominalSampleRate && figures->bufferFrameSize);
    double latencyMs =
        (*figures->outputLatencyFrames + *figures->safetyOffsetFrames + *figures->bufferFrameSize) /
        *figures->nominalSampleRate * 1000.0;
    auto format = audio->makePlaybackFormat(48000.0, 2);
    ASSERT_TRUE(format.has_value());
    auto player = audio->makePlayer(*format);
    ASSERT_EQ(player->startEngine(), std::nullopt);
    std::this_thread::sleep_for(300ms);  // running, playing silence

    const std::string tapName =
        "velmora.tap." + std::to_string(::getpid()) + "." + std::to_string(tap);
    auto graph = test::snapshotGraph();
    std::size_t monitors = 0;
    // The tap's node already brings one node of this name. A second one would mean that the player
    // had opened its own stream.
    for (const auto& node : graph.nodes) monitors += node.name == "velmora.monitor" ? 1 : 0;
    EXPECT_EQ(monitors, 1u) << "the player made a stream of its own beside the tap's node";
    // The sound leaves in two steps: the players go into the tap's sink, and velmora.monitor plays
    // on to the speakers.
    EXPECT_TRUE(routedTo(graph, tapName, "velmora.monitor"));
    EXPECT_TRUE(routedTo(graph, "velmora.monitor", "speakers"));

    // Within the 2 ms the local copy keeps to: a cycle off (5.3 ms here) is a fault.
    expectHeardAtTheRequestedTime(*player, *format, recording, latencyMs, 2.0);
    EXPECT_GT(capture.calls.load(), 0u) << "the tap's node never captured";
    // The player runs on the tap's node, so its engine is stopped before the tap is destroyed.
    player->stopEngine();
    EXPECT_EQ(audio->deviceStop(device.id, device.proc), AudioStatus::noError);
    EXPECT_EQ(audio->destroyProcessTap(tap), AudioStatus::noError);
}

// A graph that changes rate under a copy on the tap's node would play it at the wrong speed:
// the player stops there, and started again it plays from a stream of its own, which resamples.
TEST_F(PipeWireAudioTest, ALocalCopyOnTheTapsNodeLeavesItWhenTheGraphChangesRate) {
    ProcessTapDescription description;
    // The tap neither mutes nor captures here: sharing its node depends on the format alone.
    AudioObjectID tap = makeTap(TapMuteBehavior::unmuted, description);
    ASSERT_TRUE(waitForFormat(tap).has_value());
    auto format = audio->makePlaybackFormat(48000.0, 2);
    ASSERT_TRUE(format.has_value());
    auto player = audio->makePlayer(*format);
    ASSERT_EQ(player->startEngine(), std::nullopt);
    // Takes a new snapshot at each call, so the count is that of the moment.
    auto monitors = [] {
        std::size_t count = 0;
        for (const auto& node : test::snapshotGraph().nodes) {
            count += node.name == "velmora.monitor" ? 1 : 0;
        }
        return count;
    };
    ASSERT_EQ(monitors(), 1u) << "the player did not start on the tap's node";

    // Back at 48 kHz however the test ends, for the suites after this one.
    struct RestoreRate {
        // Forces 48 kHz and does not just lift the force, since a running graph would stay at 44.1
        // kHz. Declared before the rate is changed, so an ASSERT that returns early restores it
        // too.
        ~RestoreRate() { forceGraphRate("48000"); }
    } restoreRate;
    forceGraphRate("44100");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The player has to notice the change and stop by itself. The loop ends after 5 s at the
    // latest, and the check below tells the two outcomes apart.
    while (player->isEngineRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(player->isEngineRunning()) << "the copy stayed on a node at another rate";
    // The same player object is started again. Its format is still 48 kHz and the tap's node no
    // longer matches it, so this time it opens its own stream.
    ASSERT_EQ(player->startEngine(), std::nullopt);
    EXPECT_TRUE(player->isEngineRunning());
    EXPECT_TRUE(test::waitForGraph([](const GraphSnapshot& graph) {
        std::size_t count = 0;
        for (const auto& node : graph.nodes) count += node.name == "velmora.monitor" ? 1 : 0;
        // One node belongs to the tap and stays, the other is the player's new stream.
        return count == 2;
    })) << "the player's own stream never appeared";
    // The player goes before the tap whose node it was using.
    player.reset();
    EXPECT_EQ(audio->destroyProcessTap(tap), AudioStatus::noError);
}

// Buffers scheduled with their own times: when the next buffer's time does not follow on from
// the one before (audio the capture lost) or it arrives after it was due (the output ran dry
// meanwhile), the player skips or pads to its time instead of playing back to back.
TEST_F(PipeWireAudioTest, PlayerComesBackToEachBuffersTimeAfterAGapOrALateBuffer) {
    test::SpeakersRecording recording;
    ASSERT_TRUE(recording.waitUntilRunning(5s)) << "cannot record the speakers";
    auto figures = audio->defaultOutputFigures();
    ASSERT_TRUE(figures && figures->nominalSampleRate && figures->bufferFrameSize);
    // One cycle of the output: 256 frames at 48 kHz are 5.33 ms.
    const double cycleMs = *figures->bufferFrameSize / *figures->nominalSampleRate * 1000.0;
    const double latencyMs = cycleMs;  // outputLatencyFrames and safetyOffsetFrames are 0 here
    auto format = audio->makePlaybackFormat(48000.0, 2);
    ASSERT_TRUE(format.has_value());
    auto player = audio->makePlayer(*format);
    ASSERT_EQ(player->startEngine(), std::nullopt);
    std::this_thread::sleep_for(300ms);

    // 200 ms of silence with a 5 ms 1 kHz burst `burstMs` in.
    auto burstBuffer = [&](double burstMs) {
        auto buffer = audio->makePCMBuffer(*format, 9600);
        buffer->setFrameLength(9600);
        // 48 frames to the millisecond: 150 ms is frame 7200, and the burst fills 7200 to 7439.
        // `burstMs` may be 195 at most, or the 240 frames would run past the end of the buffer.
        const auto from = static_cast<std::uint32_t>(burstMs * 48.0);
        for (std::uint32_t channel = 0; channel < 2; ++channel) {
            auto data = buffer->floatChannelData(channel);
            std::fill(data.begin(), data.end(), 0.0f);
            for (std::uint32_t i = from; i < from + 240; ++i) {
                // The phase counts from the start of the buffer. A burst that begins on a whole
                // millisecond begins on a multiple of the 48-sample period, at the peak, and so
                // crosses the threshold with its first sample.
                data[i] = 0.5f * static_cast<float>(std::cos(2.0 * M_PI * 1000.0 * i / 48000.0));
            }
        }
        return *buffer;
    };

    // One way for the second buffer not to follow on from the first. In each case one of the two
    // figures is zero, so a failure points to a single cause.
    struct Case {
        const char* what;
        double gapMs;   ///< the second buffer's time lies this far after the first one's end
        double lateMs;  ///< the second buffer is handed over this long after it was due
    };
    const Case cases[] = {
        {"audio lost between the buffers: played back to back, 40 ms early", 40.0, 0.0},
        {"the second buffer handed over late: back to back, 60 ms late and more", 0.0, 60.0},
    };
    // The burst lies deep in the second buffer so that it can still be placed when the buffer
    // comes late: handed over 60 ms after its time, it leaves 90 ms until the burst. A burst at
    // the very start would already be past.
    constexpr double burstInSecondMs = 150.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Three rounds, the middle one judges: a cycle the scheduler delayed on a loaded
        // machine does not decide. A round whose second buffer came too late for the player to
        // place its burst (two cycles of the output) shows nothing and is not counted; nor does
        // one whose output started so late that the player skipped the first burst to keep to
        // its time.
        std::vector<double> startErrorsMs;
        std::vector<double> errorsMs;
        for (int round = 0; round < 3; ++round) {
            const std::uint64_t firstAt = audio->currentHostTime() + 250'000'000ULL;
            // The first buffer lasts 200 ms, so a gap of 40 ms puts the second one 240 ms after
            // the first, and no gap puts it at 200 ms, directly behind.
            const auto secondAt =
                firstAt + static_cast<std::uint64_t>((200.0 + c.gapMs) * 1'000'000.0);
            // The burst at 0 ms marks the start itself, which is judged separately, so that a late
            // start is not taken for a fault in placing the second buffer.
            player->scheduleBufferAt(burstBuffer(0.0), firstAt);
            player->play(firstAt);
            const double firstHeardMs = static_cast<double>(firstAt) / 1e6 + latencyMs;
            // With the 40 ms gap this is 240 + 5.3 + 150 = 395.3 ms after `firstAt`. Played back
            // to back, the burst would come at 355.3 ms.
            const double burstDueMs =
                static_cast<double>(secondAt) / 1e6 + latencyMs + burstInSecondMs;
            if (c.lateMs > 0.0) {
                // Host time and steady_clock count the same monotonic nanoseconds here, so a host
                // time can be turned into a time point directly.
                std::this_thread::sleep_until(
                    std::chrono::steady_clock::time_point(std::chrono::nanoseconds(
                        secondAt + static_cast<std::uint64_t>(c.lateMs * 1'000'000.0))));
            }
            // Taken after the sleep, so it shows when the buffer was really handed over, including
            // a wake-up that came later than asked.
            const double handedOverMs = monotonicUptimeMs();
            player->scheduleBufferAt(burstBuffer(burstInSecondMs), secondAt);

            // Recorded to 200 ms past the due time, so that a burst that comes late is still found
            // and its error measured.
            ASSERT_TRUE(recording.waitUntilRecorded(burstDueMs + 200.0, 5s));
            const auto first = recording.onsetAfter(firstHeardMs - 50.0, 0.25f);
            // Without a first burst near its time there is nothing to search the second one from,
            // so the round is dropped after the player has been stopped for the next one.
            if (!first || std::fabs(*first - firstHeardMs) > 50.0) {
                std::printf("%s: the first burst was not heard near its time\n", c.what);
                player->stopPlayer();
                std::this_thread::sleep_for(200ms);
                continue;
            }
            startErrorsMs.push_back(*first - firstHeardMs);
            // Starts well behind the first burst, which lasts 5 ms, and well before the second,
            // which comes about 350 ms later even when played back to back. So a burst that is too
            // early is measured and not missed.
            const auto burst = recording.onsetAfter(*first + 100.0, 0.25f);
            ASSERT_TRUE(burst) << "the second buffer's burst never reached the speakers";
            std::printf("%s: burst heard %+.2f ms from its time\n", c.what, *burst - burstDueMs);
            // Counts a round only if two cycles and the latency fit between the hand-over and the
            // burst. Handed over exactly 60 ms late, that is 60 + 10.7 + 5.3 = 76 ms against a
            // burst due at 155.3 ms, which leaves 79 ms for a late wake-up.
            if (handedOverMs + 2.0 * cycleMs + latencyMs < burstDueMs) {
                errorsMs.push_back(*burst - burstDueMs);
            }
            player->stopPlayer();
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_FALSE(startErrorsMs.empty()) << "no round's first burst was heard near its time";
        std::sort(startErrorsMs.begin(), startErrorsMs.end());
        // Rounds may have been dropped, so the index follows the size: three values give the
        // middle one, two the larger, one itself. The earlier check makes sure there is at least
        // one.
        EXPECT_LT(std::fabs(startErrorsMs[startErrorsMs.size() / 2]), 6.0)
            << "the start itself is off by " << startErrorsMs[startErrorsMs.size() / 2] << " ms";
        if (errorsMs.empty()) {
            GTEST_SKIP() << "every round's second buffer came too late to judge on this machine";
        }
        std::sort(errorsMs.begin(), errorsMs.end());
        // 4 ms is less than one 5.3 ms cycle, so a burst that is placed a whole cycle off fails,
        // as does one played back to back.
        EXPECT_LT(std::fabs(errorsMs[errorsMs.size() / 2]), 4.0)
            << "the burst was heard " << errorsMs[errorsMs.size() / 2] << " ms off its time";
    }
}

TEST_F(PipeWireAudioTest, DefaultOutputChangeIsReportedWithTheNewDevicesName) {
    std::mutex lock;
    int changes = 0;
    // The callback may run on another thread than the test, so the counter is shared under the
    // lock. It refers to locals, which is why the listener is removed before the test ends.
    OutputListenerID listener = audio->addDefaultOutputListener([&] {
        std::lock_guard guard(lock);
        ++changes;
    });
    test::DefaultHeadphones headphones(uniqueName("headphones"));
    ASSERT_EQ(headphones.failure(), "");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(lock);
            if (changes > 0) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    {
        std::lock_guard guard(lock);
        // At least one and not exactly one: a single change of the default may be notified more
        // than once.
        EXPECT_GE(changes, 1) << "no notification of the new default output";
    }
    // This is the name people see. It differs from the unique node name that was passed to
    // DefaultHeadphones above.
    EXPECT_EQ(audio->defaultOutputName(), "Test-Headphones");
    audio->removeDefaultOutputListener(listener);
}

/// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        // Copied into a string before setenv, because the pointer from getenv may no longer be
        // valid once the variable is changed.
        if (const char* previous = std::getenv(name)) previous_ = previous;
        ::setenv(name, value.c_str(), 1);
    }
    // Puts the old value back, or removes the variable if there was none: an empty variable is not
    // the same as a missing one.
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object. The callers here pass string
    // literals.
    const char* name_;
    // Empty when the variable was not set before.
    std::optional<std::string> previous_;
};

TEST(PipeWireAudioConnection, MutingWithoutASessionManagerIsRefusedWithAReason) {
    // A bare PipeWire server of our own, without WirePlumber: nothing can move streams.
    auto runtime = std::filesystem::temp_directory_path() /
                   ("velmora-bare-pipewire-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtime);
    std::unique_ptr<test::ChildProcess> server;
    std::unique_ptr<PipeWireAudio> audio;
    {
        // The variables are needed while the server starts and while the layer connects. The block
        // ends after both, so the tests that follow find their own session again, also when the
        // ASSERT inside returns early.
        ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime.string());
        ScopedEnvironment remote("PIPEWIRE_REMOTE", "pipewire-0");
        ScopedEnvironment noRuntimeOverride("PIPEWIRE_RUNTIME_DIR", runtime.string());
        server = std::make_unique<test::ChildProcess>(std::vector<std::string>{"pipewire"});
        // The server's socket appears only once it is ready to be connected to, so this waits for
        // the file for up to 100 tries of 50 ms, 5 s in all.
        for (int attempt = 0; attempt < 100 && !std::filesystem::exists(runtime / "pipewire-0");
             ++attempt) {
            std::this_thread::sleep_for(50ms);
        }
        std::string why;
        audio = PipeWireAudio::connect(why);
        ASSERT_NE(audio, nullptr) << "the bare server did not answer: " << why;
    }
    ProcessTapDescription description;
    description.name = "Velmora system audio";
    description.uuid = "BARE";
    AudioObjectID tap = 0;
    // Creating the tap works on the bare server, because it only adds a node. The refusal comes
    // with the muting description below, which asks for other streams to be moved.
    ASSERT_EQ(audio->createProcessTap(description, tap), AudioStatus::noError);
    AudioObjectID self = 0;
    // The same wait as ownProcess in the fixture, which this test does not use because it connects
    // to a server of its own.
    for (int attempt = 0; attempt < 20 && self == 0; ++attempt) {
        audio->audioProcessObject(::getpid(), self);
        if (self == 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(self, audioObjectUnknown);
    description.exclusionList = {self};
    description.muteBehavior = TapMuteBehavior::mutedWhenTapped;
    auto error = audio->setTapDescription(tap, description);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("session manager"), std::string::npos) << *error;
    // The layer disconnects while its server is still there, then the server goes, and the
    // directory with its socket is removed last.
    audio.reset();
    server.reset();
    std::filesystem::remove_all(runtime);
}

TEST(PipeWireAudioConnection, NoServerIsAnErrorPeopleUnderstand) {
    const char* previous = std::getenv("PIPEWIRE_REMOTE");
    // Copied before setenv changes the variable, after which the pointer may be stale. The copy
    // also remembers whether the variable was set at all.
    std::optional<std::string> saved =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("PIPEWIRE_REMOTE", "velmora-no-such-server", 1);
    std::string why;
    auto audio = PipeWireAudio::connect(why);
    // Restored before the checks, so the name of the missing server does not reach the tests that
    // follow, whatever the result.
    if (saved) {
        ::setenv("PIPEWIRE_REMOTE", saved->c_str(), 1);
    } else {
        ::unsetenv("PIPEWIRE_REMOTE");
    }
    EXPECT_EQ(audio, nullptr);
    // The reason has to name the service, so that a reader of the message knows what is not
    // running.
    EXPECT_NE(why.find("PipeWire"), std::string::npos) << why;
}

}  // namespace
}  // namespace velmora
