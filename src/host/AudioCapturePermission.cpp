#include "host/AudioCapturePermission.hpp"

#include <dlfcn.h>

#include <mutex>

namespace velmora::AudioCapturePermission {
namespace {

// The library's entry points as this platform exposes them: the service named by a UTF-8
// C string, no options, and the request's completion as a C callback with a context.
using PreflightFunction = int (*)(const char* service, const void* options);
using RequestCompletion = void (*)(bool granted, void* context);
using RequestFunction = void (*)(const char* service, const void* options,
                                 RequestCompletion completion, void* context);

void* frameworkHandle() {
    static std::once_flag opened;
    static void* handle = nullptr;
    // Tried once; when the library cannot be opened no further attempt is made.
    std::call_once(opened, [] { handle = dlopen(frameworkPath, RTLD_NOW | RTLD_LOCAL); });
    return handle;
}

void forwardGrant(bool granted, void* context) {
    auto* completion = static_cast<std::function<void(bool)>*>(context);
    (*completion)(granted);
    delete completion;
}

}  // namespace

Status statusForVerdict(int verdict) {
    switch (verdict) {
        case 0: return Status::authorized;
        case 1: return Status::denied;
        default: return Status::notDetermined;
    }
}

Status status() {
    void* handle = frameworkHandle();
    if (!handle) return Status::unknown;
    auto preflight = reinterpret_cast<PreflightFunction>(dlsym(handle, "TCCAccessPreflight"));
    if (!preflight) return Status::unknown;
    return statusForVerdict(preflight(serviceName, nullptr));
}

bool request(std::function<void(bool granted)> completion) {
    void* handle = frameworkHandle();
    if (!handle) return false;
    auto requestAccess = reinterpret_cast<RequestFunction>(dlsym(handle, "TCCAccessRequest"));
    if (!requestAccess) return false;
    requestAccess(serviceName, nullptr, forwardGrant,
                  new std::function<void(bool)>(std::move(completion)));
    return true;
}

const char* caseName(Status status) {
    switch (status) {
        case Status::authorized: return "authorized";
        case Status::denied: return "denied";
        case Status::notDetermined: return "notDetermined";
        case Status::unknown: return "unknown";
    }
    return "unknown";
}

}  // namespace velmora::AudioCapturePermission
