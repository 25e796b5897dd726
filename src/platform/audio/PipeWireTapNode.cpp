// The tap's node. Applications are moved to a sink the sound server runs for us (a null sink,
// gone with this process), and one node of ours reads that sink's monitor and plays the delayed
// local copy into the default output in the same cycle: one wake-up of this process per cycle
// for capture and local playback together. A filter node cannot be that sink itself: the
// session manager configures every sink as an adapter, which a filter is not.

#include <spa/param/latency-utils.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>
#include <thread>

#include "platform/audio/PipeWireAudioImpl.hpp"

namespace velmora {

using namespace pipewire;

namespace {

constexpr const char* channelNames[PipeWireAudio::Impl::Tap::channels] = {"FL", "FR"};

// The most latency the tap asks of the graph: PipeWire's usual cycle. Players that ask for long
// cycles to save power would otherwise hand the tap 170 ms at a time; asking for less than the
// usual cycle would make the whole desktop's sound wake up more often while sharing.
constexpr const char* tapLatency = "1024/48000";

/// The playback latency the default output reports to the node's outputs, in the parts the
/// real-time thread turns into ns with the cycle's own quantum and rate.
struct OutputLatency {
    float quanta = 0.0f;
    std::int32_t frames = 0;
    std::int64_t ns = 0;
};

std::int64_t latencyNs(const OutputLatency& latency, std::uint64_t quantum, std::uint32_t rate) {
    if (rate == 0) return latency.ns;
    return latency.ns + static_cast<std::int64_t>(
                            (static_cast<double>(latency.quanta) * static_cast<double>(quantum) +
                             latency.frames) *
                            1e9 / rate);
}

struct NodeEvents {
    static void onSinkBound(void* data, std::uint32_t globalID) {
        auto* tap = static_cast<PipeWireAudio::Impl::Tap*>(data);
        tap->nodeID = globalID;
        tap->owner->reconcileRouting();
        tap->owner->linkTapNodes();
        pw_thread_loop_signal(tap->owner->loop, false);
    }

    static void onFilterStateChanged(void* data, pw_filter_state /*old*/, pw_filter_state state,
                                     const char* /*error*/) {
        auto* tap = static_cast<PipeWireAudio::Impl::Tap*>(data);
        if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) {
            std::uint32_t nodeID = pw_filter_get_node_id(tap->filter);
            if (nodeID != SPA_ID_INVALID && tap->filterNodeID != nodeID) {
                tap->filterNodeID = nodeID;
                tap->owner->linkTapNodes();
            }
        }
        pw_thread_loop_signal(tap->owner->loop, false);
    }

    static void onFilterParamChanged(void* data, void* portData, std::uint32_t id,
                                     const spa_pod* param) {
        auto* tap = static_cast<PipeWireAudio::Impl::Tap*>(data);
        if (id != SPA_PARAM_Latency || param == nullptr || portData != tap->outputs[0]) return;
        spa_latency_info info{};
        // Playback latency travels upstream from the sink's inputs: "input" latency here.
        if (spa_latency_parse(param, &info) < 0 || info.direction != SPA_DIRECTION_INPUT) return;
        tap->outputLatencyQuanta.store(info.min_quantum, std::memory_order_relaxed);
        tap->outputLatencyFrames.store(info.min_rate, std::memory_order_relaxed);
        tap->outputLatencyNs.store(info.min_ns, std::memory_order_release);
    }

    static int onRateSeen(spa_loop* /*loop*/, bool /*async*/, std::uint32_t /*seq*/,
                          const void* data, std::size_t size, void* userData) {
        auto* impl = static_cast<PipeWireAudio::Impl*>(userData);
        AudioObjectID id = 0;
        if (size != sizeof(id)) return 0;
        std::memcpy(&id, data, sizeof(id));
        if (auto tap = impl->taps.find(id); tap != impl->taps.end()) {
            impl->setTapRate(*tap->second, tap->second->graphRate.load(std::memory_order_relaxed));
        }
        return 0;
    }

    // Real-time thread: capture and local copy of one cycle.
    static void onProcess(void* data, spa_io_position* position) {
        auto* tap = static_cast<PipeWireAudio::Impl::Tap*>(data);
        if (position == nullptr || position->clock.duration == 0) return;
        const auto total = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(position->clock.duration, std::uint64_t{1} << 20));
        const std::uint32_t rate = position->clock.rate.denom;
        if (rate != 0 && rate != tap->graphRate.load(std::memory_order_relaxed)) {
            // Only when the graph changes rate: the loop thread tells the format's listeners.
            tap->graphRate.store(rate, std::memory_order_relaxed);
            pw_loop_invoke(pw_thread_loop_get_loop(tap->owner->loop), &NodeEvents::onRateSeen, 0,
                           &tap->id, sizeof(tap->id), false, tap->owner);
        }
        constexpr std::uint32_t channels = PipeWireAudio::Impl::Tap::channels;
        std::array<const float*, channels> in{};
        std::array<float*, channels> out{};
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            in[channel] =
                static_cast<const float*>(pw_filter_get_dsp_buffer(tap->inputs[channel], total));
            out[channel] =
                static_cast<float*>(pw_filter_get_dsp_buffer(tap->outputs[channel], total));
        }
        const OutputLatency latency{tap->outputLatencyQuanta.load(std::memory_order_relaxed),
                                    tap->outputLatencyFrames.load(std::memory_order_relaxed),
                                    tap->outputLatencyNs.load(std::memory_order_acquire)};
        const std::int64_t cycleNs = static_cast<std::int64_t>(position->clock.nsec);
        // What we write now is played from the next cycle on: the output consumes a cycle's
        // data in the cycle after the one that made it.
        const std::int64_t heardNs =
            cycleNs + latencyNs(latency, position->clock.duration, rate) +
            (rate != 0 ? static_cast<std::int64_t>(static_cast<double>(total) * 1e9 / rate) : 0);
        for (std::uint32_t done = 0; done < total;) {
            const std::uint32_t frames =
                std::min(total - done, PipeWireAudio::Impl::Tap::blockFrames);
            const auto offsetNs =
                rate != 0 ? static_cast<std::int64_t>(static_cast<double>(done) * 1e9 / rate) : 0;
            capture(*tap, in, done, frames, static_cast<std::uint64_t>(cycleNs + offsetNs));
            play(*tap, out, done, frames, heardNs + offsetNs);
            done += frames;
        }
    }

    static void capture(PipeWireAudio::Impl::Tap& tap,
                        const std::array<const float*, PipeWireAudio::Impl::Tap::channels>& in,
                        std::uint32_t from, std::uint32_t frames, std::uint64_t capturedNs) {
        constexpr std::uint32_t channels = PipeWireAudio::Impl::Tap::channels;
        tap.inCallback.fetch_add(1);
        AudioDeviceIOProc proc = tap.running.load() ? tap.proc.load() : nullptr;
        if (proc != nullptr) {
            float* block = tap.interleaved.data();
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                const float* samples = in[channel];
                for (std::uint32_t frame = 0; frame < frames; ++frame) {
                    block[frame * channels + channel] =
                        samples != nullptr ? samples[from + frame] : 0.0f;
                }
            }
            AudioTimeStamp now{static_cast<double>(tap.framesRead), monotonicNs()};
            AudioTimeStamp input{static_cast<double>(tap.framesRead), capturedNs};
            AudioBuffer captured{
                channels, frames * channels * static_cast<std::uint32_t>(sizeof(float)), block};
            proc(tap.readingDevice.load(), now, AudioBufferList(&captured, 1), input,
                 AudioBufferList(), now, tap.clientData.load());
        }
        tap.inCallback.fetch_sub(1);
        tap.framesRead += frames;
    }

    static void play(PipeWireAudio::Impl::Tap& tap,
                     const std::array<float*, PipeWireAudio::Impl::Tap::channels>& out,
                     std::uint32_t from, std::uint32_t frames, std::int64_t heardNs) {
        constexpr std::uint32_t channels = PipeWireAudio::Impl::Tap::channels;
        // The capture is done with the block by now: the copy renders into it.
        float* block = tap.interleaved.data();
        tap.inLocalCopy.fetch_add(1);
        LocalCopy* copy = tap.localCopy.load(std::memory_order_acquire);
        if (copy != nullptr) copy->render(block, frames, heardNs);
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            float* samples = out[channel];
            if (samples == nullptr) continue;
            if (copy == nullptr) {
                std::memset(samples + from, 0, static_cast<std::size_t>(frames) * sizeof(float));
                continue;
            }
            for (std::uint32_t frame = 0; frame < frames; ++frame) {
                samples[from + frame] = block[frame * channels + channel];
            }
        }
        tap.inLocalCopy.fetch_sub(1);
    }
};

pw_proxy* makeLink(pw_core* core, std::uint32_t outputNode, std::uint32_t outputPort,
                   std::uint32_t inputNode, std::uint32_t inputPort) {
    const std::string values[] = {std::to_string(outputNode), std::to_string(outputPort),
                                  std::to_string(inputNode), std::to_string(inputPort)};
    pw_properties* props = pw_properties_new(
        PW_KEY_LINK_OUTPUT_NODE, values[0].c_str(), PW_KEY_LINK_OUTPUT_PORT, values[1].c_str(),
        PW_KEY_LINK_INPUT_NODE, values[2].c_str(), PW_KEY_LINK_INPUT_PORT, values[3].c_str(),
        PW_KEY_OBJECT_LINGER, "false", nullptr);
    auto* link = static_cast<pw_proxy*>(pw_core_create_object(
        core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    return link;
}

void destroyLinks(std::vector<pw_proxy*>& links) {
    for (pw_proxy* link : links) pw_proxy_destroy(link);
    links.clear();
}

}  // namespace

std::uint32_t PipeWireAudio::Impl::graphRate() const {
    auto rate = setting("clock.force-rate");
    if (!rate || *rate <= 0) rate = setting("clock.rate");
    if (!rate || *rate <= 0 || *rate > 1'000'000) return 48000;
    return static_cast<std::uint32_t>(*rate);
}

void PipeWireAudio::Impl::setTapRate(Tap& tap, std::uint32_t rate) {
    if (rate == 0) return;
    const AudioStreamBasicDescription format = packedFloat32Format(rate, Tap::channels);
    if (tap.format == format) return;
    // A copy in the old rate would play at the wrong speed here: its player goes back to a
    // stream of its own, whose converter resamples.
    if (tap.format) stopLocalCopy(tap);
    tap.format = format;
    for (const auto& [listenerID, listener] : tap.listeners) {
        boost::asio::post(listener.executor, [call = listener.call] { (*call)(); });
    }
}

bool PipeWireAudio::Impl::makeTapNode(Tap& tap) {
    const std::string nodeName =
        "velmora.tap." + std::to_string(::getpid()) + "." + std::to_string(tap.id);
    const std::uint32_t rate = graphRate();
    pw_properties* sinkProps = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, nodeName.c_str(),
        PW_KEY_NODE_DESCRIPTION, tap.description.name.c_str(), PW_KEY_MEDIA_CLASS, "Audio/Sink",
        SPA_KEY_AUDIO_POSITION, "[ FL FR ]", PW_KEY_APP_NAME, "Velmora", PW_KEY_NODE_GROUP,
        group.c_str(), PW_KEY_PRIORITY_SESSION, "0", PW_KEY_PRIORITY_DRIVER, "0",
        PW_KEY_NODE_LATENCY, tapLatency, PW_KEY_OBJECT_LINGER, "false", "velmora.tap.uuid",
        tap.description.uuid.c_str(), nullptr);
    tap.sink = static_cast<pw_proxy*>(pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node,
                                                            PW_VERSION_NODE, &sinkProps->dict, 0));
    pw_properties_free(sinkProps);
    if (tap.sink == nullptr) return false;
    static const pw_proxy_events sinkEvents = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.bound = &NodeEvents::onSinkBound;
        return e;
    }();
    pw_proxy_add_listener(tap.sink, &tap.sinkListener, &sinkEvents, &tap);
    setTapRate(tap, rate);
    return true;
}

bool PipeWireAudio::Impl::makeTapFilter(Tap& tap) {
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex", PW_KEY_MEDIA_ROLE, "Music",
        PW_KEY_NODE_NAME, "velmora.monitor", PW_KEY_NODE_DESCRIPTION, "Velmora local monitor",
        PW_KEY_APP_NAME, "Velmora", PW_KEY_NODE_GROUP, group.c_str(), PW_KEY_NODE_ALWAYS_PROCESS,
        "true", PW_KEY_NODE_LATENCY, tapLatency, nullptr);
    tap.filter = pw_filter_new(core, "Velmora local monitor", props);
    if (tap.filter == nullptr) return false;
    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.state_changed = &NodeEvents::onFilterStateChanged;
        e.param_changed = &NodeEvents::onFilterParamChanged;
        e.process = &NodeEvents::onProcess;
        return e;
    }();
    pw_filter_add_listener(tap.filter, &tap.filterListener, &events, &tap);
    // Mono float ports at the graph's rate, one per channel: no converter of our own.
    auto addPort = [&](pw_direction direction, const char* prefix, const char* channel) {
        const std::string name = std::string(prefix) + channel;
        return pw_filter_add_port(
            tap.filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                              name.c_str(), PW_KEY_AUDIO_CHANNEL, channel, nullptr),
            nullptr, 0);
    };
    for (std::uint32_t channel = 0; channel < Tap::channels; ++channel) {
        tap.inputs[channel] = addPort(PW_DIRECTION_INPUT, "input_", channelNames[channel]);
        tap.outputs[channel] = addPort(PW_DIRECTION_OUTPUT, "output_", channelNames[channel]);
        if (tap.inputs[channel] == nullptr || tap.outputs[channel] == nullptr) return false;
    }
    return pw_filter_connect(tap.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) >= 0;
}

void PipeWireAudio::Impl::destroyTapNode(Tap& tap) {
    tap.running.store(false);
    stopLocalCopy(tap);
    destroyTapFilter(tap);
    if (tap.sink != nullptr) {
        spa_hook_remove(&tap.sinkListener);
        pw_proxy_destroy(tap.sink);
        tap.sink = nullptr;
    }
}

void PipeWireAudio::Impl::destroyTapFilter(Tap& tap) {
    destroyLinks(tap.inputLinks);
    destroyLinks(tap.outputLinks);
    tap.linkedOutputID.reset();
    if (tap.filter != nullptr) {
        spa_hook_remove(&tap.filterListener);
        pw_filter_destroy(tap.filter);
        tap.filter = nullptr;
    }
    tap.filterNodeID.reset();
    tap.inputs = {};
    tap.outputs = {};
}

void PipeWireAudio::Impl::stopReading(Tap& tap) {
    tap.running.store(false);
    while (tap.inCallback.load() != 0) std::this_thread::yield();
}

void PipeWireAudio::Impl::stopLocalCopy(Tap& tap) {
    LocalCopy* copy = tap.localCopy.exchange(nullptr, std::memory_order_acq_rel);
    while (tap.inLocalCopy.load() != 0) std::this_thread::yield();
    if (copy != nullptr) copy->detached();
}

PipeWireAudio::Impl::Tap* PipeWireAudio::Impl::localCopyHost(double sampleRate,
                                                             std::uint32_t channels) {
    if (channels != Tap::channels) return nullptr;
    for (auto& [id, tap] : taps) {
        if (tap->filter == nullptr || !tap->linkedOutputID || !tap->format ||
            tap->format->sampleRate != sampleRate) {
            continue;
        }
        if (tap->localCopy.load(std::memory_order_relaxed) != nullptr) continue;
        return tap.get();
    }
    return nullptr;
}

void PipeWireAudio::Impl::linkTapNodes() {
    const Node* output = defaultSinkNode();
    for (auto& [id, tapEntry] : taps) {
        Tap& tap = *tapEntry;
        auto portOf = [&](std::uint32_t nodeID, bool isOutput, bool isMonitor,
                          const std::string& channel) -> std::optional<std::uint32_t> {
            for (const auto& [portID, port] : ports) {
                if (port.nodeID == nodeID && port.output == isOutput && port.monitor == isMonitor &&
                    port.channel == channel) {
                    return portID;
                }
            }
            return std::nullopt;
        };
        if (!tap.nodeID) continue;
        // Our node joins the sink's group only once the session manager has set the sink up
        // (its monitor ports are there): the group would have the server start the sink at
        // once, and a sink started before it has a format takes the server down with it.
        if (tap.filter == nullptr && portOf(*tap.nodeID, true, true, channelNames[0]) &&
            !makeTapFilter(tap)) {
            destroyTapFilter(tap);
        }
        if (tap.filter == nullptr || !tap.filterNodeID) continue;
        if (tap.inputLinks.empty()) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
            for (const char* channel : channelNames) {
                auto from = portOf(*tap.nodeID, true, true, channel);
                auto to = portOf(*tap.filterNodeID, false, false, channel);
                if (from && to) pairs.emplace_back(*from, *to);
            }
            if (pairs.size() == Tap::channels) {
                for (auto [from, to] : pairs) {
                    if (pw_proxy* link = makeLink(core, *tap.nodeID, from, *tap.filterNodeID, to)) {
                        tap.inputLinks.push_back(link);
                    }
                }
            }
        }
        const std::optional<std::uint32_t> wanted =
            output != nullptr ? std::optional(output->id) : std::nullopt;
        if (tap.linkedOutputID == wanted && !tap.outputLinks.empty()) continue;
        if (tap.linkedOutputID != wanted) destroyLinks(tap.outputLinks);
        tap.linkedOutputID.reset();
        if (!wanted) continue;
        // The output's inputs by channel. An output without front left and right (mono, say)
        // is left to the player's own stream, whose converter mixes for it.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        for (const auto& [portID, port] : ports) {
            if (port.nodeID != *wanted || port.output) continue;
            for (const char* channel : channelNames) {
                if (port.channel != channel) continue;
                if (auto from = portOf(*tap.filterNodeID, true, false, channel)) {
                    pairs.emplace_back(*from, portID);
                }
            }
        }
        if (pairs.size() < Tap::channels) {
            // Its ports may not be known yet; a copy playing here would go unheard.
            stopLocalCopy(tap);
            continue;
        }
        for (auto [from, to] : pairs) {
            if (pw_proxy* link = makeLink(core, *tap.filterNodeID, from, *wanted, to)) {
                tap.outputLinks.push_back(link);
            }
        }
        tap.linkedOutputID = wanted;
    }
}

}  // namespace velmora
