/*
 * Builds and parses one binary header layout: the writer advances a pointer field by field while
 * the reader uses absolute offsets, so changing a field's width or order means changing both.
 */
#include "relay/AudioFrame.hpp"

#include <algorithm>
#include <bit>

#include "relay/LittleEndian.hpp"

namespace velmora {

std::vector<std::uint8_t> makeAudioFrame(std::uint32_t sequence, std::uint32_t sampleRate,
                                         std::uint8_t channels, std::int64_t framePosition,
                                         double playAtMs, std::span<const std::uint8_t> pcm) {
    // The vector starts zero-filled, which the skipped reserved bytes rely on.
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
    // Channels occupies byte 16, so skipping 17 to 19 puts the next field at 20, where the reader
    // expects it.
    out += 3;  // reserved, already zero
    out = putLittleEndian(out, static_cast<std::uint64_t>(framePosition));
    // Stores the double's exact bits; these eight bytes end the header at 28 + 8 = 36, where the
    // PCM begins.
    out = putLittleEndian(out, std::bit_cast<std::uint64_t>(playAtMs));
    if (!pcm.empty()) std::copy(pcm.begin(), pcm.end(), out);
    return frame;
}

std::optional<AudioFrameHeader> readAudioFrameHeader(std::span<const std::uint8_t> frame) {
    // Keeps the fixed offsets in bounds and the size subtraction below from wrapping; exactly 36
    // bytes passes, with `pcmBytes` 0.
    if (frame.size() < audioFrameHeaderBytes) return std::nullopt;
    const std::uint8_t* in = frame.data();
    if (in[0] != 'S' || in[1] != 'B' || in[2] != 'P' || in[3] != '1') return std::nullopt;
    AudioFrameHeader header;
    header.version = getLittleEndian<std::uint32_t>(in + 4);
    header.sequence = getLittleEndian<std::uint32_t>(in + 8);
    header.sampleRate = getLittleEndian<std::uint32_t>(in + 12);
    header.channels = in[16];
    header.framePosition = getLittleEndian<std::uint64_t>(in + 20);
    header.playAtMs = std::bit_cast<double>(getLittleEndian<std::uint64_t>(in + 28));
    header.pcmBytes = frame.size() - audioFrameHeaderBytes;
    return header;
}

}  // namespace velmora
