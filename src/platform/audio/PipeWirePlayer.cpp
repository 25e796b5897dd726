#include "platform/audio/PipeWireAudioImpl.hpp"

#include <spa/utils/result.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/audio/FloatInterleave.hpp"

namespace velmora {

using namespace pipewire;

namespace {

constexpr std::uint32_t maximumPlaybackChannels = SPA_AUDIO_MAX_CHANNELS;
constexpr std::uint32_t maximumBufferFrames = 1u << 22;
constexpr double playerRingSeconds = 4.0;
/// How far the output may drift from the buffers' own times before the player skips or pads
/// to get back: inside the 2 ms the local copy keeps to, and far above the jitter of the
/// times the sound server reports (the copy's beeps scatter by under 0.05 ms), so that a
/// steady copy is never cut.
constexpr std::int64_t realignBeyondNs = 1'500'000;
/// Buffers whose times wait for the real-time thread: the ring's 4 s at one 20 ms chunk each,
/// twice over. A buffer without room for its time follows the one before it.
constexpr std::size_t markCapacity = 512;

}  // namespace

// Player: plays scheduled float buffers back to back on the default output, and, for buffers
// scheduled with a time, keeps to those times. It renders from the tap's node when there is one
// in its format, and from an output stream of its own otherwise.

class PipeWireAudio::Impl::Player final : public AudioPlayer, public LocalCopy {
public:
    Player(Impl& impl, PlaybackFormat format)
        : impl_(impl),
          format_(format),
          capacityFrames_(
              static_cast<std::uint64_t>(std::ceil(format.sampleRate * playerRingSeconds))),
          ring_(static_cast<std::size_t>(capacityFrames_) * format.channels) {}

    ~Player() override {
        Lock lock(impl_.loop);
        disconnectLocked();
    }

    std::optional<std::string> startEngine() override {
        Lock lock(impl_.loop);
        if (!impl_.connected) return std::string("The PipeWire sound server is not running.");
        if (host_ != nullptr) {
            running_.store(true, std::memory_order_release);
            return std::nullopt;
        }
        if (stream_ != nullptr && !failed_) {
            pw_stream_set_active(stream_, true);
            running_.store(true, std::memory_order_release);
            return std::nullopt;
        }
        disconnectLocked();
        failed_ = false;
        lastError_.clear();
        // On the tap's node when there is one in this format, already linked to the output: one
        // wake-up per cycle for both.
        if (Tap* host = impl_.localCopyHost(format_.sampleRate, format_.channels)) {
            host_ = host;
            host->localCopy.store(this, std::memory_order_release);
            running_.store(true, std::memory_order_release);
            return std::nullopt;
        }
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            "Music", PW_KEY_NODE_NAME, "velmora.monitor", PW_KEY_NODE_DESCRIPTION,
            "Velmora local monitor", PW_KEY_APP_NAME, "Velmora", PW_KEY_NODE_GROUP,
            impl_.group.c_str(), PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &Player::onStateChanged;
            e.process = &Player::onProcess;
            return e;
        }();
        stream_ = pw_stream_new(impl_.core, "Velmora local monitor", props);
        if (stream_ == nullptr) return std::string("PipeWire could not create a playback stream.");
        pw_stream_add_listener(stream_, &listener_, &events, this);
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[1] = {buildRawFormat(
            &builder, SPA_AUDIO_FORMAT_F32,
            static_cast<std::uint32_t>(std::lround(format_.sampleRate)), format_.channels)};
        int result = pw_stream_connect(
            stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
        if (result < 0) {
            std::string error =
                std::string("PipeWire refused the playback stream: ") + spa_strerror(result) + ".";
            disconnectLocked();
            return error;
        }
        // Wait (bounded) for the stream to be set up, so a refusal comes back as an error.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!ready_ && !failed_ && impl_.connected &&
               std::chrono::steady_clock::now() < deadline) {
            timespec abstime{};
            pw_thread_loop_get_time(impl_.loop, &abstime, 50 * SPA_NSEC_PER_MSEC);
            pw_thread_loop_timed_wait_full(impl_.loop, &abstime);
        }
        if (failed_) {
            std::string error = "The PipeWire playback stream failed: " + lastError_;
            disconnectLocked();
            return error;
        }
        running_.store(true, std::memory_order_release);
        return std::nullopt;
    }

    // Without the loop lock: the local copy asks for every chunk, from a thread that must
    // never wait for the sound server.
    bool isEngineRunning() override {
        return running_.load(std::memory_order_acquire) && impl_.connected.load();
    }

    void stopEngine() override {
        Lock lock(impl_.loop);
        disconnectLocked();
    }

    void reconnectOutput() override {
        // The stream follows the default output by itself: WirePlumber moves streams without a
        // target of their own when the default changes. The tap's node is moved by the layer.
    }

    void detached() override {
        host_ = nullptr;
        running_.store(false, std::memory_order_release);
    }

    void scheduleBuffer(const AudioPCMBuffer& buffer) override {
        if (buffer.format().channels != format_.channels) return;
        const std::uint32_t channels = format_.channels;
        std::uint64_t write = writeFrame_.load(std::memory_order_relaxed);
        std::uint64_t read = std::max(readFrame_.load(std::memory_order_acquire),
                                      discardTo_.load(std::memory_order_relaxed));
        // A backlog of several seconds means nobody is listening: the newest audio is dropped
        // rather than growing without bound.
        std::uint64_t room =
            capacityFrames_ - std::min<std::uint64_t>(write - read, capacityFrames_);
        std::uint32_t frames =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.frameLength(), room));
        // At most two runs of slots (before and after the ring wraps), so no division per
        // sample: this runs for every chunk on the thread that also feeds the relay.
        boost::container::small_vector<const float*, 8> planes;
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            planes.push_back(buffer.floatChannelData(channel).data());
        }
        std::uint32_t copied = 0;
        while (copied < frames) {
            const auto slot = static_cast<std::size_t>((write + copied) % capacityFrames_);
            const auto run = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(frames - copied, capacityFrames_ - slot));
            interleaveFloat(planes, copied, run, ring_.data() + slot * channels);
            copied += run;
        }
        writeFrame_.store(write + frames, std::memory_order_release);
    }

    void scheduleBufferAt(const AudioPCMBuffer& buffer, std::uint64_t hostTime) override {
        if (buffer.format().channels != format_.channels) return;
        const std::uint64_t first = writeFrame_.load(std::memory_order_relaxed);
        scheduleBuffer(buffer);
        if (writeFrame_.load(std::memory_order_relaxed) == first) return;
        // Published before the frames would be enough; after them is as good, since the
        // real-time thread only uses a time once it reads the frame it belongs to.
        const std::uint64_t written = marksWritten_.load(std::memory_order_relaxed);
        if (written - marksRead_.load(std::memory_order_acquire) >= markCapacity) return;
        marks_[written % markCapacity] = {
            first, static_cast<std::int64_t>(hostTime) + impl_.reportedOutputLatencyNs.load()};
        marksWritten_.store(written + 1, std::memory_order_release);
    }

    void play() override { mode_.store(Mode::playing, std::memory_order_release); }

    void play(std::uint64_t hostTime) override {
        heardAtNs_.store(static_cast<std::int64_t>(hostTime) + impl_.reportedOutputLatencyNs.load(),
                         std::memory_order_relaxed);
        mode_.store(Mode::waiting, std::memory_order_release);
    }

    void stopPlayer() override {
        mode_.store(Mode::idle, std::memory_order_release);
        discardTo_.store(writeFrame_.load(std::memory_order_relaxed), std::memory_order_release);
    }

private:
    enum class Mode { idle, waiting, playing };

    /// A frame of the ring and when it is to be heard (CLOCK_MONOTONIC ns).
    struct Mark {
        std::uint64_t frame = 0;
        std::int64_t heardNs = 0;
    };

    /// Real-time thread: makes the latest time at or before `read` the anchor.
    void takeMarks(std::uint64_t read) {
        std::uint64_t taken = marksRead_.load(std::memory_order_relaxed);
        const std::uint64_t written = marksWritten_.load(std::memory_order_acquire);
        while (taken < written && marks_[taken % markCapacity].frame <= read) {
            anchor_ = marks_[taken % markCapacity];
            hasAnchor_ = true;
            ++taken;
        }
        marksRead_.store(taken, std::memory_order_release);
    }

    /// Real-time thread: where the next buffer with a time begins, after `takeMarks`.
    std::optional<std::uint64_t> nextMarkFrame() const {
        const std::uint64_t taken = marksRead_.load(std::memory_order_relaxed);
        if (taken == marksWritten_.load(std::memory_order_acquire)) return std::nullopt;
        return marks_[taken % markCapacity].frame;
    }

    /// Real-time thread: how many ns after its time the frame at `read` would be heard if
    /// written at `heardNs`; none without a time for it (scheduled without, or before a stop).
    std::optional<std::int64_t> driftNs(std::uint64_t read, std::uint64_t discardTo,
                                        std::int64_t heardNs) const {
        if (!hasAnchor_ || anchor_.frame < discardTo || anchor_.frame > read) return std::nullopt;
        const double due = static_cast<double>(anchor_.heardNs) +
                           static_cast<double>(read - anchor_.frame) * 1e9 / format_.sampleRate;
        return heardNs - static_cast<std::int64_t>(due);
    }

    void disconnectLocked() {
        running_.store(false, std::memory_order_release);
        if (host_ != nullptr) Impl::stopLocalCopy(*host_);
        if (stream_ != nullptr) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        ready_ = false;
    }

    static void onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state,
                               const char* error) {
        auto* self = static_cast<Player*>(data);
        if (state == PW_STREAM_STATE_ERROR) {
            self->failed_ = true;
            self->running_.store(false, std::memory_order_release);
            self->lastError_ = error != nullptr ? error : "unknown error";
        } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->ready_ = true;
        }
        pw_thread_loop_signal(self->impl_.loop, false);
    }

public:
    void render(float* out, std::uint32_t frames, std::int64_t heardNs) override {
        const std::uint32_t channels = format_.channels;
        const std::uint32_t stride = channels * sizeof(float);
        // Lock-free: the owner's thread may be descheduled at any moment, and this thread must
        // never wait for it.
        std::uint32_t written = 0;
        Mode mode = mode_.load(std::memory_order_acquire);
        std::uint64_t read = std::max(readFrame_.load(std::memory_order_relaxed),
                                      discardTo_.load(std::memory_order_acquire));
        std::uint64_t write = writeFrame_.load(std::memory_order_acquire);
        // Taken in every mode, so that times of discarded buffers never fill the marks.
        takeMarks(read);
        if (mode == Mode::waiting) {
            double leadFrames =
                static_cast<double>(heardAtNs_.load(std::memory_order_relaxed) - heardNs) *
                format_.sampleRate / 1e9;
            if (leadFrames >= frames) {
                written = 0;  // the start lies beyond this buffer: all silence
            } else {
                written = static_cast<std::uint32_t>(std::max(0.0, std::round(leadFrames)));
                Mode expected = Mode::waiting;
                // A stop that came in the meantime wins.
                if (mode_.compare_exchange_strong(expected, Mode::playing,
                                                  std::memory_order_acq_rel)) {
                    mode = Mode::playing;
                } else {
                    mode = expected;
                }
            }
            if (mode != Mode::playing) written = 0;
            std::memset(out, 0, static_cast<std::size_t>(written) * stride);
        }
        if (mode == Mode::playing) {
            // Back to back, a missed cycle of the output leaves the copy late for good and a
            // gap in the capture leaves it early: the buffers' own times bring it back. They
            // are checked where a cycle starts (unless the start was placed in it just now)
            // and where a buffer starts.
            const std::uint64_t discardTo = discardTo_.load(std::memory_order_relaxed);
            const std::uint64_t capacity = capacityFrames_;
            const double rate = format_.sampleRate;
            constexpr std::uint64_t nowhere = ~std::uint64_t{0};
            std::uint64_t checkAt = written == 0 ? read : nowhere;
            while (written < frames && read < write) {
                takeMarks(read);
                if (hasAnchor_ && anchor_.frame == read && checkAt != read) {
                    checkAt = read;
                }
                if (checkAt == read) {
                    checkAt = nowhere;
                    const auto at = heardNs + static_cast<std::int64_t>(
                                                  static_cast<double>(written) * 1e9 / rate);
                    if (auto drift = driftNs(read, discardTo, at)) {
                        const double driftFrames = static_cast<double>(*drift) * rate / 1e9;
                        // A correction cut short by the end of the data or of the cycle goes
                        // on to the sample, not just back under the threshold.
                        const std::int64_t beyond = realigning_ ? 0 : realignBeyondNs;
                        realigning_ = false;
                        if (std::fabs(driftFrames) >= 0.5 && *drift > beyond) {
                            const auto skip = static_cast<std::uint64_t>(std::llround(driftFrames));
                            realigning_ = skip > write - read;
                            read += std::min(skip, write - read);
                            continue;
                        }
                        if (std::fabs(driftFrames) >= 0.5 && *drift < -beyond) {
                            const double wanted = std::round(-driftFrames);
                            const auto room = static_cast<double>(frames - written);
                            realigning_ = wanted > room;
                            const auto pad = static_cast<std::uint32_t>(std::min(wanted, room));
                            std::memset(out + static_cast<std::size_t>(written) * channels, 0,
                                        static_cast<std::size_t>(pad) * stride);
                            written += pad;
                            if (written == frames) break;
                        }
                    }
                }
                // Up to the next buffer's start at most, where its time is checked.
                const std::uint64_t slot = read % capacity;
                std::uint64_t run =
                    std::min<std::uint64_t>({frames - written, write - read, capacity - slot});
                if (auto next = nextMarkFrame()) run = std::min(run, *next - read);
                std::memcpy(out + static_cast<std::size_t>(written) * channels,
                            ring_.data() + slot * channels, static_cast<std::size_t>(run) * stride);
                written += static_cast<std::uint32_t>(run);
                read += run;
            }
        } else {
            written = 0;
        }
        readFrame_.store(read, std::memory_order_release);
        if (written < frames) {
            std::memset(out + static_cast<std::size_t>(written) * channels, 0,
                        static_cast<std::size_t>(frames - written) * stride);
        }
    }

private:
    static void onProcess(void* data) {
        auto* self = static_cast<Player*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (buffer == nullptr) return;
        spa_buffer* spa = buffer->buffer;
        if (spa->n_datas == 0 || spa->datas[0].data == nullptr) {
            pw_stream_queue_buffer(self->stream_, buffer);
            return;
        }
        const std::uint32_t channels = self->format_.channels;
        const std::uint32_t stride = channels * sizeof(float);
        std::uint32_t frames = spa->datas[0].maxsize / stride;
        if (buffer->requested > 0 && buffer->requested < frames) {
            frames = static_cast<std::uint32_t>(buffer->requested);
        }
        auto* out = static_cast<float*>(spa->datas[0].data);

        pw_time time{};
        pw_stream_get_time_n(self->stream_, &time, sizeof(time));
        // When the first sample written now will be heard: the cycle's time, plus the path to
        // the device, plus what the resampler and the stream still hold, plus one cycle: a
        // stream's buffer is consumed in the graph cycle after the one that asked for it.
        std::int64_t heardNs = time.now;
        if (time.rate.denom != 0) {
            heardNs += static_cast<std::int64_t>(static_cast<double>(time.delay) * 1e9 *
                                                 time.rate.num / time.rate.denom);
        }
        heardNs += static_cast<std::int64_t>(
            static_cast<double>(time.buffered + time.queued / stride + frames) * 1e9 /
            self->format_.sampleRate);

        self->render(out, frames, heardNs);
        spa->datas[0].chunk->offset = 0;
        spa->datas[0].chunk->stride = static_cast<std::int32_t>(stride);
        spa->datas[0].chunk->size = frames * stride;
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    Impl& impl_;
    PlaybackFormat format_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    Tap* host_ = nullptr;  // the tap whose node plays us, if any (loop lock)
    bool ready_ = false;
    bool failed_ = false;
    /// Started, not failed and not torn down: `stream_ != nullptr && !failed_` kept where it
    /// can be read without the loop lock.
    std::atomic<bool> running_{false};
    std::string lastError_;

    // Shared with the real-time thread, without locks: one writer (the owner) and one reader
    // (the real-time thread) of a ring of interleaved frames; positions count frames forever.
    std::uint64_t capacityFrames_;
    std::vector<float> ring_;
    std::atomic<std::uint64_t> writeFrame_{0};
    std::atomic<std::uint64_t> readFrame_{0};
    std::atomic<std::uint64_t> discardTo_{0};  // frames before it were discarded by a stop
    std::atomic<Mode> mode_{Mode::idle};
    std::atomic<std::int64_t> heardAtNs_{0};
    // The buffers' times: the owner writes, the real-time thread reads; counts only grow.
    std::array<Mark, markCapacity> marks_{};
    std::atomic<std::uint64_t> marksWritten_{0};
    std::atomic<std::uint64_t> marksRead_{0};
    // Real-time thread only.
    Mark anchor_{};
    bool hasAnchor_ = false;
    bool realigning_ = false;  // a skip or pad is under way over more than one cycle
};

// --- playback side ---

std::optional<PlaybackFormat> PipeWireAudio::makePlaybackFormat(double sampleRate,
                                                                std::uint32_t channels) {
    if (channels == 0 || channels > maximumPlaybackChannels) return std::nullopt;
    if (!std::isfinite(sampleRate) || sampleRate < 1.0 || sampleRate > 1'000'000.0) {
        return std::nullopt;
    }
    return PlaybackFormat{sampleRate, channels};
}

std::optional<AudioPCMBuffer> PipeWireAudio::makePCMBuffer(const PlaybackFormat& format,
                                                           std::uint32_t frameCapacity) {
    if (frameCapacity == 0 || frameCapacity > maximumBufferFrames) return std::nullopt;
    if (format.channels == 0 || format.channels > maximumPlaybackChannels) return std::nullopt;
    return AudioPCMBuffer(format, frameCapacity);
}

std::unique_ptr<AudioPlayer> PipeWireAudio::makePlayer(const PlaybackFormat& format) {
    return std::make_unique<Impl::Player>(*impl_, format);
}

}  // namespace velmora
