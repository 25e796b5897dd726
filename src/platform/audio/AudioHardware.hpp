#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/AudioFormat.hpp"

namespace velmora {

/// Id of an object of the audio layer (a tap, an aggregate device, an audio process).
/// 0 is never a valid object.
using AudioObjectID = std::uint32_t;
inline constexpr AudioObjectID audioObjectUnknown = 0;

/// Status of an audio-layer operation: 0 for success, otherwise a four-character code, so
/// that failure texts read like "AudioDeviceStart failed ('stop'; OSStatus 1937010544).".
using OSStatus = std::int32_t;

/// The status codes the audio layer returns.
namespace AudioStatus {
inline constexpr OSStatus noError = 0;
/// The object does not exist, or is not ready yet (a tap whose format is still being
/// negotiated). Reading a tap's format again a little later may succeed.
inline constexpr OSStatus badObject = static_cast<OSStatus>(fourCharCode("!obj"));
/// A failure without a more specific code (also: an operation that produced no object).
inline constexpr OSStatus unspecified = static_cast<OSStatus>(fourCharCode("what"));
/// The operation is not allowed in the object's current state, or a required argument
/// (an IO callback, its client data) is missing.
inline constexpr OSStatus illegalOperation = static_cast<OSStatus>(fourCharCode("nope"));
/// The device id names no aggregate device.
inline constexpr OSStatus badDevice = static_cast<OSStatus>(fourCharCode("!dev"));
/// The sound server is gone: the connection failed or was lost.
inline constexpr OSStatus notRunning = static_cast<OSStatus>(fourCharCode("stop"));
/// The sound server refused the stream format.
inline constexpr OSStatus unsupportedFormat = static_cast<OSStatus>(fourCharCode("!dat"));
}  // namespace AudioStatus

/// What a tap does to the sound it captures on the machine's own output.
enum class TapMuteBehavior : std::int32_t {
    unmuted = 0,
    muted = 1,
    mutedWhenTapped = 2,
};

/// A process tap: a stereo mix-down of every process's playback except the excluded ones.
struct ProcessTapDescription {
    /// Audio process objects (see `AudioCaptureSystem::audioProcessObject`) whose sound is
    /// neither captured nor muted.
    std::vector<AudioObjectID> exclusionList;
    std::string name;
    bool isPrivate = true;
    TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
    /// Generated with the description (upper-case 8-4-4-4-12 text); names the tap in an
    /// aggregate device description.
    std::string uuid;
};

/// The dictionary an aggregate device is built from, one field per key.
struct AggregateDeviceDescription {
    std::string name;                     ///< "name"
    std::string uid;                      ///< "uid"
    bool isPrivate = true;                ///< "private"
    bool isStacked = false;               ///< "stacked"
    std::string mainSubDevice;            ///< "master"
    std::vector<std::string> subDevices;  ///< "subdevices"
    bool tapAutoStart = false;            ///< "tapautostart"
    std::vector<std::string> tapUIDs;     ///< "taps": the "uid" of each tap dictionary
};

/// Time of a buffer in an IO callback.
struct AudioTimeStamp {
    /// Position in frames since the device started.
    double sampleTime = 0.0;
    /// CLOCK_MONOTONIC nanoseconds (the host clock; timebase 1/1).
    std::uint64_t hostTime = 0;
};

/// The real-time IO callback of an aggregate device: (device, now, input buffers, input
/// time, output buffers, output time, client data) → status. Runs on the sound server's
/// real-time data thread: it must not block, allocate much, log or throw.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp& now,
                                       AudioBufferList inputData, const AudioTimeStamp& inputTime,
                                       AudioBufferList outputData, const AudioTimeStamp& outputTime,
                                       void* clientData);

/// Handle of a registered IO callback; 0 means none.
using AudioDeviceIOProcID = std::uint32_t;

}  // namespace velmora
