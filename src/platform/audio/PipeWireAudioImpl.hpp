#pragma once

// The PipeWire layer's shared state: one thread loop, one core connection and the registry's
// view of the graph, which the tap, the players and the re-targeting all work on. Only the
// layer's own sources include this.

#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>
#include <spa/pod/builder.h>

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/PipeWireAudio.hpp"

namespace velmora {
namespace pipewire {

/// An EnumFormat of interleaved `sampleFormat` at `rate` (0: any) with the usual positions.
const spa_pod* buildRawFormat(spa_pod_builder* builder, spa_audio_format sampleFormat,
                              std::uint32_t rate, std::uint32_t channels);
/// CLOCK_MONOTONIC in ns: PipeWire's clock, and the host time this layer reports.
std::uint64_t monotonicNs();
std::optional<std::string> dictValue(const spa_dict* dict, const char* key);
std::optional<long long> parseInteger(const std::optional<std::string>& text);

/// A player that renders from the tap's own node instead of a stream of its own, so that the
/// sound server wakes this process once per cycle for both.
class LocalCopy {
public:
    /// Real-time thread: writes `frames` interleaved frames to `out`, the first of which is
    /// heard at `heardNs` (CLOCK_MONOTONIC ns). Never waits, allocates or calls the system.
    virtual void render(float* out, std::uint32_t frames, std::int64_t heardNs) = 0;
    /// Loop thread, loop locked: the node went away (its tap was destroyed). The real-time
    /// thread no longer calls `render`.
    virtual void detached() = 0;

protected:
    ~LocalCopy() = default;
};

}  // namespace pipewire

struct PipeWireAudio::Impl {
    struct Node {
        Impl* owner = nullptr;
        std::uint32_t id = 0;
        std::optional<std::uint64_t> serial;
        std::string name;
        std::string description;
        std::string mediaClass;
        std::optional<std::uint32_t> clientID;
        std::optional<pid_t> pid;  // from the node's own properties (pipewire-pulse sets it)
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
    };

    struct FormatListener {
        boost::asio::any_io_executor executor;
        std::shared_ptr<std::function<void()>> call;
    };

    struct Port {
        std::uint32_t nodeID = 0;
        bool output = false;
        bool monitor = false;
        std::string channel;  // audio.channel: FL, FR, MONO…
    };

    /// The sound server's own sink that applications are moved to, and the one node of ours
    /// that reads its monitor and plays the delayed local copy into the default output in the
    /// same cycle (PipeWireTapNode.cpp).
    struct Tap {
        static constexpr std::uint32_t channels = 2;
        /// The longest cycle handed over in one piece; longer ones go in several.
        static constexpr std::uint32_t blockFrames = 8192;

        Impl* owner = nullptr;
        AudioObjectID id = 0;
        ProcessTapDescription description;
        std::set<pid_t> excludedPids;
        pw_proxy* sink = nullptr;  // the null sink the server runs for us
        spa_hook sinkListener{};
        std::optional<std::uint32_t> nodeID;  // the sink's
        pw_filter* filter = nullptr;          // "velmora.monitor"
        spa_hook filterListener{};
        std::optional<std::uint32_t> filterNodeID;
        std::array<void*, channels> inputs{};
        std::array<void*, channels> outputs{};
        std::vector<pw_proxy*> inputLinks;
        std::vector<pw_proxy*> outputLinks;
        std::optional<std::uint32_t> linkedOutputID;  // the sink the outputs are linked to
        std::optional<AudioStreamBasicDescription> format;
        std::map<TapFormatListenerID, FormatListener> listeners;
        bool tapped = false;  // an aggregate device reads it
        // Shared with the real-time thread.
        std::atomic<AudioDeviceIOProc> proc{nullptr};
        std::atomic<void*> clientData{nullptr};
        std::atomic<AudioObjectID> readingDevice{0};
        std::atomic<bool> running{false};
        std::atomic<int> inCallback{0};
        std::atomic<pipewire::LocalCopy*> localCopy{nullptr};
        std::atomic<int> inLocalCopy{0};
        std::atomic<std::uint32_t> graphRate{0};
        /// The default output's playback latency, as its inputs report it to our outputs.
        std::atomic<float> outputLatencyQuanta{0.0f};
        std::atomic<std::int32_t> outputLatencyFrames{0};
        std::atomic<std::int64_t> outputLatencyNs{0};
        // Real-time thread only.
        std::uint64_t framesRead = 0;
        std::vector<float> interleaved = std::vector<float>(blockFrames * channels);
    };

    struct Device {
        AudioObjectID id = 0;
        AggregateDeviceDescription description;
        std::vector<AudioObjectID> taps;
        AudioDeviceIOProcID procID = 0;
        AudioDeviceIOProc proc = nullptr;
        void* clientData = nullptr;
        bool started = false;
    };

    struct Retarget {
        std::uint64_t tapSerial = 0;
        std::uint32_t tapNodeID = 0;
        std::optional<std::string> previousValue;
        std::optional<std::string> previousType;
    };

    struct MetadataValue {
        std::string type;
        std::string value;
    };

    struct Metadata {
        Impl* owner = nullptr;
        pw_metadata* proxy = nullptr;
        spa_hook listener{};
        std::map<std::pair<std::uint32_t, std::string>, MetadataValue> entries;
    };

    class Player;

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};

    /// Written under the loop lock; read without it where a caller must not wait for the loop.
    std::atomic<bool> connected{false};
    int pendingSync = -1;
    bool syncDone = false;
    bool initialised = false;

    std::string group;
    std::map<std::uint32_t, Node> nodes;
    std::map<std::uint32_t, Port> ports;
    std::map<std::uint32_t, pid_t> clients;
    std::optional<std::uint32_t> defaultMetadataID;
    std::optional<std::uint32_t> settingsMetadataID;
    Metadata defaultMetadata;
    Metadata settingsMetadata;

    AudioObjectID nextObjectID = 100;
    std::map<AudioObjectID, std::unique_ptr<Tap>> taps;
    std::map<AudioObjectID, Device> devices;
    std::map<pid_t, AudioObjectID> processObjects;
    std::map<std::uint32_t, Retarget> retargets;  // by stream node id
    TapFormatListenerID nextListenerID = 1;

    std::optional<std::string> lastDefaultSinkName;
    std::map<OutputListenerID, std::function<void()>> outputListeners;
    OutputListenerID nextOutputListenerID = 1;
    // Output latency in ns that `defaultOutputFigures` last reported; players add it to a
    // requested start time so that the sound is heard where the caller expects.
    std::atomic<std::int64_t> reportedOutputLatencyNs{0};

    // --- loop helpers (call with the loop locked, from a thread other than the loop's) ---

    class Lock {
    public:
        explicit Lock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
        ~Lock() { pw_thread_loop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };

    /// Waits until the server has handled everything sent so far. False on timeout or when
    /// the connection is gone.
    bool roundtrip(std::chrono::milliseconds limit);

    AudioObjectID allocateObjectID() { return nextObjectID++; }

    // --- events (loop thread) ---

    static void onCoreDone(void* data, std::uint32_t id, int seq);
    static void onCoreError(void* data, std::uint32_t id, int /*seq*/, int res,
                            const char* /*message*/);
    static void onGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/,
                         const char* type, std::uint32_t /*version*/, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
    static void onNodeInfo(void* data, const pw_node_info* info);
    void addNode(std::uint32_t id, const spa_dict* props);

    // --- metadata and re-targeting (loop thread, or a caller holding the loop lock) ---

    void bindMetadata(Metadata& metadata, std::uint32_t id);
    void unbindMetadata(Metadata& metadata);
    static int onMetadataProperty(void* data, std::uint32_t subject, const char* key,
                                  const char* type, const char* value);
    std::optional<std::string> metadataValue(std::uint32_t subject, const std::string& key) const;
    void setMetadata(std::uint32_t subject, const std::string& key,
                     const std::optional<std::string>& type,
                     const std::optional<std::string>& value);
    std::optional<pid_t> streamPid(const Node& node) const;
    const Tap* mutingTap() const;
    void retarget(std::uint32_t nodeID, std::uint64_t tapSerial, std::uint32_t tapNodeID);
    void restore(std::uint32_t nodeID);
    /// Gives a stream its target from before the re-target. Without one it follows the
    /// default output: "-1", which WirePlumber reads as "no target", rather than no entry at
    /// all, because a "target.node" that stream-restore wrote for the stream may still point
    /// at the tap (and that write may never have reached this client: the server drops
    /// metadata events about a node this client cannot see yet).
    void restoreTarget(std::uint32_t nodeID, const std::optional<std::string>& previousType,
                       const std::optional<std::string>& previousValue);
    /// Brings every playback stream's target in line with the taps: re-targets what the
    /// muting tap captures, restores the rest.
    void reconcileRouting();
    /// A stream we do not capture may still point at one of our taps: stream-restore hands a
    /// new stream the target its application's last stream had. It would play into a tap that
    /// nobody hears, so its target is cleared.
    void releaseStrayTarget(std::uint32_t nodeID);
    /// Removes re-targets whose tap no longer exists (left by a process that was killed).
    void sweepStaleRetargets();

    // --- default output ---

    std::optional<std::string> defaultSinkName() const;
    const Node* defaultSinkNode() const;
    void checkDefaultOutput();
    std::optional<long long> setting(const char* key) const;

    // --- the tap's node (PipeWireTapNode.cpp) ---

    /// The graph's rate as the settings give it, for a tap that has not run a cycle yet.
    std::uint32_t graphRate() const;
    /// Asks the server for the tap's sink; false when refused. Its node follows once the sink
    /// is set up (`linkTapNodes`).
    bool makeTapNode(Tap& tap);
    bool makeTapFilter(Tap& tap);
    void destroyTapFilter(Tap& tap);
    void destroyTapNode(Tap& tap);
    /// Links what is missing between each tap's sink, its node and the default output, and
    /// moves the outputs when the default output changed. Loop thread, or loop locked.
    void linkTapNodes();
    /// Publishes the tap's format at `rate` and tells its listeners when it changed.
    void setTapRate(Tap& tap, std::uint32_t rate);
    /// A tap whose node can carry a local copy in `format`, if any.
    Tap* localCopyHost(double sampleRate, std::uint32_t channels);
    // Stops the IO callback of `tap` and waits for a cycle in flight to leave it.
    static void stopReading(Tap& tap);
    /// Ends the local copy on the tap's node and waits for a cycle in flight to leave it.
    static void stopLocalCopy(Tap& tap);

    /// Drops every proxy and listener of the registry (loop locked).
    void releaseProxies();
};

}  // namespace velmora
