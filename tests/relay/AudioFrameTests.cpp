/*
 * Checks the binary message makeAudioFrame builds, a 36-byte little-endian header followed by the
 * PCM bytes, and readAudioFrameHeader, which parses that header. One test compares a whole message
 * with literal bytes. The parameterised one reads fields at fixed offsets before it asks the
 * parser, so a layout mistake shared by builder and parser still shows.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <numeric>

#include "relay/AudioFrame.hpp"

namespace {

using namespace velmora;

// Reads the wire fields back byte by byte, independently of the builder.
template <class Unsigned>
Unsigned littleEndianAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        // Widening before the shift lets the eighth byte of a 64-bit field move up by 56 bits.
        // Bytes 0x44, 0xAC, 0, 0 give 68 + 44032 = 44100.
        value |= static_cast<Unsigned>(bytes.at(offset + i)) << (8 * i);
    }
    return value;
}

std::vector<std::uint8_t> pcmPattern(std::size_t size) {
    std::vector<std::uint8_t> pcm(size);
    // Counts up from 7 and wraps from 255 to 0, so PCM copied to a shifted position does not
    // match.
    std::iota(pcm.begin(), pcm.end(), std::uint8_t{7});
    return pcm;
}

TEST(AudioFrame, LaysOutTheHeaderLittleEndian) {
    const std::vector<std::uint8_t> pcm{0xAA, 0xBB, 0xCC, 0xDD};
    auto frame = makeAudioFrame(0x04030201, 44100, 255, 0x0102030405060708, 1.0, pcm);
    const std::vector<std::uint8_t> expected{
        'S',  'B',  'P',  '1',                           // magic
        0x02, 0x00, 0x00, 0x00,                          // version
        0x01, 0x02, 0x03, 0x04,                          // sequence
        0x44, 0xAC, 0x00, 0x00,                          // 44100
        0xFF, 0x00, 0x00, 0x00,                          // channels, reserved
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // frame position
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // 1.0 as binary64
        0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(frame, expected);
}

struct ChunkCase {
    const char* name;
    std::uint32_t sampleRate;
    std::uint8_t channels;
    std::size_t frames;
    // Header plus PCM at two bytes per sample: 960 frames of 2 channels give 36 + 3840 = 3876.
    std::size_t messageBytes;
};

class StandardChunk : public testing::TestWithParam<ChunkCase> {};

TEST_P(StandardChunk, ReadsBackEveryField) {
    const auto& c = GetParam();
    const auto pcm = pcmPattern(c.frames * c.channels * 2);
    const double playAt = 8123456.789;
    // Larger than 32 bits can hold, so a truncated position would fail.
    const std::int64_t framePosition = 5'000'000'000;
    auto frame = makeAudioFrame(77, c.sampleRate, c.channels, framePosition, playAt, pcm);

    // Must hold before the fixed offsets below are read, since frame[16] has no bounds check.
    ASSERT_EQ(frame.size(), c.messageBytes);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "SBP1");
    EXPECT_EQ(littleEndianAt<std::uint32_t>(frame, 4), 2u);
    EXPECT_EQ(littleEndianAt<std::uint32_t>(frame, 8), 77u);
    EXPECT_EQ(littleEndianAt<std::uint32_t>(frame, 12), c.sampleRate);
    EXPECT_EQ(frame[16], c.channels);
    // The OR is zero only if all three reserved bytes are zero.
    EXPECT_EQ(frame[17] | frame[18] | frame[19], 0);
    EXPECT_EQ(littleEndianAt<std::uint64_t>(frame, 20), 5'000'000'000u);
    EXPECT_EQ(std::bit_cast<double>(littleEndianAt<std::uint64_t>(frame, 28)), playAt);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), frame.begin() + 36));
    EXPECT_EQ((frame.size() - audioFrameHeaderBytes) / (c.channels * 2u), c.frames);

    const auto header = readAudioFrameHeader(frame);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->version, 2u);
    EXPECT_EQ(header->sequence, 77u);
    EXPECT_EQ(header->sampleRate, c.sampleRate);
    EXPECT_EQ(header->channels, c.channels);
    EXPECT_EQ(header->framePosition, 5'000'000'000u);
    EXPECT_EQ(header->playAtMs, playAt);
    EXPECT_EQ(header->pcmBytes, pcm.size());
}

TEST(AudioFrame, HeaderReadingNeedsTheMagicAndAWholeHeader) {
    auto frame = makeAudioFrame(1, 48000, 2, 0, 0.0, {});
    EXPECT_TRUE(readAudioFrameHeader(frame));
    // One byte short of the header; the line above shows that a header with no PCM is enough.
    EXPECT_FALSE(readAudioFrameHeader(std::span(frame).first(35)));
    // Changes only the last magic byte, so the refusal can come from nothing else.
    frame[3] = '2';
    EXPECT_FALSE(readAudioFrameHeader(frame));
}

// The lambda makes each case's name part of its test name, so names must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(Table, StandardChunk,
                         testing::Values(ChunkCase{"stereo48k", 48000, 2, 960, 3876},
                                         ChunkCase{"stereo44k1", 44100, 2, 882, 36 + 3528},
                                         ChunkCase{"monoShortLastChunk", 48000, 1, 17, 36 + 34},
                                         ChunkCase{"headerOnly", 48000, 2, 0, 36}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
