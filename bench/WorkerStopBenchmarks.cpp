// How long the capture worker takes from its stop signal to its exit, measured from outside:
// the worker built for a loopback relay (scripts/build --e2e), the session's PipeWire server,
// and the test relay in this process on the worker's fixed port. Run it inside a test session,
// holding the fixed port:
//
//   eval "$(scripts/pipewire-test-session start /tmp/velmora-pw)"
//   flock /tmp/velmora-fixed-ports.lock build/bench/velmora_bench_worker_stop
//   scripts/pipewire-test-session stop /tmp/velmora-pw
//
// Each run starts a fresh worker, lets it stream for a second, sends SIGINT and times the
// signal to the reaped exit (polled every 5 ms).
//   BM_WorkerStopOnAHealthyLink    the relay reads and answers throughout: median and max
//   BM_WorkerStopOnACongestedLink  the relay stops reading this long before the stop; its
//                                  socket stays open and the worker's messages pile up in the
//                                  socket buffers (on loopback these take well over 12 s of
//                                  audio, so the worker's writes still complete). Past 8 s of
//                                  silence the worker gives the link up and resumes on a new
//                                  one. Worst over all runs.
// Every run is printed with the worker's exit status, its dropped-frame count and the status
// lines it wrote after the stop.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PipeWireTestSupport.hpp"
#include "platform/clock/MonotonicClock.hpp"
#include "support/TestRelay.hpp"
#include "worker/capture/SentFrames.hpp"
#include "worker/capture/WorkerChild.hpp"

namespace {

using namespace velmora;
using namespace std::chrono_literals;

struct StopRun {
    double stopToExitMs = NAN;
    int exitStatus = -1;
    long long droppedFrames = -1;
    std::vector<std::string> linesAfterStop;
    std::string failure;  ///< empty when the run went as planned
};

// One worker: live, congested for `congestedFor` (none when zero), then stopped.
StopRun stopOnce(std::chrono::milliseconds congestedFor) {
    StopRun run;
    TestRelay relay(VELMORA_E2E_RELAY_PORT);
    test::WorkerChild worker({VELMORA_E2E_WORKER, "--velmora-capture-worker"});
    if (!worker.waitForLineStarting("VELMORA_SOURCE_SYNC_ACTIVE", 30s) ||
        !relay.waitFor(
            [](const auto& connections) { return test::binaryMessageCount(connections) > 0; },
            20s)) {
        run.failure = "the worker did not go live:\n" + worker.transcript();
        return run;
    }
    std::this_thread::sleep_for(1s);
    if (congestedFor > 0ms) {
        relay.pauseReading(relay.connections().size() - 1);
        std::this_thread::sleep_for(congestedFor);
    }
    // Everything written before the stop is read first, so that what follows is its answer.
    worker.waitForLine([](const std::string&) { return false; }, 50ms);
    const std::size_t mark = worker.lines().size();

    const double stopAt = monotonicUptimeMs();
    worker.signal(SIGINT);
    const auto status = worker.waitExit(30s);
    const double exitedAt = monotonicUptimeMs();
    worker.readToEnd(5s);
    if (!status) {
        run.failure = "the worker did not exit within 30 s:\n" + worker.transcript();
        return run;
    }
    run.stopToExitMs = exitedAt - stopAt;
    run.exitStatus = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);

    static const std::regex stats(R"(VELMORA_STREAM_STATS .*dropped=(\d+) .*)");
    for (std::size_t index = mark; index < worker.lines().size(); ++index) {
        const std::string& text = worker.lines()[index].text;
        std::smatch match;
        if (std::regex_match(text, match, stats)) run.droppedFrames = std::stoll(match[1]);
        run.linesAfterStop.push_back(text);
    }
    return run;
}

bool sessionAnswers(benchmark::State& state) {
    std::string why;
    if (test::connectToPipeWire(why)) return true;
    state.SkipWithError(("no PipeWire server: " + why).c_str());
    return false;
}

void report(const char* label, const StopRun& run) {
    std::printf("%s: stop → exit %.1f ms, exit status %d, dropped %lld\n", label, run.stopToExitMs,
                run.exitStatus, run.droppedFrames);
    for (const auto& line : run.linesAfterStop) std::printf("    %s\n", line.c_str());
}

void BM_WorkerStopOnAHealthyLink(benchmark::State& state) {
    const auto runs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!sessionAnswers(state)) return;
        std::vector<double> took;
        for (int index = 0; index < runs; ++index) {
            const StopRun run = stopOnce(0ms);
            if (!run.failure.empty()) {
                state.SkipWithError(run.failure.c_str());
                return;
            }
            report(("healthy run " + std::to_string(index + 1)).c_str(), run);
            if (run.exitStatus != 0) {
                state.SkipWithError("the worker did not exit cleanly");
                return;
            }
            took.push_back(run.stopToExitMs);
        }
        std::sort(took.begin(), took.end());
        const std::size_t middle = took.size() / 2;
        const double median =
            took.size() % 2 == 1 ? took[middle] : (took[middle - 1] + took[middle]) / 2.0;
        state.counters["runs"] = static_cast<double>(took.size());
        state.counters["stop_to_exit_median_ms"] = median;
        state.counters["stop_to_exit_min_ms"] = took.front();
        state.counters["stop_to_exit_max_ms"] = took.back();
        state.SetIterationTime(took.back() / 1000.0);
    }
}
BENCHMARK(BM_WorkerStopOnAHealthyLink)
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_WorkerStopOnACongestedLink(benchmark::State& state) {
    // From a relay that has just stopped reading to a worker that has given the link up (8 s
    // without a message) and resumed on a new one.
    const std::chrono::milliseconds congestion[] = {1000ms, 3000ms, 5000ms, 7000ms,
                                                    7900ms, 9000ms, 12000ms};
    const auto repeats = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!sessionAnswers(state)) return;
        double worst = 0.0;
        int runs = 0;
        for (int repeat = 0; repeat < repeats; ++repeat) {
            for (const auto congestedFor : congestion) {
                const StopRun run = stopOnce(congestedFor);
                if (!run.failure.empty()) {
                    state.SkipWithError(run.failure.c_str());
                    return;
                }
                report(("congested " + std::to_string(congestedFor.count()) + " ms").c_str(), run);
                worst = std::max(worst, run.stopToExitMs);
                ++runs;
            }
        }
        state.counters["runs"] = runs;
        state.counters["stop_to_exit_worst_ms"] = worst;
        state.SetIterationTime(worst / 1000.0);
    }
}
BENCHMARK(BM_WorkerStopOnACongestedLink)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
