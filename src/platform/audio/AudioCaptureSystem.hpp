#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioHardware.hpp"

namespace velmora {

/// Handle of a tap-format listener; 0 means none.
using TapFormatListenerID = std::uint32_t;

/// The capture side of the audio layer: process taps, aggregate devices and their IO
/// callbacks. Every operation may be called from any thread except the real-time IO
/// callback; the implementation serialises them.
class AudioCaptureSystem {
public:
    virtual ~AudioCaptureSystem() = default;

    /// Creates a process tap. Status 0 and a non-zero `tapID` mean a usable tap.
    virtual OSStatus createProcessTap(const ProcessTapDescription& description,
                                      AudioObjectID& tapID) = 0;

    /// Applies a new exclusion list and mute behaviour to a running tap. Returns the error's
    /// description on failure, none on success.
    virtual std::optional<std::string> setTapDescription(
        AudioObjectID tapID, const ProcessTapDescription& description) = 0;

    /// Releases a tap; whatever it muted plays on the normal output again.
    virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;

    /// Reads the tap's current stream format. `AudioStatus::badObject` while the tap's
    /// format is not known yet (just after creation) or when the tap does not exist.
    virtual OSStatus readTapFormat(AudioObjectID tapID, AudioStreamBasicDescription& format) = 0;

    /// Looks up the audio process object of a process id: status 0 with `objectID` 0 means
    /// the process is not known to the sound server (yet).
    virtual OSStatus audioProcessObject(pid_t pid, AudioObjectID& objectID) = 0;

    /// Calls `listener` on `executor` after each change of the tap's format.
    virtual OSStatus addTapFormatListener(AudioObjectID tapID,
                                          boost::asio::any_io_executor executor,
                                          std::function<void()> listener,
                                          TapFormatListenerID& listenerID) = 0;
    /// Removes a listener; a call already posted to its executor may still run.
    virtual OSStatus removeTapFormatListener(AudioObjectID tapID,
                                             TapFormatListenerID listenerID) = 0;

    /// Builds an aggregate device from a description. Its input streams are the taps named in
    /// `tapUIDs` that exist.
    virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                           AudioObjectID& deviceID) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID deviceID) = 0;

    /// Byte size of the device's list of input stream ids: 4 bytes per input stream.
    virtual OSStatus inputStreamsByteSize(AudioObjectID deviceID, std::uint32_t& byteSize) = 0;

    /// Registers `proc` with `clientData` on a device. Between `deviceStart` and
    /// `deviceStop` it is called on the real-time data thread with every captured buffer.
    virtual OSStatus createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc,
                                    void* clientData, AudioDeviceIOProcID& procID) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) = 0;

    /// Starts capture. A tap that mutes when tapped mutes from here on.
    virtual OSStatus deviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) = 0;
    /// Stops capture. On success no IO callback is running or will run, and a tap that mutes
    /// when tapped no longer mutes.
    virtual OSStatus deviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) = 0;
};

}  // namespace velmora
