#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "platform/audio/AudioCaptureSystem.hpp"
#include "platform/audio/AudioPlaybackSystem.hpp"
#include "relay/AudioChunkStreamer.hpp"
#include "shared/ProbeOptions.hpp"
#include "worker/MuteForwarder.hpp"
#include "worker/StopSignal.hpp"
#include "worker/WorkerRuntime.hpp"

namespace velmora {

/// The client data of the IO callback: the streamer every captured buffer goes to. Lives until
/// the process exits, like the callback that refers to it.
struct AudioProbeContext {
    std::shared_ptr<AudioChunkStreamer> streamer;
};

/// The IO callback registered on the aggregate device. Real-time data thread: hands the input
/// buffers to the streamer and returns; never writes the output buffers.
OSStatus audioDeviceIOProc(AudioObjectID device, const AudioTimeStamp& now,
                           AudioBufferList inputData, const AudioTimeStamp& inputTime,
                           AudioBufferList outputData, const AudioTimeStamp& outputTime,
                           void* clientData);

/// The audio layer a capture session runs on: PipeWire in the product, a scripted stand-in in
/// tests that force failures.
struct CaptureAudio {
    AudioCaptureSystem& capture;
    AudioPlaybackSystem& playback;
};

/// The tap's current format, retrying while the tap is not ready yet (up to 20 reads, 50 ms
/// apart). Throws `ProbeError::osStatus("AudioObjectGetPropertyData", status)`.
boost::asio::awaitable<AudioStreamBasicDescription> tapFormat(AudioCaptureSystem& capture,
                                                              AudioObjectID objectID);
/// The audio process object of this process, or none after 20 misses 50 ms apart.
boost::asio::awaitable<std::optional<AudioObjectID>> resolveCurrentAudioProcessID(
    AudioCaptureSystem& capture);
/// The number of input streams of a device. Throws `ProbeError::osStatus`.
std::uint32_t inputStreamCount(AudioCaptureSystem& capture, AudioObjectID objectID);

/// The stop and mute requests of one capture run, fed by the signal handlers and the parent
/// watch from the moment the run begins.
struct StopCarriers {
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<MuteForwarder> mute;
};

/// Creates the carriers and installs their handlers and, for a worker, the parent watch (of
/// `parentAtStart` when given). First thing in every capture run, before anything that can
/// take time. Any thread.
StopCarriers installCaptureStopSignals(WorkerQueues queues, const ProbeOptions& options,
                                       std::optional<pid_t> parentAtStart = std::nullopt);

/// One whole capture run on the shared pool: set-up, room, run, tear-down, with the carriers
/// `installCaptureStopSignals` made. Never returns: every path ends the process (statuses 0,
/// 3, 4, or the failure exit). A stop requested before the set-up begins ends it at once,
/// silently, with status 0.
boost::asio::awaitable<void> runCaptureSession(ProbeOptions options, WorkerQueues queues,
                                               CaptureAudio audio, StopCarriers carriers,
                                               StreamerEnvironment streamerEnvironment = {});

/// The capture worker role on this desktop's PipeWire server. Ends the process itself with
/// the worker's exit status; without a sound server, a capture failure and status 6. The stop
/// signals and the parent watch exist before the sound server is reached; a stop while that
/// connection is still being made ends the worker at once (nothing is captured or muted yet).
[[noreturn]] void runCapture(ProbeOptions options);

}  // namespace velmora
