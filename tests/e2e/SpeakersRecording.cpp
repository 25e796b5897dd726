/*
 * Records the left channel of what the "speakers" sink plays, stamping blocks of samples with
 * their playing time, and supplies the test tones and measurements used around it. A PipeWire
 * thread runs `onProcess`, which appends to `left`, `frames` and `blocks`; the query methods read
 * these from the caller's thread under the same mutex. Callers wait until blocks arrive, then
 * until the moment of interest is recorded, and then ask for an onset or a slice. Times are
 * milliseconds on the monotonic clock PipeWire reports. The free functions write a stereo WAV and
 * measure sample vectors without touching the recording.
 */
#include "e2e/SpeakersRecording.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace velmora::test {
namespace {

constexpr double sampleRate = 48000.0;

}  // namespace

struct SpeakersRecording::Impl {
    // 5,760,000 frames, or 120 seconds of one channel at 48 kHz; samples beyond that are dropped.
    static constexpr std::size_t capacity = 48000 * 120;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};

    mutable std::mutex mutex;
    // Allocated at full size up front so that `onProcess` stores samples without allocating on the
    // realtime thread.
    std::vector<float> left = std::vector<float>(capacity);
    std::size_t frames = 0;
    // Ties an index in `left` to the time that sample was played; a block runs up to the next
    // block's `firstFrame`, or to `frames` for the last one.
    struct Block {
        std::size_t firstFrame;
        double playedAtMs;
    };
    std::vector<Block> blocks;

    static void onProcess(void* data) {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
        // No buffer was dequeued, so there is none to hand back; past this point the buffer must
        // reach `pw_stream_queue_buffer`, or the stream runs out of them.
        if (buffer == nullptr) return;
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data != nullptr && plane.chunk != nullptr) {
            pw_time time{};
            pw_stream_get_time_n(self->stream, &time, sizeof(time));
            double delayNs = 0.0;
            // A zero denominator means no usable rate, so the delay stays 0 instead of dividing by
            // zero. Otherwise a delay of 480 at rate 1/48000 becomes 10,000,000 ns, or 10 ms.
            if (time.rate.denom != 0) {
                delayNs = static_cast<double>(time.delay) * 1e9 * time.rate.num / time.rate.denom;
            }
            const auto* samples = reinterpret_cast<const float*>(
                static_cast<const std::uint8_t*>(plane.data) + plane.chunk->offset);
            // Interleaved stereo floats take 8 bytes a frame, so 2048 bytes give 256 frames.
            const std::size_t count = plane.chunk->size / (2 * sizeof(float));
            std::lock_guard guard(self->mutex);
            // Pushing only within the reserved capacity keeps the vector from reallocating here.
            // Once it is full, later samples are timed by counting on from the last block.
            if (self->blocks.size() < self->blocks.capacity()) {
                self->blocks.push_back(
                    {self->frames, (static_cast<double>(time.now) - delayNs) / 1e6});
            }
            for (std::size_t i = 0; i < count && self->frames < capacity; ++i) {
                // Even indices are the left channel.
                self->left[self->frames++] = samples[i * 2];
            }
        }
        pw_stream_queue_buffer(self->stream, buffer);
    }

    /// Calls `visit(time, sample)` for every recorded sample, in order. Holds the lock.
    template <typename Visit>
    void forEachSample(Visit visit) const {
        // The caller must already own `mutex`; it is not taken here, and locking it again inside
        // `visit` would deadlock. Returning false from `visit` ends the walk.
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const std::size_t end = b + 1 < blocks.size() ? blocks[b + 1].firstFrame : frames;
            for (std::size_t frame = blocks[b].firstFrame; frame < end; ++frame) {
                // Time restarts from the block's own stamp, so clock drift and gaps don't build up
                // over the recording. Frame 48 of a block lies 1 ms after its start.
                const double at =
                    blocks[b].playedAtMs +
                    static_cast<double>(frame - blocks[b].firstFrame) * 1000.0 / sampleRate;
                if (!visit(at, left[frame])) return;
            }
        }
    }
};

SpeakersRecording::SpeakersRecording() : impl_(std::make_unique<Impl>()) {
    pw_init(nullptr, nullptr);
    // Must happen before the stream connects, since `onProcess` adds blocks only within this
    // capacity.
    impl_->blocks.reserve(200000);
    impl_->loop = pw_thread_loop_new("speakers-recording", nullptr);
    impl_->context =
        pw_context_new(pw_thread_loop_get_loop(impl_->loop),
                       pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_thread_loop_start(impl_->loop);
    // The loop thread is already running, so the core and stream are set up under its lock.
    pw_thread_loop_lock(impl_->loop);
    impl_->core = pw_context_connect(impl_->context, nullptr, 0);
    // Without a connection `stream` stays null, no blocks arrive, and `waitUntilRunning` returns
    // false at its limit.
    if (impl_->core != nullptr) {
        // Static because the listener keeps a pointer to this table after the constructor returns.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = &Impl::onProcess;
            return e;
        }();
        // Capturing from a sink means listening to what it plays. The latency asks for 256-frame
        // blocks, about 5.3 ms, and the stream isn't moved elsewhere if its target disappears.
        impl_->stream = pw_stream_new(
            impl_->core, "velmora e2e speakers recording",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                              PW_KEY_TARGET_OBJECT, "speakers", PW_KEY_STREAM_CAPTURE_SINK, "true",
                              PW_KEY_NODE_LATENCY, "256/48000", PW_KEY_NODE_DONT_RECONNECT, "true",
                              nullptr));
        pw_stream_add_listener(impl_->stream, &impl_->listener, &events, impl_.get());
        std::uint8_t storage[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000;
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        // The built format lives in `storage`, which must stay in scope until the connect call
        // below.
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
#pragma GCC diagnostic pop
        pw_stream_connect(
            impl_->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
    }
    pw_thread_loop_unlock(impl_->loop);
}

SpeakersRecording::~SpeakersRecording() {
    // Stream and core go first, under the lock, while the thread still runs. The lock is then
    // released because stopping joins that thread, and the context is destroyed before the loop it
    // uses.
    pw_thread_loop_lock(impl_->loop);
    if (impl_->stream != nullptr) {
        spa_hook_remove(&impl_->listener);
        pw_stream_destroy(impl_->stream);
    }
    if (impl_->core != nullptr) pw_core_disconnect(impl_->core);
    pw_thread_loop_unlock(impl_->loop);
    pw_thread_loop_stop(impl_->loop);
    pw_context_destroy(impl_->context);
    pw_thread_loop_destroy(impl_->loop);
}

bool SpeakersRecording::waitUntilRunning(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(impl_->mutex);
            // Asks for at least 11 blocks, about 59 ms at 256 frames each, so a single early block
            // doesn't count as running. The inner scope frees the mutex before sleeping.
            if (impl_->blocks.size() > 10) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<double> SpeakersRecording::recordedUntilMs() const {
    std::lock_guard guard(impl_->mutex);
    if (impl_->blocks.empty()) return std::nullopt;
    const auto& last = impl_->blocks.back();
    // Gives the end of the newest block: 256 frames starting at 1000 ms yield about 1005.3 ms.
    return last.playedAtMs +
           static_cast<double>(impl_->frames - last.firstFrame) * 1000.0 / sampleRate;
}

bool SpeakersRecording::waitUntilRecorded(double localMs, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Checked before the deadline, so even a zero limit tests once. `recordedUntilMs` locks
        // the mutex itself, so it must not be held here.
        if (auto until = recordedUntilMs(); until && *until >= localMs) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<double> SpeakersRecording::onsetAfter(double fromMs, float threshold) const {
    std::lock_guard guard(impl_->mutex);
    std::optional<double> onset;
    impl_->forEachSample([&](double at, float sample) {
        // The level must exceed the threshold, not just equal it; the result stays empty if no
        // sample does.
        if (at >= fromMs && std::fabs(sample) > threshold) {
            onset = at;
            return false;
        }
        return true;
    });
    return onset;
}

std::vector<float> SpeakersRecording::samplesBetween(double fromMs, double toMs) const {
    std::lock_guard guard(impl_->mutex);
    std::vector<float> samples;
    impl_->forEachSample([&](double at, float sample) {
        // The range is half-open, so adjacent slices don't share a sample, and the walk stops at
        // the first sample at or past `toMs`.
        if (at >= fromMs && at < toMs) samples.push_back(sample);
        return at < toMs;
    });
    return samples;
}

std::string writeToneFile(const std::vector<ToneSegment>& segments) {
    static int counter = 0;
    // The process id and the counter keep names apart between test processes and between calls.
    const auto folder =
        std::filesystem::temp_directory_path() / ("velmora-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / ("tone-" + std::to_string(counter++) + ".wav")).string();
    std::vector<std::int16_t> samples;
    for (const auto& segment : segments) {
        const auto frames = static_cast<std::size_t>(std::lround(segment.seconds * sampleRate));
        for (std::size_t i = 0; i < frames; ++i) {
            // Phase restarts at zero for each segment. `level` must stay within -1 to 1 to fit 16
            // bits; a peak at 0.5 becomes 16384.
            const double value =
                segment.level * std::sin(2.0 * M_PI * segment.frequency * i / sampleRate);
            const auto sample = static_cast<std::int16_t>(std::lround(value * 32767.0));
            samples.push_back(sample);
            samples.push_back(sample);
        }
    }
    auto put32 = [](std::ofstream& out, std::uint32_t value) {
        out.write(reinterpret_cast<const char*>(&value), 4);
    };
    auto put16 = [](std::ofstream& out, std::uint16_t value) {
        out.write(reinterpret_cast<const char*>(&value), 2);
    };
    // `samples` already holds both channels, so one second is 96,000 values and 192,000 bytes.
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    // The 36 covers what follows this field before the samples: 4 bytes of "WAVE", 24 of format
    // chunk and 8 of data header.
    put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 2);
    put32(out, 48000);
    put32(out, 48000 * 4);
    put16(out, 4);
    put16(out, 16);
    out.write("data", 4);
    put32(out, dataBytes);
    out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
    return path;
}

double tonePowerAt(const std::vector<float>& samples, double rate, double frequency) {
    if (samples.empty()) return 0.0;
    // Goertzel's recurrence measures a single frequency in one pass, keeping just two past values
    // instead of computing a whole spectrum.
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
    double previous = 0.0, beforePrevious = 0.0;
    for (float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious -
                         coefficient * previous * beforePrevious;
    const double n = static_cast<double>(samples.size());
    // Dividing by n squared makes the result independent of length: over whole cycles, a sine of
    // amplitude A gives A²/4, so 0.5 gives 0.0625.
    return power / (n * n);
}

float peakLevel(const std::vector<float>& samples) {
    // Starting from zero makes an empty vector report silence.
    float peak = 0.0f;
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    return peak;
}

}  // namespace velmora::test
