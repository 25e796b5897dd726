// The capture worker streaming 48 kHz stereo for a while (60 s by default), measured from
// outside: the worker built for a loopback relay (scripts/build --e2e), the session's PipeWire
// server, a player in another process playing 100 ms beeps every 500 ms, and the test relay in
// this process with its clock 5 s ahead. Run it inside a test session:
//
//   eval "$(scripts/pipewire-test-session start /tmp/velmora-pw)"
//   build/bench/velmora_bench_worker_streaming
//   scripts/pipewire-test-session stop /tmp/velmora-pw
//
// Counters:
//   cpu_percent        the worker's user + system CPU time over the measured span, in % of one
//                      core (goal < 2)
//   peak_rss_MB        the worker's VmHWM at the end (goal < 30)
//   capture_to_relay_* when the relay had a frame, after the capture time its stamp carries
//                      (the capture time of the chunk's last frame): median and 99th
//                      percentile, ms. The server hands a cycle's audio over at the cycle's
//                      start, so this can be negative by up to one cycle.
//   local_vs_play_at_* when the speakers played a beep's start, minus the time the frames'
//                      play-at stamps give for it (relay clock − offset): median and largest
//                      magnitude, ms (goal within 2). The speakers' monitor is timed by the
//                      sound server's report (`pw_time.now − delay`, as the player places its
//                      samples); two more timings of the same onsets stand beside it:
//   local_vs_play_at_sink_count_median_ms
//                      timed by the sink's own sample count at each cycle (its clock
//                      position), anchored to the monotonic clock by the earliest any cycle's
//                      data reached the recorder: independent of the server's delay report
//   local_vs_play_at_arrival_median_ms
//                      timed by when each cycle's data reached the recorder: later by the
//                      graph's processing and the recorder's wake-up
//   local_vs_play_at_outside_median_ms
//                      recorded outside the graph's clock, as a check from outside would: parec
//                      (a PulseAudio client of the server's pulse layer) on the speakers'
//                      monitor through a pipe, the last sample of each read taken as played
//                      when the read returned
//   capture_lost_ms    audio the capture lost over the span (time went on without samples, as
//                      when the sound server is starved of CPU), seen in the frames' stamps
//                      against their positions; the local copy runs early by that much
//   wakes_per_s        how often the worker's threads went to sleep and woke again
//   idle_wake_us       the CPU one wake-up costs a thread that does nothing else, measured
//                      in this process over the same span (on a virtual machine this is tens
//                      of µs, and it moves with the host's load)
//   wake_floor_percent wakes_per_s × idle_wake_us: the part of cpu_percent the wake-ups alone
//                      account for
//   empty_node_us_per_cycle
//                      the CPU per cycle of a PipeWire node of this process that does nothing
//                      but write silence to the speakers (its thread's run time over the span
//                      ÷ its cycles): what any node pays to be woken by the server, to wake
//                      the next node and to run the library's side of a cycle
//   cpu_per_empty_node cpu_percent ÷ the empty node's CPU: the worker in empty nodes
//   tap_shaped_node_us_per_cycle
//                      with VELMORA_BENCH_TAP_SHAPED_NODE=1 only: the same for a node with the
//                      worker's ports and links (the tap's monitor in, the speakers out) that
//                      does nothing with what it takes
//   frames, dropped, capture_drops, beeps
//
// VELMORA_BENCH_SECONDS=N measures N seconds instead of 60 (for runs repeated at several
// forced quanta: `pw-metadata -n settings 0 clock.force-quantum 1024`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PipeWireTestSupport.hpp"
#include "platform/clock/MonotonicClock.hpp"
#include "support/TestRelay.hpp"
#include "worker/capture/SentFrames.hpp"
#include "worker/capture/WorkerChild.hpp"

extern char** environ;

namespace {

using namespace velmora;
using namespace std::chrono_literals;

constexpr double relayOffsetMs = 5000.0;
constexpr double rate = 48000.0;

// The CPU seconds and, when asked, the name in a /proc/.../stat file.
double cpuSecondsIn(const std::string& path, std::string* name = nullptr) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return 0.0;
    if (name != nullptr) *name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // utime and stime are fields 14 and 15; values[0] is field 3.
    if (values.size() <= 12) return 0.0;
    const double ticks = std::stod(values[11]) + std::stod(values[12]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The scheduler's run time of the thread at `task` (a /proc/…/task/<tid> folder), ns; none
// where the kernel does not keep it.
std::optional<double> runNsOf(const std::filesystem::path& task) {
    std::ifstream schedstat(task / "schedstat");
    if (unsigned long long runNs = 0; schedstat >> runNs) return static_cast<double>(runNs);
    return std::nullopt;
}

// CPU seconds per thread: "name (tid)" → seconds. The scheduler's own run time (schedstat,
// in ns) where the kernel has it: stat's utime and stime come in clock ticks, 10 ms each,
// which is a tenth of what the worker's busiest thread uses in 30 s.
std::map<std::string, double> threadCpuSeconds(pid_t pid) {
    std::map<std::string, double> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::string name;
        double seconds = cpuSecondsIn((task.path() / "stat").string(), &name);
        if (const auto runNs = runNsOf(task.path())) seconds = *runNs / 1e9;
        threads[name + " (" + task.path().filename().string() + ")"] = seconds;
    }
    return threads;
}

// Context switches (voluntary and not) per thread, "name (tid)" → count: each is a sleep and a
// wake-up.
std::map<std::string, long long> threadContextSwitches(pid_t pid) {
    std::map<std::string, long long> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::string name;
        long long switches = 0;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Name:")) {
                name = line.substr(line.find_first_not_of(" \t", 5));
            } else if (line.starts_with("voluntary_ctxt_switches:") ||
                       line.starts_with("nonvoluntary_ctxt_switches:")) {
                switches += std::stoll(line.substr(line.find(':') + 1));
            }
        }
        threads[name + " (" + task.path().filename().string() + ")"] = switches;
    }
    return threads;
}

// The process's CPU or context switches are the sums over its threads, so threads that ended
// are left out: the worker starts none while it streams.
template <typename Value>
Value sumOf(const std::map<std::string, Value>& perThread) {
    Value sum{};
    for (const auto& [thread, value] : perThread) sum += value;
    return sum;
}

// A thread that wakes 100 times a second and does nothing else: what one wake-up costs here.
class IdleWaker {
public:
    IdleWaker()
        : thread_([this] {
              const int timer = timerfd_create(CLOCK_MONOTONIC, 0);
              itimerspec period{};
              period.it_interval.tv_nsec = 10'000'000;
              period.it_value.tv_nsec = 10'000'000;
              timerfd_settime(timer, 0, &period, nullptr);
              timespec start{}, end{};
              clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
              std::uint64_t wakes = 0;
              while (!done_.load()) {
                  std::uint64_t expirations = 0;
                  if (read(timer, &expirations, sizeof expirations) > 0) ++wakes;
              }
              clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
              close(timer);
              const double cpu = static_cast<double>(end.tv_sec - start.tv_sec) +
                                 static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
              wakeUs_ = wakes > 0 ? cpu / static_cast<double>(wakes) * 1e6 : NAN;
          }) {}

    // Stops the thread; the CPU per wake-up, µs.
    double finish() {
        done_.store(true);
        thread_.join();
        return wakeUs_;
    }

private:
    std::atomic<bool> done_{false};
    double wakeUs_ = NAN;
    std::thread thread_;
};

// A node of this process in the worker's graph that does nothing but write silence to the
// speakers, linked by `pw-link` as the worker links its own node. Its thread's run time is
// read from the scheduler, as the worker's threads are. With `takesMonitor` it also has the
// worker's two inputs, for `linkInputsFrom` a monitor, and only looks at what arrives there.
class EmptyNode {
public:
    EmptyNode(std::string name, bool takesMonitor) : name_(std::move(name)) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new(name_.c_str(), nullptr);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        static const pw_filter_events events = [] {
            pw_filter_events e{};
            e.version = PW_VERSION_FILTER_EVENTS;
            e.process = &EmptyNode::onProcess;
            return e;
        }();
        filter_ = pw_filter_new_simple(
            pw_thread_loop_get_loop(loop_), name_.c_str(),
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                              PW_KEY_NODE_NAME, name_.c_str(), nullptr),
            &events, this);
        for (const char* channel : {"FL", "FR"}) {
            outputs_.push_back(addPort(PW_DIRECTION_OUTPUT, "output_", channel));
            if (takesMonitor) inputs_.push_back(addPort(PW_DIRECTION_INPUT, "input_", channel));
        }
        pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
        pw_thread_loop_unlock(loop_);
    }

    ~EmptyNode() {
        pw_thread_loop_lock(loop_);
        pw_filter_destroy(filter_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_thread_loop_destroy(loop_);
    }

    // Links the outputs to the speakers; false if the node never ran.
    bool link() {
        pwLink(
            {name_ + ":output_FL speakers:playback_FL", name_ + ":output_FR speakers:playback_FR"});
        for (int wait = 0; wait < 100 && cycles_.load() < 10; ++wait) {
            std::this_thread::sleep_for(20ms);
        }
        return cycles_.load() >= 10;
    }

    // Links the monitor of the sink node named `sink` to the inputs.
    bool linkInputsFrom(const std::string& sink) {
        return pwLink({sink + ":monitor_FL " + name_ + ":input_FL",
                       sink + ":monitor_FR " + name_ + ":input_FR"});
    }

    // The run time of the node's thread (ns) and its cycle count, now.
    std::pair<double, std::uint64_t> reading() const {
        return {runNsOf("/proc/self/task/" + std::to_string(thread_.load())).value_or(NAN),
                cycles_.load()};
    }

private:
    // Makes every link ("output input"), retried while the ports are still appearing.
    static bool pwLink(const std::vector<std::string>& links) {
        for (int attempt = 0; attempt < 40; ++attempt) {
            bool linked = true;
            for (const auto& link : links) {
                linked =
                    linked && std::system(("pw-link " + link + " >/dev/null 2>&1").c_str()) == 0;
            }
            if (linked) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    void* addPort(pw_direction direction, const char* prefix, const char* channel) {
        return pw_filter_add_port(
            filter_, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                              (std::string(prefix) + channel).c_str(), PW_KEY_AUDIO_CHANNEL,
                              channel, nullptr),
            nullptr, 0);
    }

    static void onProcess(void* data, spa_io_position* position) {
        auto* node = static_cast<EmptyNode*>(data);
        if (node->thread_.load(std::memory_order_relaxed) == 0) {
            node->thread_.store(static_cast<pid_t>(syscall(SYS_gettid)));
        }
        const std::uint32_t frames =
            position != nullptr ? static_cast<std::uint32_t>(position->clock.duration) : 0;
        for (void* port : node->inputs_) {
            if (const auto* in =
                    static_cast<const float*>(pw_filter_get_dsp_buffer(port, frames))) {
                node->firstSample_ = frames > 0 ? in[0] : 0.0f;
            }
        }
        for (void* port : node->outputs_) {
            if (auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(port, frames))) {
                std::memset(out, 0, frames * sizeof(float));
            }
        }
        node->cycles_.fetch_add(1, std::memory_order_relaxed);
    }

    std::string name_;
    pw_thread_loop* loop_ = nullptr;
    pw_filter* filter_ = nullptr;
    std::vector<void*> outputs_;
    std::vector<void*> inputs_;
    volatile float firstSample_ = 0.0f;
    std::atomic<pid_t> thread_{0};
    std::atomic<std::uint64_t> cycles_{0};
};

// The name of the sink node the worker taps the system output through.
std::string workerTapSink(pid_t worker) {
    const std::string prefix = "velmora.tap." + std::to_string(worker) + ".";
    std::string name;
    if (FILE* ports = popen("pw-link -o", "r")) {
        char line[512];
        while (name.empty() && std::fgets(line, sizeof line, ports) != nullptr) {
            const std::string port(line);
            if (port.starts_with(prefix)) name = port.substr(0, port.find(':'));
        }
        pclose(ports);
    }
    return name;
}

double peakRssMB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return NAN;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

// parec on the speakers' monitor, read through a pipe: the last sample of each read is taken as
// played when the read returned, the ones before it one sample period apart.
class OutsideRecording {
public:
    OutsideRecording() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const char* argv[] = {"parec",
                              "--raw",
                              "--format=float32le",
                              "--rate=48000",
                              "--channels=2",
                              "--latency-msec=20",
                              "-d",
                              "speakers.monitor",
                              nullptr};
        if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { read(); });
    }
    ~OutsideRecording() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    OutsideRecording(const OutsideRecording&) = delete;
    OutsideRecording& operator=(const OutsideRecording&) = delete;

    /// When the left channel first exceeds `threshold` at or after `fromMs`, or NAN.
    double onsetAfter(double fromMs, float threshold) const {
        std::lock_guard guard(lock_);
        for (std::size_t frame = 0; frame < left_.size(); ++frame) {
            if (at_[frame] >= fromMs && std::fabs(left_[frame]) > threshold) return at_[frame];
        }
        return NAN;
    }

private:
    void read() {
        std::vector<float> chunk(2 * 4096);
        std::size_t pending = 0;  // bytes of a partial frame
        auto* bytes = reinterpret_cast<char*>(chunk.data());
        while (true) {
            const ssize_t got =
                ::read(fd_, bytes + pending, chunk.size() * sizeof(float) - pending);
            if (got <= 0) return;
            const double arrivedMs = monotonicUptimeMs();
            pending += static_cast<std::size_t>(got);
            const std::size_t frames = pending / (2 * sizeof(float));
            std::lock_guard guard(lock_);
            for (std::size_t i = 0; i < frames; ++i) {
                left_.push_back(chunk[2 * i]);
                at_.push_back(arrivedMs - static_cast<double>(frames - 1 - i) * 1000.0 / rate);
            }
            const std::size_t used = frames * 2 * sizeof(float);
            std::memmove(bytes, bytes + used, pending - used);
            pending -= used;
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex lock_;
    std::vector<float> left_;
    std::vector<double> at_;
};

void BM_WorkerStreaming48kStereo(benchmark::State& state) {
    double seconds = static_cast<double>(state.range(0));
    if (const char* override = std::getenv("VELMORA_BENCH_SECONDS")) {
        seconds = std::max(5.0, std::atof(override));
    }
    for (auto _ : state) {
        std::string why;
        if (!test::connectToPipeWire(why)) {
            state.SkipWithError(("no PipeWire server: " + why).c_str());
            return;
        }
        TestRelay relay(VELMORA_E2E_RELAY_PORT);
        relay.setClockOffsetMs(relayOffsetMs);
        test::SpeakersRecording recording;
        if (!recording.waitUntilRunning(5s)) {
            state.SkipWithError("cannot record the speakers");
            return;
        }
        OutsideRecording outside;
        std::vector<test::ToneSegment> beeps = {{0.0, 0.0, 1.0}};
        for (int beep = 0; beep < static_cast<int>(seconds * 2) + 20; ++beep) {
            beeps.push_back({1000.0, 0.5, 0.1});
            beeps.push_back({0.0, 0.0, 0.4});
        }
        const std::string file = test::writeToneFile(beeps);

        EmptyNode emptyNode("velmora-bench-empty-node", false);
        if (!emptyNode.link()) {
            state.SkipWithError("the empty node never ran");
            return;
        }
        // Off by default: it shares the graph's end with the worker's node, and so the wake-up
        // of the server that falls to whichever of them finishes last.
        std::unique_ptr<EmptyNode> tapShapedNode;
        if (const char* wanted = std::getenv("VELMORA_BENCH_TAP_SHAPED_NODE");
            wanted != nullptr && std::string(wanted) == "1") {
            tapShapedNode = std::make_unique<EmptyNode>("velmora-bench-tap-shaped-node", true);
            if (!tapShapedNode->link()) {
                state.SkipWithError("the tap-shaped node never ran");
                return;
            }
        }

        test::WorkerChild worker({VELMORA_E2E_WORKER, "--velmora-capture-worker"});
        if (!worker.waitForLineStarting("VELMORA_SOURCE_SYNC_ACTIVE", 30s) ||
            !relay.waitFor(
                [](const auto& connections) { return test::binaryMessageCount(connections) > 0; },
                20s)) {
            state.SkipWithError(("the worker did not go live:\n" + worker.transcript()).c_str());
            return;
        }
        auto player = test::startPlayer(file, "velmora-bench-player");
        if (tapShapedNode && !tapShapedNode->linkInputsFrom(workerTapSink(worker.pid()))) {
            state.SkipWithError("the tap-shaped node could not take the worker's tap");
            return;
        }
        std::this_thread::sleep_for(1s);

        const double startMs = monotonicUptimeMs();
        const auto threadsBefore = threadCpuSeconds(worker.pid());
        const auto switchesBefore = threadContextSwitches(worker.pid());
        IdleWaker idleWaker;
        const auto emptyBefore = emptyNode.reading();
        const auto shapedBefore =
            tapShapedNode ? tapShapedNode->reading() : std::pair<double, std::uint64_t>{};
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto emptyAfter = emptyNode.reading();
        const auto shapedAfter =
            tapShapedNode ? tapShapedNode->reading() : std::pair<double, std::uint64_t>{};
        const auto threadsAfter = threadCpuSeconds(worker.pid());
        const double peakRss = peakRssMB(worker.pid());
        const auto switchesAfter = threadContextSwitches(worker.pid());
        const double idleWakeUs = idleWaker.finish();
        const double endMs = monotonicUptimeMs();
        for (const auto& [thread, cpu] : threadsAfter) {
            const auto earlier = threadsBefore.find(thread);
            const double used = cpu - (earlier != threadsBefore.end() ? earlier->second : 0.0);
            const auto wokeBefore = switchesBefore.find(thread);
            const auto wokeAfter = switchesAfter.find(thread);
            const long long woke = (wokeAfter != switchesAfter.end() ? wokeAfter->second : 0) -
                                   (wokeBefore != switchesBefore.end() ? wokeBefore->second : 0);
            std::printf("worker thread %-28s %6.3f %% of one core, %7.1f wake-ups/s\n",
                        thread.c_str(), 100.0 * used / ((endMs - startMs) / 1000.0),
                        static_cast<double>(woke) / ((endMs - startMs) / 1000.0));
        }
        state.SetIterationTime((endMs - startMs) / 1000.0);

        recording.waitUntilRecorded(endMs + 500.0, 5s);
        worker.signal(SIGINT);
        worker.readToEnd(20s);
        const auto exitCode = worker.exitCode(10s);

        const auto frames = test::sentFrames(relay.connections());
        std::vector<double> captureToRelay;
        for (const auto& frame : frames) {
            if (frame.receivedAtMs < startMs || frame.receivedAtMs > endMs) continue;
            captureToRelay.push_back(frame.receivedAtMs - (frame.playAtMs - relayOffsetMs - 350.0));
        }
        // Audio the capture lost (time going on without samples): how far the lower envelope of
        // play-at − position rose from the first measured frames to the last.
        std::vector<double> stampVersusPosition;
        for (const auto& frame : frames) {
            if (frame.receivedAtMs < startMs || frame.receivedAtMs > endMs) continue;
            stampVersusPosition.push_back(frame.playAtMs -
                                          static_cast<double>(frame.framePosition) * 1000.0 / rate);
        }
        double captureLostMs = NAN;
        if (stampVersusPosition.size() > 20) {
            captureLostMs =
                *std::min_element(stampVersusPosition.end() - 10, stampVersusPosition.end()) -
                *std::min_element(stampVersusPosition.begin(), stampVersusPosition.begin() + 10);
        }
        // Beep starts in the frames, each against the speakers' start of the same beep.
        std::vector<double> localVersusPlayAt, bySinkCount, byArrival, fromOutside;
        double searchFrom = startMs;
        for (const auto& frame : frames) {
            const auto left = frame.channel(0);
            for (std::size_t i = 0; i < left.size(); ++i) {
                const double at = frame.playAtMs - relayOffsetMs + i * 1000.0 / rate;
                if (at < searchFrom || std::fabs(left[i]) <= 0.1f) continue;
                searchFrom = at + 300.0;
                if (at > endMs) break;
                if (auto heard = recording.onsetTimesAfter(at - 100.0, 0.1f)) {
                    localVersusPlayAt.push_back(heard->serverClockMs - at);
                    bySinkCount.push_back(heard->sinkCountMs - at);
                    // A beep off by more than 2 ms, with its other timings, to tell a misplaced
                    // copy (every timing agrees) from a recorder's timing gone wrong.
                    if (std::fabs(heard->serverClockMs - at) > 2.0) {
                        std::printf(
                            "beep at %.1f ms off by %+.2f ms (sink count %+.2f, "
                            "arrival %+.2f)\n",
                            at - startMs, heard->serverClockMs - at, heard->sinkCountMs - at,
                            heard->arrivalMs - at);
                    }
                    byArrival.push_back(heard->arrivalMs - at);
                    const double outsideOnset = outside.onsetAfter(at - 100.0, 0.1f);
                    if (std::isfinite(outsideOnset)) fromOutside.push_back(outsideOnset - at);
                }
            }
        }
        long long dropped = -1, captureDrops = -1;
        static const std::regex stats(
            R"(VELMORA_STREAM_STATS .*dropped=(\d+) captureDrops=(\d+) .*)");
        for (const auto& line : worker.lines()) {
            std::smatch match;
            if (std::regex_match(line.text, match, stats)) {
                dropped = std::stoll(match[1]);
                captureDrops = std::stoll(match[2]);
            }
        }
        if (exitCode != 0) state.SkipWithError(("worker exit:\n" + worker.transcript()).c_str());

        double largest = 0.0;
        for (double value : localVersusPlayAt) largest = std::max(largest, std::fabs(value));
        const double cpuSeconds = sumOf(threadsAfter) - sumOf(threadsBefore);
        state.counters["cpu_percent"] = cpuSeconds / ((endMs - startMs) / 1000.0) * 100.0;
        const double wakesPerSecond =
            static_cast<double>(sumOf(switchesAfter) - sumOf(switchesBefore)) /
            ((endMs - startMs) / 1000.0);
        state.counters["wakes_per_s"] = wakesPerSecond;
        state.counters["idle_wake_us"] = idleWakeUs;
        state.counters["wake_floor_percent"] = wakesPerSecond * idleWakeUs / 1e4;
        const double emptyCycles = static_cast<double>(emptyAfter.second - emptyBefore.second);
        const double emptyNs = emptyAfter.first - emptyBefore.first;
        state.counters["empty_node_us_per_cycle"] =
            emptyCycles > 0 ? emptyNs / emptyCycles / 1e3 : NAN;
        state.counters["cpu_per_empty_node"] = emptyNs > 0 ? cpuSeconds * 1e9 / emptyNs : NAN;
        if (tapShapedNode) {
            const double cycles = static_cast<double>(shapedAfter.second - shapedBefore.second);
            state.counters["tap_shaped_node_us_per_cycle"] =
                cycles > 0 ? (shapedAfter.first - shapedBefore.first) / cycles / 1e3 : NAN;
        }
        state.counters["peak_rss_MB"] = peakRss;
        state.counters["capture_to_relay_median_ms"] = percentile(captureToRelay, 0.5);
        state.counters["capture_to_relay_p99_ms"] = percentile(captureToRelay, 0.99);
        state.counters["local_vs_play_at_median_ms"] = percentile(localVersusPlayAt, 0.5);
        state.counters["local_vs_play_at_max_abs_ms"] = largest;
        state.counters["local_vs_play_at_sink_count_median_ms"] = percentile(bySinkCount, 0.5);
        state.counters["local_vs_play_at_arrival_median_ms"] = percentile(byArrival, 0.5);
        state.counters["local_vs_play_at_outside_median_ms"] = percentile(fromOutside, 0.5);
        state.counters["beeps"] = static_cast<double>(localVersusPlayAt.size());
        state.counters["capture_lost_ms"] = captureLostMs;
        state.counters["frames"] = static_cast<double>(frames.size());
        state.counters["dropped"] = static_cast<double>(dropped);
        state.counters["capture_drops"] = static_cast<double>(captureDrops);
    }
}
BENCHMARK(BM_WorkerStreaming48kStereo)
    ->Arg(60)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
