#include "relay/AudioChunkStreamer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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
    std::shared_ptr<AudioChunkStreamer> streamer(
        new AudioChunkStreamer(std::move(pool), std::move(url), format, playbackLeadInMs,
                               std::move(monitor), std::move(environment)));
    asio::dispatch(streamer->queue, [streamer] { streamer->scheduleCaptureCollection(); });
    return streamer;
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
      maximumCaptureBacklogBytes_(captureBacklogChunks * bytesPerChunk_),
      playbackLeadInMs(playbackLeadInMs),
      monitor(std::move(monitor)),
      environment(withDefaults(std::move(environment))),
      pool(pool),
      queue(asio::make_strand(pool)),
      captureCollectionTimer(queue, std::chrono::steady_clock::now()),
      captureBacklog(maximumCaptureBacklogBytes_, 64,
                     largestCaptureBufferFrames * format.channelsPerFrame * 2) {}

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

void AudioChunkStreamer::enqueue(AudioBufferList bufferList, std::uint64_t capturedAtNs) {
    if (captureClosed.load(std::memory_order_relaxed)) return;
    const auto bytes = interleavedPCM16Size(bufferList, format);
    if (!bytes || *bytes == 0) return;
    captureCycleFrames.store(
        static_cast<std::uint32_t>(std::min<std::size_t>(
            *bytes / (static_cast<std::size_t>(channels_) * 2), largestCaptureBufferFrames)),
        std::memory_order_relaxed);
    // A buffer longer than any cycle a sound server runs keeps the frames the ring can take;
    // the rest is lost and counted like a refused buffer.
    const std::size_t frameBytes = static_cast<std::size_t>(channels_) * 2;
    const std::size_t kept =
        std::min(*bytes, captureBacklog.capacityBytes() / frameBytes * frameBytes);
    // The conversion writes as many leading frames as `out` holds.
    const bool accepted =
        kept > 0 && captureBacklog.push(kept, capturedAtNs, [&](std::span<std::uint8_t> out) {
            writeInterleavedPCM16(bufferList, format, out);
        });
    if (!accepted || kept < *bytes) droppedCaptureBuffers.fetch_add(1, std::memory_order_relaxed);
}

double AudioChunkStreamer::captureCollectionIntervalMsFor(std::uint32_t cycleFrames,
                                                          double sampleRate) {
    constexpr double chunkMs = 20.0;
    const double cycleMs = cycleFrames * 1000.0 / sampleRate;
    const double roomMs = static_cast<double>(captureBacklogChunks) * chunkMs - cycleMs - chunkMs;
    return std::max(
        captureCollectionIntervalMs,
        std::min({captureCollectionCycles * cycleMs, longestCaptureCollectionIntervalMs, roomMs}));
}

void AudioChunkStreamer::scheduleCaptureCollection() {
    const double intervalMs = captureCollectionIntervalMsFor(
        captureCycleFrames.load(std::memory_order_relaxed), sampleRate_);
    captureCollectionTimer.expires_at(
        captureCollectionTimer.expiry() +
        std::chrono::microseconds(static_cast<std::int64_t>(intervalMs * 1000)));
    std::weak_ptr<AudioChunkStreamer> weak = weak_from_this();
    captureCollectionTimer.async_wait(
        asio::bind_executor(queue, [weak](boost::system::error_code error) {
            auto self = weak.lock();
            if (!self || error) return;
            self->takeCaptureLocked();
            if (self->stopping) return;
            // A queue held up for longer than an interval catches up with one collection.
            if (self->captureCollectionTimer.expiry() < std::chrono::steady_clock::now()) {
                self->captureCollectionTimer.expires_at(std::chrono::steady_clock::now());
            }
            self->scheduleCaptureCollection();
        }));
}

void AudioChunkStreamer::takeCaptureLocked() {
    if (stopping) {
        captureBacklog.discard();
        captureMarks.clear();
        return;
    }
    ++framingStep;
    captureBacklog.takeInto(pcmBuffer, captureMarks);
    const std::size_t frameBytes = static_cast<std::size_t>(channels_) * 2;
    std::size_t offset = 0;
    while (pcmBuffer.size() - offset >= bytesPerChunk_) {
        std::vector<std::uint8_t> chunk(
            pcmBuffer.begin() + static_cast<std::ptrdiff_t>(offset),
            pcmBuffer.begin() + static_cast<std::ptrdiff_t>(offset + bytesPerChunk_));
        offset += bytesPerChunk_;
        enqueueChunkLocked(bytesPerChunk_ / frameBytes, std::move(chunk),
                           pcmBufferTimeMsLocked(offset));
    }
    pcmBuffer.erase(pcmBuffer.begin(), pcmBuffer.begin() + static_cast<std::ptrdiff_t>(offset));
    pumpLocked();
}

double AudioChunkStreamer::pcmBufferTimeMsLocked(std::size_t bytes) {
    // pcmBuffer ends where the backlog was last taken up to.
    const std::uint64_t position = captureBacklog.takenPosition() - pcmBuffer.size() + bytes;
    // The last byte before `position` lies in the latest buffer that began before it; its
    // time is that buffer's capture time plus the audio in front of it.
    while (!captureMarks.empty() && captureMarks.front().position < position) {
        captureAnchor = captureMarks.front();
        captureMarks.pop_front();
    }
    if (!captureAnchor || captureAnchor->capturedAtNs == 0) return monotonicUptimeMs();
    const double bytesPerMs = format.sampleRate * channels_ * 2 / 1000.0;
    return static_cast<double>(captureAnchor->capturedAtNs) / 1.0e6 +
           static_cast<double>(position - captureAnchor->position) / bytesPerMs;
}

void AudioChunkStreamer::enqueueChunkLocked(std::size_t frameCount, std::vector<std::uint8_t> pcm,
                                            double capturedAtMs) {
    // The local copy plays every chunk, room or not, muted or not, so the person at the
    // computer always hears the captured sound; both play times come from the same capture
    // time, so the computer and the listeners hear the chunk at the same instant.
    const double playAtLocalMs = capturedAtMs + playbackLeadInMs;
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
                               capturedAtMs + estimate.offsetMs + playbackLeadInMs, pcm);
    }
    if (monitor) monitor(std::move(pcm), playAtLocalMs);
    ++sequence;
    emittedFrames += static_cast<std::int64_t>(frameCount);
    if (!framed) return;
    // Fresh audio beats stale audio: of the frames framed in earlier steps, at most two wait,
    // and the oldest make room. Chunks cut in one step (a collection finds two or three, more
    // after the capture was held up) never push each other out: they wait for the link, not
    // for a completion that this step keeps from being handled.
    auto waitingFromEarlierSteps = [this] {
        std::size_t count = 0;
        for (const auto& waiting : outbound) {
            if (waiting.framingStep == framingStep) break;
            ++count;
        }
        return count;
    };
    while (waitingFromEarlierSteps() >= 2) {
        outbound.pop_front();
        ++droppedChunks;
    }
    outbound.push_back({std::string(frame.begin(), frame.end()), framingStep});
}

void AudioChunkStreamer::pumpLocked() {
    if (sending || outbound.empty() || !socket) return;
    sending = true;
    const std::uint64_t generation = linkGeneration;
    // The frames one step cut leave as one burst, so the relay is woken once per step, not
    // once per frame.
    std::vector<WebSocketMessage> burst;
    const std::uint64_t step = outbound.front().framingStep;
    while (!outbound.empty() && outbound.front().framingStep == step) {
        burst.push_back(WebSocketMessage::binary(std::move(outbound.front().message)));
        outbound.pop_front();
    }
    const auto frames = static_cast<std::int64_t>(burst.size());
    std::weak_ptr<AudioChunkStreamer> weak = weak_from_this();
    socket->asyncSendBurst(
        std::move(burst),
        asio::bind_executor(queue, [weak, generation, frames](boost::system::error_code error) {
            auto self = weak.lock();
            if (!self || self->linkGeneration != generation) return;
            self->sending = false;
            if (!error) {
                self->sentChunks += frames;
                self->pumpLocked();
                return;
            }
            // The burst's first frame is the one the failure came from, as a single send's
            // would be; the rest of it is dropped with what waits behind it.
            self->lastError = error.message();
            self->droppedChunks += frames - 1 + static_cast<std::int64_t>(self->outbound.size());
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
        // Audio captured before the change is still heard locally; the first frame after it
        // is built from fresh audio only.
        takeCaptureLocked();
        muted = !muted;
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
    result.droppedCaptureBuffers = droppedCaptureBuffers.load(std::memory_order_relaxed);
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
