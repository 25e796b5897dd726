#pragma once

#include "shared/ProbeOptions.hpp"

namespace velmora {

/// The capture worker role. Ends the process itself with the worker's exit status.
[[noreturn]] void runCapture(ProbeOptions options);

}  // namespace velmora
