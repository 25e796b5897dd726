#include "relay/AudioChunkStreamer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <csignal>
#include <future>
#include <random>

#include <unistd.h>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioFrame.hpp"
#include "worker/PCMConversion.hpp"
#include "worker/StandardError.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

StreamerEnvironment withDefaults(StreamerEnvironment environment) {
    if (!environment.writeStatus) environment.writeStatus = writeStandardError;
    // Sent to the process, not raised on this thread: the worker's pool threads keep SIGINT
    // blocked, so only the main queue's thread can take it.
    if (!environment.raiseInterrupt) {
        environment.raiseInterrupt = [] { ::kill(::getpid(), SIGINT); };
    }
    return environment;
}

}  // namespace

std::size_t AudioChunkStreamer::framesPerChunk(double sampleRate) {
    // std::llround rounds halves away from zero: 11 025 Hz gives 221 frames, not 220.
    auto frames = std::llround(sampleRate * 0.02);
    return frames < 1 ? 1 : static_cast<std::size_t>(frames);
}

double AudioChunkStreamer::backoffMs(int attempt) {
    double base = 6000.0;
    if (attempt < 1) attempt = 1;
    if (attempt <= 5) base = std::min(400.0 * std::pow(2.0, attempt - 1), 6000.0);
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_real_distribution<double> jitter(0.0, std::nextafter(0.2 * base, 1e9));
    return base + std::min(jitter(generator), 0.2 * base);
}

std::shared_ptr<AudioChunkStreamer> AudioChunkStreamer::create(
    executor_type pool, std::string url, const AudioStreamBasicDescription& format,
    double playbackLeadInMs, ChunkMonitor monitor, StreamerEnvironment environment) {
    return std::shared_ptr<AudioChunkStreamer>(
        new AudioChunkStreamer(std::move(pool), std::move(url), format, playbackLeadInMs,
                               std::move(monitor), std::move(environment)));
}

AudioChunkStreamer::AudioChunkStreamer(executor_type pool, std::string url,
                                       const AudioStreamBasicDescription& format,
                                       double playbackLeadInMs, ChunkMonitor monitor,
                                       StreamerEnvironment environment)
    : url(std::move(url)),
      format(format),
      sampleRate_(static_cast<int>(std::lround(format.sampleRate))),
      channels_(static_cast<int>(format.channelsPerFrame)),
      bytesPerChunk_(framesPerChunk(format.sampleRate) * format.channelsPerFrame * 2),
      maximumCaptureBacklogBytes_(8 * bytesPerChunk_),
      playbackLeadInMs(playbackLeadInMs),
      monitor(std::move(monitor)),
      environment(withDefaults(std::move(environment))),
      pool(pool),
      queue(asio::make_strand(pool)) {}

template <typename Work>
auto AudioChunkStreamer::runOnQueue(Work work) -> decltype(work()) {
    using Result = decltype(work());
    if (queue.running_in_this_thread()) return work();
    std::packaged_task<Result()> task(std::move(work));
    auto result = task.get_future();
    asio::post(queue, [&task] { task(); });
    return result.get();
}

void AudioChunkStreamer::writeStatus(const std::string& line) const {
    environment.writeStatus(line);
}

// --- Chunk pipeline ---------------------------------------------------------------------

void AudioChunkStreamer::enqueue(AudioBufferList bufferList) {
    auto pcm = makeInterleavedPCM16(bufferList, format);
    if (!pcm || pcm->empty()) return;
    {
        std::lock_guard guard(backlogLock);
        if (pendingCaptureBytes + pcm->size() > maximumCaptureBacklogBytes_) {
            ++droppedCaptureBuffers;
            return;
        }
        pendingCaptureBytes += pcm->size();
    }
    asio::post(queue, [self = shared_from_this(), pcm = std::move(*pcm)]() mutable {
        self->takeCaptureLocked(std::move(pcm));
    });
}

void AudioChunkStreamer::takeCaptureLocked(std::vector<std::uint8_t> pcm) {
    {
        std::lock_guard guard(backlogLock);
        pendingCaptureBytes -= pcm.size();
    }
    if (stopping) return;
    pcmBuffer.insert(pcmBuffer.end(), pcm.begin(), pcm.end());
    const std::size_t frameBytes = static_cast<std::size_t>(channels_) * 2;
    std::size_t offset = 0;
    while (pcmBuffer.size() - offset >= bytesPerChunk_) {
        std::vector<std::uint8_t> chunk(
            pcmBuffer.begin() + static_cast<std::ptrdiff_t>(offset),
            pcmBuffer.begin() + static_cast<std::ptrdiff_t>(offset + bytesPerChunk_));
        offset += bytesPerChunk_;
        enqueueChunkLocked(bytesPerChunk_ / frameBytes, std::move(chunk));
    }
    pcmBuffer.erase(pcmBuffer.begin(), pcmBuffer.begin() + static_cast<std::ptrdiff_t>(offset));
}

void AudioChunkStreamer::enqueueChunkLocked(std::size_t frameCount, std::vector<std::uint8_t> pcm) {
    const double now = monotonicUptimeMs();
    // The local copy plays every chunk, room or not, muted or not, so the person at the
    // computer always hears the captured sound; both play times come from the same `now`.
    const double playAtLocalMs = now + playbackLeadInMs;
    if (!roomID || !participantID) {
        if (monitor) monitor(std::move(pcm), playAtLocalMs);
        return;
    }
    const auto estimate = clockSync.currentEstimate();
    std::vector<std::uint8_t> frame;
    const bool framed = linkReady && !muted && estimate.locked;
    if (framed) {
        frame = makeAudioFrame(sequence, static_cast<std::uint32_t>(sampleRate_),
                               static_cast<std::uint8_t>(channels_), emittedFrames,
                               now + estimate.offsetMs + playbackLeadInMs, pcm);
    }
    if (monitor) monitor(std::move(pcm), playAtLocalMs);
    ++sequence;
    emittedFrames += static_cast<std::int64_t>(frameCount);
    if (!framed) return;
    if (outbound.size() >= 2) {
        // Fresh audio beats stale audio: the oldest waiting frame makes room.
        outbound.pop_front();
        ++droppedChunks;
    }
    outbound.emplace_back(frame.begin(), frame.end());
    pumpLocked();
}

void AudioChunkStreamer::pumpLocked() {
    if (sending || outbound.empty() || !socket) return;
    sending = true;
    const std::uint64_t generation = linkGeneration;
    std::string frame = std::move(outbound.front());
    outbound.pop_front();
    std::weak_ptr<AudioChunkStreamer> weak = weak_from_this();
    socket->asyncSend(
        WebSocketMessage::binary(std::move(frame)),
        asio::bind_executor(queue, [weak, generation](boost::system::error_code error) {
            auto self = weak.lock();
            if (!self || self->linkGeneration != generation) return;
            if (!error) {
                ++self->sentChunks;
                self->sending = false;
                self->pumpLocked();
                return;
            }
            self->lastError = error.message();
            self->sending = false;
            self->droppedChunks += static_cast<std::int64_t>(self->outbound.size());
            self->outbound.clear();
        }));
}

void AudioChunkStreamer::discardLinkTrafficLocked() {
    ++linkGeneration;
    linkReady = false;
    sending = false;
    outbound.clear();
}

bool AudioChunkStreamer::toggleMuted() {
    return runOnQueue([this] {
        muted = !muted;
        // The first frame after a change is built from fresh audio only.
        pcmBuffer.clear();
        outbound.clear();
        return muted;
    });
}

bool AudioChunkStreamer::isStopping() {
    return runOnQueue([this] { return stopping; });
}

StreamStats AudioChunkStreamer::stats() {
    StreamStats result;
    runOnQueue([&] {
        result.sentChunks = sentChunks;
        result.droppedChunks = droppedChunks;
        result.lastError = lastError;
        result.terminationReason = terminationReason;
    });
    {
        std::lock_guard guard(backlogLock);
        result.droppedCaptureBuffers = droppedCaptureBuffers;
    }
    auto estimate = clockSync.currentEstimate();
    result.clockOffsetMs = estimate.offsetMs;
    result.clockMinRttMs = estimate.minRttMs;
    result.clockSampleCount = estimate.sampleCount;
    result.clockLocked = estimate.locked;
    return result;
}

// --- Public coroutine entries: they run on the queue ----------------------------------

asio::awaitable<OpenedRoom> AudioChunkStreamer::connectAndCreateRoom(
    std::function<bool()> shouldAbort) {
    co_return co_await asio::co_spawn(queue, connectAndCreateRoomLocked(std::move(shouldAbort)),
                                      asio::use_awaitable);
}

asio::awaitable<void> AudioChunkStreamer::finish() {
    co_await asio::co_spawn(queue, finishLocked(), asio::use_awaitable);
}

asio::awaitable<bool> AudioChunkStreamer::sleepMs(double ms) {
    // A task that is already cancelled does not sleep, as a cancelled sleep would not: a
    // loop cancelled while it was sending would otherwise hold its link's teardown for a
    // whole interval (up to 2 s).
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    asio::steady_timer timer(queue);
    timer.expires_after(
        std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(ms * 1000.0))));
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

}  // namespace velmora
