#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/PipeWireAudio.hpp"

namespace velmora::test {

/// True when scripts/test started a private PipeWire session for this run: tests that need the
/// server must then fail, not skip, when it does not work.
bool pipewireSessionProvided();

/// Connects to the session's server. Returns null with `why` set when there is none.
std::unique_ptr<PipeWireAudio> connectToPipeWire(std::string& why);

/// What `pw-dump` shows of the graph.
struct GraphNode {
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
    std::string name;
    std::string description;
    std::string mediaClass;
    std::string group;  ///< node.group
};
struct GraphSnapshot {
    std::vector<GraphNode> nodes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;  // output node → input node
    /// (subject, key) → value of the "default" metadata.
    std::vector<std::tuple<std::uint32_t, std::string, std::string>> metadata;

    const GraphNode* nodeNamed(const std::string& name) const;
    const GraphNode* nodeWithDescription(const std::string& description) const;
    /// Names of the nodes `nodeName` feeds.
    std::vector<std::string> sinksOf(const std::string& nodeName) const;
    std::optional<std::string> metadataValue(std::uint32_t subject, const std::string& key) const;
    bool hasMetadataKey(const std::string& key) const;
};
GraphSnapshot snapshotGraph();

/// Polls `condition` on fresh snapshots until it holds or `limit` passes.
bool waitForGraph(const std::function<bool(const GraphSnapshot&)>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

/// A child process, ended with SIGTERM (then SIGKILL) when destroyed.
class ChildProcess {
public:
    /// Starts `argv[0]` from PATH; with `captureOutput` its stdout is readable by `readLine`.
    explicit ChildProcess(std::vector<std::string> argv, bool captureOutput = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    /// Reads one line of the child's stdout, waiting at most `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    void kill(int signal);
    /// Waits for the exit; the raw wait status, or none on timeout.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

/// Forces the session's graph onto cycles of `frames` (0: the session's own) until destroyed,
/// when the session's own cycle comes back.
class ForcedQuantum {
public:
    explicit ForcedQuantum(int frames) { set(frames); }
    ~ForcedQuantum() { set(0); }
    ForcedQuantum(const ForcedQuantum&) = delete;
    ForcedQuantum& operator=(const ForcedQuantum&) = delete;

private:
    static void set(int frames) {
        ChildProcess command(
            {"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)},
            true);
        while (command.readLine(std::chrono::seconds(10))) {
        }
        command.wait(std::chrono::seconds(10));
    }
};

/// A null sink described as "Test-Headphones", added with `pactl` and made the default output
/// for the life of the object; then "speakers" is the default again and the sink goes.
class DefaultHeadphones {
public:
    explicit DefaultHeadphones(std::string sinkName);
    ~DefaultHeadphones();
    DefaultHeadphones(const DefaultHeadphones&) = delete;
    DefaultHeadphones& operator=(const DefaultHeadphones&) = delete;

    /// Empty once the sink is in the graph and the sound server names it the default; what
    /// went wrong otherwise.
    const std::string& failure() const { return failure_; }

private:
    std::string sinkName_;
    std::optional<std::string> module_;
    std::string failure_;
};

/// A WAV file of a stereo sine tone at 48 kHz, 16 bits, made with sox in a temporary folder.
std::string makeToneFile(double frequency, double seconds, double amplitude);

/// pw-play of `file` on the default output as a node named `nodeName`.
std::unique_ptr<ChildProcess> startPlayer(const std::string& file, const std::string& nodeName);

/// Writes a 48 kHz stereo 16-bit WAV file of tone segments one after another, in a temporary
/// folder: each segment is (frequency Hz, level 0…1, seconds); level 0 is silence.
struct ToneSegment {
    double frequency = 0.0;
    double level = 0.0;
    double seconds = 0.0;
};
std::string writeToneFile(const std::vector<ToneSegment>& segments);

/// Power of `frequency` in `samples` (Goertzel), normalised so that a sine of amplitude A at
/// that frequency gives about A² / 4.
double tonePower(std::span<const float> samples, double sampleRate, double frequency);
/// The largest absolute sample.
float peakLevel(std::span<const float> samples);

/// Records what the "speakers" sink plays (its monitor), left channel, with the local uptime at
/// which each sample was played (the CLOCK_MONOTONIC milliseconds of `monotonicUptimeMs()`).
/// Runs on its own PipeWire thread loop from construction to destruction; the readers may be
/// called from any thread at any time.
class SpeakersRecording {
public:
    SpeakersRecording();
    ~SpeakersRecording();
    SpeakersRecording(const SpeakersRecording&) = delete;
    SpeakersRecording& operator=(const SpeakersRecording&) = delete;

    /// True once buffers arrive.
    bool waitUntilRunning(std::chrono::milliseconds limit);
    /// Local uptime (ms) at which the last recorded sample was played; none before any.
    std::optional<double> recordedUntilMs() const;
    /// Waits until samples played at or after `localMs` have been recorded.
    bool waitUntilRecorded(double localMs, std::chrono::milliseconds limit) const;
    /// Local uptime (ms) at which the left channel first exceeds `threshold` in absolute value
    /// at or after `fromMs`; none if it has not (yet).
    std::optional<double> onsetAfter(double fromMs, float threshold) const;
    /// One onset, timed three ways (local uptime, ms):
    struct OnsetTimes {
        /// by the sound server's own report, `pw_time.now − delay` (what `onsetAfter` gives);
        double serverClockMs = 0.0;
        /// by the sink's sample count at the cycle (`spa_io_position` clock.position), anchored
        /// to the monotonic clock by the earliest any cycle's data reached the recorder;
        double sinkCountMs = 0.0;
        /// by when the cycle's data reached the recorder, as a recorder outside the server
        /// without its clock would time it.
        double arrivalMs = 0.0;
    };
    /// The first onset as `onsetAfter` finds it, with its other timings.
    std::optional<OnsetTimes> onsetTimesAfter(double fromMs, float threshold) const;
    /// Every click at or after `fromMs`, in one pass: a rise above `threshold` after at least
    /// `quietMs` below `quiet`, timed as `onsetTimesAfter` times it, with its height (the peak of
    /// the `peakFrames` samples from the rise on).
    struct Click {
        OnsetTimes times;
        float height = 0.0f;
    };
    std::vector<Click> clicksAfter(double fromMs, float threshold, float quiet, double quietMs,
                                   int peakFrames) const;
    /// The left channel's samples played in [fromMs, toMs).
    std::vector<float> samplesBetween(double fromMs, double toMs) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
