#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioCaptureSystem.hpp"
#include "platform/audio/AudioPlaybackSystem.hpp"

namespace velmora {

/// An in-memory stand-in of the audio layer for tests that must force what a real sound
/// server will not do: a tap id of 0, a format that is not ready at first, an odd format,
/// failing devices, IO callbacks or engines, format and output changes at chosen moments.
///
/// Set `script` before handing the object to the code under test (or under `scriptLock()`
/// while it runs); every operation is logged in `calls()`. All members are thread-safe.
/// IO callbacks run on the thread that calls `deliver`, tap-format listeners on their
/// executor, output listeners on the thread that calls `changeDefaultOutput`.
class ScriptedAudio final : public AudioCaptureSystem, public AudioPlaybackSystem {
public:
    struct Script {
        // Capture side.
        OSStatus createTapStatus = AudioStatus::noError;
        AudioObjectID tapID = 41;  ///< the id a successful creation returns; 0 is allowed
        /// Statuses returned by the first format reads, one per read (e.g. '!obj' twice);
        /// after them every read returns `tapFormatStatus`.
        std::deque<OSStatus> tapFormatStatuses;
        OSStatus tapFormatStatus = AudioStatus::noError;
        AudioStreamBasicDescription tapFormat = float32Stereo(48000.0);
        std::optional<std::string> setDescriptionError;
        OSStatus destroyTapStatus = AudioStatus::noError;
        /// The audio process object's lookup: misses before the object is found (a miss is
        /// "none", or `processLookupStatus` when that is not 0); `processKnown` false makes
        /// every lookup a miss.
        int processMisses = 0;
        bool processKnown = true;
        OSStatus processLookupStatus = AudioStatus::noError;
        AudioObjectID processObjectID = 57;
        OSStatus addListenerStatus = AudioStatus::noError;
        OSStatus createAggregateStatus = AudioStatus::noError;
        AudioObjectID aggregateID = 73;
        OSStatus inputStreamsStatus = AudioStatus::noError;
        std::uint32_t inputStreams = 1;
        OSStatus createIOProcStatus = AudioStatus::noError;
        bool ioProcWithoutID = false;  ///< status 0 but no IO proc id
        OSStatus startStatus = AudioStatus::noError;
        OSStatus stopStatus = AudioStatus::noError;

        // Playback side.
        bool refusePlaybackFormat = false;  ///< besides what the real layer refuses
        bool refuseBuffers = false;
        /// Results of successive engine starts (a text is the error); afterwards starts succeed.
        std::deque<std::optional<std::string>> engineStartResults;
        /// How long each engine start takes before it answers (a hung sound server).
        std::chrono::milliseconds engineStartDuration{0};
        std::optional<AudioOutputFigures> outputFigures = AudioOutputFigures{48000.0, 0, 0, 512};
        std::optional<std::string> outputName = std::string("Scripted Speakers");
        /// The host clock; none means CLOCK_MONOTONIC nanoseconds.
        std::optional<std::uint64_t> hostTime;
        HostTimebase timebase{1, 1};
    };

    /// What the scripted player was asked to do, in order.
    struct PlayerEvent {
        enum class Kind { engineStart, engineStop, reconnect, schedule, playNow, playAt, stop };
        explicit PlayerEvent(Kind kind, std::uint64_t hostTime = 0)
            : kind(kind), hostTime(hostTime) {}
        Kind kind;
        std::uint64_t hostTime = 0;               ///< playAt
        std::uint32_t frames = 0;                 ///< schedule
        std::vector<std::vector<float>> samples;  ///< schedule: per channel
    };

    static AudioStreamBasicDescription float32Stereo(double sampleRate);

    ScriptedAudio() = default;
    ~ScriptedAudio() override;

    /// The script; change it only before use or while holding `scriptLock()`.
    Script script;
    std::unique_lock<std::mutex> scriptLock() { return std::unique_lock(mutex_); }

    std::vector<std::string> calls() const;
    std::optional<ProcessTapDescription> tapDescription() const;
    std::optional<AggregateDeviceDescription> aggregateDescription() const;
    std::vector<PlayerEvent> playerEvents() const;
    bool tapExists() const;
    bool capturing() const;

    /// Runs the registered IO callback once with `input`, as the real-time thread would.
    /// Returns its status, or none when the device is not started.
    std::optional<OSStatus> deliver(AudioBufferList input);
    /// The tap's format changes to `format`; listeners are notified on their executors.
    void changeTapFormat(const AudioStreamBasicDescription& format);
    /// Notifies the tap-format listeners without changing the format.
    void notifyTapFormatListeners();
    /// The default output changes; output listeners run on the calling thread.
    void changeDefaultOutput(std::optional<std::string> name,
                             std::optional<AudioOutputFigures> figures);
    /// The engine stops by itself (as after a device change); the next use restarts it.
    void stopEngineBehindTheScenes();

    OSStatus createProcessTap(const ProcessTapDescription& description,
                              AudioObjectID& tapID) override;
    std::optional<std::string> setTapDescription(AudioObjectID tapID,
                                                 const ProcessTapDescription& description) override;
    OSStatus destroyProcessTap(AudioObjectID tapID) override;
    OSStatus readTapFormat(AudioObjectID tapID, AudioStreamBasicDescription& format) override;
    OSStatus audioProcessObject(pid_t pid, AudioObjectID& objectID) override;
    OSStatus addTapFormatListener(AudioObjectID tapID, boost::asio::any_io_executor executor,
                                  std::function<void()> listener,
                                  TapFormatListenerID& listenerID) override;
    OSStatus removeTapFormatListener(AudioObjectID tapID, TapFormatListenerID listenerID) override;
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                   AudioObjectID& deviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
    OSStatus inputStreamsByteSize(AudioObjectID deviceID, std::uint32_t& byteSize) override;
    OSStatus createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& procID) override;
    OSStatus destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) override;

    std::optional<PlaybackFormat> makePlaybackFormat(double sampleRate,
                                                     std::uint32_t channels) override;
    std::optional<AudioPCMBuffer> makePCMBuffer(const PlaybackFormat& format,
                                                std::uint32_t frameCapacity) override;
    std::unique_ptr<AudioPlayer> makePlayer(const PlaybackFormat& format) override;
    std::optional<AudioOutputFigures> defaultOutputFigures() override;
    std::optional<std::string> defaultOutputName() override;
    OutputListenerID addDefaultOutputListener(std::function<void()> listener) override;
    void removeDefaultOutputListener(OutputListenerID listenerID) override;
    std::uint64_t currentHostTime() override;
    HostTimebase hostTimebase() override;

private:
    class Player;
    struct Listener {
        boost::asio::any_io_executor executor;
        std::function<void()> call;
    };

    void record(std::string call);
    void postListeners();

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::optional<ProcessTapDescription> tapDescription_;
    std::optional<AggregateDeviceDescription> aggregateDescription_;
    bool tapExists_ = false;
    bool aggregateExists_ = false;
    int processLookups_ = 0;
    std::map<TapFormatListenerID, Listener> formatListeners_;
    TapFormatListenerID nextListenerID_ = 1;
    AudioDeviceIOProc proc_ = nullptr;
    void* clientData_ = nullptr;
    AudioDeviceIOProcID procID_ = 0;
    bool started_ = false;
    double sampleTime_ = 0.0;
    std::mutex ioMutex_;  // held while an IO callback runs, so a stop waits for it

    std::vector<PlayerEvent> playerEvents_;
    bool engineRunning_ = false;
    std::map<OutputListenerID, std::function<void()>> outputListeners_;
    OutputListenerID nextOutputListenerID_ = 1;
    std::mutex outputListenerMutex_;  // held while output listeners run
};

}  // namespace velmora
