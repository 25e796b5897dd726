#pragma once

#include <string>

#include "host/Phase.hpp"

namespace velmora {

/// The textual form of a phase used in the host's diagnostic lines: the case name, with its
/// value where it has one ("ready", "connecting(attempt: 2)", "ended(stopped)",
/// "ended(captureFailed)"). Ending messages are left out: they are outside text.
std::string phaseDescription(const Phase& phase);

/// The ending's case name ("stopped", "relayRefused"...).
const char* caseName(Ending::Kind kind);

}  // namespace velmora
