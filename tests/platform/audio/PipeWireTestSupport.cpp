#include "PipeWireTestSupport.hpp"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <signal.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

// Handed to every spawned child, so the tools see the same environment as the test, including any
// variables that select the PipeWire session.
extern char** environ;

namespace velmora::test {
namespace {

// Collects output until the child closes its stdout, 2 seconds pass without a full line, or 10
// seconds have gone by in total. A child that is still running after the final wait is ended by
// the ChildProcess destructor. The text can therefore be cut short, and callers have to cope with
// that.
std::string runAndRead(const std::vector<std::string>& argv) {
    ChildProcess child(argv, true);
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = child.readLine(std::chrono::milliseconds(2000));
        if (!line) break;
        all += *line;
        all += '\n';
    }
    child.wait(std::chrono::seconds(5));
    return all;
}

/// This process's folder for tone files; it goes when the process exits (a minute of tone is
/// several MB, and every test process writes some).
class ToneFolder {
public:
    ToneFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("velmora-audio-tests-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~ToneFolder() {
        // The error_code overload reports failure without throwing, because an exception leaving a
        // destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder when it was destroyed, while the first object still handed
    // out paths in it.
    ToneFolder(const ToneFolder&) = delete;
    ToneFolder& operator=(const ToneFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// A fresh path for a tone file in this process's temporary folder.
std::string nextToneFilePath() {
    // Created on first use, so a process that makes no tones leaves no folder behind, and
    // destroyed with the other statics at normal exit.
    static ToneFolder folder;
    static int counter = 0;
    return (folder.path() / ("tone-" + std::to_string(counter++) + ".wav")).string();
}

/// The rate of the tone files and of the speakers recording.
constexpr double framesPerSecond = 48000.0;

}  // namespace

bool pipewireSessionProvided() {
    const char* flag = std::getenv("VELMORA_TEST_PIPEWIRE");
    // Only the exact text "1" counts: an unset variable, "0" or "true" all give false.
    return flag != nullptr && std::string(flag) == "1";
}

std::unique_ptr<PipeWireAudio> connectToPipeWire(std::string& why) {
    return PipeWireAudio::connect(why);
}

// --- graph snapshots ---

const GraphNode* GraphSnapshot::nodeNamed(const std::string& name) const {
    for (const auto& node : nodes) {
        if (node.name == name) return &node;
    }
    return nullptr;
}

const GraphNode* GraphSnapshot::nodeWithDescription(const std::string& description) const {
    for (const auto& node : nodes) {
        if (node.description == description) return &node;
    }
    return nullptr;
}

// Follows links one step from the first node with this name and gives the names of the nodes they
// enter. An unknown node and an unlinked one both give an empty list.
std::vector<std::string> GraphSnapshot::sinksOf(const std::string& nodeName) const {
    std::vector<std::string> names;
    const GraphNode* source = nodeNamed(nodeName);
    if (source == nullptr) return names;
    for (const auto& [from, to] : links) {
        if (from != source->id) continue;
        for (const auto& node : nodes) {
            // Links join ports, so a stereo stream usually has one link per channel to the same
            // node. Two links 50 to 40 must yield the name of node 40 once, not twice.
            if (node.id == to && std::find(names.begin(), names.end(), node.name) == names.end()) {
                names.push_back(node.name);
            }
        }
    }
    return names;
}

std::optional<std::string> GraphSnapshot::metadataValue(std::uint32_t subject,
                                                        const std::string& key) const {
    for (const auto& [s, k, v] : metadata) {
        if (s == subject && k == key) return v;
    }
    return std::nullopt;
}

bool GraphSnapshot::hasMetadataKey(const std::string& key) const {
    for (const auto& [s, k, v] : metadata) {
        if (k == key) return true;
    }
    return false;
}

GraphSnapshot snapshotGraph() {
    GraphSnapshot snapshot;
    // With exceptions switched off, cut or malformed output parses to a discarded value. That is
    // not an array, so a failed dump comes back as an empty snapshot.
    auto dump = nlohmann::json::parse(runAndRead({"pw-dump", "--no-colors"}), nullptr, false);
    if (!dump.is_array()) return snapshot;
    for (const auto& object : dump) {
        std::string type = object.value("type", "");
        // One arm of the choice is a temporary, so the result is a copy whose life this reference
        // extends to the end of the loop body; props below refers into it.
        const auto& info = object.contains("info") ? object["info"] : nlohmann::json();
        if (type == "PipeWire:Interface:Node" && info.is_object() && info.contains("props")) {
            const auto& props = info["props"];
            GraphNode node;
            node.id = object.value("id", 0u);
            node.serial = props.value("object.serial", 0ull);
            node.name = props.value("node.name", "");
            node.description = props.value("node.description", "");
            node.mediaClass = props.value("media.class", "");
            node.group = props.value("node.group", "");
            snapshot.nodes.push_back(node);
        } else if (type == "PipeWire:Interface:Link" && info.is_object()) {
            // Stored as (output node, input node), the direction of the sound, which sinksOf
            // relies on.
            snapshot.links.emplace_back(info.value("output-node-id", 0u),
                                        info.value("input-node-id", 0u));
        } else if (type == "PipeWire:Interface:Metadata" && object.contains("props") &&
                   object["props"].value("metadata.name", "") == "default" &&
                   object.contains("metadata") && object["metadata"].is_array()) {
            for (const auto& entry : object["metadata"]) {
                // A string value is kept without its JSON quotes, while any other value is kept as
                // JSON text, so an object comes out as {"name":"speakers"}. Comparisons have to
                // expect that form.
                std::string value =
                    entry.contains("value")
                        ? (entry["value"].is_string() ? entry["value"].get<std::string>()
                                                      : entry["value"].dump())
                        : "";
                snapshot.metadata.emplace_back(entry.value("subject", 0u), entry.value("key", ""),
                                               value);
            }
        }
    }
    return snapshot;
}

bool waitForGraph(const std::function<bool(const GraphSnapshot&)>& condition,
                  std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a zero limit gets one look at the graph.
    // The limit is only checked between snapshots, so a slow pw-dump can make the call last
    // longer. The snapshot is a temporary, and the condition must not keep pointers into it.
    while (true) {
        if (condition(snapshotGraph())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// --- the default output ---

namespace {

// The exit status and first line of a short `pactl` command.
std::pair<std::optional<int>, std::string> runPactl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "pactl");
    ChildProcess command(std::move(arguments), true);
    std::string line = command.readLine(std::chrono::seconds(10)).value_or("");
    while (command.readLine(std::chrono::seconds(10))) {
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return {command.wait(std::chrono::seconds(10)), line};
}

}  // namespace

DefaultHeadphones::DefaultHeadphones(std::string sinkName) : sinkName_(std::move(sinkName)) {
    auto [loaded, index] = runPactl({"load-module", "module-null-sink", "sink_name=" + sinkName_,
                                     "sink_properties=device.description=Test-Headphones"});
    if (loaded != 0 || index.empty()) {
        failure_ = "pactl could not add a sink";
        return;
    }
    module_ = index;
    if (!waitForGraph(
            [&](const GraphSnapshot& graph) { return graph.nodeNamed(sinkName_) != nullptr; })) {
        failure_ = "the new sink never appeared in the graph";
        return;
    }
    // The pulse layer learns of the sink through its own view of the graph, which may lag
    // behind ours: until it has it, it refuses the sink as a default ("No such entity").
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto [set, ignored] = runPactl({"set-default-sink", sinkName_});
        auto [got, name] = runPactl({"get-default-sink"});
        said = "set-default-sink exited with status " +
               (set ? std::to_string(*set) : std::string("none")) + ", get-default-sink said \"" +
               name + "\"";
        if (set == 0 && name == sinkName_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    failure_ = "the new sink never became the default: " + said;
}

DefaultHeadphones::~DefaultHeadphones() {
    if (!module_) return;
    runPactl({"set-default-sink", "speakers"});
    runPactl({"unload-module", *module_});
}

// --- child processes ---

ChildProcess::ChildProcess(std::vector<std::string> argv, bool captureOutput) {
    // The array points into the strings of argv, which this constructor owns by value, so they
    // stay alive through the spawn. The null entry ends the list, as exec requires.
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of this and other children. The dup2 action gives
    // this child a stdout copy without that flag.
    if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    // With empty input, a tool cannot wait for or swallow what is typed at the test's terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or readLine would never see the end of output after the
    // child exits.
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    output_ = pipeFds[0];
}

// Asks the child to end, gives it 3 seconds, then forces it and waits again to collect it, so
// destruction can block for about 6 seconds. A child already collected by wait is not signalled.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait(std::chrono::seconds(3))) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(3));
        }
    }
    if (output_ >= 0) ::close(output_);
}

// Returns the next line without its newline. Bytes beyond it stay in pending_ for later calls, as
// does an unfinished line when the time runs out. No value means either a timeout or the end of
// output; an empty line is a value.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (output_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{output_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t got = ::read(output_, chunk, sizeof(chunk));
        if (got <= 0) {
            // At the end of output, a last line without a newline is still delivered once. Closing
            // the pipe and setting output_ to -1 makes the next call return at once.
            if (pending_.empty()) return std::nullopt;
            std::string rest = std::move(pending_);
            pending_.clear();
            ::close(output_);
            output_ = -1;
            return rest;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

void ChildProcess::kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

// Polls every 10 ms and checks at least once, even with a zero limit. The result is the raw
// waitpid status, not the exit code: a plain exit with code 1 gives 256, so decode it with
// WIFEXITED and WEXITSTATUS. No value means a timeout or no child left to wait for.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Once collected, the process id may be given to another process, so it is forgotten
            // here to keep kill and the destructor from signalling a stranger.
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string makeToneFile(double frequency, double seconds, double amplitude) {
    std::string path = nextToneFilePath();
    ChildProcess sox({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth",
                      std::to_string(seconds), "sine", std::to_string(frequency), "vol",
                      std::to_string(amplitude)});
    // Waiting for sox to end means the file is finished before a player opens it.
    sox.wait(std::chrono::seconds(20));
    return path;
}

// Sets node.name so that the player can be found in a snapshot by nodeNamed or sinksOf. The name
// is placed between quotes in a property list, so it must not contain quotes itself. Playback
// lasts no longer than the returned object, whose destructor stops the player.
std::unique_ptr<ChildProcess> startPlayer(const std::string& file, const std::string& nodeName) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "pw-play", "--latency", "256", "-P", "{ node.name = \"" + nodeName + "\" }", file});
}

std::string writeToneFile(const std::vector<ToneSegment>& segments) {
    const std::string path = nextToneFilePath();
    std::vector<std::int16_t> samples;
    for (const auto& segment : segments) {
        const auto frames =
            static_cast<std::size_t>(std::lround(segment.seconds * framesPerSecond));
        // The index restarts with each segment, so every tone begins at phase zero, and a segment
        // with level 0 is silence of exact length.
        for (std::size_t i = 0; i < frames; ++i) {
            const double value =
                segment.level * std::sin(2.0 * M_PI * segment.frequency * i / framesPerSecond);
            // A level of 1.0 peaks at 32767 and 0.5 near 16384. Levels must stay within -1 to 1 to
            // fit 16 bits.
            const auto sample = static_cast<std::int16_t>(std::lround(value * 32767.0));
            // The same value goes to left and right, so samples holds two entries per frame.
            samples.push_back(sample);
            samples.push_back(sample);
        }
    }
    // Writes the bytes in host order, which is the order WAV needs on a little-endian machine.
    auto put32 = [](std::ofstream& out, std::uint32_t value) {
        out.write(reinterpret_cast<const char*>(&value), 4);
    };
    auto put16 = [](std::ofstream& out, std::uint16_t value) {
        out.write(reinterpret_cast<const char*>(&value), 2);
    };
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes of the 44-byte header. One second of sound is
    // 48000 * 2 * 2 = 192000 data bytes, so 192036 is written here.
    put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 2);
    put32(out, 48000);
    // Bytes per second, followed by bytes per frame (two channels of 2 bytes) and bits per sample.
    // These must agree with the sample layout above.
    put32(out, 48000 * 4);
    put16(out, 4);
    put16(out, 16);
    out.write("data", 4);
    put32(out, dataBytes);
    out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
    return path;
}

// Measures a single frequency with the Goertzel recurrence instead of a full transform. Dividing
// by n squared makes the result independent of length: over whole periods, a sine of amplitude A
// gives about A * A / 4, so 0.5 gives 0.0625. Empty input gives 0.
double tonePower(std::span<const float> samples, double sampleRate, double frequency) {
    if (samples.empty()) return 0.0;
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / sampleRate);
    double previous = 0.0, beforePrevious = 0.0;
    for (float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious -
                         coefficient * previous * beforePrevious;
    const double n = static_cast<double>(samples.size());
    return power / (n * n);
}

float peakLevel(std::span<const float> samples) {
    float peak = 0.0f;
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    return peak;
}

// --- speakers recording ---

struct SpeakersRecording::Impl {
    // Two minutes of one channel, 5,760,000 frames; later samples are dropped.
    static constexpr std::size_t capacity = 48000 * 120;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};

    // Guards left, frames and blocks, which the data thread writes while test threads read.
    mutable std::mutex mutex;
    // Allocated at full size up front so that the process callback does not allocate memory.
    std::vector<float> left = std::vector<float>(capacity);
    std::size_t frames = 0;
    // One process callback's worth of sound. Its samples run from firstFrame to the next block's
    // firstFrame, or to frames for the last block, so only the start needs a time.
    struct Block {
        std::size_t firstFrame;
        double playedAtMs;
        double arrivedAtMs;           ///< when the process callback ran
        std::uint64_t clockPosition;  ///< the driver's sample count at the cycle's start
    };
    std::vector<Block> blocks;

    /// The sink's sample count against the monotonic clock: a cycle's data reaches this node at
    /// the earliest when the cycle starts, so the least lateness over the run anchors the count.
    /// Infinite when the server gave no count. Called with `mutex` held.
    double sinkCountAnchorMs() const {
        double anchorMs = INFINITY;
        for (const auto& block : blocks) {
            // A position of 0 stands for "no count" throughout this class.
            if (block.clockPosition == 0) continue;
            // Count 48000 arriving at 5001.2 ms gives 4001.2, and count 48256 arriving at 5005.6
            // ms gives about 4000.27. The second came less late, so it becomes the anchor.
            anchorMs =
                std::min(anchorMs, block.arrivedAtMs - static_cast<double>(block.clockPosition) *
                                                           1000.0 / framesPerSecond);
        }
        return anchorMs;
    }
    /// The graph's position, as the server hands it to this node; read on the data thread.
    spa_io_position* position = nullptr;

    static void onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
        auto* self = static_cast<Impl*>(data);
        if (id == SPA_IO_Position) {
            // The server can withdraw the area by passing null, and the old pointer must then no
            // longer be read.
            self->position = area != nullptr && size >= sizeof(spa_io_position)
                                 ? static_cast<spa_io_position*>(area)
                                 : nullptr;
        }
    }

    static void onProcess(void* data) {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
        if (buffer == nullptr) return;
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data != nullptr && plane.chunk != nullptr) {
            // Read before the mutex is taken, so time spent waiting for a reader does not count as
            // lateness.
            timespec arrival{};
            clock_gettime(CLOCK_MONOTONIC, &arrival);
            const std::uint64_t clockPosition =
                self->position != nullptr ? self->position->clock.position : 0;
            pw_time time{};
            pw_stream_get_time_n(self->stream, &time, sizeof(time));
            double delayNs = 0.0;
            if (time.rate.denom != 0) {
                // The delay is counted in units of time.rate: 256 at 1/48000 is about 5.33 ms.
                // Taking it from time.now gives the moment the block's first sample was played.
                delayNs = static_cast<double>(time.delay) * 1e9 * time.rate.num / time.rate.denom;
            }
            const auto* samples = reinterpret_cast<const float*>(
                static_cast<const std::uint8_t*>(plane.data) + plane.chunk->offset);
            // Frames are two interleaved floats, so 2048 bytes are 256 frames.
            const std::size_t count = plane.chunk->size / (2 * sizeof(float));
            std::lock_guard guard(self->mutex);
            // Growing past the reserved capacity would reallocate on the data thread. Once it is
            // full, further samples extend the last block and are timed by their distance from its
            // start.
            if (self->blocks.size() < self->blocks.capacity()) {
                self->blocks.push_back({self->frames,
                                        (static_cast<double>(time.now) - delayNs) / 1e6,
                                        static_cast<double>(arrival.tv_sec) * 1e3 +
                                            static_cast<double>(arrival.tv_nsec) / 1e6,
                                        clockPosition});
            }
            for (std::size_t i = 0; i < count && self->frames < capacity; ++i) {
                self->left[self->frames++] = samples[i * 2];
            }
        }
        // Every dequeued buffer has to go back, even one without usable data, or the stream would
        // run out of buffers.
        pw_stream_queue_buffer(self->stream, buffer);
    }

    /// Calls `visit(time, sample)` for every recorded sample, in order. Holds the lock.
    template <typename Visit>
    void forEachSample(Visit visit) const {
        // Stops early once visit returns false. The mutex is not taken here: callers must already
        // hold it, and visit must not call a method that locks it again.
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const std::size_t end = b + 1 < blocks.size() ? blocks[b + 1].firstFrame : frames;
            for (std::size_t frame = blocks[b].firstFrame; frame < end; ++frame) {
                const double at =
                    blocks[b].playedAtMs +
                    static_cast<double>(frame - blocks[b].firstFrame) * 1000.0 / framesPerSecond;
                if (!visit(at, left[frame])) return;
            }
        }
    }
};

SpeakersRecording::SpeakersRecording() : impl_(std::make_unique<Impl>()) {
    pw_init(nullptr, nullptr);
    // Must come before the stream exists, because onProcess only adds blocks within this capacity.
    impl_->blocks.reserve(200000);
    impl_->loop = pw_thread_loop_new("speakers-recording", nullptr);
    impl_->context =
        pw_context_new(pw_thread_loop_get_loop(impl_->loop),
                       pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_thread_loop_start(impl_->loop);
    // The loop thread is already running, so the core and stream are set up under its lock. If the
    // connection fails, no stream is made, and waitUntilRunning later returns false.
    pw_thread_loop_lock(impl_->loop);
    impl_->core = pw_context_connect(impl_->context, nullptr, 0);
    if (impl_->core != nullptr) {
        // Static because the listener keeps a pointer to this table for as long as it is attached.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = &Impl::onProcess;
            e.io_changed = &Impl::onIoChanged;
            return e;
        }();
        // Capturing from a sink records what it plays, rather than a microphone. The request for
        // 256 frames at 48000 keeps blocks near 5.3 ms, and the stream is not to be moved to
        // another device if its target goes away.
        impl_->stream = pw_stream_new(
            impl_->core, "velmora speakers recording",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                              PW_KEY_TARGET_OBJECT, "speakers", PW_KEY_STREAM_CAPTURE_SINK, "true",
                              PW_KEY_NODE_LATENCY, "256/48000", PW_KEY_NODE_DONT_RECONNECT, "true",
                              nullptr));
        pw_stream_add_listener(impl_->stream, &impl_->listener, &events, impl_.get());
        // The format description is built inside this buffer and params points into it, so it must
        // live until pw_stream_connect returns.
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
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
#pragma GCC diagnostic pop
        // RT_PROCESS runs onProcess on the data thread instead of the loop thread, so the loop
        // lock does not protect the recorded data and Impl needs its own mutex.
        pw_stream_connect(
            impl_->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
    }
    pw_thread_loop_unlock(impl_->loop);
}

// Order matters: the stream and core go under the loop lock, then the lock is released because
// stopping joins the loop thread, which may need it. The context uses the loop, so it is destroyed
// first.
SpeakersRecording::~SpeakersRecording() {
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
            // Eleven blocks, about 59 ms at 256 frames each, show that sound data is flowing
            // steadily and not just that the stream was created.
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
    // The end of the last recorded frame: a block played at 1000 ms with 256 frames gives about
    // 1005.33.
    return last.playedAtMs +
           static_cast<double>(impl_->frames - last.firstFrame) * 1000.0 / framesPerSecond;
}

bool SpeakersRecording::waitUntilRecorded(double localMs, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // recordedUntilMs locks for itself, so the mutex must not be held here, and the data
        // thread can add blocks during the sleep.
        if (auto until = recordedUntilMs(); until && *until >= localMs) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Gives the server-clock time of the first sample at or after fromMs whose size exceeds the
// threshold in either direction.
std::optional<double> SpeakersRecording::onsetAfter(double fromMs, float threshold) const {
    std::lock_guard guard(impl_->mutex);
    std::optional<double> onset;
    impl_->forEachSample([&](double at, float sample) {
        if (at >= fromMs && std::fabs(sample) > threshold) {
            onset = at;
            return false;
        }
        return true;
    });
    return onset;
}

// Finds the same sample as onsetAfter but times it on three scales: the server's playing time, the
// callback's arrival and the sink's sample count. fromMs is compared with the first of these.
std::optional<SpeakersRecording::OnsetTimes> SpeakersRecording::onsetTimesAfter(
    double fromMs, float threshold) const {
    std::lock_guard guard(impl_->mutex);
    const auto& blocks = impl_->blocks;
    // The anchor is the minimum over all blocks so far, so a later call on a longer recording can
    // give a slightly smaller sinkCountMs for the same onset.
    const double anchorMs = impl_->sinkCountAnchorMs();
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t end = b + 1 < blocks.size() ? blocks[b + 1].firstFrame : impl_->frames;
        for (std::size_t frame = blocks[b].firstFrame; frame < end; ++frame) {
            const double offsetMs =
                static_cast<double>(frame - blocks[b].firstFrame) * 1000.0 / framesPerSecond;
            if (blocks[b].playedAtMs + offsetMs < fromMs ||
                std::fabs(impl_->left[frame]) <= threshold) {
                continue;
            }
            OnsetTimes onset;
            onset.serverClockMs = blocks[b].playedAtMs + offsetMs;
            onset.arrivalMs = blocks[b].arrivedAtMs + offsetMs;
            // NAN marks a missing sample count, so callers must test for it before comparing
            // times.
            onset.sinkCountMs =
                blocks[b].clockPosition == 0 || !std::isfinite(anchorMs)
                    ? NAN
                    : anchorMs +
                          static_cast<double>(blocks[b].clockPosition) * 1000.0 / framesPerSecond +
                          offsetMs;
            return onset;
        }
    }
    return std::nullopt;
}

// Finds upward peaks that follow at least quietMs of near silence, so the ringing of one click is
// not counted as another. With quietMs 5 and peakFrames 48, a click at frame 1000 takes its height
// from frames up to 1048; quiet is then counted from 1049 to 1288, and the next click can start at
// 1289.
std::vector<SpeakersRecording::Click> SpeakersRecording::clicksAfter(double fromMs, float threshold,
                                                                     float quiet, double quietMs,
                                                                     int peakFrames) const {
    std::lock_guard guard(impl_->mutex);
    const auto& blocks = impl_->blocks;
    const double anchorMs = impl_->sinkCountAnchorMs();
    const auto needQuiet =
        static_cast<std::size_t>(std::lround(quietMs * framesPerSecond / 1000.0));
    std::vector<Click> clicks;
    // Starts at zero, so a click at the very start of the recording does not count. Quiet frames
    // before fromMs do count.
    std::size_t quietFrames = 0;
    Click* pending = nullptr;
    int left = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t end = b + 1 < blocks.size() ? blocks[b + 1].firstFrame : impl_->frames;
        for (std::size_t frame = blocks[b].firstFrame; frame < end; ++frame) {
            const float sample = impl_->left[frame];
            // While a click is being measured, no other can be added. The vector therefore does
            // not grow, and pending stays valid.
            if (pending != nullptr) {
                pending->height = std::max(pending->height, sample);
                if (--left == 0) {
                    pending = nullptr;
                    quietFrames = 0;
                }
                continue;
            }
            const double offsetMs =
                static_cast<double>(frame - blocks[b].firstFrame) * 1000.0 / framesPerSecond;
            if (sample > threshold && quietFrames >= needQuiet &&
                blocks[b].playedAtMs + offsetMs >= fromMs) {
                Click click;
                click.times.serverClockMs = blocks[b].playedAtMs + offsetMs;
                click.times.arrivalMs = blocks[b].arrivedAtMs + offsetMs;
                click.times.sinkCountMs = blocks[b].clockPosition == 0 || !std::isfinite(anchorMs)
                                              ? NAN
                                              : anchorMs +
                                                    static_cast<double>(blocks[b].clockPosition) *
                                                        1000.0 / framesPerSecond +
                                                    offsetMs;
                click.height = sample;
                clicks.push_back(click);
                pending = &clicks.back();
                left = peakFrames;
            } else if (std::fabs(sample) < quiet) {
                ++quietFrames;
            } else {
                quietFrames = 0;
            }
        }
    }
    return clicks;
}

std::vector<float> SpeakersRecording::samplesBetween(double fromMs, double toMs) const {
    std::lock_guard guard(impl_->mutex);
    std::vector<float> samples;
    impl_->forEachSample([&](double at, float sample) {
        // The range includes fromMs and excludes toMs, so adjoining ranges share no sample. Ten
        // milliseconds of unbroken recording give about 480 samples of the left channel.
        if (at >= fromMs && at < toMs) samples.push_back(sample);
        return at < toMs;
    });
    return samples;
}

}  // namespace velmora::test
