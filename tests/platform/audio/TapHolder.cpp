// A process that taps the session's sound and then waits to be killed: the audio tests use it
// to leave re-targeted streams behind a process that never cleans up.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/audio/PipeWireAudio.hpp"

using namespace velmora;

namespace {

// Returns 0 without touching any buffer: the captured sound is dropped, and the callback exists so
// that the device has something to run.
OSStatus discard(AudioObjectID, const AudioTimeStamp&, AudioBufferList, const AudioTimeStamp&,
                 AudioBufferList, const AudioTimeStamp&, void*) {
    return 0;
}

}  // namespace

int main() {
    std::string error;
    // Each setup step that fails ends the process with its own status, 2 to 7, so the caller can
    // tell which one it was.
    auto audio = PipeWireAudio::connect(error);
    if (!audio) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    ProcessTapDescription description;
    description.name = "Velmora system audio";
    description.uuid = "TAP-HOLDER";
    AudioObjectID tap = 0;
    if (audio->createProcessTap(description, tap) != 0) return 3;
    AudioObjectID self = 0;
    // The lookup may still give 0 at first, so it is tried up to 20 times, 50 ms apart: about one
    // second.
    for (int attempt = 0; attempt < 20 && self == 0; ++attempt) {
        audio->audioProcessObject(::getpid(), self);
        if (self == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    description.exclusionList = {self};
    description.muteBehavior = TapMuteBehavior::mutedWhenTapped;
    if (audio->setTapDescription(tap, description)) return 4;
    AggregateDeviceDescription aggregate;
    // The uuid set above is what links this device to the tap.
    aggregate.tapUIDs = {description.uuid};
    AudioObjectID device = 0;
    AudioDeviceIOProcID proc = 0;
    if (audio->createAggregateDevice(aggregate, device) != 0) return 5;
    if (audio->createIOProcID(device, &discard, audio.get(), proc) != 0) return 6;
    if (audio->deviceStart(device, proc) != 0) return 7;
    std::printf("tapping\n");
    // The loop below does not return, so a buffered line would stay unseen in a pipe.
    std::fflush(stdout);
    while (true) ::pause();
}
