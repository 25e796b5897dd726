#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio/AudioFormat.hpp"

namespace velmora {

/// Converts one capture buffer list into interleaved signed 16-bit little-endian PCM with the
/// format's channels per frame.
///
/// Samples are 32-bit float (float flag and 32 bits) or signed 16-bit integer (signed-integer
/// flag and 16 bits); anything else gives none, as do a format with 0 channels, an empty list
/// and a first buffer shorter than one frame. The first buffer's size sets the frame count;
/// null-data buffers are skipped without taking an output channel; channels past the format's
/// count are dropped; channels and frames no buffer covers stay zero. Floats map to
/// round(x × 32767) with halves away from zero, ≤ −1 to −32767, NaN and ±∞ to 0.
///
/// Runs on the real-time capture thread: no shared state, no locks, one pass, one allocation
/// (the output). Never throws; an output that cannot be allocated gives none.
std::optional<std::vector<std::uint8_t>> makeInterleavedPCM16(
    AudioBufferList bufferList, const AudioStreamBasicDescription& format) noexcept;

/// The same conversion without the allocation, for a destination the caller owns:
/// `interleavedPCM16Size` gives the output's byte size (none where `makeInterleavedPCM16`
/// gives none), and `writeInterleavedPCM16` fills `out`, which must be exactly that size.
std::optional<std::size_t> interleavedPCM16Size(AudioBufferList bufferList,
                                                const AudioStreamBasicDescription& format) noexcept;
void writeInterleavedPCM16(AudioBufferList bufferList, const AudioStreamBasicDescription& format,
                           std::span<std::uint8_t> out) noexcept;

/// Splits `frames` frames of interleaved signed 16-bit little-endian PCM with `outputs.size()`
/// channels per frame into one float array per channel, each sample ÷ 32768 (exact): the way
/// back from the capture's conversion, for the local copy. Each output holds at least
/// `frames` floats.
void deinterleavePCM16(const std::uint8_t* pcm, std::size_t frames,
                       std::span<float* const> outputs) noexcept;

}  // namespace velmora
