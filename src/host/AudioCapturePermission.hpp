#pragma once

#include <functional>

namespace velmora {

/// The system-audio-recording permission, held by the system's privacy service and reached
/// at run time by loading its library from a fixed system path. Where that library does not
/// exist (every Linux desktop) the permission reads `unknown` and cannot be requested, and
/// the app goes ahead as if it were granted.
namespace AudioCapturePermission {

enum class Status { authorized, denied, notDetermined, unknown };

/// The privacy library's path, opened once per process with immediate binding.
inline constexpr const char* frameworkPath =
    "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
/// The service whose permission is read and requested.
inline constexpr const char* serviceName = "kTCCServiceAudioCapture";

/// Reads the permission. Main thread.
Status status();

/// Asks for the permission. Returns true when the request was submitted; `completion` then
/// receives the granted flag later, on a thread of the privacy service's choosing. Returns
/// false when it could not be submitted; `completion` is then never called.
bool request(std::function<void(bool granted)> completion);

/// The reading for a preflight verdict: 0 authorized, 1 denied, anything else not determined.
Status statusForVerdict(int verdict);

/// The status's case name, for diagnostics.
const char* caseName(Status status);

}  // namespace AudioCapturePermission

/// Where the controller reads and requests the permission; the system's by default, scripted
/// in tests.
class PermissionSource {
public:
    virtual ~PermissionSource() = default;
    /// Main thread.
    virtual AudioCapturePermission::Status status() = 0;
    /// Same contract as `AudioCapturePermission::request`.
    virtual bool request(std::function<void(bool granted)> completion) = 0;
};

/// The system's privacy service.
class SystemPermissionSource final : public PermissionSource {
public:
    AudioCapturePermission::Status status() override { return AudioCapturePermission::status(); }
    bool request(std::function<void(bool granted)> completion) override {
        return AudioCapturePermission::request(std::move(completion));
    }
};

}  // namespace velmora
