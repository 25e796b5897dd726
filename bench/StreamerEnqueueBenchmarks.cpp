// `AudioChunkStreamer::enqueue` as the capture callback calls it: one 10 ms buffer of 48 kHz
// stereo float per call, timed call by call. Calls are paced (one every 2 ms, five times the
// capture rate) so that each one meets the streamer as the real callback would, and the
// per-call distribution is reported: p50, p99 and max in µs.
//
// Scenarios: no room yet (convert into the backlog); streaming to a relay on loopback with
// the clock locked (the queue collects and sends frames meanwhile); and the streamer's queue
// held busy, where a call must still return at once (it only fills the backlog, then
// refuses). For comparison: the conversion alone, and a post of each buffer to an idle strand
// (what handing buffers to the queue one by one would cost: a thread wake-up per call).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioChunkStreamer.hpp"
#include "support/TestRelay.hpp"
#include "worker/PCMConversion.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr std::size_t framesPer10ms = 480;
constexpr auto callGap = std::chrono::milliseconds(2);

AudioStreamBasicDescription stereoFloat48k() { return packedFloat32Format(48000.0, 2); }

// Holds the streamer's queue inside the monitor call while `held` is set.
struct QueueHold {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;

    void wait() {
        std::unique_lock lock(mutex);
        released.wait(lock, [this] { return !held; });
    }
    void set(bool value) {
        {
            std::lock_guard lock(mutex);
            held = value;
        }
        released.notify_all();
    }
};

enum class Scenario { noRoom, streaming, queueHeld };

// The sound server writes each capture buffer on the real-time thread right before it calls
// the callback, so the callback finds its input in cache; each measured call gets a freshly
// written buffer the same way (outside the measured time).
void fillCapture(std::vector<float>& samples, std::size_t call) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>((i * 7919 + call) % 2000) / 1000.0f - 1.0f;
    }
    benchmark::ClobberMemory();
}

// The capture callback runs on the sound server's real-time thread (SCHED_FIFO), which the
// streamer's own threads and the relay cannot preempt. The calling thread takes the same
// class while it measures, where the system allows it; the `realtime` counter says whether it
// did.
class RealTimeCalls {
public:
    RealTimeCalls() {
        sched_param param{};
        param.sched_priority = 88;
        realTime_ = pthread_getschedparam(pthread_self(), &previousPolicy_, &previous_) == 0 &&
                    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    ~RealTimeCalls() {
        if (realTime_) pthread_setschedparam(pthread_self(), previousPolicy_, &previous_);
    }
    RealTimeCalls(const RealTimeCalls&) = delete;
    RealTimeCalls& operator=(const RealTimeCalls&) = delete;
    bool realTime() const { return realTime_; }

private:
    int previousPolicy_ = SCHED_OTHER;
    sched_param previous_{};
    bool realTime_ = false;
};

// Times `call`, one every `callGap` on a real-time thread, each after `prepare` (not timed),
// and reports p50, p99 and the largest time in µs.
template <typename Call, typename Prepare>
void pacedCalls(benchmark::State& state, Call call, Prepare prepare) {
    std::vector<double> microseconds;
    microseconds.reserve(static_cast<std::size_t>(state.max_iterations));
    const RealTimeCalls realTime;
    state.counters["realtime"] = realTime.realTime() ? 1 : 0;
    auto next = Clock::now();
    for (auto _ : state) {
        std::this_thread::sleep_until(next);
        next += callGap;
        prepare();
        const auto start = Clock::now();
        call();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        microseconds.push_back(seconds * 1e6);
    }
    if (microseconds.empty()) return;
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["p50_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    state.counters["max_us"] = microseconds.back();
}

template <typename Call>
void pacedCalls(benchmark::State& state, Call call) {
    pacedCalls(state, call, [] {});
}

void enqueueCall(benchmark::State& state, Scenario scenario) {
    boost::asio::thread_pool pool(2);
    TestRelay relay;
    QueueHold hold;
    StreamerEnvironment environment;
    environment.writeStatus = [](std::string_view) {};
    environment.raiseInterrupt = [] {};
    auto streamer = AudioChunkStreamer::create(
        pool.get_executor(), relay.url(), stereoFloat48k(), 350.0,
        [&hold](std::vector<std::uint8_t>, double) { hold.wait(); }, environment);

    if (scenario == Scenario::streaming) {
        auto opening = boost::asio::co_spawn(
            pool, streamer->connectAndCreateRoom([] { return false; }), boost::asio::use_future);
        opening.get();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!streamer->stats().clockLocked && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!streamer->stats().clockLocked) state.SkipWithError("the clock did not lock");
    }
    if (scenario == Scenario::queueHeld) hold.set(true);

    std::vector<float> samples(framesPer10ms * 2);
    const AudioBuffer buffers[] = {
        {2, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()}};

    std::size_t call = 0;
    std::uint64_t capturedAtNs = 0;
    pacedCalls(
        state, [&] { streamer->enqueue(buffers, capturedAtNs); },
        [&] {
            fillCapture(samples, ++call);
            // The capture callback gets its buffer's time from the sound server.
            capturedAtNs = monotonicHostTimeNs();
        });

    hold.set(false);
    boost::asio::co_spawn(pool, streamer->finish(), boost::asio::use_future).get();
    const auto stats = streamer->stats();
    streamer.reset();
    pool.join();

    state.counters["sent"] = static_cast<double>(stats.sentChunks);
    state.counters["refused"] = static_cast<double>(stats.droppedCaptureBuffers);
}

// The parts of a call on their own, paced the same way: the conversion, and a post of a
// small handler to an idle strand of the pool (the hand-over to the streamer's queue).
void conversionOnly(benchmark::State& state) {
    std::vector<float> samples(framesPer10ms * 2, 0.25f);
    const AudioBuffer buffers[] = {
        {2, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()}};
    const auto format = stereoFloat48k();
    std::size_t call = 0;
    pacedCalls(
        state, [&] { benchmark::DoNotOptimize(makeInterleavedPCM16(buffers, format)); },
        [&] { fillCapture(samples, ++call); });
}

// The floor of this way of measuring: a paced call that does nothing.
void nothing(benchmark::State& state) {
    int calls = 0;
    pacedCalls(state, [&] { benchmark::DoNotOptimize(++calls); });
}

void conversionInPlace(benchmark::State& state) {
    std::vector<float> samples(framesPer10ms * 2, 0.25f);
    const AudioBuffer buffers[] = {
        {2, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()}};
    const auto format = stereoFloat48k();
    std::vector<std::uint8_t> out(framesPer10ms * 4);
    std::size_t call = 0;
    pacedCalls(
        state,
        [&] {
            writeInterleavedPCM16(buffers, format, out);
            benchmark::DoNotOptimize(out.data());
        },
        [&] { fillCapture(samples, ++call); });
}

void postToIdleStrand(benchmark::State& state) {
    boost::asio::thread_pool pool(2);
    auto strand = boost::asio::make_strand(pool.get_executor());
    std::atomic<int> ran{0};
    pacedCalls(state, [&] {
        boost::asio::post(strand, [&ran, data = std::vector<std::uint8_t>(1920)] {
            ran.fetch_add(static_cast<int>(data.size() > 0));
        });
    });
    pool.join();
}

void noRoom(benchmark::State& state) { enqueueCall(state, Scenario::noRoom); }
void streamingToRelay(benchmark::State& state) { enqueueCall(state, Scenario::streaming); }
void queueHeldBusy(benchmark::State& state) { enqueueCall(state, Scenario::queueHeld); }

BENCHMARK(nothing)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(conversionOnly)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(conversionInPlace)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(postToIdleStrand)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(noRoom)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(streamingToRelay)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(queueHeldBusy)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
