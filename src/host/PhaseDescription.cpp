/*
 * Turns phases and endings into short text for diagnostics, adding the attempt number or the
 * ending's kind in parentheses where the phase carries one.
 */
#include "host/PhaseDescription.hpp"

namespace velmora {

const char* caseName(Ending::Kind kind) {
    using Kind = Ending::Kind;
    switch (kind) {
        case Kind::relayRefused: return "relayRefused";
        case Kind::captureFailed: return "captureFailed";
        case Kind::stopped: return "stopped";
        case Kind::sleep: return "sleep";
        case Kind::roomIdle: return "roomIdle";
        case Kind::roomMaxLifetime: return "roomMaxLifetime";
        case Kind::roomLost: return "roomLost";
        case Kind::relayUnreachable: return "relayUnreachable";
        case Kind::outputChanged: return "outputChanged";
        case Kind::unexpected: return "unexpected";
        case Kind::crashed: return "crashed";
    }
    // Reached only by a value outside the enumerators, since each listed case returns.
    return "unexpected";
}

std::string phaseDescription(const Phase& phase) {
    switch (phase.kind) {
        case Phase::Kind::connecting:
            return "connecting(attempt: " + std::to_string(phase.attempt) + ")";
        // The explicit `std::string` is needed because two C strings cannot be joined with `+`.
        // The argument's type picks the `caseName` overload: `Ending::Kind` here, `Phase::Kind` in
        // the default case.
        case Phase::Kind::ended: return std::string("ended(") + caseName(phase.ending.kind) + ")";
        default: return caseName(phase.kind);
    }
}

}  // namespace velmora
