#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora {

/// Format of every playback buffer: 32-bit float, one buffer per channel.
struct PlaybackFormat {
    double sampleRate = 0.0;
    std::uint32_t channels = 0;
};

/// A float PCM buffer with one sample array per channel.
class AudioPCMBuffer {
public:
    AudioPCMBuffer(PlaybackFormat format, std::uint32_t frameCapacity)
        : format_(format),
          frameCapacity_(frameCapacity),
          samples_(static_cast<std::size_t>(frameCapacity) * format.channels) {}

    const PlaybackFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    /// Clamped to the capacity.
    void setFrameLength(std::uint32_t frames) {
        frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_;
    }
    /// Channel `channel`'s samples (frameCapacity of them).
    std::span<float> floatChannelData(std::uint32_t channel) {
        return {samples_.data() + static_cast<std::size_t>(channel) * frameCapacity_,
                frameCapacity_};
    }
    std::span<const float> floatChannelData(std::uint32_t channel) const {
        return {samples_.data() + static_cast<std::size_t>(channel) * frameCapacity_,
                frameCapacity_};
    }

private:
    PlaybackFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<float> samples_;
};

/// Figures of the default output device, each absent when it cannot be read.
struct AudioOutputFigures {
    std::optional<double> nominalSampleRate;
    std::optional<std::uint32_t> outputLatencyFrames;
    std::optional<std::uint32_t> safetyOffsetFrames;
    std::optional<std::uint32_t> bufferFrameSize;
};

/// Host time: nanoseconds per tick = numer ÷ denom.
struct HostTimebase {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
};

/// An engine with one player on the machine's current default output. Not thread-safe:
/// its owner calls it from one thread (or serial queue) at a time. Buffers are played
/// back to back in the order they were scheduled, unless their own times say otherwise.
class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;

    /// Starts rendering to the default output (silence until the player plays). Returns the
    /// error's description on failure.
    virtual std::optional<std::string> startEngine() = 0;
    virtual bool isEngineRunning() = 0;
    /// Stops rendering; scheduled buffers are kept.
    virtual void stopEngine() = 0;
    /// Follows a change of the default output device (the layer re-routes the player to the
    /// new device; the engine is started again with `startEngine`).
    virtual void reconnectOutput() = 0;

    /// Appends a buffer after the ones already scheduled. A buffer that does not fit the
    /// player's format is ignored.
    virtual void scheduleBuffer(const AudioPCMBuffer& buffer) = 0;
    /// Appends a buffer as `scheduleBuffer` does, with the host time at which its first frame
    /// is due at the output device (heard one output latency later, as for `play(hostTime)`).
    /// A player that keeps to these times skips or pads with silence when its output drifts
    /// from them by more than a few ms: after the output missed cycles, or when the buffers
    /// leave a gap or overlap in time. By default the time is ignored.
    virtual void scheduleBufferAt(const AudioPCMBuffer& buffer, std::uint64_t /*hostTime*/) {
        scheduleBuffer(buffer);
    }
    /// Starts the player now.
    virtual void play() = 0;
    /// Starts the player so that its first scheduled sample is presented to the output device
    /// at `hostTime`; it is heard one output latency later (the `AudioOutputFigures` this
    /// layer last reported for the default output).
    virtual void play(std::uint64_t hostTime) = 0;
    /// Stops the player and discards every scheduled buffer.
    virtual void stopPlayer() = 0;
};

using OutputListenerID = std::uint32_t;

/// The playback side of the audio layer, and the host clock. Callable from any thread
/// except the layer's own callbacks.
class AudioPlaybackSystem {
public:
    virtual ~AudioPlaybackSystem() = default;

    /// The standard float format at a rate and channel count, or none if the layer refuses it
    /// (0 channels, more than the server supports, a rate that is not positive and finite).
    virtual std::optional<PlaybackFormat> makePlaybackFormat(double sampleRate,
                                                             std::uint32_t channels) = 0;
    /// A buffer of `frameCapacity` frames in `format`, or none if the layer refuses.
    virtual std::optional<AudioPCMBuffer> makePCMBuffer(const PlaybackFormat& format,
                                                        std::uint32_t frameCapacity) = 0;
    /// An engine with its player in `format`, not started. The system must outlive it.
    virtual std::unique_ptr<AudioPlayer> makePlayer(const PlaybackFormat& format) = 0;

    /// Figures of the default output device; none when there is no default output.
    virtual std::optional<AudioOutputFigures> defaultOutputFigures() = 0;
    /// Name of the default output device as people know it; none when there is none.
    virtual std::optional<std::string> defaultOutputName() = 0;

    /// Calls `listener` after each change of the default output device or of its format. It
    /// runs on the layer's own thread: post elsewhere and return, never call into the layer.
    virtual OutputListenerID addDefaultOutputListener(std::function<void()> listener) = 0;
    /// After this returns, the listener is not running and will not be called again.
    virtual void removeDefaultOutputListener(OutputListenerID listenerID) = 0;

    /// The host clock: monotonic ticks and their timebase.
    virtual std::uint64_t currentHostTime() = 0;
    virtual HostTimebase hostTimebase() = 0;
};

}  // namespace velmora
