/*
 * Encodes a host's PCM frames as SBO1 frames of one Opus packet each, and parses the SBO1 header
 * back. RoomOpusEncoder::encode asks opusCanCarry whether the format fits, turns away repeats by
 * sequence number, and has configure reuse or rebuild the libopus encoder before it writes header
 * and packet. The encoder's state runs on from one frame to the next, so frames belong in sequence
 * order, and nothing here locks, so calls on one object must not overlap.
 */
#include "relayserver/OpusEncoding.hpp"

#include <opus.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "relay/LittleEndian.hpp"

namespace velmora {
namespace {

/// libopus's own advice for the largest packet of one frame.
constexpr std::size_t maxPacketBytes = 4000;
/// A sequence this far below the last encoded one (a minute of 20 ms frames) is no repeat but
/// a host that numbers its frames from the start again.
constexpr std::uint32_t restartedSequenceGap = 3000;

// Nothing here resamples, so a host at 44100 Hz gets no Opus frame from encode.
bool opusRate(std::uint32_t rate) {
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

}  // namespace

std::optional<OpusFrameHeader> readOpusFrameHeader(std::span<const std::uint8_t> frame) {
    // Must come first: every read below uses a fixed offset into the header.
    if (frame.size() < opusFrameHeaderBytes) return std::nullopt;
    const std::uint8_t* in = frame.data();
    if (in[0] != 'S' || in[1] != 'B' || in[2] != 'O' || in[3] != '1') return std::nullopt;
    OpusFrameHeader header;
    header.version = getLittleEndian<std::uint32_t>(in + 4);
    header.sequence = getLittleEndian<std::uint32_t>(in + 8);
    header.sampleRate = getLittleEndian<std::uint32_t>(in + 12);
    header.channels = in[16];
    header.codecDelay = getLittleEndian<std::uint16_t>(in + 18);
    header.framePosition = getLittleEndian<std::uint64_t>(in + 20);
    // The play-at time travels as the bit pattern of a double, read as an integer first to settle
    // the byte order.
    header.playAtMs = std::bit_cast<double>(getLittleEndian<std::uint64_t>(in + 28));
    header.bitrate = getLittleEndian<std::uint32_t>(in + 36);
    header.frameCount = getLittleEndian<std::uint16_t>(in + 40);
    header.packetBytes = frame.size() - opusFrameHeaderBytes;
    return header;
}

bool opusCanCarry(const AudioFrameHeader& header) {
    if (!opusRate(header.sampleRate) || header.channels < 1 || header.channels > 2) return false;
    const std::size_t frames = header.pcmBytes / (std::size_t{header.channels} * 2u);
    // Multiplying back catches what the division dropped: 3842 stereo bytes give 960 frames, which
    // make only 3840.
    if (frames * std::size_t{header.channels} * 2u != header.pcmBytes) return false;
    // Opus frames are 2.5 ms times 1, 2, 4, 8, 16 or 24.
    const std::size_t quantum = header.sampleRate / 400;
    if (frames == 0 || frames % quantum != 0) return false;
    // At 48000 Hz a quantum is 120 sample frames. A 20 ms frame of 960 makes 8 and passes; a 30 ms
    // one of 1440 makes 12 and is refused.
    const std::size_t quanta = frames / quantum;
    return quanta == 1 || quanta == 2 || quanta == 4 || quanta == 8 || quanta == 16 || quanta == 24;
}

RoomOpusEncoder::RoomOpusEncoder(std::uint32_t bitrate)
    : bitrate_(std::clamp(bitrate, minOpusBitrate, maxOpusBitrate)) {}

RoomOpusEncoder::~RoomOpusEncoder() {
    if (encoder_) opus_encoder_destroy(encoder_);
}

// Keeps the encoder while rate and channels stay the same. Otherwise the old one is destroyed
// first, and the members are set only once the new one has taken every setting, so after a failure
// encoder_ is null and the next call tries again.
bool RoomOpusEncoder::configure(std::uint32_t sampleRate, std::uint8_t channels) {
    if (encoder_ && sampleRate == sampleRate_ && channels == channels_) return true;
    if (encoder_) opus_encoder_destroy(encoder_);
    lastSequence_.reset();
    encoder_ = nullptr;
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(static_cast<opus_int32>(sampleRate), channels,
                                               OPUS_APPLICATION_AUDIO, &error);
    if (!encoder || error != OPUS_OK) return false;
    opus_int32 lookahead = 0;
    // The lookahead goes into a 16-bit header field, hence the upper bound.
    if (opus_encoder_ctl(encoder, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate_))) != OPUS_OK ||
        opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)) != OPUS_OK ||
        opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK || lookahead < 0 ||
        lookahead > 0xffff) {
        opus_encoder_destroy(encoder);
        return false;
    }
    encoder_ = encoder;
    sampleRate_ = sampleRate;
    channels_ = channels;
    lookahead_ = static_cast<std::uint16_t>(lookahead);
    return true;
}

RoomOpusEncoder::Outcome RoomOpusEncoder::encode(const SharedFrame& pcm) {
    const auto header = readAudioFrameHeader(*pcm);
    if (!header || !opusCanCarry(*header)) return {};
    if (lastSequence_ && header->sequence <= *lastSequence_) {
        // With 5000 encoded last, 4990 is reported as a repeat, while 1 lies 4999 below and starts
        // a new stream.
        if (*lastSequence_ - header->sequence < restartedSequenceGap) return {nullptr, true};
        // A host numbering its frames afresh: a stream of its own.
        if (encoder_) opus_encoder_destroy(encoder_);
        // Null makes configure build a new encoder even for an unchanged format, so the new stream
        // inherits no state from the old.
        encoder_ = nullptr;
    }
    if (!configure(header->sampleRate, header->channels)) return {};
    // Has to follow configure, which clears it whenever it rebuilds the encoder.
    lastSequence_ = header->sequence;
    const std::size_t frames = header->pcmBytes / (std::size_t{header->channels} * 2u);
    samples_.resize(frames * header->channels);
    // SBP1 samples are little-endian like the machines this runs on; the copy also aligns them.
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(samples_.data(), pcm->data() + audioFrameHeaderBytes, header->pcmBytes);

    std::vector<std::uint8_t> out(opusFrameHeaderBytes + maxPacketBytes);
    const opus_int32 packetBytes =
        opus_encode(encoder_, samples_.data(), static_cast<int>(frames),
                    out.data() + opusFrameHeaderBytes, static_cast<opus_int32>(maxPacketBytes));
    // libopus reports errors as negative values.
    if (packetBytes <= 0) return {};
    out.resize(opusFrameHeaderBytes + static_cast<std::size_t>(packetBytes));

    std::uint8_t* o = out.data();
    std::memcpy(o, "SBO1", 4);
    putLittleEndian<std::uint32_t>(o + 4, opusFrameVersion);
    // Sequence, rate, channels, frame position and play-at: the PCM frame's own.
    std::memcpy(o + 8, pcm->data() + 8, 28);
    // The copy above also brought over bytes 17 to 19 of the PCM header, so this write and the
    // next must come after it.
    o[17] = 0;
    putLittleEndian<std::uint16_t>(o + 18, lookahead_);
    putLittleEndian<std::uint32_t>(o + 36, bitrate_);
    // Fits 16 bits: opusCanCarry allows at most 24 quanta of 120, or 2880 sample frames.
    putLittleEndian<std::uint16_t>(o + 40, static_cast<std::uint16_t>(frames));
    putLittleEndian<std::uint16_t>(o + 42, 0);
    return {std::make_shared<const std::vector<std::uint8_t>>(std::move(out)), false};
}

}  // namespace velmora
