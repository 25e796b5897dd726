#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/// The binary "SBP1" audio frame: a 36-byte little-endian header and interleaved 16-bit PCM.
/// Pure; the streamer builds frames on its queue, the relay server reads them on a
/// connection's strand.
namespace velmora {

inline constexpr std::size_t audioFrameHeaderBytes = 36;
inline constexpr std::uint32_t audioFrameVersion = 2;

/// Builds one audio frame: magic "SBP1", version 2, `sequence`, `sampleRate`, `channels`,
/// three zero bytes, `framePosition` (frames sent or skipped in the room before this chunk),
/// `playAtMs` (relay-clock ms at which the first frame is heard), then `pcm` unchanged.
/// The caller guarantees `framePosition` ≥ 0 and 1 ≤ `channels`.
std::vector<std::uint8_t> makeAudioFrame(std::uint32_t sequence, std::uint32_t sampleRate,
                                         std::uint8_t channels, std::int64_t framePosition,
                                         double playAtMs, std::span<const std::uint8_t> pcm);

/// The header fields of a received frame, as written (nothing judged but the magic).
struct AudioFrameHeader {
    std::uint32_t version = 0;
    std::uint32_t sequence = 0;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    std::uint64_t framePosition = 0;
    double playAtMs = 0.0;
    /// Bytes after the header.
    std::size_t pcmBytes = 0;
};

/// The header of `frame`; none when it is shorter than a header or does not start with "SBP1".
std::optional<AudioFrameHeader> readAudioFrameHeader(std::span<const std::uint8_t> frame);

}  // namespace velmora
