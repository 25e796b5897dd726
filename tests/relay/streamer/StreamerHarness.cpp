/*
 * Drives a streamer from the test thread and collects what comes out of it, both inside the
 * process and at the relay. Test access works by posting a closure to the streamer's queue and
 * blocking on its future, so a snapshot or a batch of frames is one uninterrupted step there. Two
 * mutex-guarded logs take the status lines and monitor chunks from the streamer's callbacks and
 * wake waiting tests through condition variables. Relay records are decoded separately into frames
 * and pings, so tests can compare both ends. The harness owns the pool and the streamer; its
 * teardown releases a held monitor, finishes the streamer, drops it and then joins the pool, in
 * that order.
 */
#include "relay/streamer/StreamerHarness.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstring>

#include "platform/clock/MonotonicClock.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

// Runs `work` as one step on `queue` and waits for its result (never from the queue).
template <typename Queue, typename Work>
auto runOn(Queue& queue, Work work) -> decltype(work()) {
    // The task stays on this stack frame and the queue gets a reference to it. Blocking on the
    // future keeps the caller's locals, which `work` may capture by reference, alive while it
    // runs. An exception thrown by `work` is rethrown here.
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    asio::post(queue, [&task] { task(); });
    return result.get();
}

}  // namespace

// The fields are copied in one queue step, so they agree with one another; separate reads could
// mix the state before and after a send completion.
AudioChunkStreamerTestAccess::PipelineState AudioChunkStreamerTestAccess::pipeline(
    AudioChunkStreamer& streamer) {
    return runOn(streamer.queue, [&streamer] {
        PipelineState state;
        state.linkReady = streamer.linkReady;
        state.sending = streamer.sending;
        state.waiting = streamer.outbound.size();
        for (const auto& frame : streamer.outbound) {
            // The PCM follows the 36-byte header, little-endian.
            const auto& bytes = frame.message;
            // 36 header bytes plus one 16-bit sample make 38. A shorter frame is still counted in
            // `waiting` but adds no sample, so the two sizes can differ.
            if (bytes.size() < 38) continue;
            // Going through unsigned char stops a byte of 0x80 or more from being sign-extended
            // over the other half. Bytes FE FF give 0xFFFE, which is -2.
            state.waitingFirstSamples.push_back(static_cast<std::int16_t>(
                static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[36])) |
                static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[37])) << 8));
        }
        state.sentChunks = streamer.sentChunks;
        state.droppedChunks = streamer.droppedChunks;
        state.lastError = streamer.lastError;
        state.sequence = streamer.sequence;
        state.emittedFrames = streamer.emittedFrames;
        return state;
    });
}

void AudioChunkStreamerTestAccess::frameEachLocked(AudioChunkStreamer& streamer,
                                                   std::vector<std::vector<std::uint8_t>> chunks) {
    // Two bytes per 16-bit sample: with stereo a frame is 4 bytes, so a 3840-byte chunk holds 960
    // frames.
    const std::size_t frameBytes = static_cast<std::size_t>(streamer.channels()) * 2;
    // Raised once for the whole batch, not per chunk. Chunks that share a step do not push each
    // other out of the waiting frames, while frames from earlier steps can be dropped to make
    // room.
    ++streamer.framingStep;
    for (auto& chunk : chunks) {
        // Computed before the call because the chunk is moved there, and the order in which
        // arguments are evaluated is not fixed.
        const std::size_t frames = chunk.size() / frameBytes;
        streamer.enqueueChunkLocked(frames, std::move(chunk), monotonicUptimeMs());
    }
    // Pumped after the whole batch is queued, so the first send starts with the rest of the batch
    // already behind it.
    streamer.pumpLocked();
}

void AudioChunkStreamerTestAccess::frameAcrossLinkReplacement(
    AudioChunkStreamer& streamer, std::vector<std::vector<std::uint8_t>> before,
    std::vector<std::vector<std::uint8_t>> after) {
    runOn(streamer.queue, [&] {
        frameEachLocked(streamer, std::move(before));
        streamer.discardLinkTrafficLocked();
        // Set after the discard, so that `after` is framed on a ready link whatever the discard
        // left in the flag.
        streamer.linkReady = true;
        frameEachLocked(streamer, std::move(after));
    });
}

void AudioChunkStreamerTestAccess::frameOnFailingSocket(
    AudioChunkStreamer& streamer, std::shared_ptr<WebSocketConnection> failing,
    std::vector<std::vector<std::uint8_t>> chunks) {
    runOn(streamer.queue, [&] {
        // The live socket is kept aside and put back within the same step, so no other work on the
        // queue sees the failing one as current.
        auto live = std::exchange(streamer.socket, std::move(failing));
        frameEachLocked(streamer, std::move(chunks));
        streamer.socket = std::move(live);
    });
}

void AudioChunkStreamerTestAccess::frameChunks(AudioChunkStreamer& streamer,
                                               std::vector<std::vector<std::uint8_t>> chunks) {
    runOn(streamer.queue, [&] { frameEachLocked(streamer, std::move(chunks)); });
}

namespace streamertest {

AudioStreamBasicDescription stereoFloat48k() { return packedFloat32Format(48000.0, 2); }

std::vector<std::uint8_t> pcmFrames(std::size_t frames, std::int16_t marker) {
    // Two channels of two bytes each: 960 frames take 3840 bytes, one standard chunk.
    std::vector<std::uint8_t> pcm(frames * 4);
    // The unsigned copy makes the shift below bring in zero bits. A marker of -2 becomes 0xFFFE
    // and is stored as FE, FF.
    const auto value = static_cast<std::uint16_t>(marker);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        pcm[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return pcm;
}

void sleepUntilUptime(double targetMs) {
    // A target already passed gives a value of zero or less, and the call returns at once.
    const double remaining = targetMs - monotonicUptimeMs();
    if (remaining > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(remaining * 1000)));
    }
}

// --- StatusLog ---------------------------------------------------------------------------

void StatusLog::write(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    {
        std::lock_guard lock(mutex_);
        // The time is read under the lock, so the stored times never run backwards from one line
        // to the next.
        lines_.push_back({monotonicUptimeMs(), std::string(line)});
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed_.notify_all();
}

std::vector<TimedLine> StatusLog::lines() const {
    // Returns a copy, so callers can walk the lines without the lock while the streamer goes on
    // writing.
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> StatusLog::texts() const {
    std::vector<std::string> texts;
    for (const auto& line : lines()) texts.push_back(line.text);
    return texts;
}

std::size_t StatusLog::size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::optional<TimedLine> StatusLog::waitFor(std::string_view text, milliseconds timeout,
                                            std::size_t from) const {
    std::unique_lock lock(mutex_);
    std::optional<TimedLine> found;
    // The condition is tested before the first wait, so a line already in the log is found at
    // once, and once more at the timeout. To skip older lines, take `size()` before the action and
    // pass it as `from`.
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].text == text) {
                found = lines_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<TimedLine> StatusLog::waitForPrefix(std::string_view prefix, milliseconds timeout,
                                                  std::size_t from) const {
    std::unique_lock lock(mutex_);
    std::optional<TimedLine> found;
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            // Searching backwards from position 0 can match only at the start of the text, which
            // makes this a prefix test. An empty prefix matches every line.
            if (lines_[i].text.rfind(prefix, 0) == 0) {
                found = lines_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<TimedLine> StatusLog::withPrefix(std::string_view prefix) const {
    std::vector<TimedLine> matching;
    for (const auto& line : lines()) {
        if (line.text.rfind(prefix, 0) == 0) matching.push_back(line);
    }
    return matching;
}

// --- ChunkLog ----------------------------------------------------------------------------

void ChunkLog::take(std::vector<std::uint8_t> pcm, double playAtLocalMs) {
    MonitoredChunk chunk;
    chunk.bytes = pcm.size();
    chunk.playAtLocalMs = playAtLocalMs;
    // Taken before any hold, so it tells when the streamer made the call and not when the call
    // returned.
    chunk.calledAtMs = monotonicUptimeMs();
    // A chunk of fewer than two bytes is still recorded, with `firstSample` left at 0.
    if (pcm.size() >= 2) {
        chunk.firstSample = static_cast<std::int16_t>(pcm[0] | (pcm[1] << 8));
    }
    std::unique_lock lock(mutex_);
    // Recorded before the hold, so `size()` already counts the chunk whose call is being held.
    chunks_.push_back(chunk);
    if (holdNext_) {
        // The request is used up here, so one `holdNext` holds a single call.
        holdNext_ = false;
        holding_ = true;
        changed_.notify_all();
        // Waiting gives up the mutex, so the test thread can still read the log and call `release`
        // while the streamer's queue is stuck in this call.
        changed_.wait(lock, [this] { return !holding_; });
    }
    changed_.notify_all();
}

std::vector<MonitoredChunk> ChunkLog::chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
}

std::size_t ChunkLog::size() const {
    std::lock_guard lock(mutex_);
    return chunks_.size();
}

void ChunkLog::holdNext() {
    std::lock_guard lock(mutex_);
    holdNext_ = true;
}

bool ChunkLog::waitUntilHeld(milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return holding_; });
}

void ChunkLog::release() {
    {
        std::lock_guard lock(mutex_);
        // Cleared too, so a hold that was asked for but has not begun is cancelled. Otherwise a
        // chunk arriving during teardown could block with nobody left to release it.
        holdNext_ = false;
        holding_ = false;
    }
    changed_.notify_all();
}

// --- Relay records -----------------------------------------------------------------------

namespace {

template <typename T>
T readLittleEndian(const std::string& data, std::size_t offset) {
    T value{};
    // Copied rather than cast because fields can lie at unaligned offsets, such as the double at
    // 28. The bytes are taken in the machine's own order, and the caller must have checked the
    // length.
    std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

}  // namespace

std::vector<ParsedFrame> audioFrames(const RelayConnectionRecord& connection) {
    std::vector<ParsedFrame> frames;
    for (const auto& message : connection.received) {
        if (!message.binary) continue;
        ParsedFrame frame;
        frame.receivedAtMs = message.atMs;
        frame.totalBytes = message.data.size();
        // Shorter messages keep the default fields apart from arrival time and size, which also
        // keeps the fixed offsets below within the data.
        if (message.data.size() >= 36) {
            const std::string& data = message.data;
            frame.magicOk = data.compare(0, 4, "SBP1") == 0;
            frame.version = readLittleEndian<std::uint32_t>(data, 4);
            frame.sequence = readLittleEndian<std::uint32_t>(data, 8);
            frame.sampleRate = readLittleEndian<std::uint32_t>(data, 12);
            frame.channels = static_cast<std::uint8_t>(data[16]);
            frame.reservedZero = data[17] == 0 && data[18] == 0 && data[19] == 0;
            frame.framePosition = readLittleEndian<std::int64_t>(data, 20);
            frame.playAtMs = readLittleEndian<double>(data, 28);
            // What follows the header: a 3876-byte message carries 3840 bytes of PCM.
            frame.pcmBytes = data.size() - 36;
            if (frame.pcmBytes >= 2) frame.firstSample = readLittleEndian<std::int16_t>(data, 36);
        }
        frames.push_back(frame);
    }
    return frames;
}

std::vector<ReceivedPing> pings(const RelayConnectionRecord& connection) {
    std::vector<ReceivedPing> result;
    for (const auto& message : connection.receivedOfType("PING")) {
        const auto json = message.json();
        ReceivedPing ping;
        ping.seq = json["payload"]["seq"].get<std::int64_t>();
        ping.t1 = json["payload"]["t1"].get<double>();
        ping.receivedAtMs = message.atMs;
        result.push_back(ping);
    }
    return result;
}

// --- StreamerHarness ---------------------------------------------------------------------

StreamerHarness::StreamerHarness(std::string url, HarnessOptions options)
    : options_(options), pool_(static_cast<std::size_t>(options.poolThreads)) {
    StreamerEnvironment environment;
    // The callbacks capture `this`, so the harness must stay at one address and outlive the
    // streamer's work; copying is deleted and the destructor joins the pool.
    environment.writeStatus = [this](std::string_view line) { status.write(line); };
    if (options_.recordInterrupts) {
        environment.raiseInterrupt = [this] { interrupts_.fetch_add(1); };
    }
    streamer_ = AudioChunkStreamer::create(
        pool_.get_executor(), std::move(url), options_.format, options_.playbackLeadInMs,
        [this](std::vector<std::uint8_t> pcm, double playAt) {
            monitor.take(std::move(pcm), playAt);
        },
        std::move(environment));
}

StreamerHarness::~StreamerHarness() {
    // Must come first: a monitor call still held would block the streamer's queue, and `finish`
    // could then run into its time limit.
    monitor.release();
    // The flag is set when finishing starts, so a test that called `startFinish` itself does not
    // get a second one here.
    if (!finished_) finish();
    streamer_.reset();
    // Everything the streamer started must have ended with `finish`: the pool runs dry.
    auto joined = std::async(std::launch::async, [this] { pool_.join(); });
    // `join` has no time limit of its own, so it runs on another thread and the limit is put on
    // its future.
    if (joined.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "work of the streamer was still running 5 s after finish";
        // Drops work that has not started, so the join can return once the running handlers do.
        pool_.stop();
        joined.wait();
    }
}

std::future<OpenedRoom> StreamerHarness::startOpening() {
    auto streamer = streamer_;
    // The abort check reads the flag through `this`, so the harness must outlive the opening. A
    // failure of the coroutine is delivered by the future's `get`.
    return asio::co_spawn(pool_,
                          streamer->connectAndCreateRoom([this] { return stopRequested_.load(); }),
                          asio::use_future);
}

std::optional<OpenedRoom> StreamerHarness::openRoom() {
    auto opening = startOpening();
    if (!readyWithin(opening, std::chrono::seconds(30))) {
        ADD_FAILURE() << "room opening did not end within 30 s";
        // Giving up on the future does not stop the coroutine, which goes on running on the pool.
        return std::nullopt;
    }
    try {
        return opening.get();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "room opening failed: " << error.what();
        return std::nullopt;
    }
}

void StreamerHarness::requestStop() {
    // Set before the abort, so an opening woken by the cancelled connection already finds the
    // check true.
    stopRequested_ = true;
    streamer_->abortConnecting();
}

std::future<void> StreamerHarness::startFinish() {
    finished_ = true;
    return asio::co_spawn(pool_, streamer_->finish(), asio::use_future);
}

double StreamerHarness::finish() {
    const double start = monotonicUptimeMs();
    auto finishing = startFinish();
    if (!readyWithin(finishing, std::chrono::seconds(30))) {
        ADD_FAILURE() << "finish did not return within 30 s";
        return -1.0;
    }
    // Rethrows whatever `finish` failed with, so no duration is reported for a failed finish.
    finishing.get();
    const double took = monotonicUptimeMs() - start;
    std::printf("[ stop→finish ] %.1f ms\n", took);
    ::testing::Test::RecordProperty("stopToFinishMs", std::to_string(took));
    return took;
}

bool StreamerHarness::waitUntilLocked(milliseconds timeout) {
    return eventually([this] { return streamer_->stats().clockLocked; }, timeout);
}

void StreamerHarness::feed(std::size_t frames, std::int16_t marker) {
    feedCapturedAt(frames, marker, monotonicHostTimeNs());
}

void StreamerHarness::feedCapturedAt(std::size_t frames, std::int16_t marker,
                                     std::uint64_t capturedAtNs) {
    // Two samples per frame: 480 frames give 960 floats, or 3840 bytes in the buffer below.
    std::vector<float> samples(frames * 2, static_cast<float>(marker) / 32767.0f);
    const AudioBuffer buffers[] = {
        {2, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()}};
    streamer_->enqueue(buffers, capturedAtNs);
}

void StreamerHarness::feedChunksInOneBuffer(const std::vector<std::int16_t>& markers) {
    std::vector<float> samples;
    samples.reserve(markers.size() * 960 * 2);
    for (const auto marker : markers) {
        // Each marker fills 1920 floats, 20 ms at 48 kHz. Seven markers make one buffer of 6720
        // frames, 140 ms, with a single capture time for its first frame.
        samples.insert(samples.end(), 960 * 2, static_cast<float>(marker) / 32767.0f);
    }
    const AudioBuffer buffers[] = {
        {2, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()}};
    streamer_->enqueue(buffers, monotonicHostTimeNs());
}

bool StreamerHarness::feedUntilSendsStall(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // No real count is negative, so the first check always stores the count and restarts the stall
    // timer.
    std::int64_t lastSent = -1;
    auto unchangedSince = Clock::now();
    auto nextCheck = Clock::now();
    while (Clock::now() < deadline) {
        AudioChunkStreamerTestAccess::frameChunks(*streamer_, std::vector(8, pcmFrames(960, 9)));
        std::this_thread::sleep_for(milliseconds(1));
        // The count is compared at most about every 50 ms, while framing goes on at every turn to
        // keep the socket's buffers full.
        if (Clock::now() < nextCheck) continue;
        nextCheck = Clock::now() + milliseconds(50);
        const auto sent = streamer_->stats().sentChunks;
        if (sent != lastSent) {
            lastSent = sent;
            unchangedSince = Clock::now();
        } else if (Clock::now() - unchangedSince > milliseconds(300)) {
            // Reached at the first check more than 300 ms after the last change seen, so a `limit`
            // of 300 ms or less cannot give true.
            return true;
        }
    }
    return false;
}

std::optional<ProbeError> openingFailure(std::future<OpenedRoom>& opening, milliseconds limit) {
    if (!readyWithin(opening, limit)) {
        ADD_FAILURE() << "room opening did not end in time";
        return std::nullopt;
    }
    try {
        // Just `ProbeError` is caught; an opening that fails with another exception passes it on
        // to the caller.
        opening.get();
    } catch (const ProbeError& error) {
        return error;
    }
    ADD_FAILURE() << "room opening succeeded";
    return std::nullopt;
}

void StreamerHarness::feedPaced(int count, std::int16_t firstMarker, milliseconds gap) {
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Waits for points on a fixed schedule, so a late wake-up does not shift later buffers;
        // they follow at once until the schedule is caught up.
        std::this_thread::sleep_until(next);
        // 480 frames are half a 960-frame chunk. If no audio is left over from before, chunks
        // start with every second marker: from 100 on, 100, 102, 104.
        feed(480, static_cast<std::int16_t>(firstMarker + i));
        next += gap;
    }
}

}  // namespace streamertest
}  // namespace velmora
