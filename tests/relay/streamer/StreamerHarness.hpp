#pragma once

// Runs one AudioChunkStreamer on a private thread pool against the scriptable test relay,
// over real loopback sockets, and records everything the streamer hands to the rest of the
// worker: its status lines (with the time they were written), the chunks it gives the
// local monitor, and its self-interrupts (counted instead of raised).
//
// Threads: the harness's members are called from the test thread. `status`, `monitor` and
// the interrupt count are written from the streamer's queue and read from the test thread.

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio/AudioFormat.hpp"
#include "relay/AudioChunkStreamer.hpp"
#include "support/TestRelay.hpp"
#include "worker/ProbeError.hpp"

namespace velmora {

/// Reaches the streamer's queue state for the two pipeline cases that only a race between
/// a frame send and the network could produce otherwise. Every call runs one step on the
/// streamer's queue and waits for it; call from the test thread only.
struct AudioChunkStreamerTestAccess {
    struct PipelineState {
        bool linkReady = false;
        bool sending = false;
        std::size_t waiting = 0;
        /// The first PCM sample of each waiting frame, oldest first.
        std::vector<std::int16_t> waitingFirstSamples;
        std::int64_t sentChunks = 0;
        std::int64_t droppedChunks = 0;
        std::optional<std::string> lastError;
        std::uint32_t sequence = 0;
        std::int64_t emittedFrames = 0;
    };

    static PipelineState pipeline(AudioChunkStreamer& streamer);

    /// Frames `before` (they go in flight on the current socket), replaces the
    /// link as opening or dropping one does, marks the replacement ready (as its ROOM_STATE
    /// would) and frames `after` on it, all in one step, so every send of `before` completes
    /// after the replacement.
    static void frameAcrossLinkReplacement(AudioChunkStreamer& streamer,
                                           std::vector<std::vector<std::uint8_t>> before,
                                           std::vector<std::vector<std::uint8_t>> after);

    /// Frames `chunks` in one step while `failing` stands in as the current socket, then
    /// puts the live socket back: the step's send fails on `failing`, on the same link
    /// generation; its first chunk counts as the one the failure came from, the rest as
    /// dropped, as when they waited behind a failed send.
    static void frameOnFailingSocket(AudioChunkStreamer& streamer,
                                     std::shared_ptr<WebSocketConnection> failing,
                                     std::vector<std::vector<std::uint8_t>> chunks);

    /// Frames `chunks` in one step, as the chunk cutter would, without the capture hand-over
    /// and its 20 ms pace: fast enough to fill a socket's buffers.
    static void frameChunks(AudioChunkStreamer& streamer,
                            std::vector<std::vector<std::uint8_t>> chunks);

private:
    /// Frames each chunk as the cutter does; on the streamer's queue.
    static void frameEachLocked(AudioChunkStreamer& streamer,
                                std::vector<std::vector<std::uint8_t>> chunks);
};

namespace streamertest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// 48 kHz stereo 32-bit float, interleaved: what the tap delivers.
AudioStreamBasicDescription stereoFloat48k();

/// `frames` frames of interleaved stereo 16-bit PCM whose every sample is `marker`.
std::vector<std::uint8_t> pcmFrames(std::size_t frames, std::int16_t marker);

struct TimedLine {
    double atMs = 0.0;
    std::string text;
};

/// The status lines the streamer wrote, without their line ends.
class StatusLog {
public:
    void write(std::string_view line);
    std::vector<TimedLine> lines() const;
    std::vector<std::string> texts() const;
    std::size_t size() const;
    /// Waits for a line equal to `text` at index `from` or later.
    std::optional<TimedLine> waitFor(std::string_view text, milliseconds timeout,
                                     std::size_t from = 0) const;
    /// Waits for a line beginning with `prefix` at index `from` or later.
    std::optional<TimedLine> waitForPrefix(std::string_view prefix, milliseconds timeout,
                                           std::size_t from = 0) const;
    /// The lines beginning with `prefix`.
    std::vector<TimedLine> withPrefix(std::string_view prefix) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<TimedLine> lines_;
};

struct MonitoredChunk {
    std::size_t bytes = 0;
    double playAtLocalMs = 0.0;
    double calledAtMs = 0.0;
    std::int16_t firstSample = 0;
};

/// The local monitor: records every chunk; can hold the streamer's queue inside one call.
class ChunkLog {
public:
    void take(std::vector<std::uint8_t> pcm, double playAtLocalMs);
    std::vector<MonitoredChunk> chunks() const;
    std::size_t size() const;
    /// The next chunk's call waits until `release`, keeping the streamer's queue busy.
    void holdNext();
    bool waitUntilHeld(milliseconds timeout) const;
    void release();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<MonitoredChunk> chunks_;
    bool holdNext_ = false;
    bool holding_ = false;
};

/// One audio frame as the relay received it.
struct ParsedFrame {
    double receivedAtMs = 0.0;
    std::size_t totalBytes = 0;
    bool magicOk = false;
    std::uint32_t version = 0;
    std::uint32_t sequence = 0;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    bool reservedZero = false;
    std::int64_t framePosition = 0;
    double playAtMs = 0.0;
    std::size_t pcmBytes = 0;
    std::int16_t firstSample = 0;
};

/// The binary messages of one connection, parsed (messages shorter than a header are
/// returned with `magicOk` false).
std::vector<ParsedFrame> audioFrames(const RelayConnectionRecord& connection);

/// The PINGs one connection received: (seq, t1), in arrival order.
struct ReceivedPing {
    std::int64_t seq = 0;
    double t1 = 0.0;
    double receivedAtMs = 0.0;
};
std::vector<ReceivedPing> pings(const RelayConnectionRecord& connection);

struct HarnessOptions {
    AudioStreamBasicDescription format = stereoFloat48k();
    double playbackLeadInMs = 350.0;
    int poolThreads = 2;
    /// When false, the streamer keeps its own interrupt: SIGINT raised on this process.
    bool recordInterrupts = true;
};

class StreamerHarness {
public:
    explicit StreamerHarness(std::string url, HarnessOptions options = {});
    /// Finishes the streamer if the test did not, then checks that nothing it started is
    /// still running on the pool.
    ~StreamerHarness();
    StreamerHarness(const StreamerHarness&) = delete;
    StreamerHarness& operator=(const StreamerHarness&) = delete;

    AudioChunkStreamer& streamer() { return *streamer_; }
    boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

    /// Starts room opening on the pool; its abort check reads the harness's stop flag.
    std::future<OpenedRoom> startOpening();
    /// Opens the room; fails the test (and returns none) when opening fails or hangs.
    std::optional<OpenedRoom> openRoom();
    /// What a stop request does before `finish`: the abort check turns true and the
    /// connection of an opening in progress is cancelled.
    void requestStop();
    /// Sets only the flag that the abort check reads.
    void setStopFlag() { stopRequested_ = true; }

    std::future<void> startFinish();
    /// Runs `finish` and returns how long it took in ms (−1 when it did not return within
    /// 30 s, which also fails the test). Prints the figure for the run's report.
    double finish();

    /// Waits until the clock estimate is locked.
    bool waitUntilLocked(milliseconds timeout);
    /// Hands one capture buffer of `frames` interleaved stereo float frames, every sample
    /// `marker` / 32767, so that the PCM carries `marker`.
    void feed(std::size_t frames, std::int16_t marker);
    /// The same, for a buffer whose first frame was captured at `capturedAtNs`.
    void feedCapturedAt(std::size_t frames, std::int16_t marker, std::uint64_t capturedAtNs);
    /// Hands one capture buffer holding one standard chunk (960 frames) per marker, so that
    /// the streamer cuts all of them in one step on its queue.
    void feedChunksInOneBuffer(const std::vector<std::int16_t>& markers);
    /// Frames audio as fast as the streamer sends it until its frame sends stall (none
    /// completes for 300 ms), as they do behind a relay that stopped reading. False when
    /// they still flow after `limit`.
    bool feedUntilSendsStall(milliseconds limit);
    /// Feeds `count` 10 ms buffers, one every `gap`, each with the next marker.
    void feedPaced(int count, std::int16_t firstMarker, milliseconds gap);

    int interrupts() const { return interrupts_.load(); }

    StatusLog status;
    ChunkLog monitor;

private:
    HarnessOptions options_;
    boost::asio::thread_pool pool_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> interrupts_{0};
    std::shared_ptr<AudioChunkStreamer> streamer_;
    bool finished_ = false;
};

/// Waits for a future with a limit; false when it did not become ready.
template <typename T>
bool readyWithin(std::future<T>& future, milliseconds timeout) {
    return future.wait_for(timeout) == std::future_status::ready;
}

/// Waits for a room opening to end and returns the error it failed with; none (and a test
/// failure) when it did not end in time or succeeded.
std::optional<ProbeError> openingFailure(std::future<OpenedRoom>& opening, milliseconds limit);

/// Polls `condition` every 5 ms until it holds or `timeout` passes.
template <typename Condition>
bool eventually(Condition condition, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

/// Sleeps until the local uptime reaches `targetMs`.
void sleepUntilUptime(double targetMs);

}  // namespace streamertest
}  // namespace velmora
