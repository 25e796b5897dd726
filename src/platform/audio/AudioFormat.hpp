#pragma once

#include <cstdint>
#include <span>

namespace velmora {

/// A four-character code packed most significant byte first ('lpcm' is 0x6C70636D).
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

/// Format id of linear PCM, the only kind the capture path accepts.
inline constexpr std::uint32_t audioFormatLinearPCM = fourCharCode("lpcm");

/// Format flag bits.
inline constexpr std::uint32_t audioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t audioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t audioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t audioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t audioFormatFlagIsNonInterleaved = 1u << 5;

/// The capture stream format: what the tap delivers, as the audio layer reports it.
struct AudioStreamBasicDescription {
    double sampleRate = 0.0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;

    friend bool operator==(const AudioStreamBasicDescription&,
                           const AudioStreamBasicDescription&) = default;
};

/// Packed, interleaved 32-bit float linear PCM: what the tap usually delivers.
inline AudioStreamBasicDescription packedFloat32Format(double sampleRate, std::uint32_t channels) {
    AudioStreamBasicDescription format;
    format.sampleRate = sampleRate;
    format.formatID = audioFormatLinearPCM;
    format.formatFlags = audioFormatFlagIsFloat | audioFormatFlagIsPacked;
    format.bytesPerPacket = 4 * channels;
    format.framesPerPacket = 1;
    format.bytesPerFrame = 4 * channels;
    format.channelsPerFrame = channels;
    format.bitsPerChannel = 32;
    return format;
}

/// One buffer of a capture buffer list: its channels interleaved. `data` may be null.
struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::uint32_t dataByteSize = 0;
    const void* data = nullptr;
};

/// A capture buffer list: the buffers' channels one after another. A view: it owns nothing
/// and is valid only during the IO callback that hands it over.
using AudioBufferList = std::span<const AudioBuffer>;

}  // namespace velmora
