/*
 * Runs one capture in the worker process, from start-up to process exit. runCapture installs the
 * stop handlers, connects to the sound server and hands over to runCaptureSession, which creates
 * the tap, the optional monitor, the streamer, the aggregate device and the IO callback in that
 * order. Captured buffers go from the callback to the streamer, which is given a function that
 * feeds the monitor. CaptureResources records what exists so that a failure can undo it. The
 * shared stop signal ends the run, and the streamer's statistics and the format-changed flag
 * decide the exit status.
 */
#include "worker/CaptureSession.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "monitor/MacAudioMonitor.hpp"
#include "platform/audio/PipeWireAudio.hpp"
#include "relay/OutgoingEnvelope.hpp"
#include "shared/StatusLine.hpp"
#include "shared/WorkerExitCode.hpp"
#include "worker/MuteForwarder.hpp"
#include "worker/OnceFlag.hpp"
#include "worker/ProbeError.hpp"
#include "worker/StandardError.hpp"
#include "worker/StopSignal.hpp"
#include "worker/StopSignals.hpp"
#include "worker/WorkerExit.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> sleepMs(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    // as_tuple delivers a timer error as a value, so a cancelled wait ends early instead of
    // throwing into the retry loops.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string upperCased(std::string text) {
    // toupper is undefined for negative values, so the characters are passed as unsigned.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Accepts linear PCM as 32-bit float or 16-bit signed integer; 24-bit integer samples, for
// example, are refused.
bool isSupportedTapFormat(const AudioStreamBasicDescription& format) {
    if (format.formatID != audioFormatLinearPCM) return false;
    const bool float32 =
        (format.formatFlags & audioFormatFlagIsFloat) != 0 && format.bitsPerChannel == 32;
    const bool int16 =
        (format.formatFlags & audioFormatFlagIsSignedInteger) != 0 && format.bitsPerChannel == 16;
    return float32 || int16;
}

bool sameCaptureFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    // The format id alone changing is not a change the stream has to follow.
    return a.sampleRate == b.sampleRate && a.channelsPerFrame == b.channelsPerFrame &&
           a.formatFlags == b.formatFlags && a.bitsPerChannel == b.bitsPerChannel;
}

/// What a capture run has created so far, released in reverse order of creation on the
/// failure paths. Release failures are ignored: the process is about to exit anyway.
struct CaptureResources {
    explicit CaptureResources(AudioCaptureSystem& capture) : capture(capture) {}

    AudioCaptureSystem& capture;
    std::optional<AudioObjectID> tapID;
    std::shared_ptr<MacAudioMonitor> monitor;
    std::optional<TapFormatListenerID> listenerID;
    std::optional<AudioObjectID> deviceID;
    std::optional<AudioDeviceIOProcID> procID;
    bool deviceRunning = false;

    // Every step checks its own record, so this works after a partial setup: a failure right after
    // the monitor is created only stops the monitor and destroys the tap. The dereferences rely on
    // the order in which runCaptureSession fills the records: a running device implies a procID, a
    // procID implies a deviceID, and a listenerID implies a tapID. Records are not cleared here,
    // so it is meant to run once, just before exit.
    void release() {
        if (deviceRunning) capture.deviceStop(*deviceID, *procID);
        if (procID) capture.destroyIOProcID(*deviceID, *procID);
        if (deviceID) capture.destroyAggregateDevice(*deviceID);
        if (listenerID) capture.removeTapFormatListener(*tapID, *listenerID);
        if (monitor) monitor->stop();
        if (tapID) capture.destroyProcessTap(*tapID);
    }

    // Control does not come back from here, so the code after a failed check can rely on the check
    // having passed.
    [[noreturn]] void fail(std::exception_ptr error) {
        release();
        exitForCaptureError(error);
    }
    [[noreturn]] void fail(const ProbeError& error) { fail(std::make_exception_ptr(error)); }
};

}  // namespace

OSStatus audioDeviceIOProc(AudioObjectID, const AudioTimeStamp& now, AudioBufferList inputData,
                           const AudioTimeStamp& inputTime, AudioBufferList, const AudioTimeStamp&,
                           void* clientData) {
    auto* context = static_cast<AudioProbeContext*>(clientData);
    if (context == nullptr) return AudioStatus::illegalOperation;
    // The input's own time keeps every chunk's stamp on the audio clock, however late the
    // callback itself ran.
    context->streamer->enqueue(inputData,
                               inputTime.hostTime != 0 ? inputTime.hostTime : now.hostTime);
    return AudioStatus::noError;
}

// Only badObject is retried, since a new tap may not be readable at once. With 20 reads and 50 ms
// between them, the waits add up to at most 950 ms; any other error, or badObject on the last
// read, throws.
asio::awaitable<AudioStreamBasicDescription> tapFormat(AudioCaptureSystem& capture,
                                                       AudioObjectID objectID) {
    constexpr int attempts = 20;
    for (int attempt = 1;; ++attempt) {
        AudioStreamBasicDescription format{};
        const OSStatus status = capture.readTapFormat(objectID, format);
        if (status == AudioStatus::noError) co_return format;
        if (status != AudioStatus::badObject || attempt == attempts) {
            throw ProbeError::osStatus("AudioObjectGetPropertyData", status);
        }
        co_await sleepMs(50);
    }
}

asio::awaitable<std::optional<AudioObjectID>> resolveCurrentAudioProcessID(
    AudioCaptureSystem& capture) {
    constexpr int attempts = 20;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        AudioObjectID objectID = audioObjectUnknown;
        // A failed call and a successful one that returns the unknown object are both retried.
        if (capture.audioProcessObject(::getpid(), objectID) == AudioStatus::noError &&
            objectID != audioObjectUnknown) {
            co_return objectID;
        }
        if (attempt < attempts) co_await sleepMs(50);
    }
    // Running out of attempts is reported as no value, not as an exception; the caller turns it
    // into a monitor error.
    co_return std::nullopt;
}

std::uint32_t inputStreamCount(AudioCaptureSystem& capture, AudioObjectID objectID) {
    std::uint32_t byteSize = 0;
    const OSStatus status = capture.inputStreamsByteSize(objectID, byteSize);
    if (status != AudioStatus::noError) {
        throw ProbeError::osStatus("AudioObjectGetPropertyDataSize(input streams)", status);
    }
    // Each stream takes 4 bytes, so a size of 8 means two streams.
    return byteSize / 4;
}

StopCarriers installCaptureStopSignals(WorkerQueues queues, const ProbeOptions& options,
                                       std::optional<pid_t> parentAtStart) {
    StopCarriers carriers{std::make_shared<StopSignal>(), std::make_shared<MuteForwarder>()};
    installStopSignals(queues.mainQueue, carriers.stop, carriers.mute, options.isWorker,
                       parentAtStart);
    return carriers;
}

asio::awaitable<void> runCaptureSession(ProbeOptions options, WorkerQueues queues,
                                        CaptureAudio audio, StopCarriers carriers,
                                        StreamerEnvironment streamerEnvironment) {
    AudioCaptureSystem& capture = audio.capture;
    CaptureResources resources(capture);

    // 1–2. Stop and mute carriers, whose handlers already run.
    auto stop = std::move(carriers.stop);
    auto mute = std::move(carriers.mute);
    auto formatChanged = std::make_shared<OnceFlag>();
    // Nothing exists yet that a stop would have to undo.
    if (stop->isRequested()) exitForCaptureError(ProbeError::cancelled());

    // 3–5. The tap, unmuted until our own output is excluded from it.
    ProcessTapDescription description;
    description.name = "Velmora system audio";
    description.isPrivate = true;
    description.muteBehavior = TapMuteBehavior::unmuted;
    // The aggregate device refers to the tap by this text in tapUIDs. The same description is
    // edited and submitted again later, so the identifier must stay unchanged.
    description.uuid = upperCased(makeRandomUUID());
    writeStandardError(StatusLine::creatingAudioTap());
    AudioObjectID tapID = audioObjectUnknown;
    if (OSStatus status = capture.createProcessTap(description, tapID); status != 0) {
        resources.fail(ProbeError::osStatus("AudioHardwareCreateProcessTap", status));
    }
    writeStandardError(StatusLine::audioTap(tapID));
    // A success status without an object still counts as a failure. The id is recorded only after
    // this check, so release never tries to destroy an unknown tap.
    if (tapID == audioObjectUnknown) {
        resources.fail(ProbeError::osStatus("AudioHardwareCreateProcessTap returned no object",
                                            AudioStatus::badObject));
    }
    resources.tapID = tapID;

    // 6–7. The format everything downstream is built for.
    AudioStreamBasicDescription format{};
    // Exceptions are caught here and sent through fail, because letting them leave the coroutine
    // would skip the release of the tap.
    try {
        format = co_await tapFormat(capture, tapID);
    } catch (...) {
        resources.fail(std::current_exception());
    }
    if (!isSupportedTapFormat(format)) resources.fail(ProbeError::unsupportedFormat(format));

    // 8–9. Local playback, and a tap that leaves it alone while muting everything else.
    if (options.monitorSource) {
        try {
            // The monitor's queue shares the streamer's thread, which hands it every chunk.
            resources.monitor = MacAudioMonitor::create(audio.playback, format, writeStandardError,
                                                        &queues.streamQueue);
        } catch (...) {
            resources.fail(std::current_exception());
        }
        auto ownProcess = co_await resolveCurrentAudioProcessID(capture);
        if (!ownProcess) {
            resources.fail(ProbeError::monitor(
                "Core Audio could not resolve Velmora's own process for feedback exclusion"));
        }
        // The exclusion and the muting go out in one update, so the tap never mutes while our own
        // playback is still part of it. Without a monitor this update is skipped and the tap stays
        // unmuted.
        description.exclusionList = {*ownProcess};
        description.muteBehavior = TapMuteBehavior::mutedWhenTapped;
        if (auto error = capture.setTapDescription(tapID, description)) {
            resources.fail(
                ProbeError::monitor("could not arm feedback-safe source muting: " + *error));
        }
    }

    // 10. The streamer, and the two ways signals reach it.
    ChunkMonitor chunkMonitor;
    // Without a monitor the function stays empty. With one, it shares ownership, so the monitor
    // object remains valid for late chunks even after resources.monitor is reset.
    if (resources.monitor) {
        chunkMonitor = [monitor = resources.monitor](std::vector<std::uint8_t> pcm, double at) {
            monitor->enqueue(std::move(pcm), at);
        };
    }
    auto streamer = AudioChunkStreamer::create(
        queues.streamQueue.get_executor(), options.streamURL.value_or(""), format,
        options.playbackLeadInMs, std::move(chunkMonitor), std::move(streamerEnvironment));
    // Signals could arrive before this point, but muting needs the streamer, so the handler is set
    // only now. It shares ownership of the streamer and reports the state that the toggle
    // returned.
    mute->setHandler([streamer] {
        const bool muted = streamer->toggleMuted();
        writeStandardError(StatusLine::streamMuted(muted));
    });
    // Lets a stop break off a connection attempt that is still waiting.
    stop->addHook([streamer] { streamer->abortConnecting(); });

    // 11. A format change mid-run ends the run: the stream cannot follow it.
    auto listenerQueue = asio::make_strand(queues.sharedPool.get_executor());
    TapFormatListenerID listenerID = 0;
    auto onFormatChange = [&capture, tapID, format, formatChanged, stop, listenerQueue] {
        asio::co_spawn(
            listenerQueue,
            [&capture, tapID, format, formatChanged, stop]() -> asio::awaitable<void> {
                AudioStreamBasicDescription current{};
                try {
                    current = co_await tapFormat(capture, tapID);
                } catch (const ProbeError&) {
                    // A format that cannot be read is no proof of a change, so the capture goes
                    // on.
                    co_return;
                }
                // A notification may arrive although the compared fields are still equal; only a
                // real difference ends the run.
                if (sameCaptureFormat(current, format)) co_return;
                // Several notifications can get this far, and only the first to set the flag
                // reports the failure and fires the stop.
                if (!formatChanged->testAndSet()) co_return;
                // The flag is set and the failure line written before the stop fires, so the
                // shutdown code sees the flag and the reason precedes the final statistics.
                writeStandardError(StatusLine::failure(
                    FailureKind::outputFormatChanged,
                    StatusLine::outputFormatChangedMessage(format.sampleRate, current.sampleRate)));
                stop->fire();
            },
            asio::detached);
    };
    // The listener is optional: if it cannot be added, the run continues without watching for
    // format changes, and release has nothing to remove.
    if (capture.addTapFormatListener(tapID, listenerQueue, onFormatChange, listenerID) == 0) {
        resources.listenerID = listenerID;
    }

    // 12–14. The aggregate device that reads the tap.
    AggregateDeviceDescription aggregate;
    aggregate.name = "Velmora System Audio";
    aggregate.uid = "com.corvantix.velmora.mac.aggregate." + upperCased(makeRandomUUID());
    aggregate.isPrivate = true;
    aggregate.isStacked = false;
    aggregate.mainSubDevice = "";
    aggregate.tapAutoStart = false;
    // This ties the device to the tap created above; the identifier must match the one in the
    // tap's description exactly.
    aggregate.tapUIDs = {description.uuid};
    writeStandardError(StatusLine::creatingAggregateDevice());
    AudioObjectID deviceID = audioObjectUnknown;
    if (OSStatus status = capture.createAggregateDevice(aggregate, deviceID); status != 0) {
        resources.fail(ProbeError::osStatus("AudioHardwareCreateAggregateDevice", status));
    }
    resources.deviceID = deviceID;
    try {
        writeStandardError(StatusLine::aggregateInputStreams(inputStreamCount(capture, deviceID)));
    } catch (...) {
        resources.fail(std::current_exception());
    }

    // 15–18. The IO callback; from the start on, every captured buffer reaches the streamer.
    // The context lives as long as the process: the callback may run until the very end.
    auto* context = new AudioProbeContext{streamer};
    writeStandardError(StatusLine::creatingIOCallback());
    AudioDeviceIOProcID procID = 0;
    // The raw context pointer is what audioDeviceIOProc casts back, so its type has to stay
    // AudioProbeContext on both sides.
    if (OSStatus status = capture.createIOProcID(deviceID, audioDeviceIOProc, context, procID);
        status != 0) {
        resources.fail(ProbeError::osStatus("AudioDeviceCreateIOProcID", status));
    }
    if (procID == 0) {
        resources.fail(ProbeError::osStatus("Create IOProc", AudioStatus::unspecified));
    }
    resources.procID = procID;
    writeStandardError(StatusLine::captureStarted(format.sampleRate, format.channelsPerFrame));
    if (OSStatus status = capture.deviceStart(deviceID, procID); status != 0) {
        resources.fail(ProbeError::osStatus("AudioDeviceStart", status));
    }
    // Set only after a successful start; if the start fails, release skips the stop but still
    // destroys the IO procedure and the device.
    resources.deviceRunning = true;

    // 19. The room.
    writeStandardError(StatusLine::connectingRelay());
    // Capture is already running while the room is being created, so a failure here has to undo
    // every step above, starting with the device.
    try {
        auto room = co_await streamer->connectAndCreateRoom([stop] { return stop->isRequested(); });
        writeStandardError(StatusLine::streamRoom(room.roomCode, room.roomID));
        writeStandardError(StatusLine::sourceSyncActive(options.playbackLeadInMs));
    } catch (...) {
        resources.fail(std::current_exception());
    }

    // 20. Live until a stop.
    co_await waitForCaptureEnd(options.durationSeconds, stop);

    // 21–23. Local playback first, then capture (the machine's own sound returns), then the
    // stream.
    if (resources.monitor) resources.monitor->stop();
    // Clearing the record keeps release from stopping the monitor a second time if stopping the
    // device fails below.
    resources.monitor.reset();
    // On failure deviceRunning is still true, so release attempts the stop once more before
    // destroying the device.
    if (OSStatus status = capture.deviceStop(deviceID, procID); status != 0) {
        resources.fail(ProbeError::osStatus("AudioDeviceStop", status));
    }
    resources.deviceRunning = false;
    co_await streamer->finish();
    // The statistics are read only after finish has completed, so the line describes the ended
    // stream and not one still sending.
    const StreamStats stats = streamer->stats();
    writeStandardError(StatusLine::streamStats(
        stats.sentChunks, stats.droppedChunks, stats.droppedCaptureBuffers, stats.clockLocked,
        stats.clockOffsetMs, stats.clockMinRttMs, stats.clockSampleCount));
    if (stats.lastError) writeStandardError(StatusLine::streamError(*stats.lastError));

    // 24.
    if (stats.terminationReason) exitWorker(WorkerExitCode::sessionEnded);
    if (formatChanged->read()) exitWorker(WorkerExitCode::outputFormatChanged);
    exitWorker(WorkerExitCode::clean);
}

void runCapture(ProbeOptions options) {
    const pid_t parent = bindToParentAtStart();
    runWorkerRuntime([options, parent](WorkerQueues queues) -> asio::awaitable<void> {
        auto carriers = installCaptureStopSignals(queues, options, parent);

        // Reaching the sound server can take seconds when it is busy or hung. Until it answers
        // nothing is captured or muted, so a stop in that time ends the worker on the spot.
        struct ConnectingState {
            std::mutex lock;
            bool connecting = true;
        };
        auto state = std::make_shared<ConnectingState>();
        // The hook holds the lock from its check through the exit, so the connection cannot be
        // marked finished in between. Once connecting is false the hook does nothing, and later
        // stops are left to runCaptureSession.
        carriers.stop->addHook([state] {
            std::lock_guard guard(state->lock);
            if (state->connecting) exitForCaptureError(ProbeError::cancelled());
        });
        std::string connectionError;
        // Static storage keeps the connection alive beyond this coroutine, because the session and
        // its callbacks hold references to it until the process exits. The initializer runs once,
        // so a second call in the same process would not connect again.
        static std::unique_ptr<PipeWireAudio> audio = PipeWireAudio::connect(connectionError);
        {
            std::lock_guard guard(state->lock);
            state->connecting = false;
        }
        if (!audio) {
            writeStandardError(StatusLine::failure(
                FailureKind::capture,
                "Could not connect to the sound server (PipeWire): " + connectionError));
            exitWorker(WorkerExitCode::captureError);
        }
        // One connection object serves as both the capture and the playback side.
        co_await runCaptureSession(options, queues, CaptureAudio{*audio, *audio},
                                   std::move(carriers));
    });
}

}  // namespace velmora
