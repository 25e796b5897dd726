#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioPlaybackSystem.hpp"

namespace velmora {

/// The audio engine would not start; not a `ProbeError`, so the worker reports it as
/// unexpected.
class AudioEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Plays the captured sound on the current default output, late by the lead-in, so that the
/// person at the computer hears each chunk at the moment the listeners do.
///
/// Owns a serial queue, "com.velmora.tandrelle.monitor", on which every change of its state
/// after creation happens: a thread of its own, or a strand on a context that some thread
/// already runs (the worker gives it the streamer's, so handing a chunk over wakes no other
/// thread). The first chunk starts the player so that it is heard at the chunk's play time;
/// later chunks play back to back after it, each with its own play time, which the player keeps
/// to when it drifts (see `AudioPlayer::scheduleBufferAt`). A change of the default output stops
/// the player; the next chunk starts it again on the new output.
///
/// Nothing on the queue waits for the sound server: starting the engine and following an
/// output change can take seconds, so they run on a thread of their own ("velmora-engine")
/// while the queue, perhaps the streamer's, goes on. Chunks that arrive meanwhile are dropped,
/// and the first one after it starts the player again at its own play time.
class MacAudioMonitor : public std::enable_shared_from_this<MacAudioMonitor> {
public:
    /// Receives each complete status line; `writeStandardError` in the worker.
    using LineWriter = std::function<void(std::string_view)>;

    /// Creates the monitor for the tap's format and starts the engine (the player waits for the
    /// first chunk). Writes the ready line. Throws `ProbeError::unsupportedFormat` when the
    /// layer refuses the format, `AudioEngineError` when the engine does not start. The audio
    /// layer must outlive the monitor. With `queueContext` the queue is a strand on it; that
    /// context must be run by some thread whenever `stop()` is called. Without it the queue
    /// gets a thread of its own. Called once by the capture session.
    static std::shared_ptr<MacAudioMonitor> create(AudioPlaybackSystem& audio,
                                                   const AudioStreamBasicDescription& tapFormat,
                                                   LineWriter writeLine = {},
                                                   boost::asio::io_context* queueContext = nullptr);

    /// Stops (if `stop()` has not run and this is not the queue) and ends the queue's own
    /// thread, if it has one; work still waiting on the queue is dropped.
    ~MacAudioMonitor();

    MacAudioMonitor(const MacAudioMonitor&) = delete;
    MacAudioMonitor& operator=(const MacAudioMonitor&) = delete;

    /// Hands over one chunk: `pcm` is interleaved signed 16-bit little-endian PCM with the
    /// tap's channel count (frames = size ÷ (channels × 2)); `playAtLocalMs` is the local
    /// uptime in ms (`monotonicUptimeMs()`) at which its first frame must be heard. Returns at
    /// once; the work runs on the monitor's queue, in call order. While
    /// `maximumWaitingChunks` already wait for the queue, the chunk is dropped. Called by the
    /// streamer, from its queue, for every chunk.
    void enqueue(std::vector<std::uint8_t> pcm, double playAtLocalMs);

    /// Chunks handed over and not yet handled on the queue. Any thread.
    std::size_t waitingChunks() const { return waitingChunks_.load(std::memory_order_relaxed); }
    /// Half a second of audio: a queue further behind than that plays stale sound anyway.
    static constexpr std::size_t maximumWaitingChunks = 25;

    /// Stops playback and the engine; returns when they have stopped (after an engine start or
    /// output change under way, at most the layer's start limit). Every later chunk and output
    /// change is ignored. Called once by the capture session's tear-down; never from the
    /// monitor's queue.
    void stop();

    /// (latency + safety offset + buffer size, in frames) ÷ nominal rate × 1000 for the default
    /// output; 0 when there is none, a figure cannot be read, or its rate is not positive.
    /// Any thread.
    static double estimatedOutputLatencyMs(AudioPlaybackSystem& audio);

    /// The host time at a local uptime in ms; never below 0. Any thread.
    std::uint64_t audioTime(double localUptimeMs) const;
    /// Signed ms from now until a host time; negative when it lies in the past. Any thread.
    double millisecondsUntil(std::uint64_t hostTime) const;
    /// Interleaved PCM16 → one float array per channel (sample ÷ 32768); none when `pcm` is
    /// empty, does not fit the channel layout, or the layer refuses the buffer. Any thread.
    std::optional<AudioPCMBuffer> makeBuffer(std::span<const std::uint8_t> pcm) const;

    /// The output device or its format changed. Any thread; posts to the queue.
    void handleOutputConfigurationChange();

private:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    MacAudioMonitor(AudioPlaybackSystem& audio, const AudioStreamBasicDescription& tapFormat,
                    LineWriter writeLine, boost::asio::io_context* queueContext);

    /// Runs `work` on the queue, after everything posted before it.
    template <typename Work>
    void onQueueDo(Work work);

    /// Runs `work` on the queue and returns when it has run (at once when nothing runs the
    /// queue any more). Never from the queue.
    template <typename Work>
    void onQueueWait(Work work);

    void enqueueLocked(const std::vector<std::uint8_t>& pcm, double playAtLocalMs);
    void handleOutputConfigurationChangeLocked();
    /// Stops the player and hands an engine start (after an output change: a reconnection
    /// and a new latency estimate first) to the engine thread.
    void switchEngineLocked(bool outputChanged);
    /// Engine thread: the slow part of `switchEngineLocked`.
    void switchEngine(bool outputChanged);
    void endEngineThread();
    void stopLocked();
    bool onQueue() const;

    AudioPlaybackSystem& audio_;
    LineWriter writeLine_;

    // The queue: a strand on the caller's context or on `ownContext_`, run by `queueThread_`.
    std::unique_ptr<boost::asio::io_context> ownContext_;
    Strand queue;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        queueWork_;
    std::thread queueThread_;
    std::atomic<std::size_t> waitingChunks_{0};

    // The engine thread: starts and output changes, one at a time. The thread shares the
    // context, which must outlive a monitor whose last owner lets go on that very thread.
    std::shared_ptr<boost::asio::io_context> engineContext_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        engineWork_;
    std::thread engineThread_;

    // The engine and its player node in one: it renders to the default output.
    std::unique_ptr<AudioPlayer> player;
    PlaybackFormat format;
    double sampleRate = 0.0;
    std::uint32_t channels = 0;
    double outputLatencyMs = 0.0;
    bool started = false;
    bool stopping = false;
    bool engineBusy = false;  // a start or an output change is under way on the engine thread
    bool outputChangePending = false;  // an output change came during that switch
    std::optional<OutputListenerID> configurationObserver;
    bool stopped_ = false;  // stop() has completed; caller's thread only
};

}  // namespace velmora
