#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "relay/AudioFrame.hpp"
#include "relayserver/Peer.hpp"

struct OpusEncoder;

/// Opus for listeners that take it: the "SBO1" frame that carries one Opus packet with its PCM
/// frame's sequence, frame position and play-at, and the room's one encoder that makes them.
namespace velmora {

/// "SBO1": the 36 bytes of an SBP1 header (magic "SBO1", version 1, and in bytes 18–19 the
/// codec delay in samples at the frame's rate), then the bitrate in bit/s (uint32), the samples
/// per channel the packet decodes to (uint16), two zero bytes, and the Opus packet. Little-endian.
inline constexpr std::size_t opusFrameHeaderBytes = 44;
inline constexpr std::uint32_t opusFrameVersion = 1;

/// The header fields of a received SBO1 frame.
struct OpusFrameHeader {
    std::uint32_t version = 0;
    std::uint32_t sequence = 0;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    /// Samples (at `sampleRate`) by which the decoded sound trails the PCM it was made from:
    /// the encoder's look-ahead. Decoded output starts this long before `playAtMs`.
    std::uint16_t codecDelay = 0;
    std::uint64_t framePosition = 0;
    double playAtMs = 0.0;
    std::uint32_t bitrate = 0;
    std::uint16_t frameCount = 0;
    /// Bytes of the Opus packet after the header.
    std::size_t packetBytes = 0;
};

/// The header of `frame`; none when it is shorter than a header or does not start with "SBO1".
std::optional<OpusFrameHeader> readOpusFrameHeader(std::span<const std::uint8_t> frame);

/// The default bitrate: transparent for most music in stereo at 48 kHz, an eighth of the PCM.
inline constexpr std::uint32_t defaultOpusBitrate = 128000;
inline constexpr std::uint32_t minOpusBitrate = 6000;
inline constexpr std::uint32_t maxOpusBitrate = 510000;

/// Whether Opus can carry a frame of this format and length as one packet: a rate Opus takes
/// (8, 12, 16, 24 or 48 kHz), one or two channels, and 2.5, 5, 10, 20, 40 or 60 ms of audio.
bool opusCanCarry(const AudioFrameHeader& header);

/// One room's encoder: every frame is encoded once, whatever the number of listeners that
/// take Opus, and the result shared as one immutable message. Not thread-safe: it belongs to
/// the room's strand. Encoding is CPU work alone (no lock, no wait, no allocation but the
/// message it returns).
class RoomOpusEncoder {
public:
    explicit RoomOpusEncoder(std::uint32_t bitrate);
    ~RoomOpusEncoder();
    RoomOpusEncoder(const RoomOpusEncoder&) = delete;
    RoomOpusEncoder& operator=(const RoomOpusEncoder&) = delete;

    /// What becomes of one PCM frame for the Opus listeners.
    struct Outcome {
        /// The SBO1 frame; null when Opus cannot carry the PCM frame (`opusCanCarry`) or the
        /// encoder fails, in which case the listeners get the PCM frame itself.
        SharedFrame frame;
        /// The frame repeats one already encoded (its sequence is not above the last one's):
        /// Opus listeners get nothing for it. Encoding it would put the same audio twice into
        /// the one stream every decoder follows, and garble the packets after it.
        bool repeat = false;
    };
    /// Encodes the checked SBP1 frame `pcm`. A change of rate or channels starts a fresh
    /// stream, and so does a sequence far below the last one (a host that started counting
    /// again).
    Outcome encode(const SharedFrame& pcm);

private:
    bool configure(std::uint32_t sampleRate, std::uint8_t channels);

    const std::uint32_t bitrate_;
    OpusEncoder* encoder_ = nullptr;
    std::uint32_t sampleRate_ = 0;
    std::uint8_t channels_ = 0;
    std::uint16_t lookahead_ = 0;
    std::optional<std::uint32_t> lastSequence_;
    std::vector<std::int16_t> samples_;
};

}  // namespace velmora
