#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

/// Writes `text` (a complete status line including its "\n") to standard error in one
/// unbuffered write. Failures are ignored: a closed pipe must never stop the worker.
/// Any thread; never call it from the real-time audio callback.
void writeStandardError(std::string_view text);

/// Renders a 32-bit code as four characters between single quotes ('!obj'); bytes outside
/// 32..126 become ".". Negative statuses render from their two's-complement bits.
std::string fourCC(std::uint32_t code);
inline std::string fourCC(std::int32_t status) {
    return fourCC(static_cast<std::uint32_t>(status));
}

}  // namespace velmora
