#pragma once

#include <cstddef>
#include <cstdint>

/// Little-endian fields of the binary audio frames, byte by byte so the wire order does not
/// depend on the machine's.
namespace velmora {

template <class Unsigned>
std::uint8_t* putLittleEndian(std::uint8_t* out, Unsigned value) {
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        *out++ = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return out;
}

template <class Unsigned>
Unsigned getLittleEndian(const std::uint8_t* in) {
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        value |= static_cast<Unsigned>(static_cast<Unsigned>(in[i]) << (8 * i));
    }
    return value;
}

}  // namespace velmora
