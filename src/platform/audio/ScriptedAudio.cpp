/*
 * Plays back a scripted audio layer: each operation locks mutex_, logs itself where the log covers
 * it, and answers from the values in script instead of a device. On the capture side,
 * createIOProcID stores the callback, deviceStart opens the gate, and deliver then pushes input
 * through the callback on the caller's thread. On the playback side, the nested player turns its
 * calls into PlayerEvent entries kept by the owner. Two further mutexes, one for IO callbacks and
 * one for output listeners, are taken before mutex_ and stay held while outside code runs, which
 * lets a stop or a removal wait for that code.
 */
#include "platform/audio/ScriptedAudio.hpp"

#include <time.h>

#include <boost/asio/post.hpp>
#include <cmath>
#include <thread>

namespace velmora {

// Holds no playback state of its own: the event log and the engine flag live in the owner, so two
// players made by one owner share both, and their events interleave in one list.
class ScriptedAudio::Player final : public AudioPlayer {
public:
    Player(ScriptedAudio& owner, PlaybackFormat format) : owner_(owner), format_(format) {}

    std::optional<std::string> startEngine() override {
        std::chrono::milliseconds duration;
        {
            std::lock_guard guard(owner_.mutex_);
            duration = owner_.script.engineStartDuration;
        }
        // Sleeps with mutex_ released, so a long scripted start does not block other threads from
        // reading state or changing the script. The results queue is read only after the sleep, so
        // an entry added meanwhile still counts.
        std::this_thread::sleep_for(duration);
        std::lock_guard guard(owner_.mutex_);
        // Logged before the outcome is known, so failed starts appear among the events too.
        owner_.playerEvents_.emplace_back(PlayerEvent::Kind::engineStart);
        std::optional<std::string> result;
        // An entry without text means success, one with text is the error. With the queue {none,
        // "busy"}, the first start succeeds, the second returns "busy", and the third finds the
        // queue empty and succeeds.
        if (!owner_.script.engineStartResults.empty()) {
            result = owner_.script.engineStartResults.front();
            owner_.script.engineStartResults.pop_front();
        }
        // A failed start also clears the flag when the engine was already running.
        owner_.engineRunning_ = !result.has_value();
        return result;
    }
    bool isEngineRunning() override {
        std::lock_guard guard(owner_.mutex_);
        return owner_.engineRunning_;
    }
    void stopEngine() override {
        std::lock_guard guard(owner_.mutex_);
        owner_.playerEvents_.emplace_back(PlayerEvent::Kind::engineStop);
        owner_.engineRunning_ = false;
    }
    void reconnectOutput() override {
        std::lock_guard guard(owner_.mutex_);
        owner_.playerEvents_.emplace_back(PlayerEvent::Kind::reconnect);
    }
    void scheduleBuffer(const AudioPCMBuffer& buffer) override {
        PlayerEvent event(PlayerEvent::Kind::schedule);
        event.frames = buffer.frameLength();
        for (std::uint32_t channel = 0; channel < buffer.format().channels; ++channel) {
            // Takes just the filled frames, not the whole capacity, and copies them, so reusing
            // the buffer later cannot alter the logged samples. The copying is done before mutex_
            // is taken, which keeps the locked section short.
            auto data = buffer.floatChannelData(channel).first(buffer.frameLength());
            event.samples.emplace_back(data.begin(), data.end());
        }
        std::lock_guard guard(owner_.mutex_);
        owner_.playerEvents_.push_back(std::move(event));
    }
    void play() override {
        std::lock_guard guard(owner_.mutex_);
        owner_.playerEvents_.emplace_back(PlayerEvent::Kind::playNow);
    }
    void play(std::uint64_t hostTime) override {
        std::lock_guard guard(owner_.mutex_);
        owner_.playerEvents_.emplace_back(PlayerEvent::Kind::playAt, hostTime);
    }
    // Logs the stop and leaves engineRunning_ as it is; stopEngine is the call that clears it.
    void stopPlayer() override {
        std::lock_guard guard(owner_.mutex_);
        owner_.playerEvents_.emplace_back(PlayerEvent::Kind::stop);
    }

private:
    ScriptedAudio& owner_;
    PlaybackFormat format_;
};

AudioStreamBasicDescription ScriptedAudio::float32Stereo(double sampleRate) {
    return packedFloat32Format(sampleRate, 2);
}

ScriptedAudio::~ScriptedAudio() = default;

// The caller must already hold mutex_. Locking it here would make a thread lock a non-recursive
// mutex twice.
void ScriptedAudio::record(std::string call) { calls_.push_back(std::move(call)); }

// Returns a copy made under the lock, as the accessors below do, so the caller can inspect it
// while other threads keep logging.
std::vector<std::string> ScriptedAudio::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

// Holds the last accepted description, and still does after the tap is destroyed; ask tapExists
// for the tap's presence.
std::optional<ProcessTapDescription> ScriptedAudio::tapDescription() const {
    std::lock_guard guard(mutex_);
    return tapDescription_;
}

std::optional<AggregateDeviceDescription> ScriptedAudio::aggregateDescription() const {
    std::lock_guard guard(mutex_);
    return aggregateDescription_;
}

std::vector<ScriptedAudio::PlayerEvent> ScriptedAudio::playerEvents() const {
    std::lock_guard guard(mutex_);
    return playerEvents_;
}

bool ScriptedAudio::tapExists() const {
    std::lock_guard guard(mutex_);
    return tapExists_;
}

bool ScriptedAudio::capturing() const {
    std::lock_guard guard(mutex_);
    return started_;
}

std::optional<OSStatus> ScriptedAudio::deliver(AudioBufferList input) {
    // Held until the callback returns, so deliveries run one at a time and deviceStop can wait for
    // the current one. The callback must therefore not call deliver or a succeeding deviceStop on
    // its own thread.
    std::lock_guard io(ioMutex_);
    AudioDeviceIOProc proc;
    void* clientData;
    AudioObjectID device;
    AudioTimeStamp now;
    {
        // The callback and its arguments are copied under mutex_, which is released before the
        // call, so the callback may use methods that lock it.
        std::lock_guard guard(mutex_);
        if (!started_ || proc_ == nullptr) return std::nullopt;
        proc = proc_;
        clientData = clientData_;
        device = script.aggregateID;
        // Taken before the position advances, so the first delivery is stamped 0.
        now.sampleTime = sampleTime_;
        now.hostTime = script.hostTime.value_or(0);
        // The clock is read here directly because currentHostTime would lock mutex_ again.
        if (!script.hostTime) {
            timespec time{};
            clock_gettime(CLOCK_MONOTONIC, &time);
            now.hostTime = static_cast<std::uint64_t>(time.tv_sec) * 1000000000ULL +
                           static_cast<std::uint64_t>(time.tv_nsec);
        }
        std::uint32_t bytes = 0;
        for (const AudioBuffer& buffer : input) bytes += buffer.dataByteSize;
        std::uint32_t bytesPerFrame = script.tapFormat.bytesPerFrame;
        // Averages the bytes over the buffers, then divides by the frame size. One buffer of 4096
        // bytes at 8 bytes per frame advances 512 frames, as do two buffers of 2048 bytes at 4
        // bytes per frame. An empty list or a zero frame size leaves the position alone, avoiding
        // a division by zero.
        if (bytesPerFrame > 0 && !input.empty()) {
            sampleTime_ += static_cast<double>(bytes / input.size()) / bytesPerFrame;
        }
    }
    return proc(device, now, input, now, AudioBufferList(), now, clientData);
}

// Needs mutex_ held by the caller. Posting never runs a listener inside this call, so a listener
// may lock mutex_ itself. Each post carries a copy of the function, so removing a listener does
// not recall a notification already queued.
void ScriptedAudio::postListeners() {
    for (const auto& [id, listener] : formatListeners_) {
        boost::asio::post(listener.executor, listener.call);
    }
}

void ScriptedAudio::changeTapFormat(const AudioStreamBasicDescription& format) {
    std::lock_guard guard(mutex_);
    script.tapFormat = format;
    postListeners();
}

void ScriptedAudio::notifyTapFormatListeners() {
    std::lock_guard guard(mutex_);
    postListeners();
}

void ScriptedAudio::changeDefaultOutput(std::optional<std::string> name,
                                        std::optional<AudioOutputFigures> figures) {
    // The new values are stored first, so listeners that query the name or figures see them. The
    // list is copied after outputListenerMutex_ is taken, so a listener whose removal has finished
    // is not called. Listeners run without mutex_ but with outputListenerMutex_ held: they may
    // query or add listeners, but must not remove one or change the output on the same thread.
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard guard(mutex_);
        script.outputName = std::move(name);
        script.outputFigures = figures;
    }
    std::lock_guard running(outputListenerMutex_);
    {
        std::lock_guard guard(mutex_);
        for (const auto& [id, listener] : outputListeners_) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) listener();
}

// Adds no PlayerEvent, so the change shows through isEngineRunning and not in the event log.
void ScriptedAudio::stopEngineBehindTheScenes() {
    std::lock_guard guard(mutex_);
    engineRunning_ = false;
}

OSStatus ScriptedAudio::createProcessTap(const ProcessTapDescription& description,
                                         AudioObjectID& tapID) {
    std::lock_guard guard(mutex_);
    record("createProcessTap");
    tapID = audioObjectUnknown;
    // On failure the caller gets the unknown id, and the stored description and existence flag
    // keep their earlier values.
    if (script.createTapStatus != AudioStatus::noError) return script.createTapStatus;
    tapDescription_ = description;
    tapExists_ = true;
    tapID = script.tapID;
    return AudioStatus::noError;
}

std::optional<std::string> ScriptedAudio::setTapDescription(
    AudioObjectID /*tapID*/, const ProcessTapDescription& description) {
    std::lock_guard guard(mutex_);
    record("setTapDescription");
    if (script.setDescriptionError) return script.setDescriptionError;
    tapDescription_ = description;
    return std::nullopt;
}

OSStatus ScriptedAudio::destroyProcessTap(AudioObjectID /*tapID*/) {
    std::lock_guard guard(mutex_);
    record("destroyProcessTap");
    // Cleared even when the scripted status reports a failure.
    tapExists_ = false;
    return script.destroyTapStatus;
}

OSStatus ScriptedAudio::readTapFormat(AudioObjectID /*tapID*/,
                                      AudioStreamBasicDescription& format) {
    std::lock_guard guard(mutex_);
    record("readTapFormat");
    OSStatus status = script.tapFormatStatus;
    // Queued statuses are used up one per read. With two failures queued and tapFormatStatus at
    // noError, the third read is the first to succeed. On an error, format is left untouched.
    if (!script.tapFormatStatuses.empty()) {
        status = script.tapFormatStatuses.front();
        script.tapFormatStatuses.pop_front();
    }
    if (status == AudioStatus::noError) format = script.tapFormat;
    return status;
}

OSStatus ScriptedAudio::audioProcessObject(pid_t /*pid*/, AudioObjectID& objectID) {
    std::lock_guard guard(mutex_);
    record("audioProcessObject");
    objectID = audioObjectUnknown;
    // The counter moves only while processKnown is true, and it is not reset. With processMisses
    // at 2, lookups one and two miss and the third finds the object. A miss can return noError, so
    // callers must also check for the unknown id.
    if (!script.processKnown || processLookups_++ < script.processMisses) {
        return script.processLookupStatus;
    }
    objectID = script.processObjectID;
    return AudioStatus::noError;
}

OSStatus ScriptedAudio::addTapFormatListener(AudioObjectID /*tapID*/,
                                             boost::asio::any_io_executor executor,
                                             std::function<void()> listener,
                                             TapFormatListenerID& listenerID) {
    std::lock_guard guard(mutex_);
    record("addTapFormatListener");
    listenerID = 0;
    if (script.addListenerStatus != AudioStatus::noError) return script.addListenerStatus;
    // Ids start at 1, leaving 0 to mean that no listener was added.
    listenerID = nextListenerID_++;
    formatListeners_.emplace(listenerID, Listener{std::move(executor), std::move(listener)});
    return AudioStatus::noError;
}

OSStatus ScriptedAudio::removeTapFormatListener(AudioObjectID /*tapID*/,
                                                TapFormatListenerID listenerID) {
    std::lock_guard guard(mutex_);
    record("removeTapFormatListener");
    // Removing an unknown id, or the same id twice, gives badObject.
    return formatListeners_.erase(listenerID) == 1 ? AudioStatus::noError : AudioStatus::badObject;
}

OSStatus ScriptedAudio::createAggregateDevice(const AggregateDeviceDescription& description,
                                              AudioObjectID& deviceID) {
    std::lock_guard guard(mutex_);
    record("createAggregateDevice");
    deviceID = audioObjectUnknown;
    // Stored before the status check, unlike the tap's description, so a refused aggregate can
    // still be inspected.
    aggregateDescription_ = description;
    if (script.createAggregateStatus != AudioStatus::noError) return script.createAggregateStatus;
    aggregateExists_ = true;
    deviceID = script.aggregateID;
    return AudioStatus::noError;
}

OSStatus ScriptedAudio::destroyAggregateDevice(AudioObjectID /*deviceID*/) {
    std::lock_guard guard(mutex_);
    record("destroyAggregateDevice");
    aggregateExists_ = false;
    return AudioStatus::noError;
}

OSStatus ScriptedAudio::inputStreamsByteSize(AudioObjectID /*deviceID*/, std::uint32_t& byteSize) {
    std::lock_guard guard(mutex_);
    record("inputStreamsByteSize");
    byteSize = 0;
    if (script.inputStreamsStatus != AudioStatus::noError) return script.inputStreamsStatus;
    // Scales with the scripted stream count: 1 gives 4 bytes, 2 give 8, and 0 gives 0 with a
    // successful status.
    byteSize = script.inputStreams * 4;
    return AudioStatus::noError;
}

OSStatus ScriptedAudio::createIOProcID(AudioObjectID /*deviceID*/, AudioDeviceIOProc proc,
                                       void* clientData, AudioDeviceIOProcID& procID) {
    std::lock_guard guard(mutex_);
    record("createIOProcID");
    procID = 0;
    if (script.createIOProcStatus != AudioStatus::noError) return script.createIOProcStatus;
    proc_ = proc;
    clientData_ = clientData;
    // The callback is already registered at this point, though the caller sees success with an id
    // of 0.
    if (script.ioProcWithoutID) return AudioStatus::noError;
    procID_ = 91;
    procID = procID_;
    return AudioStatus::noError;
}

OSStatus ScriptedAudio::destroyIOProcID(AudioObjectID /*deviceID*/,
                                        AudioDeviceIOProcID /*procID*/) {
    std::lock_guard guard(mutex_);
    record("destroyIOProcID");
    // With no callback stored, deliver returns none even if the device is still marked as started.
    proc_ = nullptr;
    clientData_ = nullptr;
    procID_ = 0;
    return AudioStatus::noError;
}

OSStatus ScriptedAudio::deviceStart(AudioObjectID /*deviceID*/, AudioDeviceIOProcID /*procID*/) {
    std::lock_guard guard(mutex_);
    record("deviceStart");
    if (script.startStatus != AudioStatus::noError) return script.startStatus;
    started_ = true;
    return AudioStatus::noError;
}

OSStatus ScriptedAudio::deviceStop(AudioObjectID /*deviceID*/, AudioDeviceIOProcID /*procID*/) {
    {
        std::lock_guard guard(mutex_);
        record("deviceStop");
        // A scripted failure leaves the device started and returns without waiting for a running
        // callback.
        if (script.stopStatus != AudioStatus::noError) return script.stopStatus;
        started_ = false;
    }
    // A callback in flight finishes before the stop returns.
    std::lock_guard io(ioMutex_);
    return AudioStatus::noError;
}

std::optional<PlaybackFormat> ScriptedAudio::makePlaybackFormat(double sampleRate,
                                                                std::uint32_t channels) {
    std::lock_guard guard(mutex_);
    record("makePlaybackFormat");
    // The finiteness test is needed because NaN would pass the comparison with zero.
    if (script.refusePlaybackFormat || channels == 0 || !std::isfinite(sampleRate) ||
        sampleRate <= 0.0) {
        return std::nullopt;
    }
    return PlaybackFormat{sampleRate, channels};
}

std::optional<AudioPCMBuffer> ScriptedAudio::makePCMBuffer(const PlaybackFormat& format,
                                                           std::uint32_t frameCapacity) {
    {
        std::lock_guard guard(mutex_);
        if (script.refuseBuffers || frameCapacity == 0) return std::nullopt;
    }
    return AudioPCMBuffer(format, frameCapacity);
}

// The player keeps a reference to this object, which must outlive it.
std::unique_ptr<AudioPlayer> ScriptedAudio::makePlayer(const PlaybackFormat& format) {
    std::lock_guard guard(mutex_);
    record("makePlayer");
    return std::make_unique<Player>(*this, format);
}

std::optional<AudioOutputFigures> ScriptedAudio::defaultOutputFigures() {
    std::lock_guard guard(mutex_);
    return script.outputFigures;
}

std::optional<std::string> ScriptedAudio::defaultOutputName() {
    std::lock_guard guard(mutex_);
    return script.outputName;
}

OutputListenerID ScriptedAudio::addDefaultOutputListener(std::function<void()> listener) {
    std::lock_guard guard(mutex_);
    OutputListenerID id = nextOutputListenerID_++;
    outputListeners_.emplace(id, std::move(listener));
    return id;
}

void ScriptedAudio::removeDefaultOutputListener(OutputListenerID listenerID) {
    // Waits for listeners in progress, so once this returns the removed one is neither running nor
    // called again. The lock order matches changeDefaultOutput; reversing it could deadlock the
    // two.
    std::lock_guard running(outputListenerMutex_);
    std::lock_guard guard(mutex_);
    outputListeners_.erase(listenerID);
}

std::uint64_t ScriptedAudio::currentHostTime() {
    {
        std::lock_guard guard(mutex_);
        if (script.hostTime) return *script.hostTime;
    }
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    // Seconds are widened before scaling to nanoseconds: 3 s and 250 ns give 3000000250. A
    // scripted host time is returned unscaled.
    return static_cast<std::uint64_t>(time.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(time.tv_nsec);
}

HostTimebase ScriptedAudio::hostTimebase() {
    std::lock_guard guard(mutex_);
    return script.timebase;
}

}  // namespace velmora
