#pragma once

#include <memory>
#include <string>

#include "platform/audio/AudioCaptureSystem.hpp"
#include "platform/audio/AudioPlaybackSystem.hpp"

namespace velmora {

/// The audio layer on the session's PipeWire server.
///
/// A tap is a sink (media.class Audio/Sink) the server runs for this process and removes with
/// it, read by one node of ours, "velmora.monitor", which in the same cycle plays a player in
/// the tap's format into the default output (other players get a stream of their own). While
/// the tap mutes, every other application's playback stream is re-targeted to it through
/// "target.object" on the "default" metadata (by the sink's serial), now and as new streams
/// appear; streams of the processes in its exclusion list stay where they are. A tap that
/// mutes when tapped mutes only while an aggregate device reads it (between `deviceStart` and
/// `deviceStop`).
/// Each re-target is marked with a "velmora.retarget" entry on the same stream that keeps
/// the stream's previous target: stopping capture, destroying the tap or destroying this
/// object restores it, and entries left by a process that was killed are swept when the
/// next one connects or creates a tap (WirePlumber has moved those streams back to the
/// default output already, as their target disappeared).
///
/// The tap and every player share one `node.group`, so one driver clocks capture and local
/// playback. The tap's IO callback runs on PipeWire's real-time data thread; everything else
/// runs under the layer's own thread loop. Public operations may be called from any thread
/// but that loop's callbacks.
class PipeWireAudio final : public AudioCaptureSystem, public AudioPlaybackSystem {
public:
    /// Connects to the PipeWire server of this session. On failure returns null and sets
    /// `errorDescription` to a text for people.
    static std::unique_ptr<PipeWireAudio> connect(std::string& errorDescription);
    ~PipeWireAudio() override;

    PipeWireAudio(const PipeWireAudio&) = delete;
    PipeWireAudio& operator=(const PipeWireAudio&) = delete;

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

    /// The `node.group` shared by taps and players.
    std::string nodeGroup() const;

    struct Impl;

private:
    explicit PipeWireAudio(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
