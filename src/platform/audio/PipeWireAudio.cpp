/*
 * Keeps a local picture of the PipeWire graph up to date from server events and answers questions
 * about the default output from it. `connect` starts the loop thread, registers the event
 * callbacks and waits for the first picture to be complete. After that, events on the loop thread
 * update the node, client, port and metadata records, then trigger re-routing, tap linking and
 * default-output notices. That state is shared between threads, so public methods that touch it
 * hold the loop lock. Teardown runs from the inside out: proxies, core connection, loop thread,
 * context, loop.
 */
#include "platform/audio/PipeWireAudioImpl.hpp"

#include <spa/param/audio/format-utils.h>
#include <spa/utils/dict.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

namespace velmora {
namespace pipewire {

// spa's POD builder macros use compound literals, which ISO C++ does not know; the pragmas
// keep that one construct from flooding the pedantic warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const spa_pod* buildRawFormat(spa_pod_builder* builder, spa_audio_format sampleFormat,
                              std::uint32_t rate, std::uint32_t channels) {
    // Value-initialisation leaves the flags and all positions at zero, so only the fields set
    // below carry meaning. The pod is written into the builder's own buffer, so the returned
    // pointer is good only as long as that buffer is.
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
        // There is no layout to assume for other channel counts: a 6-channel format is announced
        // as six channels without positions.
        info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}
#pragma GCC diagnostic pop

// Widening the seconds before multiplying keeps the product in 64 bits: 2 s and 5 ns give
// 2000000005.
std::uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// Copies the value, because a dictionary passed to an event callback may not outlive that
// callback. A null dictionary and a missing key both give none, while a key with empty text gives
// an empty string.
std::optional<std::string> dictValue(const spa_dict* dict, const char* key) {
    if (dict == nullptr) return std::nullopt;
    const char* value = spa_dict_lookup(dict, key);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Accepts a decimal number only if it takes up the text to its end: "48000" gives 48000, while
// "48000Hz", empty text and a number too large for long long give none.
std::optional<long long> parseInteger(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    // `strtoll` sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    long long value = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || end == text->c_str() || *end != '\0') return std::nullopt;
    return value;
}

}  // namespace pipewire

using namespace pipewire;

namespace {

/// The "name" of a metadata value like {"name":"speakers"}; plain text is taken as is.
std::optional<std::string> nameFromJSON(const std::string& value) {
    // With exceptions turned off, bad JSON comes back as a discarded value. So `speakers` without
    // quotes is returned unchanged, while valid JSON without a string "name", such as {"id":3},
    // gives none.
    auto parsed = nlohmann::json::parse(value, nullptr, false);
    if (parsed.is_discarded()) return value.empty() ? std::nullopt : std::optional(value);
    if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string()) {
        return parsed["name"].get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

// Waits until the server has handled what was sent before this call; its replies and events have
// then been delivered too. Call it with the loop locked and not from a loop callback, since that
// thread has to deliver the answer. Returns false on a timeout or a lost connection.
bool PipeWireAudio::Impl::roundtrip(std::chrono::milliseconds limit) {
    if (!connected) return false;
    syncDone = false;
    // The returned sequence number identifies this request. If an earlier round trip timed out and
    // its answer arrives late, the number differs and `onCoreDone` ignores it.
    pendingSync = pw_core_sync(core, PW_ID_CORE, pendingSync);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!syncDone && connected) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        timespec abstime{};
        // The timed wait gives up the loop lock, which lets the callbacks run and set `syncDone`.
        // Waiting in slices of 50 ms has the deadline and the connection checked again even when
        // no signal comes.
        pw_thread_loop_get_time(loop, &abstime, 50 * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(loop, &abstime);
    }
    return syncDone;
}

void PipeWireAudio::Impl::onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE && seq == self->pendingSync) {
        self->syncDone = true;
        pw_thread_loop_signal(self->loop, false);
    }
}

void PipeWireAudio::Impl::onCoreError(void* data, std::uint32_t id, int /*seq*/, int res,
                                      const char* /*message*/) {
    auto* self = static_cast<Impl*>(data);
    // A broken pipe on the core object means that the connection itself is gone. Other errors
    // leave `connected` as it is. The signal wakes a waiting `roundtrip`, which then returns false
    // without using up its limit.
    if (id == PW_ID_CORE && res == -EPIPE) {
        self->connected = false;
        pw_thread_loop_signal(self->loop, false);
    }
}

void PipeWireAudio::Impl::onGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/,
                                   const char* type, std::uint32_t /*version*/,
                                   const spa_dict* props) {
    auto* self = static_cast<Impl*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        self->addNode(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        // The first key holds the pid the server took from the client's connection; the second is
        // what the client says about itself, so it serves only as a fallback.
        auto pid = parseInteger(dictValue(props, PW_KEY_SEC_PID));
        if (!pid) pid = parseInteger(dictValue(props, PW_KEY_APP_PROCESS_ID));
        if (pid) self->clients[id] = static_cast<pid_t>(*pid);
        self->reconcileRouting();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        auto node = parseInteger(dictValue(props, PW_KEY_NODE_ID));
        if (!node) return;
        Port& port = self->ports[id];
        port.nodeID = static_cast<std::uint32_t>(*node);
        port.output = dictValue(props, PW_KEY_PORT_DIRECTION) == "out";
        port.monitor = dictValue(props, PW_KEY_PORT_MONITOR) == "true";
        port.channel = dictValue(props, PW_KEY_AUDIO_CHANNEL).value_or("");
        // Ports are announced separately from their node, so links that could not be made when the
        // node appeared may be possible now.
        self->linkTapNodes();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        auto name = dictValue(props, PW_KEY_METADATA_NAME);
        // The first metadata object of each name is kept, and others of that name are ignored
        // while it exists. `onGlobalRemove` resets the id, so that a replacement can be bound
        // later.
        if (name == "default" && !self->defaultMetadataID) {
            self->defaultMetadataID = id;
            self->bindMetadata(self->defaultMetadata, id);
        } else if (name == "settings" && !self->settingsMetadataID) {
            self->settingsMetadataID = id;
            self->bindMetadata(self->settingsMetadata, id);
        }
    }
}

// The event gives only an id, not a type, so it is looked up in each record; erasing an id that is
// absent does nothing.
void PipeWireAudio::Impl::onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    if (auto node = self->nodes.find(id); node != self->nodes.end()) {
        if (node->second.proxy != nullptr) {
            // The hook is stored inside the node record, so it must be unlinked and the proxy
            // destroyed before the record is erased. Otherwise the proxy would keep a pointer into
            // freed memory.
            spa_hook_remove(&node->second.listener);
            pw_proxy_destroy(node->second.proxy);
        }
        self->nodes.erase(node);
        self->retargets.erase(id);
        // Runs after the erase, so that routing and the default-output check no longer see the
        // departed node.
        self->reconcileRouting();
        self->checkDefaultOutput();
    }
    self->clients.erase(id);
    self->ports.erase(id);
    if (self->defaultMetadataID == id) {
        self->unbindMetadata(self->defaultMetadata);
        self->defaultMetadataID.reset();
    }
    if (self->settingsMetadataID == id) {
        self->unbindMetadata(self->settingsMetadata);
        self->settingsMetadataID.reset();
    }
}

void PipeWireAudio::Impl::onNodeInfo(void* data, const pw_node_info* info) {
    // This is the address `addNode` gave to the listener, so the `nodes` container must not move
    // its elements while a proxy is bound.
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

// Records a new node from its announced properties. Missing text properties become empty strings,
// so later comparisons need no null checks.
void PipeWireAudio::Impl::addNode(std::uint32_t id, const spa_dict* props) {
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
    // Playback streams and sinks are bound to receive their full properties through `onNodeInfo`.
    // Other nodes are recorded from the announcement alone.
    if (node.mediaClass == "Stream/Output/Audio" || node.mediaClass == "Audio/Sink") {
        // PipeWire keeps the pointer to this table instead of copying it, so the table must
        // outlive every listener; hence the static storage.
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = &Impl::onNodeInfo;
            return e;
        }();
        node.proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (node.proxy != nullptr) {
            pw_node_add_listener(reinterpret_cast<pw_node*>(node.proxy), &node.listener, &events,
                                 &node);
        }
    }
    reconcileRouting();
    checkDefaultOutput();
}

// Global settings sit under subject `PW_ID_CORE`. A value of {"name":"speakers"} gives "speakers".
std::optional<std::string> PipeWireAudio::Impl::defaultSinkName() const {
    auto value = metadataValue(PW_ID_CORE, "default.audio.sink");
    if (!value) return std::nullopt;
    return nameFromJSON(*value);
}

// Can be null even when a default is named, because the metadata may name a sink that has not been
// announced or has already gone. The pointer refers into `nodes`, so use it only while holding the
// loop lock.
const PipeWireAudio::Impl::Node* PipeWireAudio::Impl::defaultSinkNode() const {
    auto name = defaultSinkName();
    if (!name) return nullptr;
    for (const auto& [id, node] : nodes) {
        if (node.name == *name && node.mediaClass == "Audio/Sink") return &node;
    }
    return nullptr;
}

void PipeWireAudio::Impl::checkDefaultOutput() {
    // During the first round trips nodes and metadata arrive piece by piece; returning here keeps
    // that from being reported as a change. `connect` then records the starting name itself.
    if (!initialised) return;
    auto name = defaultSinkName();
    // Comes before the name comparison because the sink's node can appear or return while the
    // default's name stays the same, and the taps need linking in that case too.
    linkTapNodes();
    if (name == lastDefaultSinkName) return;
    // Stored before the listeners run, so that a nested check during one of them finds no change
    // and does not notify again.
    lastDefaultSinkName = name;
    // A listener may remove itself (or another) while it runs.
    std::vector<std::function<void()>> listeners;
    for (const auto& [id, listener] : outputListeners) listeners.push_back(listener);
    for (const auto& listener : listeners) listener();
}

std::optional<long long> PipeWireAudio::Impl::setting(const char* key) const {
    auto it = settingsMetadata.entries.find({PW_ID_CORE, key});
    if (it == settingsMetadata.entries.end()) return std::nullopt;
    return parseInteger(it->second.value);
}

// Needs the loop lock and a live core, so it must come before `pw_core_disconnect`. It also
// unlinks the core listener without a check, so it may be called only once that listener has been
// added.
void PipeWireAudio::Impl::releaseProxies() {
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

// ---------------------------------------------------------------------------------------------

PipeWireAudio::PipeWireAudio(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<PipeWireAudio> PipeWireAudio::connect(std::string& errorDescription) {
    static std::once_flag initialised;
    // The library is initialised once per process, however many times `connect` is called.
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    auto impl = std::make_unique<Impl>();
    // The pid sets this process's group apart from that of another running instance: pid 4242
    // gives "velmora-4242".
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

    // Undoes a partly built connection once the loop thread is running. The core is disconnected
    // under the lock, but the lock is released before the stop, which joins the thread and would
    // hang if that thread were waiting for it. The context uses the loop, so it goes first.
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
        // Must be set before the first `roundtrip`, which gives up at once when not connected.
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
            // Takes the present default as the baseline, so that only later changes reach the
            // listeners.
            impl->lastDefaultSinkName = impl->defaultSinkName();
            impl->sweepStaleRetargets();
            // Gives the server up to 2 s to handle the sweep's changes. The result is ignored: a
            // slow answer here does not fail a connection that already works.
            impl->roundtrip(std::chrono::seconds(2));
        }
        if (synced) return std::unique_ptr<PipeWireAudio>(new PipeWireAudio(std::move(impl)));
        impl->releaseProxies();
    }
    // Called after the block has ended, because `fail` stops the loop thread and the lock must not
    // be held by then.
    return fail("The PipeWire sound server did not answer.");
}

PipeWireAudio::~PipeWireAudio() {
    if (impl_ == nullptr || impl_->loop == nullptr) return;
    {
        Impl::Lock lock(impl_->loop);
        // Reading stops on every tap before any tap node is destroyed.
        for (auto& [id, tap] : impl_->taps) {
            Impl::stopReading(*tap);
            tap->tapped = false;
        }
        std::vector<AudioObjectID> ids;
        for (auto& [id, tap] : impl_->taps) ids.push_back(id);
        // Going through a copy of the ids keeps this loop independent of the map's iterators while
        // `destroyTapNode` runs.
        for (auto id : ids) {
            impl_->destroyTapNode(*impl_->taps.at(id));
        }
        impl_->taps.clear();
        // With `taps` empty, no stream has a reason to stay re-targeted. The round trip then lets
        // the server handle the restored targets before the connection closes; if the connection
        // is already lost, it returns at once.
        impl_->reconcileRouting();
        impl_->roundtrip(std::chrono::seconds(2));
        impl_->releaseProxies();
        pw_core_disconnect(impl_->core);
    }
    // Outside the locked block, since stopping joins the loop thread. For the same reason this
    // object must not be destroyed from a loop callback.
    pw_thread_loop_stop(impl_->loop);
    pw_context_destroy(impl_->context);
    pw_thread_loop_destroy(impl_->loop);
}

std::string PipeWireAudio::nodeGroup() const { return impl_->group; }

std::optional<AudioOutputFigures> PipeWireAudio::defaultOutputFigures() {
    Impl::Lock lock(impl_->loop);
    const Impl::Node* sink = impl_->defaultSinkNode();
    if (sink == nullptr) return std::nullopt;
    AudioOutputFigures figures;
    // A forced value of 0 means that nothing is forced, so the ordinary setting is used:
    // force-rate 0 and rate 48000 give 48000. The quantum below follows the same rule.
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
        // One quantum as time, cut to whole nanoseconds: 1024 frames at 48000 Hz give 21333333 ns.
        // If the rate or the quantum is unknown, it stays 0.
        latencyNs =
            static_cast<std::int64_t>(*figures.bufferFrameSize * 1e9 / *figures.nominalSampleRate);
    }
    // Remembered because timed playback is defined relative to the latency last reported. When
    // there is no default sink, the method returns earlier and the previous value stays.
    impl_->reportedOutputLatencyNs.store(latencyNs);
    return figures;
}

std::optional<std::string> PipeWireAudio::defaultOutputName() {
    Impl::Lock lock(impl_->loop);
    const Impl::Node* sink = impl_->defaultSinkNode();
    if (sink == nullptr) return std::nullopt;
    // Prefers the readable description to the technical node name. The text is copied under the
    // lock, as the node may vanish once it is released.
    if (!sink->description.empty()) return sink->description;
    if (!sink->name.empty()) return sink->name;
    return std::nullopt;
}

// Registering does not call the listener for the current device; it hears only of later changes.
OutputListenerID PipeWireAudio::addDefaultOutputListener(std::function<void()> listener) {
    Impl::Lock lock(impl_->loop);
    OutputListenerID id = impl_->nextOutputListenerID++;
    impl_->outputListeners.emplace(id, std::move(listener));
    return id;
}

void PipeWireAudio::removeDefaultOutputListener(OutputListenerID listenerID) {
    // Loop callbacks run with this lock held, so taking it from another thread waits for a running
    // listener to finish before the entry is erased.
    Impl::Lock lock(impl_->loop);
    impl_->outputListeners.erase(listenerID);
}

std::uint64_t PipeWireAudio::currentHostTime() { return monotonicNs(); }

// Ticks are already nanoseconds, as `currentHostTime` reads `CLOCK_MONOTONIC`, so the ratio is
// 1/1.
HostTimebase PipeWireAudio::hostTimebase() { return HostTimebase{1, 1}; }

}  // namespace velmora
