#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

#include "platform/audio/AudioFormat.hpp"

namespace velmora {

/// The worker's typed error. It travels up (as a value, or thrown out of a coroutine) to the
/// single failure exit, `exitForCaptureError`, which reports it and ends the process.
class ProbeError : public std::exception {
public:
    /// A platform call failed with a status code.
    struct OSStatus {
        std::string operation;
        std::int32_t status = 0;
    };
    /// The tap delivers a format the capture path cannot convert.
    struct UnsupportedFormat {
        AudioStreamBasicDescription format;
    };
    struct Relay {
        std::string text;
    };
    struct Monitor {
        std::string text;
    };
    struct RelayUnreachable {
        std::string text;
    };
    /// The relay refused to open the room; `message` is the relay's own explanation.
    struct RelayRefused {
        std::string code;
        std::string message;
    };
    /// The stop came before the room opened.
    struct Cancelled {};

    using Case = std::variant<OSStatus, UnsupportedFormat, Relay, Monitor, RelayUnreachable,
                              RelayRefused, Cancelled>;

    explicit ProbeError(Case errorCase);

    static ProbeError osStatus(std::string operation, std::int32_t status);
    static ProbeError unsupportedFormat(const AudioStreamBasicDescription& format);
    static ProbeError relay(std::string text);
    static ProbeError monitor(std::string text);
    static ProbeError relayUnreachable(std::string text);
    static ProbeError relayRefused(std::string code, std::string message);
    static ProbeError cancelled();

    const Case& errorCase() const { return errorCase_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(errorCase_);
    }

    /// The human-readable description (may contain line breaks from outside text).
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case errorCase_;
    std::string description_;
};

}  // namespace velmora
