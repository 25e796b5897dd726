/*
 * Turns each kind of worker failure into one exception value. The named factories wrap their
 * arguments in the matching variant alternative and pass it to the constructor, which renders the
 * text once through Describe, so what() can return a pointer into a stored string without building
 * anything.
 */
#include "worker/ProbeError.hpp"

#include <utility>

#include "worker/StandardError.hpp"

namespace velmora {
namespace {

// std::visit needs an overload for every alternative of Case, so a new alternative without one
// here does not compile.
struct Describe {
    std::string operator()(const ProbeError::OSStatus& error) const {
        return error.operation + " failed (" + fourCC(error.status) + "; OSStatus " +
               std::to_string(error.status) + ").";
    }
    std::string operator()(const ProbeError::UnsupportedFormat& error) const {
        return "Unsupported tap format: formatID=" + fourCC(error.format.formatID) +
               " flags=" + std::to_string(error.format.formatFlags) +
               " bits=" + std::to_string(error.format.bitsPerChannel) + ".";
    }
    std::string operator()(const ProbeError::Relay& error) const {
        return "Relay error: " + error.text;
    }
    std::string operator()(const ProbeError::Monitor& error) const {
        return "Mac source monitor error: " + error.text;
    }
    std::string operator()(const ProbeError::RelayUnreachable& error) const {
        return "Relay unreachable: " + error.text;
    }
    // The message stands alone, without a prefix; the code is left out and stays readable through
    // errorCase().
    std::string operator()(const ProbeError::RelayRefused& error) const { return error.message; }
    std::string operator()(const ProbeError::Cancelled&) const {
        return "Stopped before the room opened.";
    }
};

}  // namespace

// errorCase_ is declared before description_ and so is initialised first; the visit reads the
// member because the parameter has already been moved from.
ProbeError::ProbeError(Case errorCase)
    : errorCase_(std::move(errorCase)), description_(std::visit(Describe{}, errorCase_)) {}

ProbeError ProbeError::osStatus(std::string operation, std::int32_t status) {
    return ProbeError(OSStatus{std::move(operation), status});
}

ProbeError ProbeError::unsupportedFormat(const AudioStreamBasicDescription& format) {
    return ProbeError(UnsupportedFormat{format});
}

ProbeError ProbeError::relay(std::string text) { return ProbeError(Relay{std::move(text)}); }

ProbeError ProbeError::monitor(std::string text) { return ProbeError(Monitor{std::move(text)}); }

ProbeError ProbeError::relayUnreachable(std::string text) {
    return ProbeError(RelayUnreachable{std::move(text)});
}

ProbeError ProbeError::relayRefused(std::string code, std::string message) {
    return ProbeError(RelayRefused{std::move(code), std::move(message)});
}

ProbeError ProbeError::cancelled() { return ProbeError(Cancelled{}); }

}  // namespace velmora
