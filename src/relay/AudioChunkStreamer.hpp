#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio/AudioFormat.hpp"
#include "platform/websocket/WebSocketConnection.hpp"
#include "relay/CaptureBacklog.hpp"
#include "relay/ClockSyncClient.hpp"
#include "relay/IncomingEnvelope.hpp"
#include "relay/StreamStats.hpp"

namespace velmora {

/// Hands one 20 ms chunk of interleaved 16-bit PCM to the local monitor with the local uptime
/// (ms) at which its first frame must be heard. Called on the streamer's queue; must return at
/// once.
using ChunkMonitor = std::function<void(std::vector<std::uint8_t> pcm, double playAtLocalMs)>;

/// The streamer's ties to the rest of the process. The product uses the defaults; tests
/// observe status lines and the self-interrupt without being killed by it.
struct StreamerEnvironment {
    /// Writes one complete status line (default: `writeStandardError`).
    std::function<void(std::string_view)> writeStatus;
    /// Starts the worker's orderly stop when the session ends remotely (default: raises
    /// SIGINT on this process).
    std::function<void()> raiseInterrupt;
    /// Settings of every WebSocket connection.
    WebSocketOptions webSocketOptions;
};

/// The room a successful opening produced.
struct OpenedRoom {
    std::string roomCode;
    std::string roomID;
};

/// The capture worker's relay client: cuts captured audio into numbered, stamped 20 ms
/// frames, opens the room, keeps the link alive and resumes it, and ends the stream in order.
///
/// Threads: all mutable state below is owned by `queue`, a strand over the executor given to
/// `create` (in the worker, a queue with a thread of its own), named after the
/// "com.corvantix.velmora.mac.stream" queue. Every long-running task (connecting,
/// the supervisor, the link loops, frame sends, finishing) is a coroutine on that strand, so a
/// stretch of code between two `co_await`s is one synchronous step on the queue. Only the
/// capture backlog (a single-producer ring shared with the capture thread), the
/// `droppedCaptureBuffers` counter and `clockSync` (its own lock) live outside it.
///
/// Captured audio waits in the backlog until the queue collects it, every
/// `captureCollectionIntervalMs` and whenever a step needs it complete (muting, finishing).
/// Every chunk is stamped with the time its audio was captured, not the time it was cut, so
/// when the queue gets to it does not move its play-at time.
class AudioChunkStreamer : public std::enable_shared_from_this<AudioChunkStreamer> {
public:
    using executor_type = boost::asio::any_io_executor;

    /// Creates a streamer whose tasks and connections run on `pool`.
    /// Preconditions: `format` has a finite positive sample rate and 1 to 255 channels.
    static std::shared_ptr<AudioChunkStreamer> create(executor_type pool, std::string url,
                                                      const AudioStreamBasicDescription& format,
                                                      double playbackLeadInMs, ChunkMonitor monitor,
                                                      StreamerEnvironment environment = {});

    AudioChunkStreamer(const AudioChunkStreamer&) = delete;
    AudioChunkStreamer& operator=(const AudioChunkStreamer&) = delete;

    // --- Chunk pipeline -------------------------------------------------------------------

    /// Hands one capture buffer list over, whose first frame was captured at `capturedAtNs`
    /// (CLOCK_MONOTONIC ns). Real-time capture thread: converts straight into the backlog
    /// (or refuses and counts the buffer when the backlog would exceed
    /// `maximumCaptureBacklogBytes`); never waits, allocates or makes a system call. A buffer
    /// of any length up to `largestCaptureBufferFrames` is taken whole while nothing else
    /// waits, even when it alone exceeds the bound; of a longer one, the frames that fit.
    void enqueue(AudioBufferList bufferList, std::uint64_t capturedAtNs);

    /// The longest capture buffer taken whole: the longest cycle PipeWire runs (8192 frames,
    /// 170 ms at 48 kHz), longer than the backlog bound of 8 chunks.
    static constexpr std::size_t largestCaptureBufferFrames = 8192;

    /// Flips the listeners' mute and returns the new state; drops unsent audio. Runs
    /// synchronously on the queue: call from any thread except the queue.
    bool toggleMuted();

    /// Whether the shutdown has begun. Any thread except the queue.
    bool isStopping();

    // --- Room opening ---------------------------------------------------------------------

    /// Opens a room with retries and back-off for up to 20 s, then starts the link supervisor.
    /// Throws `ProbeError` (`cancelled`, `relay`, `relayRefused`, `relayUnreachable`).
    /// Runs on the queue; await it from any coroutine. Called once.
    boost::asio::awaitable<OpenedRoom> connectAndCreateRoom(std::function<bool()> shouldAbort);

    /// Cancels the connection of a room opening in progress. Any thread; returns at once.
    /// Does nothing once a room exists.
    void abortConnecting();

    // --- Shutdown and statistics ----------------------------------------------------------

    /// Ends the relay side of the run in bounded time: last chunk, drain, LEAVE (reconnecting
    /// only to say it when the link is down), close. Never fails. Called once, not on the
    /// queue.
    boost::asio::awaitable<void> finish();

    /// The run's counters and final clock state. Any thread except the queue.
    StreamStats stats();

    // --- Fixed values ---------------------------------------------------------------------

    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    std::size_t bytesPerChunk() const { return bytesPerChunk_; }
    std::size_t maximumCaptureBacklogBytes() const { return maximumCaptureBacklogBytes_; }
    /// PCM bytes handed over by the capture thread and not yet collected. Any thread.
    std::size_t pendingCaptureBytes() const { return captureBacklog.pendingBytes(); }

    /// How often the queue collects captured audio, in ms: every `captureCollectionCycles` of
    /// the sound server's cycles, within these bounds. Each collection wakes the queue's
    /// thread, and on a busy or virtual machine a wake-up costs more CPU than the work that
    /// follows it; next to the capture's one wake-up per cycle, waking once every few cycles
    /// keeps the worker close to that. The wait it adds (under 110 ms per chunk) is small
    /// against the listeners' lead-in.
    static constexpr double captureCollectionIntervalMs = 40.0;
    static constexpr double longestCaptureCollectionIntervalMs = 110.0;
    static constexpr int captureCollectionCycles = 5;
    /// The backlog bound, in standard chunks.
    static constexpr std::size_t captureBacklogChunks = 8;
    /// The interval for cycles of `cycleFrames` frames (0: not known yet). What waits between
    /// two collections (an interval and a cycle) stays a chunk short of the backlog bound, so
    /// that no cycle's audio is refused while the queue keeps time.
    static double captureCollectionIntervalMsFor(std::uint32_t cycleFrames, double sampleRate);

    /// Frames per standard chunk: max(1, round(rate × 0.02)), halves away from zero.
    static std::size_t framesPerChunk(double sampleRate);
    /// The delay before room-opening or resume attempt `attempt` (≥ 1), in ms:
    /// min(400 × 2^(n−1), 6000) plus 0–20 % jitter.
    static double backoffMs(int attempt);

private:
    /// Tests reach queue state through it where only a link replacement racing a frame
    /// send would get there otherwise.
    friend struct AudioChunkStreamerTestAccess;

    AudioChunkStreamer(executor_type pool, std::string url,
                       const AudioStreamBasicDescription& format, double playbackLeadInMs,
                       ChunkMonitor monitor, StreamerEnvironment environment);

    using Connection = std::shared_ptr<WebSocketConnection>;

    /// Runs `work` on the queue and waits for its result. Not from the queue itself.
    template <typename Work>
    auto runOnQueue(Work work) -> decltype(work());

    // Chunk pipeline (queue).
    /// Collects captured audio every `captureCollectionIntervalMs` until the shutdown.
    void scheduleCaptureCollection();
    /// Takes everything in the backlog and cuts it into chunks (drops it once stopping).
    void takeCaptureLocked();
    /// The capture time, in local uptime ms, of the point `bytes` into `pcmBuffer`.
    double pcmBufferTimeMsLocked(std::size_t bytes);
    /// Frames one chunk whose audio was complete at local uptime `capturedAtMs` and queues
    /// it for the socket; the step pumps once it has cut all its chunks.
    void enqueueChunkLocked(std::size_t frameCount, std::vector<std::uint8_t> pcm,
                            double capturedAtMs);
    void pumpLocked();
    /// Forgets the current link's frame traffic when a link is opened or dropped: a new
    /// generation, not ready, nothing in flight, nothing waiting (not counted as dropped).
    void discardLinkTrafficLocked();

    // Room opening and handshake (queue coroutines).
    boost::asio::awaitable<IncomingEnvelope> openLink(bool resuming, bool forLeave,
                                                      double timeoutSeconds);
    boost::asio::awaitable<void> send(Connection connection, std::string_view type,
                                      nlohmann::ordered_json payload);
    boost::asio::awaitable<IncomingEnvelope> receive(Connection connection,
                                                     std::string_view expectedType);
    boost::asio::awaitable<OpenedRoom> connectAndCreateRoomLocked(
        std::function<bool()> shouldAbort);
    /// Sleeps up to `ms` on the queue; false when the sleep was cut short by cancellation.
    boost::asio::awaitable<bool> sleepMs(double ms);

    // Live link (queue).
    boost::asio::awaitable<void> runLinkLoops();
    boost::asio::awaitable<void> runReceiveLoop(Connection connection);
    boost::asio::awaitable<void> runPingLoop(Connection connection);
    boost::asio::awaitable<void> runReportLoop(Connection connection);
    boost::asio::awaitable<void> sendPing(Connection connection, std::int64_t sequence);
    void handleIncomingControlMessage(const WebSocketMessage& message);
    void applyRoomStateLocked(const IncomingEnvelope::Payload& payload);
    void rebuildListenersLocked(const std::vector<ParticipantSummary>& participants);
    void publishListenerCountLocked();
    void endRemotely(const std::string& reason);

    // Supervisor and shutdown (queue).
    boost::asio::awaitable<void> superviseLink();
    void startSupervisorLocked();
    boost::asio::awaitable<void> finishLocked();
    boost::asio::awaitable<void> sendLeave(Connection connection);
    boost::asio::awaitable<void> resumeToLeave();

    void writeStatus(const std::string& line) const;

    // Fixed at creation.
    const std::string url;
    const AudioStreamBasicDescription format;
    const int sampleRate_;
    const int channels_;
    const std::size_t bytesPerChunk_;
    const std::size_t maximumCaptureBacklogBytes_;
    const double playbackLeadInMs;
    const ChunkMonitor monitor;
    const StreamerEnvironment environment;
    const executor_type pool;
    boost::asio::strand<executor_type> queue;

    // Owned by `queue`.
    Connection socket;
    std::uint64_t linkGeneration = 0;
    bool linkReady = false;
    double lastInboundAtMs = 0.0;
    std::optional<std::string> participantID;
    std::optional<std::string> roomID;
    std::optional<std::string> roomCode;
    std::optional<std::string> resumeToken;
    double recoveryWindowMs = 45000.0;
    std::map<std::string, bool> listeners;
    std::optional<std::int64_t> reportedListenerCount;
    /// The supervisor task: its cancellation signal, while one was started.
    std::unique_ptr<boost::asio::cancellation_signal> supervisorTask;
    bool supervisorFinished = false;
    bool leaveSent = false;
    std::vector<std::uint8_t> pcmBuffer;
    /// Capture times of buffers not yet reached by the chunk cutter, oldest first, and the
    /// latest one it passed.
    std::deque<CaptureBacklog::Mark> captureMarks;
    std::optional<CaptureBacklog::Mark> captureAnchor;
    boost::asio::steady_timer captureCollectionTimer;
    /// A frame waiting for the socket, and the step on the queue that framed it.
    struct WaitingFrame {
        std::string message;
        std::uint64_t framingStep = 0;
    };
    std::deque<WaitingFrame> outbound;
    /// Counts the steps on the queue that cut chunks (collections, muting, finishing).
    std::uint64_t framingStep = 0;
    bool sending = false;
    bool stopping = false;
    bool muted = false;
    std::uint32_t sequence = 0;
    std::int64_t emittedFrames = 0;
    std::int64_t sentChunks = 0;
    std::int64_t droppedChunks = 0;
    std::optional<std::string> lastError;
    std::optional<std::string> terminationReason;

    // Shared with the capture thread, which alone writes into them.
    CaptureBacklog captureBacklog;
    std::atomic<std::int64_t> droppedCaptureBuffers{0};
    /// Frames in the last capture buffer: the sound server's cycle, which paces the collection.
    std::atomic<std::uint32_t> captureCycleFrames{0};
    /// Set with `stopping`: later buffers are dropped by the capture thread itself, uncounted,
    /// since nothing collects them any more.
    std::atomic<bool> captureClosed{false};

    ClockSyncClient clockSync;
};

}  // namespace velmora
