/*
 * Moves other applications' output streams to a tap and later gives them back their former target,
 * by writing entries in PipeWire's metadata. Metadata events feed a local mirror, and a changed
 * target key runs reconcileRouting, which picks the muting tap and then retargets, restores or
 * cleans up each output stream. The former target is kept in retargets and also in a marker inside
 * the metadata itself, so that sweepStaleRetargets can undo what a dead process left behind.
 * Decisions read the mirror, so writes go through setMetadata, which updates it at once.
 */
#include "platform/audio/PipeWireAudioImpl.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

namespace velmora {

using namespace pipewire;

namespace {

// Marks a stream we re-targeted, keeping the target it had before.
constexpr const char* retargetMarkerKey = "velmora.retarget";
// Holds the serial of the wanted target as text, whereas target.node holds a node id; the two
// numbers are never interchangeable in the comparisons below.
constexpr const char* targetObjectKey = "target.object";
// WirePlumber's stream-restore gives a new stream of an application the target its last stream
// had, as "target.node" (a node id): while we re-target one stream of an application, its next
// streams arrive pointing at the tap that way.
constexpr const char* targetNodeKey = "target.node";

}  // namespace

void PipeWireAudio::Impl::bindMetadata(Metadata& metadata, std::uint32_t id) {
    // Static because the listener keeps a pointer to this table for as long as it is attached.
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

void PipeWireAudio::Impl::unbindMetadata(Metadata& metadata) {
    if (metadata.proxy != nullptr) {
        // The hook comes off while the proxy still exists, since its list node is linked into the
        // proxy's listener list.
        spa_hook_remove(&metadata.listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata.proxy));
        metadata.proxy = nullptr;
    }
    // Cleared even without a proxy, so that a later bind starts from an empty mirror and not from
    // entries of the previous object.
    metadata.entries.clear();
}

int PipeWireAudio::Impl::onMetadataProperty(void* data, std::uint32_t subject, const char* key,
                                            const char* type, const char* value) {
    auto* metadata = static_cast<Metadata*>(data);
    Impl* self = metadata->owner;
    // A null key means that the subject lost all its entries, a null value that just this key was
    // removed.
    if (key == nullptr) {
        std::erase_if(metadata->entries,
                      [subject](const auto& entry) { return entry.first.first == subject; });
    } else if (value == nullptr) {
        metadata->entries.erase({subject, key});
    } else {
        metadata->entries[{subject, key}] = {type != nullptr ? type : "", value};
    }
    // Other metadata objects are mirrored too but do not drive routing. The mirror is updated
    // before this point, because reconcileRouting reads it.
    if (metadata == &self->defaultMetadata) {
        // Our own writes come back here as events. They cause one more reconcile, which finds the
        // wanted value already in the mirror and writes nothing, so the loop ends.
        if (key == nullptr || std::strcmp(key, targetObjectKey) == 0 ||
            std::strcmp(key, targetNodeKey) == 0) {
            self->reconcileRouting();
        }
        // The default devices are stored as entries of the core object, not of a node.
        if (subject == PW_ID_CORE) self->checkDefaultOutput();
    }
    return 0;
}

std::optional<std::string> PipeWireAudio::Impl::metadataValue(std::uint32_t subject,
                                                              const std::string& key) const {
    auto it = defaultMetadata.entries.find({subject, key});
    if (it == defaultMetadata.entries.end()) return std::nullopt;
    return it->second.value;
}

// An empty value deletes the key. A value without a type is sent with a null type and mirrored
// with an empty one.
void PipeWireAudio::Impl::setMetadata(std::uint32_t subject, const std::string& key,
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

// Prefers the pid on the node itself and falls back to that of the client owning it. With neither,
// the result is empty and reconcileRouting does not capture the stream.
std::optional<pid_t> PipeWireAudio::Impl::streamPid(const Node& node) const {
    if (node.pid) return node.pid;
    if (node.clientID) {
        if (auto client = clients.find(*node.clientID); client != clients.end()) {
            return client->second;
        }
    }
    return std::nullopt;
}

// If several taps mute, the last one in the iteration order of taps wins. A tap counts only once
// its node and serial are known, because retarget writes that serial; reconcileRouting relies on
// this when it dereferences both.
const PipeWireAudio::Impl::Tap* PipeWireAudio::Impl::mutingTap() const {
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

void PipeWireAudio::Impl::retarget(std::uint32_t nodeID, std::uint64_t tapSerial,
                                   std::uint32_t tapNodeID) {
    std::string serialText = std::to_string(tapSerial);
    auto current = defaultMetadata.entries.find({nodeID, targetObjectKey});
    // Already pointing at the tap: returning here keeps the tap's own serial from being recorded
    // as the previous target.
    if (current != defaultMetadata.entries.end() && current->second.value == serialText) {
        return;
    }
    auto record = retargets.find(nodeID);
    // The previous target is saved only on the first move. If the stream later goes from one tap
    // to another, only the tap fields change, so restore still leads back to the target from
    // before the first tap.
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

void PipeWireAudio::Impl::restore(std::uint32_t nodeID) {
    auto record = retargets.find(nodeID);
    if (record == retargets.end()) return;
    auto current = metadataValue(nodeID, targetObjectKey);
    // The target is put back only if it still names our tap. With tapSerial 812, a target of "812"
    // is undone, while "640", set by someone else in the meantime, stays.
    if (current == std::to_string(record->second.tapSerial)) {
        restoreTarget(nodeID, record->second.previousType, record->second.previousValue);
    }
    if (metadataValue(nodeID, targetNodeKey) == std::to_string(record->second.tapNodeID)) {
        setMetadata(nodeID, targetNodeKey, std::nullopt, std::nullopt);
    }
    setMetadata(nodeID, retargetMarkerKey, std::nullopt, std::nullopt);
    retargets.erase(record);
}

void PipeWireAudio::Impl::restoreTarget(std::uint32_t nodeID,
                                        const std::optional<std::string>& previousType,
                                        const std::optional<std::string>& previousValue) {
    if (previousValue) {
        setMetadata(nodeID, targetObjectKey, previousType, previousValue);
    } else {
        // With no earlier target, an explicit "-1" is written instead of deleting the key.
        setMetadata(nodeID, targetObjectKey, std::string("Spa:Id"), std::string("-1"));
    }
}

// Safe to repeat: it compares the wanted state with the mirror and writes only differences. Call
// it after any change to taps, their exclusions or their tapped flag. The loop may change
// retargets and the mirror, but must not change nodes, which it iterates.
void PipeWireAudio::Impl::reconcileRouting() {
    if (!initialised || defaultMetadata.proxy == nullptr) return;
    const Tap* tap = mutingTap();
    std::optional<std::uint64_t> tapSerial;
    if (tap != nullptr) tapSerial = nodes.at(*tap->nodeID).serial;
    std::uint32_t tapNodeID = tap != nullptr ? *tap->nodeID : 0;
    for (const auto& [id, node] : nodes) {
        if (node.mediaClass != "Stream/Output/Audio") continue;
        auto pid = streamPid(node);
        // A stream of unknown pid is left alone, since it cannot be checked against the
        // exclusions.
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

// Handles streams we never moved that still point at one of our taps, such as a new stream that
// inherited the target. There is no record of an earlier target, so the keys are simply deleted.
void PipeWireAudio::Impl::releaseStrayTarget(std::uint32_t nodeID) {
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

// A marker is stale when no present node has the serial of its tap. Markers of taps that still
// exist, including those of another running process, are left in place.
void PipeWireAudio::Impl::sweepStaleRetargets() {
    std::set<std::uint64_t> liveSerials;
    for (const auto& [id, node] : nodes) {
        if (node.serial) liveSerials.insert(*node.serial);
    }

    // Copied out first, because setMetadata erases from the map being searched here.
    std::vector<std::pair<std::uint32_t, std::string>> stale;
    for (const auto& [key, entry] : defaultMetadata.entries) {
        if (key.second == retargetMarkerKey) stale.emplace_back(key.first, entry.value);
    }
    for (const auto& [subject, markerText] : stale) {
        // Parsed without exceptions. A marker that cannot be read is removed and the stream's
        // target stays as it is, since nothing tells what it was.
        auto marker = nlohmann::json::parse(markerText, nullptr, false);
        if (marker.is_discarded() || !marker.is_object() || !marker.contains("tap") ||
            !marker["tap"].is_number_unsigned()) {
            setMetadata(subject, retargetMarkerKey, std::nullopt, std::nullopt);
            continue;
        }
        auto tapSerial = marker["tap"].get<std::uint64_t>();
        if (liveSerials.contains(tapSerial)) continue;
        // For a marker with tap 812, tapNode 57 and a null previous, a target.object of "812"
        // becomes "-1" if the stream still exists and is deleted if it is gone.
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
            // Node ids are reused, so target.node is cleared only when no node has that id now.
            if (!nodes.contains(tapNode) &&
                metadataValue(subject, targetNodeKey) == std::to_string(tapNode)) {
                setMetadata(subject, targetNodeKey, std::nullopt, std::nullopt);
            }
        }
        // Removed last, so that an interrupted sweep can be repeated from the marker.
        setMetadata(subject, retargetMarkerKey, std::nullopt, std::nullopt);
    }
}

}  // namespace velmora
