#include "relay/AudioFrame.hpp"

#include <algorithm>
#include <bit>

namespace velmora {
namespace {

// Byte by byte so the wire order does not depend on the machine's.
template <class Unsigned>
std::uint8_t* putLittleEndian(std::uint8_t* out, Unsigned value) {
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        *out++ = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> makeAudioFrame(std::uint32_t sequence, std::uint32_t sampleRate,
                                         std::uint8_t channels, std::int64_t framePosition,
                                         double playAtMs, std::span<const std::uint8_t> pcm) {
    std::vector<std::uint8_t> frame(audioFrameHeaderBytes + pcm.size());
    std::uint8_t* out = frame.data();
    *out++ = 'S';
    *out++ = 'B';
    *out++ = 'P';
    *out++ = '1';
    out = putLittleEndian(out, audioFrameVersion);
    out = putLittleEndian(out, sequence);
    out = putLittleEndian(out, sampleRate);
    *out++ = channels;
    out += 3;  // reserved, already zero
    out = putLittleEndian(out, static_cast<std::uint64_t>(framePosition));
    out = putLittleEndian(out, std::bit_cast<std::uint64_t>(playAtMs));
    if (!pcm.empty()) std::copy(pcm.begin(), pcm.end(), out);
    return frame;
}

}  // namespace velmora
