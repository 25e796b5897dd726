/*
 * Handles the control side of audio taps: it creates and destroys taps, aggregate devices and
 * their IO procs, and starts and stops reading. A tap is found by a device through its uuid, a
 * proc is registered on that device, and starting the device copies the proc into the tap's
 * atomics, from which the real-time callback takes it. Each call holds the PipeWire thread loop's
 * lock, which the loop thread also holds while it dispatches events, so the shared maps in impl_
 * need no mutex of their own. Calls that change who is tapped alter this state first and then run
 * reconcileRouting.
 */
#include "platform/audio/PipeWireAudioImpl.hpp"

#include <algorithm>

namespace velmora {

using namespace pipewire;

OSStatus PipeWireAudio::createProcessTap(const ProcessTapDescription& description,
                                         AudioObjectID& tapID) {
    // Set before the first early return, so a failed call leaves no usable ID behind.
    tapID = audioObjectUnknown;
    Impl::Lock lock(impl_->loop);
    if (!impl_->connected) return AudioStatus::notRunning;
    impl_->sweepStaleRetargets();

    auto tap = std::make_unique<Impl::Tap>();
    tap->owner = impl_.get();
    tap->id = impl_->allocateObjectID();
    tap->description = description;
    // Exclusions arrive as object IDs but are kept as pids. An ID that matches no known process is
    // skipped here, whereas setTapDescription refuses it.
    for (AudioObjectID object : description.exclusionList) {
        for (const auto& [pid, id] : impl_->processObjects) {
            if (id == object) tap->excludedPids.insert(pid);
        }
    }

    if (!impl_->makeTapNode(*tap)) {
        // makeTapNode fails before it has a sink; destroyTapNode accepts a null sink and a null
        // filter.
        impl_->destroyTapNode(*tap);
        return AudioStatus::unspecified;
    }
    // The tap lives on the heap, so this reference, and the pointer already given to the sink's
    // listener, stay valid when ownership moves into the map.
    Impl::Tap& made = *tap;
    impl_->taps.emplace(made.id, std::move(tap));
    // The sink is the server's, and our node follows once the session manager has set the sink
    // up: wait (bounded) for both, so that a player started next can ride on the node.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    impl_->linkTapNodes();
    // onSinkBound sets nodeID and onFilterStateChanged sets filterNodeID, both on the loop thread.
    // Losing the connection ends the wait early.
    while (!(made.nodeID && made.filterNodeID) && impl_->connected &&
           std::chrono::steady_clock::now() < deadline) {
        timespec abstime{};
        // The timed wait takes an absolute time and releases the loop lock while it sleeps;
        // without that the callbacks could not run. Steps of 50 ms recheck the connection and the
        // deadline even if no signal comes.
        pw_thread_loop_get_time(impl_->loop, &abstime, 50 * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(impl_->loop, &abstime);
    }
    // Only a missing sink is a failure. Without the filter node the tap is still returned, and a
    // later linkTapNodes can finish it.
    if (!made.nodeID) {
        impl_->destroyTapNode(made);
        impl_->taps.erase(made.id);
        return AudioStatus::unspecified;
    }
    tapID = made.id;
    return AudioStatus::noError;
}

// Returns nullopt on success and otherwise a message. All checks come before the first assignment,
// so a refused description leaves the tap as it was.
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
    // From here the new description stays in force, even if the round trip below times out and an
    // error is returned.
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
    // Waits until a running capture callback has left, so the IO proc is not called again for this
    // tap. This and destroyTapNode must precede the erase, because the filter's callbacks hold a
    // plain pointer to the tap.
    Impl::stopReading(*tap->second);
    impl_->destroyTapNode(*tap->second);
    impl_->taps.erase(tap);
    // Devices refer to taps by ID. One that loses its tap stays valid and reports zero input
    // streams.
    for (auto& [id, device] : impl_->devices) std::erase(device.taps, tapID);
    impl_->reconcileRouting();
    // The result is ignored: the tap is already gone here, whether or not the server answers.
    impl_->roundtrip(std::chrono::seconds(2));
    return AudioStatus::noError;
}

OSStatus PipeWireAudio::readTapFormat(AudioObjectID tapID, AudioStreamBasicDescription& format) {
    Impl::Lock lock(impl_->loop);
    if (!impl_->connected) return AudioStatus::notRunning;
    auto tap = impl_->taps.find(tapID);
    // The format is set when the tap is made and replaced when the graph changes rate, so callers
    // should read it again after a listener call.
    if (tap == impl_->taps.end() || !tap->second->format) return AudioStatus::badObject;
    format = *tap->second->format;
    return AudioStatus::noError;
}

// A pid without a PipeWire client is not an error: the call returns noError with
// audioObjectUnknown, so callers must check the ID too.
OSStatus PipeWireAudio::audioProcessObject(pid_t pid, AudioObjectID& objectID) {
    objectID = audioObjectUnknown;
    Impl::Lock lock(impl_->loop);
    if (!impl_->connected) return AudioStatus::notRunning;
    bool known = false;
    for (const auto& [id, clientPid] : impl_->clients) known = known || clientPid == pid;
    if (!known) return AudioStatus::noError;
    // The first query for a pid allocates its ID and later ones return the same. The 0 is a
    // placeholder, replaced under the same lock.
    auto [entry, inserted] = impl_->processObjects.try_emplace(pid, 0);
    if (inserted) entry->second = impl_->allocateObjectID();
    objectID = entry->second;
    return AudioStatus::noError;
}

// The listener is posted to the executor when the format changes; adding it does not report the
// current format.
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

// A call posted before the removal can still run after this returns.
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
        // UIDs are matched only now: an unknown one is ignored, and a tap created later is not
        // picked up. A UID listed twice adds its tap twice, giving size 2, which is refused below.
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
        // Another device may be the one reading this tap, so only a tap that this device reads is
        // stopped.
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
    // A device holds at most one tap, so the result is either 0 or the size of one AudioObjectID.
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
    // A device takes one proc at a time; a second is refused until destroyIOProcID resets procID
    // to 0.
    if (proc == nullptr || device->second.procID != 0) return AudioStatus::illegalOperation;
    device->second.procID = impl_->allocateObjectID();
    device->second.proc = proc;
    // Kept as a plain pointer and passed to the proc on each call, so it must stay valid until
    // reading has stopped.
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
    // Keeps the ID, description and taps and resets everything else, so a new proc can be
    // registered and the device must be started again.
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
        // A tap feeds one device at a time. Starting the same device again is allowed and stores
        // the same values.
        if (reading.running.load() && reading.readingDevice.load() != deviceID) {
            return AudioStatus::illegalOperation;
        }
        reading.proc.store(device->second.proc);
        reading.clientData.store(device->second.clientData);
        reading.readingDevice.store(deviceID);
        // Stored last: the real-time thread checks running first, so once it sees true, the proc,
        // client data and device above are in place.
        reading.running.store(true);
        reading.tapped = true;
    }
    device->second.started = true;
    impl_->reconcileRouting();
    return AudioStatus::noError;
}

// Must not be called from the IO proc itself: stopReading would wait for the very callback it runs
// in.
OSStatus PipeWireAudio::deviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    Impl::Lock lock(impl_->loop);
    auto device = impl_->devices.find(deviceID);
    if (device == impl_->devices.end()) return AudioStatus::badDevice;
    if (procID == 0 || device->second.procID != procID) return AudioStatus::illegalOperation;
    for (AudioObjectID tapID : device->second.taps) {
        auto tap = impl_->taps.find(tapID);
        // Skips taps that another device reads, so stopping this one does not cut off the other.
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
