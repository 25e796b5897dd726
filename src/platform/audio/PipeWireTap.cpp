/*
 * Offers a Core Audio style interface of taps, aggregate devices and IO callbacks on top of
 * PipeWire streams. A tap is a capture stream that shows up as a sink; a device refers to a tap,
 * and deviceStart hands the device's callback to that tap, after which onTapProcess calls it with
 * each captured buffer. The public methods hold the loop lock, while the audio callback takes none
 * and shares only the tap's atomics with them. Changes that affect muting end in reconcileRouting,
 * which moves the streams. The usual order is tap, device, IO callback, start, and the reverse to
 * shut down.
 */
#include "platform/audio/PipeWireAudioImpl.hpp"

#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>

namespace velmora {

using namespace pipewire;

namespace {

// Used both for the format requested in createProcessTap and for the frame size in onTapProcess,
// so the two must keep agreeing.
constexpr std::uint32_t tapChannels = 2;

// Translates the negotiated format into the caller's terms. Interleaved stereo F32 gives 32 bits
// per channel and 4 * 2 = 8 bytes per frame; planar F32P gives 4, because each plane carries one
// channel.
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

// The most latency the tap asks of the graph: PipeWire's usual cycle. Players that ask for long
// cycles to save power would otherwise hand the tap 170 ms at a time; asking for less than the
// usual cycle would make the whole desktop's sound wake up more often while sharing.
constexpr const char* tapLatency = "1024/48000";

}  // namespace

void PipeWireAudio::Impl::onTapStateChanged(void* data, pw_stream_state /*old*/,
                                            pw_stream_state state, const char* /*error*/) {
    auto* tap = static_cast<Tap*>(data);
    // The node id is known only once the stream has reached one of these states. Both can occur
    // repeatedly, so routing is redone only when the id differs from the stored one.
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        std::uint32_t nodeID = pw_stream_get_node_id(tap->stream);
        if (nodeID != SPA_ID_INVALID && tap->nodeID != nodeID) {
            tap->nodeID = nodeID;
            tap->owner->reconcileRouting();
        }
    }
}

void PipeWireAudio::Impl::onTapParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* tap = static_cast<Tap*>(data);
    // A null param means the format was cleared; the last known format is kept.
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_audio_info info{};
    if (spa_format_parse(param, &info.media_type, &info.media_subtype) < 0) return;
    if (info.media_type != SPA_MEDIA_TYPE_audio || info.media_subtype != SPA_MEDIA_SUBTYPE_raw) {
        return;
    }
    if (spa_format_audio_raw_parse(param, &info.info.raw) < 0) return;
    AudioStreamBasicDescription format = describe(info.info.raw);
    // Listeners hear only of real changes, not of the same format being negotiated again.
    if (tap->format == format) return;
    tap->format = format;
    for (const auto& [listenerID, listener] : tap->listeners) {
        // Posted instead of called, so that listener code does not run on this thread inside
        // PipeWire's callback. The copied shared pointer keeps the function alive if the listener
        // is removed before the post runs, which also means it can still be called once after
        // removal.
        boost::asio::post(listener.executor, [call = listener.call] { (*call)(); });
    }
}

// Runs on PipeWire's realtime thread, so it must not block or take the loop lock.
void PipeWireAudio::Impl::onTapProcess(void* data) {
    auto* tap = static_cast<Tap*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(tap->stream);
    if (buffer == nullptr) return;
    spa_buffer* spa = buffer->buffer;
    if (spa->n_datas > 0 && spa->datas[0].data != nullptr && spa->datas[0].chunk != nullptr) {
        const spa_data& plane = spa->datas[0];
        // Offset and size come from the producer and are clamped to the mapped memory. Clamping
        // offset first keeps maxsize - offset from wrapping below zero.
        std::uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
        std::uint32_t size = std::min(plane.chunk->size, plane.maxsize - offset);
        const std::uint32_t stride = tapChannels * sizeof(float);
        // A trailing partial frame is dropped: 8192 bytes at 8 per frame give 1024 frames, and so
        // do 8195.
        std::uint32_t frames = size / stride;
        // The counter goes up before running is read, while stopReading clears running before it
        // reads the counter. So either this call sees running as false, or stopReading sees the
        // call and waits for it.
        tap->inCallback.fetch_add(1);
        if (tap->running.load()) {
            AudioDeviceIOProc proc = tap->proc.load();
            if (proc != nullptr && frames > 0) {
                pw_time time{};
                pw_stream_get_time_n(tap->stream, &time, sizeof(time));
                AudioTimeStamp now{static_cast<double>(tap->framesRead), monotonicNs()};
                AudioTimeStamp input = now;
                if (time.rate.denom != 0 && time.now > 0) {
                    // The delay is in units of time.rate: 480 at 1/48000 is 10,000,000 ns, so the
                    // input time lies 10 ms before time.now. Without a usable rate or time, input
                    // keeps the current host time.
                    auto delayNs = static_cast<std::int64_t>(static_cast<double>(time.delay) * 1e9 *
                                                             time.rate.num / time.rate.denom);
                    input.hostTime =
                        static_cast<std::uint64_t>(std::max<std::int64_t>(0, time.now - delayNs));
                }
                // Points straight into PipeWire's buffer, so the callback must copy whatever it
                // needs before it returns.
                AudioBuffer captured{tapChannels, frames * stride,
                                     static_cast<const std::uint8_t*>(plane.data) + offset};
                proc(tap->readingDevice.load(), now, AudioBufferList(&captured, 1), input,
                     AudioBufferList(), now, tap->clientData.load());
            }
        }
        tap->inCallback.fetch_sub(1);
        // Counts frames even while nobody reads, so the sample time keeps advancing across a stop
        // and a new start.
        tap->framesRead += frames;
    }
    // Each dequeued buffer has to go back, also when it held no data, or the stream would run out
    // of buffers.
    pw_stream_queue_buffer(tap->stream, buffer);
}

void PipeWireAudio::Impl::destroyTapStream(Tap& tap) {
    tap.running.store(false);
    if (tap.stream != nullptr) {
        // Detached first, so that destroying the stream does not call back into the tap.
        spa_hook_remove(&tap.listener);
        pw_stream_destroy(tap.stream);
        tap.stream = nullptr;
    }
}

// Once this returns, the IO callback is no longer running and will not be entered until a new
// start, so its client data may be released. Callers hold the loop lock while waiting, therefore
// the IO callback must not call the methods here that take that lock, nor stop itself.
void PipeWireAudio::Impl::stopReading(Tap& tap) {
    tap.running.store(false);
    while (tap.inCallback.load() != 0) std::this_thread::yield();
}

OSStatus PipeWireAudio::createProcessTap(const ProcessTapDescription& description,
                                         AudioObjectID& tapID) {
    tapID = audioObjectUnknown;
    Impl::Lock lock(impl_->loop);
    if (!impl_->connected) return AudioStatus::notRunning;
    // Leftovers of dead processes are undone before a new tap can record their targets as previous
    // ones.
    impl_->sweepStaleRetargets();

    auto tap = std::make_unique<Impl::Tap>();
    tap->owner = impl_.get();
    tap->id = impl_->allocateObjectID();
    tap->description = description;
    // Exclusions are given as process objects and stored as pids, the form reconcileRouting
    // compares. An object without a known process is ignored here, whereas setTapDescription
    // rejects it.
    for (AudioObjectID object : description.exclusionList) {
        for (const auto& [pid, id] : impl_->processObjects) {
            if (id == object) tap->excludedPids.insert(pid);
        }
    }

    // The process id and object id keep names apart between processes and between taps, as in
    // velmora.tap.4321.7.
    std::string nodeName =
        "velmora.tap." + std::to_string(::getpid()) + "." + std::to_string(tap->id);
    // Being an Audio/Sink lets other streams be pointed at the tap as if it were an output device.
    // The zero priorities keep it from being preferred as the default sink or as the graph's
    // driver. The list must end with nullptr.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
        "Audio/Sink", PW_KEY_NODE_NAME, nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
        description.name.c_str(), PW_KEY_APP_NAME, "Velmora", PW_KEY_NODE_GROUP,
        impl_->group.c_str(), PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_PRIORITY_SESSION, "0",
        PW_KEY_PRIORITY_DRIVER, "0", PW_KEY_NODE_LATENCY, tapLatency, "velmora.tap.uuid",
        description.uuid.c_str(), nullptr);
    // Takes ownership of props, also on failure, so they are not freed here.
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
    // Mapping the buffers is what gives onTapProcess a data pointer to read, and the realtime flag
    // is why that callback runs outside the loop thread.
    int result = pw_stream_connect(
        tap->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    if (result < 0) {
        impl_->destroyTapStream(*tap);
        return AudioStatus::unspecified;
    }
    tapID = tap->id;
    // Registered only after connecting succeeded; on the earlier failures the tap is freed on
    // return and tapID stays audioObjectUnknown.
    impl_->taps.emplace(tap->id, std::move(tap));
    return AudioStatus::noError;
}

// Returns nothing on success and a message otherwise. Every check comes before the first
// assignment, so a rejected description leaves the tap unchanged. If only the final wait fails,
// the new description is already in place.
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
    // Muting works by moving streams through the metadata, so it needs that object; an unmuted tap
    // does not.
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
    // Devices outlive their taps, so the id is taken out of their lists.
    for (auto& [id, device] : impl_->devices) std::erase(device.taps, tapID);
    // The tap is out of the map by now, so mutingTap cannot choose it and its streams go back to
    // their targets or to another muting tap.
    impl_->reconcileRouting();
    impl_->roundtrip(std::chrono::seconds(2));
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::readTapFormat(AudioObjectID tapID, AudioStreamBasicDescription& format) {
    Impl::Lock lock(impl_->loop);
    if (!impl_->connected) return AudioStatus::notRunning;
    auto tap = impl_->taps.find(tapID);
    // The same status covers an unknown tap and one whose format has not been negotiated yet.
    if (tap == impl_->taps.end() || !tap->second->format) return AudioStatus::badObject;
    format = *tap->second->format;
    return AudioStatus::noError;
}

// A pid without a PipeWire client is not an error: the call succeeds and objectID stays
// audioObjectUnknown. A known pid gets an object id on first request and the same one afterwards.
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
    // A uid that matches no tap is skipped, so a device can end up with no tap at all.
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
        // Only a tap that this device reads is stopped; one being read through another device
        // keeps running.
        if (auto tap = impl_->taps.find(tapID);
            tap != impl_->taps.end() && tap->second->readingDevice.load() == deviceID) {
            Impl::stopReading(*tap->second);
            // Takes away the reason for mutedWhenTapped, so the reconcile below releases the
            // streams.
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
    // Counts taps that still exist: one gives the size of a single AudioObjectID, none gives 0.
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
    // A device holds one IO callback at a time. Zero stands for none, which is why the other
    // methods reject a procID of 0 before comparing.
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
    // A started device is stopped first, because its tap may be inside the callback that is about
    // to be forgotten.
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
    // Rebuilding from these three fields resets the callback, its client data, its id and the
    // started flag, so createIOProcID can be used again.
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
        // A tap serves one running device at a time. Starting the same device again is allowed and
        // stores the same values once more.
        if (reading.running.load() && reading.readingDevice.load() != deviceID) {
            return AudioStatus::illegalOperation;
        }
        reading.proc.store(device->second.proc);
        reading.clientData.store(device->second.clientData);
        reading.readingDevice.store(deviceID);
        // Set last: the audio thread checks running before it loads the callback, client data and
        // device, so these must already be in place.
        reading.running.store(true);
        reading.tapped = true;
    }
    device->second.started = true;
    // With mutedWhenTapped, setting tapped is what makes the tap mute, so the streams move only
    // now.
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
        // A tap last started by a different device is not this device's to stop.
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

}  // namespace velmora
