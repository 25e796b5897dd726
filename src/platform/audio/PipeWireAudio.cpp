#include "platform/audio/PipeWireAudio.hpp"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/dict.h>
#include <spa/utils/result.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// spa's POD builder macros use compound literals, which ISO C++ does not know; the pragmas
// keep that one construct from flooding the pedantic warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const spa_pod* buildRawFormat(spa_pod_builder* builder, spa_audio_format sampleFormat,
                              std::uint32_t rate, std::uint32_t channels) {
    spa_audio_info_raw info{};
    info.format = sampleFormat;
    info.rate = rate;
    info.channels = channels;
    if (channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else if (channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
        info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}
#pragma GCC diagnostic pop

constexpr const char* retargetMarkerKey = "velmora.retarget";
constexpr const char* targetObjectKey = "target.object";
// WirePlumber's stream-restore gives a new stream of an application the target its last stream
// had, as "target.node" (a node id): while we re-target one stream of an application, its next
// streams arrive pointing at the tap that way.
constexpr const char* targetNodeKey = "target.node";
constexpr std::uint32_t tapChannels = 2;
constexpr std::uint32_t maximumPlaybackChannels = SPA_AUDIO_MAX_CHANNELS;
constexpr std::uint32_t maximumBufferFrames = 1u << 22;
constexpr double playerRingSeconds = 4.0;

std::uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(now.tv_nsec);
}

std::optional<std::string> dictValue(const spa_dict* dict, const char* key) {
    if (dict == nullptr) return std::nullopt;
    const char* value = spa_dict_lookup(dict, key);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<long long> parseInteger(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || end == text->c_str() || *end != '\0') return std::nullopt;
    return value;
}

/// The "name" of a metadata value like {"name":"speakers"}; plain text is taken as is.
std::optional<std::string> nameFromJSON(const std::string& value) {
    auto parsed = nlohmann::json::parse(value, nullptr, false);
    if (parsed.is_discarded()) return value.empty() ? std::nullopt : std::optional(value);
    if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string()) {
        return parsed["name"].get<std::string>();
    }
    return std::nullopt;
}

AudioStreamBasicDescription describe(const spa_audio_info_raw& raw) {
    AudioStreamBasicDescription format;
    format.sampleRate = raw.rate;
    format.formatID = audioFormatLinearPCM;
    format.channelsPerFrame = raw.channels;
    format.framesPerPacket = 1;
    std::uint32_t bytesPerSample = 0;
    switch (raw.format) {
        case SPA_AUDIO_FORMAT_F32_LE:
        case SPA_AUDIO_FORMAT_F32P:
            format.formatFlags = audioFormatFlagIsFloat | audioFormatFlagIsPacked;
            bytesPerSample = 4;
            break;
        case SPA_AUDIO_FORMAT_S16_LE:
        case SPA_AUDIO_FORMAT_S16P:
            format.formatFlags = audioFormatFlagIsSignedInteger | audioFormatFlagIsPacked;
            bytesPerSample = 2;
            break;
        case SPA_AUDIO_FORMAT_S24_LE:
        case SPA_AUDIO_FORMAT_S24P:
            format.formatFlags = audioFormatFlagIsSignedInteger | audioFormatFlagIsPacked;
            bytesPerSample = 3;
            break;
        case SPA_AUDIO_FORMAT_S32_LE:
        case SPA_AUDIO_FORMAT_S32P:
            format.formatFlags = audioFormatFlagIsSignedInteger | audioFormatFlagIsPacked;
            bytesPerSample = 4;
            break;
        default:
            // A layout this layer never asks for: reported as-is so the caller refuses it.
            format.formatID = 0;
            break;
    }
    bool planar = raw.format == SPA_AUDIO_FORMAT_F32P || raw.format == SPA_AUDIO_FORMAT_S16P ||
                  raw.format == SPA_AUDIO_FORMAT_S24P || raw.format == SPA_AUDIO_FORMAT_S32P;
    format.bitsPerChannel = bytesPerSample * 8;
    if (planar) {
        format.formatFlags |= audioFormatFlagIsNonInterleaved;
        format.bytesPerFrame = bytesPerSample;
    } else {
        format.bytesPerFrame = bytesPerSample * raw.channels;
    }
    format.bytesPerPacket = format.bytesPerFrame;
    return format;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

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

    struct Tap {
        Impl* owner = nullptr;
        AudioObjectID id = 0;
        ProcessTapDescription description;
        std::set<pid_t> excludedPids;
        pw_stream* stream = nullptr;
        spa_hook listener{};
        std::optional<std::uint32_t> nodeID;
        std::optional<AudioStreamBasicDescription> format;
        std::map<TapFormatListenerID, FormatListener> listeners;
        bool tapped = false;  // an aggregate device reads it
        // Shared with the real-time thread.
        std::atomic<AudioDeviceIOProc> proc{nullptr};
        std::atomic<void*> clientData{nullptr};
        std::atomic<AudioObjectID> readingDevice{0};
        std::atomic<bool> running{false};
        std::atomic<int> inCallback{0};
        std::uint64_t framesRead = 0;  // real-time thread only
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
    bool roundtrip(std::chrono::milliseconds limit) {
        if (!connected) return false;
        syncDone = false;
        pendingSync = pw_core_sync(core, PW_ID_CORE, pendingSync);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!syncDone && connected) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            timespec abstime{};
            pw_thread_loop_get_time(loop, &abstime, 50 * SPA_NSEC_PER_MSEC);
            pw_thread_loop_timed_wait_full(loop, &abstime);
        }
        return syncDone;
    }

    AudioObjectID allocateObjectID() { return nextObjectID++; }

    // --- events (loop thread) ---

    static void onCoreDone(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && seq == self->pendingSync) {
            self->syncDone = true;
            pw_thread_loop_signal(self->loop, false);
        }
    }

    static void onCoreError(void* data, std::uint32_t id, int /*seq*/, int res,
                            const char* /*message*/) {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            self->connected = false;
            pw_thread_loop_signal(self->loop, false);
        }
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/,
                         const char* type, std::uint32_t /*version*/, const spa_dict* props) {
        auto* self = static_cast<Impl*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            self->addNode(id, props);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
            auto pid = parseInteger(dictValue(props, PW_KEY_SEC_PID));
            if (!pid) pid = parseInteger(dictValue(props, PW_KEY_APP_PROCESS_ID));
            if (pid) self->clients[id] = static_cast<pid_t>(*pid);
            self->reconcileRouting();
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            auto name = dictValue(props, PW_KEY_METADATA_NAME);
            if (name == "default" && !self->defaultMetadataID) {
                self->defaultMetadataID = id;
                self->bindMetadata(self->defaultMetadata, id);
            } else if (name == "settings" && !self->settingsMetadataID) {
                self->settingsMetadataID = id;
                self->bindMetadata(self->settingsMetadata, id);
            }
        }
    }

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        if (auto node = self->nodes.find(id); node != self->nodes.end()) {
            if (node->second.proxy != nullptr) {
                spa_hook_remove(&node->second.listener);
                pw_proxy_destroy(node->second.proxy);
            }
            self->nodes.erase(node);
            self->retargets.erase(id);
            self->reconcileRouting();
            self->checkDefaultOutput();
        }
        self->clients.erase(id);
        if (self->defaultMetadataID == id) {
            self->unbindMetadata(self->defaultMetadata);
            self->defaultMetadataID.reset();
        }
        if (self->settingsMetadataID == id) {
            self->unbindMetadata(self->settingsMetadata);
            self->settingsMetadataID.reset();
        }
    }

    static void onNodeInfo(void* data, const pw_node_info* info) {
        auto* node = static_cast<Node*>(data);
        // The node's own properties are complete; the global's are a subset.
        if (info->props != nullptr) {
            if (auto pid = parseInteger(dictValue(info->props, PW_KEY_APP_PROCESS_ID))) {
                node->pid = static_cast<pid_t>(*pid);
            }
            if (auto description = dictValue(info->props, PW_KEY_NODE_DESCRIPTION)) {
                node->description = *description;
            }
        }
        node->owner->reconcileRouting();
    }

    void addNode(std::uint32_t id, const spa_dict* props) {
        Node& node = nodes[id];
        node.owner = this;
        node.id = id;
        if (auto serial = parseInteger(dictValue(props, PW_KEY_OBJECT_SERIAL))) {
            node.serial = static_cast<std::uint64_t>(*serial);
        }
        node.name = dictValue(props, PW_KEY_NODE_NAME).value_or("");
        node.description = dictValue(props, PW_KEY_NODE_DESCRIPTION).value_or("");
        node.mediaClass = dictValue(props, PW_KEY_MEDIA_CLASS).value_or("");
        if (auto client = parseInteger(dictValue(props, PW_KEY_CLIENT_ID))) {
            node.clientID = static_cast<std::uint32_t>(*client);
        }
        if (node.mediaClass == "Stream/Output/Audio" || node.mediaClass == "Audio/Sink") {
            static const pw_node_events events = [] {
                pw_node_events e{};
                e.version = PW_VERSION_NODE_EVENTS;
                e.info = &Impl::onNodeInfo;
                return e;
            }();
            node.proxy = static_cast<pw_proxy*>(
                pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
            if (node.proxy != nullptr) {
                pw_node_add_listener(reinterpret_cast<pw_node*>(node.proxy), &node.listener,
                                     &events, &node);
            }
        }
        reconcileRouting();
        checkDefaultOutput();
    }

    void bindMetadata(Metadata& metadata, std::uint32_t id) {
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = &Impl::onMetadataProperty;
            return e;
        }();
        metadata.owner = this;
        metadata.proxy = static_cast<pw_metadata*>(
            pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (metadata.proxy != nullptr) {
            pw_metadata_add_listener(metadata.proxy, &metadata.listener, &events, &metadata);
        }
    }

    void unbindMetadata(Metadata& metadata) {
        if (metadata.proxy != nullptr) {
            spa_hook_remove(&metadata.listener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata.proxy));
            metadata.proxy = nullptr;
        }
        metadata.entries.clear();
    }

    static int onMetadataProperty(void* data, std::uint32_t subject, const char* key,
                                  const char* type, const char* value) {
        auto* metadata = static_cast<Metadata*>(data);
        Impl* self = metadata->owner;
        if (key == nullptr) {
            std::erase_if(metadata->entries,
                          [subject](const auto& entry) { return entry.first.first == subject; });
        } else if (value == nullptr) {
            metadata->entries.erase({subject, key});
        } else {
            metadata->entries[{subject, key}] = {type != nullptr ? type : "", value};
        }
        if (metadata == &self->defaultMetadata) {
            if (key == nullptr || std::strcmp(key, targetObjectKey) == 0 ||
                std::strcmp(key, targetNodeKey) == 0) {
                self->reconcileRouting();
            }
            if (subject == PW_ID_CORE) self->checkDefaultOutput();
        }
        return 0;
    }

    // --- routing (loop thread, or a caller holding the loop lock) ---

    std::optional<std::string> metadataValue(std::uint32_t subject, const std::string& key) const {
        auto it = defaultMetadata.entries.find({subject, key});
        if (it == defaultMetadata.entries.end()) return std::nullopt;
        return it->second.value;
    }

    void setMetadata(std::uint32_t subject, const std::string& key,
                     const std::optional<std::string>& type,
                     const std::optional<std::string>& value) {
        if (defaultMetadata.proxy == nullptr) return;
        pw_metadata_set_property(defaultMetadata.proxy, subject, key.c_str(),
                                 value && type ? type->c_str() : nullptr,
                                 value ? value->c_str() : nullptr);
        // Applied locally at once so that the next reconcile does not write it again.
        if (value) {
            defaultMetadata.entries[{subject, key}] = {type.value_or(""), *value};
        } else {
            defaultMetadata.entries.erase({subject, key});
        }
    }

    std::optional<pid_t> streamPid(const Node& node) const {
        if (node.pid) return node.pid;
        if (node.clientID) {
            if (auto client = clients.find(*node.clientID); client != clients.end()) {
                return client->second;
            }
        }
        return std::nullopt;
    }

    const Tap* mutingTap() const {
        const Tap* chosen = nullptr;
        for (const auto& [id, tap] : taps) {
            bool mutes =
                tap->description.muteBehavior == TapMuteBehavior::muted ||
                (tap->description.muteBehavior == TapMuteBehavior::mutedWhenTapped && tap->tapped);
            if (!mutes || !tap->nodeID) continue;
            auto node = nodes.find(*tap->nodeID);
            if (node == nodes.end() || !node->second.serial) continue;
            chosen = tap.get();
        }
        return chosen;
    }

    void retarget(std::uint32_t nodeID, std::uint64_t tapSerial, std::uint32_t tapNodeID) {
        std::string serialText = std::to_string(tapSerial);
        auto current = defaultMetadata.entries.find({nodeID, targetObjectKey});
        if (current != defaultMetadata.entries.end() && current->second.value == serialText) {
            return;
        }
        auto record = retargets.find(nodeID);
        if (record == retargets.end()) {
            Retarget fresh;
            fresh.tapSerial = tapSerial;
            if (current != defaultMetadata.entries.end()) {
                fresh.previousValue = current->second.value;
                fresh.previousType = current->second.type;
            }
            record = retargets.emplace(nodeID, fresh).first;
        }
        record->second.tapSerial = tapSerial;
        record->second.tapNodeID = tapNodeID;
        // The marker goes first: a process killed between the two writes leaves at most a
        // marker without a re-target, which the next sweep removes.
        nlohmann::json marker = {{"tap", tapSerial}, {"tapNode", tapNodeID}};
        marker["previous"] = record->second.previousValue
                                 ? nlohmann::json(*record->second.previousValue)
                                 : nlohmann::json(nullptr);
        marker["previousType"] = record->second.previousType
                                     ? nlohmann::json(*record->second.previousType)
                                     : nlohmann::json(nullptr);
        setMetadata(nodeID, retargetMarkerKey, "Spa:String:JSON", marker.dump());
        setMetadata(nodeID, targetObjectKey, "Spa:Id", serialText);
    }

    void restore(std::uint32_t nodeID) {
        auto record = retargets.find(nodeID);
        if (record == retargets.end()) return;
        auto current = metadataValue(nodeID, targetObjectKey);
        if (current == std::to_string(record->second.tapSerial)) {
            restoreTarget(nodeID, record->second.previousType, record->second.previousValue);
        }
        if (metadataValue(nodeID, targetNodeKey) == std::to_string(record->second.tapNodeID)) {
            setMetadata(nodeID, targetNodeKey, std::nullopt, std::nullopt);
        }
        setMetadata(nodeID, retargetMarkerKey, std::nullopt, std::nullopt);
        retargets.erase(record);
    }

    /// Gives a stream its target from before the re-target. Without one it follows the
    /// default output: "-1", which WirePlumber reads as "no target", rather than no entry at
    /// all, because a "target.node" that stream-restore wrote for the stream may still point
    /// at the tap (and that write may never have reached this client: the server drops
    /// metadata events about a node this client cannot see yet).
    void restoreTarget(std::uint32_t nodeID, const std::optional<std::string>& previousType,
                       const std::optional<std::string>& previousValue) {
        if (previousValue) {
            setMetadata(nodeID, targetObjectKey, previousType, previousValue);
        } else {
            setMetadata(nodeID, targetObjectKey, std::string("Spa:Id"), std::string("-1"));
        }
    }

    /// Brings every playback stream's target in line with the taps: re-targets what the
    /// muting tap captures, restores the rest.
    void reconcileRouting() {
        if (!initialised || defaultMetadata.proxy == nullptr) return;
        const Tap* tap = mutingTap();
        std::optional<std::uint64_t> tapSerial;
        if (tap != nullptr) tapSerial = nodes.at(*tap->nodeID).serial;
        std::uint32_t tapNodeID = tap != nullptr ? *tap->nodeID : 0;
        for (const auto& [id, node] : nodes) {
            if (node.mediaClass != "Stream/Output/Audio") continue;
            auto pid = streamPid(node);
            bool capture = tap != nullptr && pid && !tap->excludedPids.contains(*pid);
            if (capture) {
                retarget(id, *tapSerial, tapNodeID);
            } else if (retargets.contains(id)) {
                restore(id);
            } else {
                releaseStrayTarget(id);
            }
        }
    }

    /// A stream we do not capture may still point at one of our taps: stream-restore hands a
    /// new stream the target its application's last stream had. It would play into a tap that
    /// nobody hears, so its target is cleared.
    void releaseStrayTarget(std::uint32_t nodeID) {
        for (const auto& [id, tap] : taps) {
            if (!tap->nodeID) continue;
            auto tapNode = nodes.find(*tap->nodeID);
            if (metadataValue(nodeID, targetNodeKey) == std::to_string(*tap->nodeID)) {
                setMetadata(nodeID, targetNodeKey, std::nullopt, std::nullopt);
            }
            if (tapNode != nodes.end() && tapNode->second.serial &&
                metadataValue(nodeID, targetObjectKey) == std::to_string(*tapNode->second.serial)) {
                setMetadata(nodeID, targetObjectKey, std::nullopt, std::nullopt);
            }
        }
    }

    /// Removes re-targets whose tap no longer exists (left by a process that was killed).
    void sweepStaleRetargets() {
        std::set<std::uint64_t> liveSerials;
        for (const auto& [id, node] : nodes) {
            if (node.serial) liveSerials.insert(*node.serial);
        }

        std::vector<std::pair<std::uint32_t, std::string>> stale;
        for (const auto& [key, entry] : defaultMetadata.entries) {
            if (key.second == retargetMarkerKey) stale.emplace_back(key.first, entry.value);
        }
        for (const auto& [subject, markerText] : stale) {
            auto marker = nlohmann::json::parse(markerText, nullptr, false);
            if (marker.is_discarded() || !marker.is_object() || !marker.contains("tap") ||
                !marker["tap"].is_number_unsigned()) {
                setMetadata(subject, retargetMarkerKey, std::nullopt, std::nullopt);
                continue;
            }
            auto tapSerial = marker["tap"].get<std::uint64_t>();
            if (liveSerials.contains(tapSerial)) continue;
            if (metadataValue(subject, targetObjectKey) == std::to_string(tapSerial)) {
                std::optional<std::string> previous, previousType;
                if (marker.contains("previous") && marker["previous"].is_string()) {
                    previous = marker["previous"].get<std::string>();
                }
                if (marker.contains("previousType") && marker["previousType"].is_string()) {
                    previousType = marker["previousType"].get<std::string>();
                }
                if (nodes.contains(subject)) {
                    restoreTarget(subject, previousType, previous);
                } else {
                    setMetadata(subject, targetObjectKey, std::nullopt, std::nullopt);
                }
            }
            if (marker.contains("tapNode") && marker["tapNode"].is_number_unsigned()) {
                auto tapNode = marker["tapNode"].get<std::uint32_t>();
                if (!nodes.contains(tapNode) &&
                    metadataValue(subject, targetNodeKey) == std::to_string(tapNode)) {
                    setMetadata(subject, targetNodeKey, std::nullopt, std::nullopt);
                }
            }
            setMetadata(subject, retargetMarkerKey, std::nullopt, std::nullopt);
        }
    }

    // --- default output ---

    std::optional<std::string> defaultSinkName() const {
        auto value = metadataValue(PW_ID_CORE, "default.audio.sink");
        if (!value) return std::nullopt;
        return nameFromJSON(*value);
    }

    const Node* defaultSinkNode() const {
        auto name = defaultSinkName();
        if (!name) return nullptr;
        for (const auto& [id, node] : nodes) {
            if (node.name == *name && node.mediaClass == "Audio/Sink") return &node;
        }
        return nullptr;
    }

    void checkDefaultOutput() {
        if (!initialised) return;
        auto name = defaultSinkName();
        if (name == lastDefaultSinkName) return;
        lastDefaultSinkName = name;
        // A listener may remove itself (or another) while it runs.
        std::vector<std::function<void()>> listeners;
        for (const auto& [id, listener] : outputListeners) listeners.push_back(listener);
        for (const auto& listener : listeners) listener();
    }

    std::optional<long long> setting(const char* key) const {
        auto it = settingsMetadata.entries.find({PW_ID_CORE, key});
        if (it == settingsMetadata.entries.end()) return std::nullopt;
        return parseInteger(it->second.value);
    }

    // --- tap stream events ---

    static void onTapStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state,
                                  const char* /*error*/) {
        auto* tap = static_cast<Tap*>(data);
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            std::uint32_t nodeID = pw_stream_get_node_id(tap->stream);
            if (nodeID != SPA_ID_INVALID && tap->nodeID != nodeID) {
                tap->nodeID = nodeID;
                tap->owner->reconcileRouting();
            }
        }
    }

    static void onTapParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* tap = static_cast<Tap*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) return;
        spa_audio_info info{};
        if (spa_format_parse(param, &info.media_type, &info.media_subtype) < 0) return;
        if (info.media_type != SPA_MEDIA_TYPE_audio ||
            info.media_subtype != SPA_MEDIA_SUBTYPE_raw) {
            return;
        }
        if (spa_format_audio_raw_parse(param, &info.info.raw) < 0) return;
        AudioStreamBasicDescription format = describe(info.info.raw);
        if (tap->format == format) return;
        tap->format = format;
        for (const auto& [listenerID, listener] : tap->listeners) {
            boost::asio::post(listener.executor, [call = listener.call] { (*call)(); });
        }
    }

    static void onTapProcess(void* data) {
        auto* tap = static_cast<Tap*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(tap->stream);
        if (buffer == nullptr) return;
        spa_buffer* spa = buffer->buffer;
        if (spa->n_datas > 0 && spa->datas[0].data != nullptr && spa->datas[0].chunk != nullptr) {
            const spa_data& plane = spa->datas[0];
            std::uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
            std::uint32_t size = std::min(plane.chunk->size, plane.maxsize - offset);
            const std::uint32_t stride = tapChannels * sizeof(float);
            std::uint32_t frames = size / stride;
            tap->inCallback.fetch_add(1);
            if (tap->running.load()) {
                AudioDeviceIOProc proc = tap->proc.load();
                if (proc != nullptr && frames > 0) {
                    pw_time time{};
                    pw_stream_get_time_n(tap->stream, &time, sizeof(time));
                    AudioTimeStamp now{static_cast<double>(tap->framesRead), monotonicNs()};
                    AudioTimeStamp input = now;
                    if (time.rate.denom != 0 && time.now > 0) {
                        auto delayNs =
                            static_cast<std::int64_t>(static_cast<double>(time.delay) * 1e9 *
                                                      time.rate.num / time.rate.denom);
                        input.hostTime = static_cast<std::uint64_t>(
                            std::max<std::int64_t>(0, time.now - delayNs));
                    }
                    AudioBuffer captured{tapChannels, frames * stride,
                                         static_cast<const std::uint8_t*>(plane.data) + offset};
                    proc(tap->readingDevice.load(), now, AudioBufferList(&captured, 1), input,
                         AudioBufferList(), now, tap->clientData.load());
                }
            }
            tap->inCallback.fetch_sub(1);
            tap->framesRead += frames;
        }
        pw_stream_queue_buffer(tap->stream, buffer);
    }

    void destroyTapStream(Tap& tap) {
        tap.running.store(false);
        if (tap.stream != nullptr) {
            spa_hook_remove(&tap.listener);
            pw_stream_destroy(tap.stream);
            tap.stream = nullptr;
        }
    }

    // Stops the IO callback of `tap` and waits for a cycle in flight to leave it.
    static void stopReading(Tap& tap) {
        tap.running.store(false);
        while (tap.inCallback.load() != 0) std::this_thread::yield();
    }

    /// Drops every proxy and listener of the registry (loop locked).
    void releaseProxies() {
        for (auto& [id, node] : nodes) {
            if (node.proxy != nullptr) {
                spa_hook_remove(&node.listener);
                pw_proxy_destroy(node.proxy);
                node.proxy = nullptr;
            }
        }
        unbindMetadata(defaultMetadata);
        unbindMetadata(settingsMetadata);
        if (registry != nullptr) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            registry = nullptr;
        }
        spa_hook_remove(&coreListener);
    }
};

// ---------------------------------------------------------------------------------------------
// Player: an output stream on the default sink that plays scheduled float buffers back to back.

class PipeWireAudio::Impl::Player final : public AudioPlayer {
public:
    Player(Impl& impl, PlaybackFormat format)
        : impl_(impl),
          format_(format),
          capacityFrames_(
              static_cast<std::uint64_t>(std::ceil(format.sampleRate * playerRingSeconds))),
          ring_(static_cast<std::size_t>(capacityFrames_) * format.channels) {}

    ~Player() override {
        Lock lock(impl_.loop);
        disconnectLocked();
    }

    std::optional<std::string> startEngine() override {
        Lock lock(impl_.loop);
        if (!impl_.connected) return std::string("The PipeWire sound server is not running.");
        if (stream_ != nullptr && !failed_) {
            pw_stream_set_active(stream_, true);
            running_.store(true, std::memory_order_release);
            return std::nullopt;
        }
        disconnectLocked();
        failed_ = false;
        lastError_.clear();
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            "Music", PW_KEY_NODE_NAME, "velmora.monitor", PW_KEY_NODE_DESCRIPTION,
            "Velmora local monitor", PW_KEY_APP_NAME, "Velmora", PW_KEY_NODE_GROUP,
            impl_.group.c_str(), PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &Player::onStateChanged;
            e.process = &Player::onProcess;
            return e;
        }();
        stream_ = pw_stream_new(impl_.core, "Velmora local monitor", props);
        if (stream_ == nullptr) return std::string("PipeWire could not create a playback stream.");
        pw_stream_add_listener(stream_, &listener_, &events, this);
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[1] = {buildRawFormat(
            &builder, SPA_AUDIO_FORMAT_F32,
            static_cast<std::uint32_t>(std::lround(format_.sampleRate)), format_.channels)};
        int result = pw_stream_connect(
            stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
        if (result < 0) {
            std::string error =
                std::string("PipeWire refused the playback stream: ") + spa_strerror(result) + ".";
            disconnectLocked();
            return error;
        }
        // Wait (bounded) for the stream to be set up, so a refusal comes back as an error.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!ready_ && !failed_ && impl_.connected &&
               std::chrono::steady_clock::now() < deadline) {
            timespec abstime{};
            pw_thread_loop_get_time(impl_.loop, &abstime, 50 * SPA_NSEC_PER_MSEC);
            pw_thread_loop_timed_wait_full(impl_.loop, &abstime);
        }
        if (failed_) {
            std::string error = "The PipeWire playback stream failed: " + lastError_;
            disconnectLocked();
            return error;
        }
        running_.store(true, std::memory_order_release);
        return std::nullopt;
    }

    // Without the loop lock: the local copy asks for every chunk, from a thread that must
    // never wait for the sound server.
    bool isEngineRunning() override {
        return running_.load(std::memory_order_acquire) && impl_.connected.load();
    }

    void stopEngine() override {
        Lock lock(impl_.loop);
        disconnectLocked();
    }

    void reconnectOutput() override {
        // The stream follows the default output by itself: WirePlumber moves streams without a
        // target of their own when the default changes.
    }

    void scheduleBuffer(const AudioPCMBuffer& buffer) override {
        if (buffer.format().channels != format_.channels) return;
        const std::uint32_t channels = format_.channels;
        std::uint64_t write = writeFrame_.load(std::memory_order_relaxed);
        std::uint64_t read = std::max(readFrame_.load(std::memory_order_acquire),
                                      discardTo_.load(std::memory_order_relaxed));
        // A backlog of several seconds means nobody is listening: the newest audio is dropped
        // rather than growing without bound.
        std::uint64_t room =
            capacityFrames_ - std::min<std::uint64_t>(write - read, capacityFrames_);
        std::uint32_t frames =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.frameLength(), room));
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            auto samples = buffer.floatChannelData(channel);
            for (std::uint32_t frame = 0; frame < frames; ++frame) {
                std::size_t slot = static_cast<std::size_t>((write + frame) % capacityFrames_);
                ring_[slot * channels + channel] = samples[frame];
            }
        }
        writeFrame_.store(write + frames, std::memory_order_release);
    }

    void play() override { mode_.store(Mode::playing, std::memory_order_release); }

    void play(std::uint64_t hostTime) override {
        heardAtNs_.store(static_cast<std::int64_t>(hostTime) + impl_.reportedOutputLatencyNs.load(),
                         std::memory_order_relaxed);
        mode_.store(Mode::waiting, std::memory_order_release);
    }

    void stopPlayer() override {
        mode_.store(Mode::idle, std::memory_order_release);
        discardTo_.store(writeFrame_.load(std::memory_order_relaxed), std::memory_order_release);
    }

private:
    enum class Mode { idle, waiting, playing };

    void disconnectLocked() {
        running_.store(false, std::memory_order_release);
        if (stream_ != nullptr) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        ready_ = false;
    }

    static void onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state,
                               const char* error) {
        auto* self = static_cast<Player*>(data);
        if (state == PW_STREAM_STATE_ERROR) {
            self->failed_ = true;
            self->running_.store(false, std::memory_order_release);
            self->lastError_ = error != nullptr ? error : "unknown error";
        } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->ready_ = true;
        }
        pw_thread_loop_signal(self->impl_.loop, false);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<Player*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (buffer == nullptr) return;
        spa_buffer* spa = buffer->buffer;
        if (spa->n_datas == 0 || spa->datas[0].data == nullptr) {
            pw_stream_queue_buffer(self->stream_, buffer);
            return;
        }
        const std::uint32_t channels = self->format_.channels;
        const std::uint32_t stride = channels * sizeof(float);
        std::uint32_t frames = spa->datas[0].maxsize / stride;
        if (buffer->requested > 0 && buffer->requested < frames) {
            frames = static_cast<std::uint32_t>(buffer->requested);
        }
        auto* out = static_cast<float*>(spa->datas[0].data);

        pw_time time{};
        pw_stream_get_time_n(self->stream_, &time, sizeof(time));
        // When the first sample written now will be heard: the cycle's time, plus the path to
        // the device, plus what the resampler and the stream still hold, plus one cycle: a
        // stream's buffer is consumed in the graph cycle after the one that asked for it.
        std::int64_t heardNs = time.now;
        if (time.rate.denom != 0) {
            heardNs += static_cast<std::int64_t>(static_cast<double>(time.delay) * 1e9 *
                                                 time.rate.num / time.rate.denom);
        }
        heardNs += static_cast<std::int64_t>(
            static_cast<double>(time.buffered + time.queued / stride + frames) * 1e9 /
            self->format_.sampleRate);

        // Lock-free: the owner's thread may be descheduled at any moment, and this thread must
        // never wait for it.
        std::uint32_t written = 0;
        Mode mode = self->mode_.load(std::memory_order_acquire);
        std::uint64_t read = std::max(self->readFrame_.load(std::memory_order_relaxed),
                                      self->discardTo_.load(std::memory_order_acquire));
        std::uint64_t write = self->writeFrame_.load(std::memory_order_acquire);
        if (mode == Mode::waiting) {
            double leadFrames =
                static_cast<double>(self->heardAtNs_.load(std::memory_order_relaxed) - heardNs) *
                self->format_.sampleRate / 1e9;
            if (leadFrames >= frames) {
                written = 0;  // the start lies beyond this buffer: all silence
            } else {
                written = static_cast<std::uint32_t>(std::max(0.0, std::round(leadFrames)));
                Mode expected = Mode::waiting;
                // A stop that came in the meantime wins.
                if (self->mode_.compare_exchange_strong(expected, Mode::playing,
                                                        std::memory_order_acq_rel)) {
                    mode = Mode::playing;
                } else {
                    mode = expected;
                }
            }
            if (mode != Mode::playing) written = 0;
            std::memset(out, 0, static_cast<std::size_t>(written) * stride);
        }
        if (mode == Mode::playing) {
            const std::uint64_t capacity = self->capacityFrames_;
            while (written < frames && read < write) {
                std::uint64_t slot = read % capacity;
                std::uint64_t run =
                    std::min<std::uint64_t>({frames - written, write - read, capacity - slot});
                std::memcpy(out + static_cast<std::size_t>(written) * channels,
                            self->ring_.data() + slot * channels,
                            static_cast<std::size_t>(run) * stride);
                written += static_cast<std::uint32_t>(run);
                read += run;
            }
        } else {
            written = 0;
        }
        self->readFrame_.store(read, std::memory_order_release);
        if (written < frames) {
            std::memset(out + static_cast<std::size_t>(written) * channels, 0,
                        static_cast<std::size_t>(frames - written) * stride);
        }
        spa->datas[0].chunk->offset = 0;
        spa->datas[0].chunk->stride = static_cast<std::int32_t>(stride);
        spa->datas[0].chunk->size = frames * stride;
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    Impl& impl_;
    PlaybackFormat format_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    bool ready_ = false;
    bool failed_ = false;
    /// Started, not failed and not torn down: `stream_ != nullptr && !failed_` kept where it
    /// can be read without the loop lock.
    std::atomic<bool> running_{false};
    std::string lastError_;

    // Shared with the real-time thread, without locks: one writer (the owner) and one reader
    // (the real-time thread) of a ring of interleaved frames; positions count frames forever.
    std::uint64_t capacityFrames_;
    std::vector<float> ring_;
    std::atomic<std::uint64_t> writeFrame_{0};
    std::atomic<std::uint64_t> readFrame_{0};
    std::atomic<std::uint64_t> discardTo_{0};  // frames before it were discarded by a stop
    std::atomic<Mode> mode_{Mode::idle};
    std::atomic<std::int64_t> heardAtNs_{0};
};

// ---------------------------------------------------------------------------------------------

PipeWireAudio::PipeWireAudio(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<PipeWireAudio> PipeWireAudio::connect(std::string& errorDescription) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    auto impl = std::make_unique<Impl>();
    impl->group = "velmora-" + std::to_string(::getpid());
    impl->loop = pw_thread_loop_new("velmora-audio", nullptr);
    if (impl->loop == nullptr) {
        errorDescription = "Could not start the PipeWire client thread.";
        return nullptr;
    }
    // The real-time client configuration: the data thread asks for real-time scheduling, so
    // the capture and playback callbacks keep up on a busy machine.
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop),
                                   pw_properties_new(PW_KEY_APP_NAME, "Velmora", PW_KEY_CONFIG_NAME,
                                                     "client-rt.conf", nullptr),
                                   0);
    if (impl->context == nullptr || pw_thread_loop_start(impl->loop) < 0) {
        errorDescription = "Could not set up the PipeWire client.";
        if (impl->context != nullptr) pw_context_destroy(impl->context);
        pw_thread_loop_destroy(impl->loop);
        return nullptr;
    }

    auto fail = [&](std::string text) -> std::unique_ptr<PipeWireAudio> {
        errorDescription = std::move(text);
        pw_thread_loop_lock(impl->loop);
        if (impl->core != nullptr) pw_core_disconnect(impl->core);
        impl->core = nullptr;
        pw_thread_loop_unlock(impl->loop);
        pw_thread_loop_stop(impl->loop);
        pw_context_destroy(impl->context);
        pw_thread_loop_destroy(impl->loop);
        impl->loop = nullptr;
        return nullptr;
    };

    {
        Impl::Lock lock(impl->loop);
        impl->core = pw_context_connect(impl->context, nullptr, 0);
    }
    if (impl->core == nullptr) {
        return fail(
            "Could not connect to the PipeWire sound server. Velmora needs PipeWire to capture "
            "and play this computer’s sound — is it running in this session?");
    }

    {
        Impl::Lock lock(impl->loop);
        impl->connected = true;
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = &Impl::onCoreDone;
            e.error = &Impl::onCoreError;
            return e;
        }();
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &Impl::onGlobal;
            e.global_remove = &Impl::onGlobalRemove;
            return e;
        }();
        pw_core_add_listener(impl->core, &impl->coreListener, &coreEvents, impl.get());
        impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(impl->registry, &impl->registryListener, &registryEvents,
                                 impl.get());
        // First round: the globals; second: what the bound metadata and nodes report.
        bool synced =
            impl->roundtrip(std::chrono::seconds(5)) && impl->roundtrip(std::chrono::seconds(5));
        if (synced) {
            impl->initialised = true;
            impl->lastDefaultSinkName = impl->defaultSinkName();
            impl->sweepStaleRetargets();
            impl->roundtrip(std::chrono::seconds(2));
        }
        if (synced) return std::unique_ptr<PipeWireAudio>(new PipeWireAudio(std::move(impl)));
        impl->releaseProxies();
    }
    return fail("The PipeWire sound server did not answer.");
}

PipeWireAudio::~PipeWireAudio() {
    if (impl_ == nullptr || impl_->loop == nullptr) return;
    {
        Impl::Lock lock(impl_->loop);
        for (auto& [id, tap] : impl_->taps) {
            Impl::stopReading(*tap);
            tap->tapped = false;
        }
        std::vector<AudioObjectID> ids;
        for (auto& [id, tap] : impl_->taps) ids.push_back(id);
        for (auto id : ids) {
            impl_->destroyTapStream(*impl_->taps.at(id));
        }
        impl_->taps.clear();
        impl_->reconcileRouting();
        impl_->roundtrip(std::chrono::seconds(2));
        impl_->releaseProxies();
        pw_core_disconnect(impl_->core);
    }
    pw_thread_loop_stop(impl_->loop);
    pw_context_destroy(impl_->context);
    pw_thread_loop_destroy(impl_->loop);
}

std::string PipeWireAudio::nodeGroup() const { return impl_->group; }

// --- capture side ---

// The most latency the tap asks of the graph: PipeWire's usual cycle. Players that ask for long
// cycles to save power would otherwise hand the tap 170 ms at a time; asking for less than the
// usual cycle would make the whole desktop's sound wake up more often while sharing.
constexpr const char* tapLatency = "1024/48000";

OSStatus PipeWireAudio::createProcessTap(const ProcessTapDescription& description,
                                         AudioObjectID& tapID) {
    tapID = audioObjectUnknown;
    Impl::Lock lock(impl_->loop);
    if (!impl_->connected) return AudioStatus::notRunning;
    impl_->sweepStaleRetargets();

    auto tap = std::make_unique<Impl::Tap>();
    tap->owner = impl_.get();
    tap->id = impl_->allocateObjectID();
    tap->description = description;
    for (AudioObjectID object : description.exclusionList) {
        for (const auto& [pid, id] : impl_->processObjects) {
            if (id == object) tap->excludedPids.insert(pid);
        }
    }

    std::string nodeName =
        "velmora.tap." + std::to_string(::getpid()) + "." + std::to_string(tap->id);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
        "Audio/Sink", PW_KEY_NODE_NAME, nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
        description.name.c_str(), PW_KEY_APP_NAME, "Velmora", PW_KEY_NODE_GROUP,
        impl_->group.c_str(), PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_PRIORITY_SESSION, "0",
        PW_KEY_PRIORITY_DRIVER, "0", PW_KEY_NODE_LATENCY, tapLatency, "velmora.tap.uuid",
        description.uuid.c_str(), nullptr);
    tap->stream = pw_stream_new(impl_->core, description.name.c_str(), props);
    if (tap->stream == nullptr) return AudioStatus::unspecified;
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Impl::onTapStateChanged;
        e.param_changed = &Impl::onTapParamChanged;
        e.process = &Impl::onTapProcess;
        return e;
    }();
    pw_stream_add_listener(tap->stream, &tap->listener, &events, tap.get());
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[1] = {buildRawFormat(&builder, SPA_AUDIO_FORMAT_F32, 0, tapChannels)};
    int result = pw_stream_connect(
        tap->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    if (result < 0) {
        impl_->destroyTapStream(*tap);
        return AudioStatus::unspecified;
    }
    tapID = tap->id;
    impl_->taps.emplace(tap->id, std::move(tap));
    return AudioStatus::noError;
}

std::optional<std::string> PipeWireAudio::setTapDescription(
    AudioObjectID tapID, const ProcessTapDescription& description) {
    Impl::Lock lock(impl_->loop);
    if (!impl_->connected) return std::string("The PipeWire sound server is not running.");
    auto tap = impl_->taps.find(tapID);
    if (tap == impl_->taps.end())
        return "The audio tap " + std::to_string(tapID) + " does not exist.";
    std::set<pid_t> excluded;
    for (AudioObjectID object : description.exclusionList) {
        bool found = false;
        for (const auto& [pid, id] : impl_->processObjects) {
            if (id == object) {
                excluded.insert(pid);
                found = true;
            }
        }
        if (!found) {
            return "The audio process object " + std::to_string(object) + " does not exist.";
        }
    }
    if (description.muteBehavior != TapMuteBehavior::unmuted &&
        impl_->defaultMetadata.proxy == nullptr) {
        return std::string(
            "PipeWire runs without a session manager (such as WirePlumber), so other "
            "applications’ sound cannot be moved to the tap.");
    }
    tap->second->description = description;
    tap->second->excludedPids = std::move(excluded);
    impl_->reconcileRouting();
    if (!impl_->roundtrip(std::chrono::seconds(2))) {
        return std::string("The PipeWire sound server did not answer.");
    }
    return std::nullopt;
}

OSStatus PipeWireAudio::destroyProcessTap(AudioObjectID tapID) {
    Impl::Lock lock(impl_->loop);
    auto tap = impl_->taps.find(tapID);
    if (tap == impl_->taps.end()) return AudioStatus::badObject;
    Impl::stopReading(*tap->second);
    impl_->destroyTapStream(*tap->second);
    impl_->taps.erase(tap);
    for (auto& [id, device] : impl_->devices) std::erase(device.taps, tapID);
    impl_->reconcileRouting();
    impl_->roundtrip(std::chrono::seconds(2));
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::readTapFormat(AudioObjectID tapID, AudioStreamBasicDescription& format) {
    Impl::Lock lock(impl_->loop);
    if (!impl_->connected) return AudioStatus::notRunning;
    auto tap = impl_->taps.find(tapID);
    if (tap == impl_->taps.end() || !tap->second->format) return AudioStatus::badObject;
    format = *tap->second->format;
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::audioProcessObject(pid_t pid, AudioObjectID& objectID) {
    objectID = audioObjectUnknown;
    Impl::Lock lock(impl_->loop);
    if (!impl_->connected) return AudioStatus::notRunning;
    bool known = false;
    for (const auto& [id, clientPid] : impl_->clients) known = known || clientPid == pid;
    if (!known) return AudioStatus::noError;
    auto [entry, inserted] = impl_->processObjects.try_emplace(pid, 0);
    if (inserted) entry->second = impl_->allocateObjectID();
    objectID = entry->second;
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::addTapFormatListener(AudioObjectID tapID,
                                             boost::asio::any_io_executor executor,
                                             std::function<void()> listener,
                                             TapFormatListenerID& listenerID) {
    listenerID = 0;
    Impl::Lock lock(impl_->loop);
    auto tap = impl_->taps.find(tapID);
    if (tap == impl_->taps.end()) return AudioStatus::badObject;
    if (!listener || !executor) return AudioStatus::illegalOperation;
    listenerID = impl_->nextListenerID++;
    tap->second->listeners.emplace(
        listenerID,
        Impl::FormatListener{std::move(executor),
                             std::make_shared<std::function<void()>>(std::move(listener))});
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::removeTapFormatListener(AudioObjectID tapID,
                                                TapFormatListenerID listenerID) {
    Impl::Lock lock(impl_->loop);
    auto tap = impl_->taps.find(tapID);
    if (tap == impl_->taps.end()) return AudioStatus::badObject;
    return tap->second->listeners.erase(listenerID) == 1 ? AudioStatus::noError
                                                         : AudioStatus::badObject;
}

OSStatus PipeWireAudio::createAggregateDevice(const AggregateDeviceDescription& description,
                                              AudioObjectID& deviceID) {
    deviceID = audioObjectUnknown;
    Impl::Lock lock(impl_->loop);
    if (!impl_->connected) return AudioStatus::notRunning;
    Impl::Device device;
    device.description = description;
    for (const std::string& uid : description.tapUIDs) {
        for (const auto& [id, tap] : impl_->taps) {
            if (tap->description.uuid == uid) device.taps.push_back(id);
        }
    }
    // One tap per device: its IO callback gets that tap's buffer.
    if (device.taps.size() > 1) return AudioStatus::illegalOperation;
    device.id = impl_->allocateObjectID();
    deviceID = device.id;
    impl_->devices.emplace(device.id, std::move(device));
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::destroyAggregateDevice(AudioObjectID deviceID) {
    Impl::Lock lock(impl_->loop);
    auto device = impl_->devices.find(deviceID);
    if (device == impl_->devices.end()) return AudioStatus::badDevice;
    for (AudioObjectID tapID : device->second.taps) {
        if (auto tap = impl_->taps.find(tapID);
            tap != impl_->taps.end() && tap->second->readingDevice.load() == deviceID) {
            Impl::stopReading(*tap->second);
            tap->second->tapped = false;
            tap->second->readingDevice.store(0);
        }
    }
    impl_->devices.erase(device);
    impl_->reconcileRouting();
    impl_->roundtrip(std::chrono::seconds(2));
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::inputStreamsByteSize(AudioObjectID deviceID, std::uint32_t& byteSize) {
    byteSize = 0;
    Impl::Lock lock(impl_->loop);
    auto device = impl_->devices.find(deviceID);
    if (device == impl_->devices.end()) return AudioStatus::badDevice;
    std::uint32_t streams = 0;
    for (AudioObjectID tapID : device->second.taps) streams += impl_->taps.contains(tapID) ? 1 : 0;
    byteSize = streams * static_cast<std::uint32_t>(sizeof(AudioObjectID));
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc,
                                       void* clientData, AudioDeviceIOProcID& procID) {
    procID = 0;
    Impl::Lock lock(impl_->loop);
    auto device = impl_->devices.find(deviceID);
    if (device == impl_->devices.end()) return AudioStatus::badDevice;
    if (proc == nullptr || device->second.procID != 0) return AudioStatus::illegalOperation;
    device->second.procID = impl_->allocateObjectID();
    device->second.proc = proc;
    device->second.clientData = clientData;
    procID = device->second.procID;
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    Impl::Lock lock(impl_->loop);
    auto device = impl_->devices.find(deviceID);
    if (device == impl_->devices.end()) return AudioStatus::badDevice;
    if (procID == 0 || device->second.procID != procID) return AudioStatus::illegalOperation;
    if (device->second.started) {
        for (AudioObjectID tapID : device->second.taps) {
            if (auto tap = impl_->taps.find(tapID); tap != impl_->taps.end()) {
                Impl::stopReading(*tap->second);
                tap->second->tapped = false;
            }
        }
        impl_->reconcileRouting();
        impl_->roundtrip(std::chrono::seconds(2));
    }
    device->second =
        Impl::Device{device->second.id, device->second.description, device->second.taps};
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::deviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    Impl::Lock lock(impl_->loop);
    if (!impl_->connected) return AudioStatus::notRunning;
    auto device = impl_->devices.find(deviceID);
    if (device == impl_->devices.end()) return AudioStatus::badDevice;
    if (procID == 0 || device->second.procID != procID) return AudioStatus::illegalOperation;
    for (AudioObjectID tapID : device->second.taps) {
        auto tap = impl_->taps.find(tapID);
        if (tap == impl_->taps.end()) continue;
        Impl::Tap& reading = *tap->second;
        if (reading.running.load() && reading.readingDevice.load() != deviceID) {
            return AudioStatus::illegalOperation;
        }
        reading.proc.store(device->second.proc);
        reading.clientData.store(device->second.clientData);
        reading.readingDevice.store(deviceID);
        reading.running.store(true);
        reading.tapped = true;
    }
    device->second.started = true;
    impl_->reconcileRouting();
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::deviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    Impl::Lock lock(impl_->loop);
    auto device = impl_->devices.find(deviceID);
    if (device == impl_->devices.end()) return AudioStatus::badDevice;
    if (procID == 0 || device->second.procID != procID) return AudioStatus::illegalOperation;
    for (AudioObjectID tapID : device->second.taps) {
        auto tap = impl_->taps.find(tapID);
        if (tap == impl_->taps.end() || tap->second->readingDevice.load() != deviceID) continue;
        Impl::stopReading(*tap->second);
        tap->second->tapped = false;
    }
    device->second.started = false;
    impl_->reconcileRouting();
    // The process may exit right after this: the restored routes must have reached the server.
    impl_->roundtrip(std::chrono::seconds(2));
    return AudioStatus::noError;
}

// --- playback side ---

std::optional<PlaybackFormat> PipeWireAudio::makePlaybackFormat(double sampleRate,
                                                                std::uint32_t channels) {
    if (channels == 0 || channels > maximumPlaybackChannels) return std::nullopt;
    if (!std::isfinite(sampleRate) || sampleRate < 1.0 || sampleRate > 1'000'000.0) {
        return std::nullopt;
    }
    return PlaybackFormat{sampleRate, channels};
}

std::optional<AudioPCMBuffer> PipeWireAudio::makePCMBuffer(const PlaybackFormat& format,
                                                           std::uint32_t frameCapacity) {
    if (frameCapacity == 0 || frameCapacity > maximumBufferFrames) return std::nullopt;
    if (format.channels == 0 || format.channels > maximumPlaybackChannels) return std::nullopt;
    return AudioPCMBuffer(format, frameCapacity);
}

std::unique_ptr<AudioPlayer> PipeWireAudio::makePlayer(const PlaybackFormat& format) {
    return std::make_unique<Impl::Player>(*impl_, format);
}

std::optional<AudioOutputFigures> PipeWireAudio::defaultOutputFigures() {
    Impl::Lock lock(impl_->loop);
    const Impl::Node* sink = impl_->defaultSinkNode();
    if (sink == nullptr) return std::nullopt;
    AudioOutputFigures figures;
    auto rate = impl_->setting("clock.force-rate");
    if (!rate || *rate <= 0) rate = impl_->setting("clock.rate");
    if (rate) figures.nominalSampleRate = static_cast<double>(*rate);
    auto quantum = impl_->setting("clock.force-quantum");
    if (!quantum || *quantum <= 0) quantum = impl_->setting("clock.quantum");
    if (quantum && *quantum >= 0) figures.bufferFrameSize = static_cast<std::uint32_t>(*quantum);
    // The graph's quantum is what stands between a stream and the device in PipeWire; the
    // sink's own device latency is part of the delay that players measure for themselves.
    figures.outputLatencyFrames = 0;
    figures.safetyOffsetFrames = 0;
    std::int64_t latencyNs = 0;
    if (figures.nominalSampleRate && *figures.nominalSampleRate > 0 && figures.bufferFrameSize) {
        latencyNs =
            static_cast<std::int64_t>(*figures.bufferFrameSize * 1e9 / *figures.nominalSampleRate);
    }
    impl_->reportedOutputLatencyNs.store(latencyNs);
    return figures;
}

std::optional<std::string> PipeWireAudio::defaultOutputName() {
    Impl::Lock lock(impl_->loop);
    const Impl::Node* sink = impl_->defaultSinkNode();
    if (sink == nullptr) return std::nullopt;
    if (!sink->description.empty()) return sink->description;
    if (!sink->name.empty()) return sink->name;
    return std::nullopt;
}

OutputListenerID PipeWireAudio::addDefaultOutputListener(std::function<void()> listener) {
    Impl::Lock lock(impl_->loop);
    OutputListenerID id = impl_->nextOutputListenerID++;
    impl_->outputListeners.emplace(id, std::move(listener));
    return id;
}

void PipeWireAudio::removeDefaultOutputListener(OutputListenerID listenerID) {
    Impl::Lock lock(impl_->loop);
    impl_->outputListeners.erase(listenerID);
}

std::uint64_t PipeWireAudio::currentHostTime() { return monotonicNs(); }

HostTimebase PipeWireAudio::hostTimebase() { return HostTimebase{1, 1}; }

}  // namespace velmora
