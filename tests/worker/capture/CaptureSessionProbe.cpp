// A capture worker on the scripted audio layer, for the capture-session tests. It runs the
// real worker runtime and `runCaptureSession` with the real streamer and monitor; only the
// sound server is the scripted stand-in, set up by the scenario named in the first argument.
//
//   capture_session_probe <scenario> <relay URL>
//
// Besides the worker's own status lines, it writes one line per call into the audio layer
// ("AUDIO <uptime ms> <call>"), at the moment of the call, so that a test can follow what was
// created and released even though the worker ends with _Exit. While the device runs, a
// 1 kHz tone (level 0.5) is delivered to the IO callback in 10 ms buffers.
//
// Commands on standard input, one per line:
//   format <rate>      the tap's sample rate changes
//   format-id          only the tap's format id changes
//   format-unreadable  listeners are notified but the format cannot be read
//   hold-stop          from now on `deviceStop` waits for release-stop (10 s at most), which
//                      keeps a tear-down open while the test acts; answered with the line
//                      "PROBE hold-stop" once in force, so that a signal sent after that line
//                      finds the hold in place
//   release-stop       lets a held `deviceStop` go on
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/ScriptedAudio.hpp"
#include "platform/clock/MonotonicClock.hpp"
#include "shared/ProbeOptions.hpp"
#include "worker/CaptureSession.hpp"
#include "worker/WorkerRuntime.hpp"

namespace {

using namespace velmora;

/// One write per line, like the worker's own status lines, so that lines never mix.
void writeLine(const std::string& text) {
    const std::string line = text + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

void logCall(const std::string& call) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.3f", monotonicUptimeMs());
    writeLine("AUDIO " + std::string(stamp) + " " + call);
}

std::string withStatus(const std::string& call, OSStatus status) {
    return status == AudioStatus::noError ? call : call + " -> " + std::to_string(status);
}

/// Logs the player calls that matter for the order of a tear-down; buffers are not logged.
class LoggingPlayer final : public AudioPlayer {
public:
    explicit LoggingPlayer(std::unique_ptr<AudioPlayer> inner) : inner_(std::move(inner)) {}

    std::optional<std::string> startEngine() override {
        auto result = inner_->startEngine();
        logCall(result ? "player.startEngine -> " + *result : "player.startEngine");
        return result;
    }
    bool isEngineRunning() override { return inner_->isEngineRunning(); }
    void stopEngine() override {
        logCall("player.stopEngine");
        inner_->stopEngine();
    }
    void reconnectOutput() override {
        logCall("player.reconnectOutput");
        inner_->reconnectOutput();
    }
    void scheduleBuffer(const AudioPCMBuffer& buffer) override { inner_->scheduleBuffer(buffer); }
    void play() override {
        logCall("player.play");
        inner_->play();
    }
    void play(std::uint64_t hostTime) override {
        logCall("player.playAt");
        inner_->play(hostTime);
    }
    void stopPlayer() override {
        logCall("player.stopPlayer");
        inner_->stopPlayer();
    }

private:
    std::unique_ptr<AudioPlayer> inner_;
};

/// The scripted layer with every call written out as it happens.
class LoggingAudio final : public AudioCaptureSystem, public AudioPlaybackSystem {
public:
    explicit LoggingAudio(ScriptedAudio& inner) : inner_(inner) {}

    OSStatus createProcessTap(const ProcessTapDescription& description,
                              AudioObjectID& tapID) override {
        OSStatus status = inner_.createProcessTap(description, tapID);
        logCall(withStatus("createProcessTap", status));
        return status;
    }
    std::optional<std::string> setTapDescription(
        AudioObjectID tapID, const ProcessTapDescription& description) override {
        auto error = inner_.setTapDescription(tapID, description);
        logCall(error ? "setTapDescription -> " + *error : "setTapDescription");
        return error;
    }
    OSStatus destroyProcessTap(AudioObjectID tapID) override {
        OSStatus status = inner_.destroyProcessTap(tapID);
        logCall(withStatus("destroyProcessTap", status));
        return status;
    }
    OSStatus readTapFormat(AudioObjectID tapID, AudioStreamBasicDescription& format) override {
        OSStatus status = inner_.readTapFormat(tapID, format);
        logCall(withStatus("readTapFormat", status));
        return status;
    }
    OSStatus audioProcessObject(pid_t pid, AudioObjectID& objectID) override {
        OSStatus status = inner_.audioProcessObject(pid, objectID);
        logCall(withStatus("audioProcessObject", status));
        return status;
    }
    OSStatus addTapFormatListener(AudioObjectID tapID, boost::asio::any_io_executor executor,
                                  std::function<void()> listener,
                                  TapFormatListenerID& listenerID) override {
        OSStatus status = inner_.addTapFormatListener(tapID, std::move(executor),
                                                      std::move(listener), listenerID);
        logCall(withStatus("addTapFormatListener", status));
        return status;
    }
    OSStatus removeTapFormatListener(AudioObjectID tapID, TapFormatListenerID listenerID) override {
        OSStatus status = inner_.removeTapFormatListener(tapID, listenerID);
        logCall(withStatus("removeTapFormatListener", status));
        return status;
    }
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                   AudioObjectID& deviceID) override {
        OSStatus status = inner_.createAggregateDevice(description, deviceID);
        logCall(withStatus("createAggregateDevice", status));
        return status;
    }
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        OSStatus status = inner_.destroyAggregateDevice(deviceID);
        logCall(withStatus("destroyAggregateDevice", status));
        return status;
    }
    OSStatus inputStreamsByteSize(AudioObjectID deviceID, std::uint32_t& byteSize) override {
        OSStatus status = inner_.inputStreamsByteSize(deviceID, byteSize);
        logCall(withStatus("inputStreamsByteSize", status));
        return status;
    }
    OSStatus createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& procID) override {
        OSStatus status = inner_.createIOProcID(deviceID, proc, clientData, procID);
        logCall(withStatus("createIOProcID", status));
        return status;
    }
    OSStatus destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) override {
        OSStatus status = inner_.destroyIOProcID(deviceID, procID);
        logCall(withStatus("destroyIOProcID", status));
        return status;
    }
    OSStatus deviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) override {
        OSStatus status = inner_.deviceStart(deviceID, procID);
        logCall(withStatus("deviceStart", status));
        return status;
    }
    OSStatus deviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) override {
        {
            std::unique_lock lock(holdMutex_);
            if (holdStop_) {
                logCall("deviceStop held");
                holdReleased_.wait_for(lock, std::chrono::seconds(10),
                                       [this] { return !holdStop_; });
            }
        }
        OSStatus status = inner_.deviceStop(deviceID, procID);
        logCall(withStatus("deviceStop", status));
        return status;
    }

    std::optional<PlaybackFormat> makePlaybackFormat(double sampleRate,
                                                     std::uint32_t channels) override {
        auto format = inner_.makePlaybackFormat(sampleRate, channels);
        logCall(format ? "makePlaybackFormat" : "makePlaybackFormat -> refused");
        return format;
    }
    std::optional<AudioPCMBuffer> makePCMBuffer(const PlaybackFormat& format,
                                                std::uint32_t frameCapacity) override {
        return inner_.makePCMBuffer(format, frameCapacity);
    }
    std::unique_ptr<AudioPlayer> makePlayer(const PlaybackFormat& format) override {
        logCall("makePlayer");
        return std::make_unique<LoggingPlayer>(inner_.makePlayer(format));
    }
    std::optional<AudioOutputFigures> defaultOutputFigures() override {
        return inner_.defaultOutputFigures();
    }
    std::optional<std::string> defaultOutputName() override { return inner_.defaultOutputName(); }
    OutputListenerID addDefaultOutputListener(std::function<void()> listener) override {
        return inner_.addDefaultOutputListener(std::move(listener));
    }
    void removeDefaultOutputListener(OutputListenerID listenerID) override {
        inner_.removeDefaultOutputListener(listenerID);
    }
    std::uint64_t currentHostTime() override { return inner_.currentHostTime(); }
    HostTimebase hostTimebase() override { return inner_.hostTimebase(); }

    void holdStop(bool hold) {
        {
            std::lock_guard guard(holdMutex_);
            holdStop_ = hold;
        }
        holdReleased_.notify_all();
    }

private:
    ScriptedAudio& inner_;
    std::mutex holdMutex_;
    std::condition_variable holdReleased_;
    bool holdStop_ = false;
};

using Scenario = std::function<void(ScriptedAudio::Script&)>;

const std::map<std::string, Scenario>& scenarios() {
    static const std::map<std::string, Scenario> table = {
        {"healthy", [](auto&) {}},
        {"tap-status", [](auto& s) { s.createTapStatus = AudioStatus::illegalOperation; }},
        {"tap-id-0", [](auto& s) { s.tapID = 0; }},
        {"tap-not-ready",
         [](auto& s) {
             s.tapFormatStatuses = {AudioStatus::badObject, AudioStatus::badObject};
         }},
        {"tap-never-ready", [](auto& s) { s.tapFormatStatus = AudioStatus::badObject; }},
        {"format-unreadable", [](auto& s) { s.tapFormatStatus = AudioStatus::unspecified; }},
        {"format-int24",
         [](auto& s) {
             s.tapFormat.formatFlags = audioFormatFlagIsSignedInteger | audioFormatFlagIsPacked;
             s.tapFormat.bitsPerChannel = 24;
             s.tapFormat.bytesPerFrame = 6;
             s.tapFormat.bytesPerPacket = 6;
         }},
        {"format-int16",
         [](auto& s) {
             s.tapFormat.formatFlags = audioFormatFlagIsSignedInteger | audioFormatFlagIsPacked;
             s.tapFormat.bitsPerChannel = 16;
             s.tapFormat.bytesPerFrame = 4;
             s.tapFormat.bytesPerPacket = 4;
         }},
        {"playback-format-refused", [](auto& s) { s.refusePlaybackFormat = true; }},
        {"engine-fails",
         [](auto& s) { s.engineStartResults = {std::string("The output device is busy.")}; }},
        {"process-unknown", [](auto& s) { s.processKnown = false; }},
        {"process-late", [](auto& s) { s.processMisses = 3; }},
        {"mute-refused",
         [](auto& s) { s.setDescriptionError = std::string("No session manager\nis running."); }},
        {"aggregate-fails", [](auto& s) { s.createAggregateStatus = AudioStatus::unspecified; }},
        {"no-input-streams", [](auto& s) { s.inputStreams = 0; }},
        {"stream-count-fails", [](auto& s) { s.inputStreamsStatus = AudioStatus::badDevice; }},
        {"ioproc-fails", [](auto& s) { s.createIOProcStatus = AudioStatus::illegalOperation; }},
        {"ioproc-without-id", [](auto& s) { s.ioProcWithoutID = true; }},
        {"start-fails", [](auto& s) { s.startStatus = AudioStatus::notRunning; }},
        {"stop-fails", [](auto& s) { s.stopStatus = AudioStatus::notRunning; }},
    };
    return table;
}

/// Feeds the IO callback a 1 kHz tone at level 0.5 in the tap's format, 10 ms at a time, at
/// the pace of real time. Runs until the process ends.
void deliverTone(ScriptedAudio& audio) {
    AudioStreamBasicDescription format;
    {
        auto lock = audio.scriptLock();
        format = audio.script.tapFormat;
    }
    const std::uint32_t channels = format.channelsPerFrame;
    const auto frames = static_cast<std::size_t>(std::lround(format.sampleRate / 100.0));
    const bool int16 = format.bitsPerChannel == 16;
    std::vector<float> floats(frames * channels);
    std::vector<std::int16_t> shorts(frames * channels);
    double phase = 0.0;
    const double step = 2.0 * M_PI * 1000.0 / format.sampleRate;
    auto next = std::chrono::steady_clock::now();
    while (true) {
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const double value = 0.5 * std::sin(phase);
            phase = std::fmod(phase + step, 2.0 * M_PI);
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                floats[frame * channels + channel] = static_cast<float>(value);
                shorts[frame * channels + channel] = static_cast<std::int16_t>(value * 32767.0);
            }
        }
        AudioBuffer buffer;
        buffer.numberChannels = channels;
        buffer.dataByteSize =
            static_cast<std::uint32_t>(int16 ? shorts.size() * 2 : floats.size() * 4);
        buffer.data = int16 ? static_cast<const void*>(shorts.data()) : floats.data();
        audio.deliver(AudioBufferList(&buffer, 1));
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}

/// Carries out the commands on standard input until it ends.
void followCommands(ScriptedAudio& audio, LoggingAudio& logging) {
    std::string line;
    while (std::getline(std::cin, line)) {
        AudioStreamBasicDescription format;
        {
            auto lock = audio.scriptLock();
            format = audio.script.tapFormat;
        }
        if (line.rfind("format ", 0) == 0) {
            format.sampleRate = std::stod(line.substr(7));
            audio.changeTapFormat(format);
        } else if (line == "format-id") {
            format.formatID = fourCharCode("lpcX");
            audio.changeTapFormat(format);
        } else if (line == "format-unreadable") {
            {
                auto lock = audio.scriptLock();
                audio.script.tapFormatStatus = AudioStatus::unspecified;
            }
            audio.notifyTapFormatListeners();
        } else if (line.rfind("engine-stall ", 0) == 0) {
            // "engine-stall <ms per start> <failed starts>": the playback engine stops, and
            // each start takes that long; the first ones fail.
            std::istringstream words(line.substr(13));
            int milliseconds = 0;
            int failures = 0;
            words >> milliseconds >> failures;
            {
                auto lock = audio.scriptLock();
                audio.script.engineStartDuration = std::chrono::milliseconds(milliseconds);
                audio.script.engineStartResults.assign(static_cast<std::size_t>(failures),
                                                       std::string("the engine is stalled"));
            }
            audio.stopEngineBehindTheScenes();
        } else if (line == "hold-stop") {
            logging.holdStop(true);
            writeLine("PROBE hold-stop");
        } else if (line == "release-stop") {
            logging.holdStop(false);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || scenarios().count(argv[1]) == 0) {
        std::fprintf(stderr, "usage: %s <scenario> <relay URL>\n", argv[0]);
        return 2;
    }
    // The audio layer lives until the process ends: threads may use it until the very end.
    static ScriptedAudio scripted;
    static LoggingAudio audio(scripted);
    scenarios().at(argv[1])(scripted.script);

    ProbeOptions options = ProbeOptions::forWorker();
    options.streamURL = argv[2];
    runWorkerRuntime([options](WorkerQueues queues) -> boost::asio::awaitable<void> {
        // Started from the pool, so these threads keep the stop signals blocked like it.
        std::thread(deliverTone, std::ref(scripted)).detach();
        std::thread(followCommands, std::ref(scripted), std::ref(audio)).detach();
        auto carriers = installCaptureStopSignals(queues, options);
        co_await runCaptureSession(options, queues, CaptureAudio{audio, audio},
                                   std::move(carriers));
    });
}
