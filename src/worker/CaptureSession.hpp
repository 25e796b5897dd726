#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "platform/audio/AudioCaptureSystem.hpp"
#include "platform/audio/AudioPlaybackSystem.hpp"
#include "relay/AudioChunkStreamer.hpp"
#include "shared/ProbeOptions.hpp"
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

/// One whole capture run on the shared pool: set-up, room, run, tear-down. Never returns:
/// every path ends the process (statuses 0, 3, 4, or the failure exit).
boost::asio::awaitable<void> runCaptureSession(ProbeOptions options, WorkerQueues queues,
                                               CaptureAudio audio,
                                               StreamerEnvironment streamerEnvironment = {});

/// The capture worker role on this desktop's PipeWire server. Ends the process itself with
/// the worker's exit status; without a sound server, a capture failure and status 6.
[[noreturn]] void runCapture(ProbeOptions options);

}  // namespace velmora
