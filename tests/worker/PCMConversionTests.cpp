#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "worker/PCMConversion.hpp"

namespace {

using namespace velmora;
using Samples = std::vector<std::int16_t>;

constexpr std::uint32_t floatFlags = audioFormatFlagIsFloat | audioFormatFlagIsPacked;
constexpr std::uint32_t integerFlags = audioFormatFlagIsSignedInteger | audioFormatFlagIsPacked;

// The bits and channels are taken as given, so a case can ask for a width that is not supported or
// for zero channels.
AudioStreamBasicDescription format(std::uint32_t flags, std::uint32_t bits,
                                   std::uint32_t channels) {
    AudioStreamBasicDescription description;
    description.sampleRate = 48000.0;
    description.formatID = audioFormatLinearPCM;
    description.formatFlags = flags;
    description.bitsPerChannel = bits;
    description.channelsPerFrame = channels;
    return description;
}

// One buffer of a test case: float or 16-bit samples, optionally null or with a byte size
// other than its samples'.
struct Buffer {
    // Zero counts as one channel under the rules tested here. Samples of several channels are
    // interleaved, so 2 channels with 6 floats are 3 frames.
    std::uint32_t channels = 1;
    std::vector<float> floats;
    Samples integers;
    bool null = false;
    // When absent, the size follows from the samples. In this file it is set only on null buffers.
    // reference() indexes the samples by this size, so a buffer that is not null must not claim
    // more than it holds.
    std::optional<std::uint32_t> byteSize;
};

Buffer floats(std::uint32_t channels, std::vector<float> samples) {
    return {channels, std::move(samples), {}, false, std::nullopt};
}
Buffer integers(std::uint32_t channels, Samples samples) {
    return {channels, {}, std::move(samples), false, std::nullopt};
}
// No address but a size: 12 bytes of one float channel still stand for 3 frames.
Buffer nullBuffer(std::uint32_t channels, std::uint32_t byteSize) {
    return {channels, {}, {}, true, byteSize};
}

// Holds the bytes behind an AudioBufferList for the duration of one call.
class BufferList {
public:
    // list keeps raw addresses into the inner vectors of storage, so this object has to outlive
    // each use of its view.
    explicit BufferList(const std::vector<Buffer>& buffers) {
        storage.reserve(buffers.size());
        for (const auto& buffer : buffers) {
            auto& bytes = storage.emplace_back();
            bytes.reserve(1);  // an empty buffer still has an address; only `null` means none
            if (!buffer.floats.empty()) {
                bytes.resize(buffer.floats.size() * 4);
                std::memcpy(bytes.data(), buffer.floats.data(), bytes.size());
            } else if (!buffer.integers.empty()) {
                bytes.resize(buffer.integers.size() * 2);
                std::memcpy(bytes.data(), buffer.integers.data(), bytes.size());
            }
            // The address is taken after the resize above, since resizing may move the bytes. A
            // null buffer that was given samples still declares their size.
            list.push_back({buffer.channels,
                            buffer.byteSize.value_or(static_cast<std::uint32_t>(bytes.size())),
                            buffer.null ? nullptr : bytes.data()});
        }
    }
    AudioBufferList view() const { return list; }

private:
    std::vector<std::vector<unsigned char>> storage;
    std::vector<AudioBuffer> list;
};

// Gives the samples, or nullopt when the conversion refuses the input. The EXPECTs in here do not
// stop the caller, so a disagreement between the three functions is reported even when the
// returned samples are right.
std::optional<Samples> convert(const std::vector<Buffer>& buffers,
                               const AudioStreamBasicDescription& description) {
    BufferList list(buffers);
    auto bytes = makeInterleavedPCM16(list.view(), description);
    // The size query has to refuse the same inputs as the conversion, because a caller sizes its
    // destination by it before writing in place.
    const auto size = interleavedPCM16Size(list.view(), description);
    EXPECT_EQ(size.has_value(), bytes.has_value());
    if (!bytes) return std::nullopt;
    EXPECT_EQ(bytes->size() % 2, 0u);
    // Written into a destination that holds old audio, the result is the same: every sample
    // no buffer covers is zeroed, not left as it was.
    EXPECT_EQ(size.value_or(0), bytes->size());
    // The filler is not zero, so a sample that the writer skipped would stay 0xA5A5 and differ
    // from the 0 expected there.
    std::vector<std::uint8_t> reused(bytes->size(), 0xA5);
    writeInterleavedPCM16(list.view(), description, reused);
    EXPECT_EQ(reused, *bytes) << "in-place conversion differs";
    Samples samples(bytes->size() / 2);
    // Copying the bytes into real 16-bit storage reads them in the machine's own byte order
    // without needing the byte vector to be aligned.
    std::memcpy(samples.data(), bytes->data(), bytes->size());
    return samples;
}

// An empty expected value means that the input must be refused.
struct LayoutCase {
    const char* name;
    AudioStreamBasicDescription format;
    std::vector<Buffer> buffers;
    std::optional<Samples> expected;
};

// The three suites below share the one test on this fixture and differ only in their tables.
class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, PlacesEveryChannel) {
    const auto& c = GetParam();
    EXPECT_EQ(convert(c.buffers, c.format), c.expected);
}

const auto floatStereo = format(floatFlags, 32, 2);
const auto floatMono = format(floatFlags, 32, 1);
const auto integerStereo = format(integerFlags, 16, 2);
const auto none = std::nullopt;

// Full scale is 32767: 0.5 gives 16383.5, rounded away from zero to 16384, and 0.25 gives 8191.75,
// so 8192. The first buffer alone sets the frame count, and buffers that are not null take the
// output channels in turn. In nullFirstBufferSetsLengthButNoChannel the 12 bytes make 3 frames,
// but the null buffer takes no channel, so the second buffer's two samples land in channel 0 and
// the rest is 0. A first buffer shorter than one frame means no result, even when a later one is
// long enough.
INSTANTIATE_TEST_SUITE_P(
    Float, Layout,
    testing::Values(
        LayoutCase{"interleavedStereo",
                   floatStereo,
                   {floats(2, {0.5f, -0.5f, 1.0f, -1.0f, 0.25f, 0.0f})},
                   Samples{16384, -16384, 32767, -32767, 8192, 0}},
        LayoutCase{"nonInterleavedStereo",
                   floatStereo,
                   {floats(1, {0.5f, 1.0f, 0.25f}), floats(1, {-0.5f, -1.0f, 0.0f})},
                   Samples{16384, -16384, 32767, -32767, 8192, 0}},
        LayoutCase{
            "monoIntoStereo", floatStereo, {floats(1, {0.5f, 1.0f})}, Samples{16384, 0, 32767, 0}},
        LayoutCase{"threeChannelsIntoTwo",
                   floatStereo,
                   {floats(3, {0.5f, 0.25f, 1.0f, -0.5f, -0.25f, -1.0f})},
                   Samples{16384, 8192, -16384, -8192}},
        LayoutCase{"shortSecondBuffer",
                   floatStereo,
                   {floats(1, {0.5f, 0.25f, 1.0f}), floats(1, {-0.5f})},
                   Samples{16384, -16384, 8192, 0, 32767, 0}},
        LayoutCase{"longerSecondBufferIsCut",
                   floatStereo,
                   {floats(1, {0.5f}), floats(1, {0.25f, 1.0f})},
                   Samples{16384, 8192}},
        LayoutCase{"nullFirstBufferSetsLengthButNoChannel",
                   floatStereo,
                   {nullBuffer(1, 12), floats(1, {0.5f, 0.25f})},
                   Samples{16384, 0, 8192, 0, 0, 0}},
        LayoutCase{"everyBufferNull", floatStereo, {nullBuffer(2, 16)}, Samples{0, 0, 0, 0}},
        LayoutCase{"zeroChannelBufferCountsAsOne",
                   floatMono,
                   {floats(0, {0.5f, 0.25f})},
                   Samples{16384, 8192}},
        LayoutCase{"extraBuffersDropped",
                   floatStereo,
                   {floats(1, {0.5f}), floats(1, {0.25f}), floats(1, {1.0f})},
                   Samples{16384, 8192}},
        LayoutCase{"secondBufferPartlyBeyondTheFormat",
                   floatStereo,
                   {floats(1, {0.5f}), floats(2, {0.25f, 1.0f})},
                   Samples{16384, 8192}},
        LayoutCase{"trailingPartialFrameIgnored",
                   floatStereo,
                   {floats(2, {0.5f, -0.5f, 0.25f})},
                   Samples{16384, -16384}},
        LayoutCase{"firstBufferShorterThanAFrame", floatStereo, {floats(2, {0.5f})}, none},
        LayoutCase{"nullFirstBufferShorterThanAFrame",
                   floatStereo,
                   {nullBuffer(2, 4), floats(2, {0.5f, 0.5f})},
                   none},
        LayoutCase{"emptyList", floatStereo, {}, none},
        LayoutCase{"formatWithoutChannels", format(floatFlags, 32, 0), {floats(1, {0.5f})}, none}),
    [](const auto& info) { return info.param.name; });

// Integer samples are not scaled, so -32768 survives here, while the float tables stop at -32767.
// The last case shows that the float flag counts only together with 32 bits: at 16 bits the
// signed-integer flag decides.
INSTANTIATE_TEST_SUITE_P(
    Integer, Layout,
    testing::Values(LayoutCase{"interleavedCopiedUnchanged",
                               integerStereo,
                               {integers(2, {1, -2, 32767, -32768})},
                               Samples{1, -2, 32767, -32768}},
                    LayoutCase{"nonInterleaved",
                               integerStereo,
                               {integers(1, {1, 2, 3}), integers(1, {-1, -32768, 7})},
                               Samples{1, -1, 2, -32768, 3, 7}},
                    LayoutCase{"threeChannelsIntoTwo",
                               integerStereo,
                               {integers(3, {1, 2, 3, 4, 5, 6})},
                               Samples{1, 2, 4, 5}},
                    LayoutCase{"monoIntoThreeChannels",
                               format(integerFlags, 16, 3),
                               {integers(1, {9, 8})},
                               Samples{9, 0, 0, 8, 0, 0}},
                    LayoutCase{
                        "floatFlagWithSixteenBitsIsInteger",
                        format(audioFormatFlagIsFloat | audioFormatFlagIsSignedInteger, 16, 1),
                        {integers(1, {123, -456})},
                        Samples{123, -456}}),
    [](const auto& info) { return info.param.name; });

// Each case holds at least one whole frame at its declared width, so the refusal has to come from
// the format and not from the length. Two 24-bit channels need 6 of the 12 bytes given, and two
// 64-bit channels need exactly the 16 given.
INSTANTIATE_TEST_SUITE_P(
    Unsupported, Layout,
    testing::Values(
        LayoutCase{
            "integer24", format(integerFlags, 24, 2), {integers(2, {1, 2, 3, 4, 5, 6})}, none},
        LayoutCase{"integer32", format(integerFlags, 32, 2), {floats(2, {0.5f, 0.5f})}, none},
        LayoutCase{
            "float64", format(floatFlags, 64, 2), {floats(2, {0.5f, 0.5f, 0.5f, 0.5f})}, none},
        LayoutCase{"floatFlagSixteenBitsUnsigned",
                   format(audioFormatFlagIsFloat, 16, 1),
                   {integers(1, {1, 2})},
                   none},
        LayoutCase{
            "unsigned16", format(audioFormatFlagIsPacked, 16, 1), {integers(1, {1, 2})}, none}),
    [](const auto& info) { return info.param.name; });

TEST(Conversion, FramesWiderThanAnyWorkingAreaKeepTheirFirstChannels) {
    // Two frames of 1100 channels, of which the output keeps three. The second frame begins at
    // index 1100, so a conversion that lost its place while skipping the other 1097 channels would
    // find 0.25 where -0.5 and -1.0 are expected.
    constexpr std::uint32_t wide = 1100;
    std::vector<float> samples(2 * wide, 0.25f);
    samples[0] = 0.5f;
    samples[2] = 1.0f;
    samples[wide] = -0.5f;
    samples[wide + 1] = -1.0f;
    EXPECT_EQ(convert({floats(wide, samples)}, format(floatFlags, 32, 3)),
              (Samples{16384, 8192, 32767, -16384, -32767, 8192}));
}

TEST(Conversion, ReadsSamplesAtAnyAlignment) {
    std::vector<float> samples(37);
    // The 37 values run from 0 to about 0.36 and all convert to different samples, so a shifted or
    // repeated one shows up.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.01f * static_cast<float>(i);
    auto aligned = convert({floats(1, samples)}, floatMono);
    // The comparison at the end reads *aligned, so the test must stop here without a value.
    ASSERT_TRUE(aligned);

    // The spare byte in front puts the floats at an odd address. BufferList hands out the start of
    // a vector and cannot do that, so this buffer is built by hand.
    std::vector<unsigned char> bytes(samples.size() * 4 + 1);
    std::memcpy(bytes.data() + 1, samples.data(), samples.size() * 4);
    const AudioBuffer shifted[] = {
        {1, static_cast<std::uint32_t>(samples.size() * 4), bytes.data() + 1}};
    auto pcm = makeInterleavedPCM16(shifted, floatMono);
    ASSERT_TRUE(pcm);
    Samples misaligned(pcm->size() / 2);
    std::memcpy(misaligned.data(), pcm->data(), pcm->size());
    EXPECT_EQ(misaligned, *aligned);
}

struct SampleCase {
    const char* name;
    float input;
    std::int16_t expected;
};

class FloatSample : public testing::TestWithParam<SampleCase> {};

// Alone (the scalar path) and inside a long run (the vector path, with a scalar tail).
TEST_P(FloatSample, ConvertsTheSameAloneAndInARun) {
    const auto& c = GetParam();
    EXPECT_EQ(convert({floats(1, {c.input})}, floatMono), Samples{c.expected});
    // 19 is not a multiple of 4, 8 or 16, so a loop that takes that many samples at a time has
    // some left over: 19 is two groups of 8 and 3 single ones.
    EXPECT_EQ(convert({floats(1, std::vector<float>(19, c.input))}, floatMono),
              Samples(19, c.expected));
}

constexpr float infinity = std::numeric_limits<float>::infinity();

// Infinity gives 0 while the largest finite float clips to 32767, so non-finite values have to be
// sorted out before clipping. The negative side ends at -32767, even for the float just below -1.
// NaN is tried with both signs because its sign bit must not matter.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatSample,
    testing::Values(SampleCase{"two", 2.0f, 32767}, SampleCase{"minusThree", -3.0f, -32767},
                    SampleCase{"nan", std::numeric_limits<float>::quiet_NaN(), 0},
                    SampleCase{"negativeNan", -std::numeric_limits<float>::quiet_NaN(), 0},
                    SampleCase{"plusInfinity", infinity, 0},
                    SampleCase{"minusInfinity", -infinity, 0}, SampleCase{"one", 1.0f, 32767},
                    SampleCase{"minusOne", -1.0f, -32767},
                    SampleCase{"justBelowMinusOne", std::nextafter(-1.0f, -2.0f), -32767},
                    SampleCase{"half", 0.5f, 16384}, SampleCase{"minusHalf", -0.5f, -16384},
                    SampleCase{"minusZero", -0.0f, 0},
                    SampleCase{"denormal", std::numeric_limits<float>::denorm_min(), 0},
                    SampleCase{"largest", std::numeric_limits<float>::max(), 32767},
                    SampleCase{"lowest", std::numeric_limits<float>::lowest(), -32767}),
    [](const auto& info) { return info.param.name; });

// The rule in its plainest form, for comparison.
std::int16_t referenceSample(float x) {
    // Has to come first: infinity would otherwise be clipped to full scale, and NaN would pass the
    // comparisons below and reach the integer cast.
    if (std::isnan(x) || std::isinf(x)) return 0;
    // Makes the scale symmetric: -1 and everything below it give -32767.
    if (x <= -1.0f) return -32767;
    // The product of a float and 32767 fits a double exactly, so std::round sees true halves and
    // moves them away from zero: 0.5 gives 16383.5 and then 16384.
    const double rounded = std::round(std::min(static_cast<double>(x), 1.0) * 32767.0);
    return static_cast<std::int16_t>(std::clamp(rounded, -32768.0, 32767.0));
}

// Lists the floats where the result steps from k to k + 1: the float nearest to the midpoint and
// its neighbour on either side. For k = 16383 the midpoint is 16383.5 / 32767, which is exactly
// 0.5; it gives 16384, and the float just below gives 16383. The first and last k lie slightly
// beyond -1 and 1, so clipping is covered too.
std::vector<float> roundingBoundaries() {
    std::vector<float> values;
    for (int k = -32768; k <= 32767; ++k) {
        const float nearHalf = static_cast<float>((k + 0.5) / 32767.0);
        values.push_back(std::nextafter(nearHalf, -infinity));
        values.push_back(nearHalf);
        values.push_back(std::nextafter(nearHalf, infinity));
    }
    return values;
}

TEST(FloatRounding, HalvesGoAwayFromZeroAtEveryStepBoundary) {
    const auto values = roundingBoundaries();
    Samples expected;
    for (float value : values) expected.push_back(referenceSample(value));

    // All 196608 values in one buffer, so that most of them go through whatever handles long runs.
    EXPECT_EQ(convert({floats(1, values)}, floatMono), expected);

    // Then each value in a buffer of its own. Mismatches are counted instead of expected one by
    // one, so a rule that is wrong everywhere gives one failure here and not thousands.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto alone = convert({floats(1, {values[i]})}, floatMono);
        // Tests for a result before reading its only sample.
        if (!alone || (*alone)[0] != expected[i]) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
}

// The whole algorithm in its plainest form, to compare random layouts against.
std::optional<Samples> reference(const std::vector<Buffer>& buffers,
                                 const AudioStreamBasicDescription& description) {
    const std::size_t channels = description.channelsPerFrame;
    if (channels == 0 || buffers.empty()) return std::nullopt;
    // The flag and the width must both match. A format with both flags set is float at 32 bits and
    // integer at 16.
    const bool isFloat =
        (description.formatFlags & audioFormatFlagIsFloat) != 0 && description.bitsPerChannel == 32;
    const bool isInteger = (description.formatFlags & audioFormatFlagIsSignedInteger) != 0 &&
                           description.bitsPerChannel == 16;
    if (!isFloat && !isInteger) return std::nullopt;
    const std::size_t sampleBytes = isFloat ? 4 : 2;
    // A declared size wins over the samples, which lets a null buffer without samples still set
    // the frame count.
    auto byteSize = [&](const Buffer& b) {
        return b.byteSize.value_or(isFloat ? b.floats.size() * 4 : b.integers.size() * 2);
    };
    const std::size_t firstChannels = std::max<std::uint32_t>(buffers[0].channels, 1);
    // Only the first buffer can cause a refusal by its length; a later one that is too short just
    // leaves zeros. Partial frames at its end are lost in the division below: 12 bytes of float
    // stereo are 1 frame.
    if (byteSize(buffers[0]) < firstChannels * sampleBytes) return std::nullopt;
    const std::size_t frames = byteSize(buffers[0]) / (firstChannels * sampleBytes);

    // Starts as silence, so channels and frames that no buffer covers need no further handling.
    Samples out(frames * channels, 0);
    // The output channel at which the current buffer begins.
    std::size_t offset = 0;
    for (const auto& buffer : buffers) {
        // Skips the null buffer without moving offset, so the next buffer takes the channels it
        // would have had.
        if (buffer.null) continue;
        const std::size_t n = std::max<std::uint32_t>(buffer.channels, 1);
        // A longer buffer is cut to the common frame count, and a shorter one fills only the
        // frames it has.
        const std::size_t own = std::min(frames, byteSize(buffer) / (n * sampleBytes));
        for (std::size_t i = 0; i < own; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                // Drops channels beyond the format one by one, so a buffer that straddles the
                // limit keeps its first ones: at offset 1 of 2, a two-channel buffer places one.
                if (offset + j >= channels) continue;
                out[i * channels + offset + j] = isFloat ? referenceSample(buffer.floats[i * n + j])
                                                         : buffer.integers[i * n + j];
            }
        }
        // Moves on by all the channels of the buffer, including those just dropped.
        offset += n;
    }
    return out;
}

TEST(RandomLayouts, MatchThePlainAlgorithm) {
    // The fixed seed gives the same layouts on each run with the same standard library, so a
    // failing round can be repeated.
    std::mt19937 random(77);
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    // Values that a uniform draw would hardly ever hit: non-finite ones, the exact ends of the
    // range, far overshoots, and 0.5 / 32767 at the step between 0 and 1.
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              infinity,
                              -infinity,
                              1.0f,
                              -1.0f,
                              3.5f,
                              -7.0f,
                              0.5f / 32767.0f,
                              -0.0f};
    // About one sample in ten is special. The others reach 1.3 on both sides, so some of them are
    // clipped.
    auto randomFloat = [&] {
        if (pick(0, 9) == 0) return specials[pick(0, 8)];
        return std::uniform_real_distribution<float>(-1.3f, 1.3f)(random);
    };

    for (int round = 0; round < 400; ++round) {
        const bool isFloat = pick(0, 1) == 0;
        const auto description =
            isFloat ? format(floatFlags, 32, pick(1, 5)) : format(integerFlags, 16, pick(1, 5));
        std::vector<Buffer> buffers(pick(1, 4));
        // Zero is included on purpose: a first buffer without samples must be refused by both
        // sides alike.
        const int frames = pick(0, 300);
        for (auto& buffer : buffers) {
            buffer.channels = pick(0, 4);
            // One buffer in four draws its own length, which makes it shorter or longer than the
            // first; the others share the common frame count.
            const int ownFrames = pick(0, 3) == 0 ? pick(0, 300) : frames;
            const std::size_t count = ownFrames * std::max<std::uint32_t>(buffer.channels, 1);
            for (std::size_t i = 0; i < count; ++i) {
                if (isFloat) {
                    buffer.floats.push_back(randomFloat());
                } else {
                    buffer.integers.push_back(static_cast<std::int16_t>(pick(-32768, 32767)));
                }
            }
            // Marked null after its samples were added, so it still declares their size and, as
            // the first buffer, sets the frame count.
            buffer.null = pick(0, 6) == 0;
            // A null buffer still has a size; give it one when it holds no samples.
            if (buffer.null && count == 0) buffer.byteSize = pick(0, 64);
        }
        // Called only when the comparison fails, since the streamed text is not evaluated
        // otherwise. It gives the sizes as declared, which is enough to see how the layout was
        // cut.
        auto describe = [&] {
            std::string text = "round " + std::to_string(round) + ": " +
                               (isFloat ? "float" : "int16") + " into " +
                               std::to_string(description.channelsPerFrame) + " channels;";
            for (const auto& b : buffers) {
                text += " [" + std::to_string(b.channels) + " ch, " +
                        std::to_string(b.byteSize.value_or(isFloat ? b.floats.size() * 4
                                                                   : b.integers.size() * 2)) +
                        " bytes" + (b.null ? ", null]" : "]");
            }
            return text;
        };
        // Stops at the first round that differs. Two refusals compare as equal, so the refused
        // layouts are checked here as well.
        ASSERT_EQ(convert(buffers, description), reference(buffers, description)) << describe();
    }
}

// The layout the capture path meets most: one mono buffer per stereo channel, sometimes
// with extra buffers, a longer second buffer or a zero channel count.
TEST(RandomLayouts, NonInterleavedStereoMatchesThePlainAlgorithm) {
    std::mt19937 random(5);
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    auto samples = [&](int count) {
        std::vector<float> values(count);
        for (auto& value : values) {
            // About one sample in 16 is NaN, so NaN turns up next to ordinary and clipped samples
            // within one run.
            value = pick(0, 15) == 0 ? std::numeric_limits<float>::quiet_NaN()
                                     : std::uniform_real_distribution<float>(-1.2f, 1.2f)(random);
        }
        return values;
    };
    for (int round = 0; round < 200; ++round) {
        // At least one frame, so none of these layouts is refused and each round compares real
        // samples.
        const int frames = pick(1, 600);
        // A channel count of 0 or 1 means one channel either way, so the layout stays one buffer
        // per side. The product of the two picks is zero more than half of the time; otherwise the
        // second buffer is 1 to 9 frames longer and must be cut.
        std::vector<Buffer> buffers{floats(pick(0, 1), samples(frames)),
                                    floats(pick(0, 1), samples(frames + pick(0, 1) * pick(0, 9)))};
        // Both output channels are taken by now, so a third buffer must leave the result
        // unchanged.
        if (pick(0, 3) == 0) buffers.push_back(floats(1, samples(frames)));
        ASSERT_EQ(convert(buffers, floatStereo), reference(buffers, floatStereo))
            << "round " << round << ", " << frames << " frames";
    }
}

// The way back, for the local copy: every sample ÷ 32768 into its channel's array, whatever
// the channel count, for frame counts that end inside a vector step, read at an odd address,
// and without touching the floats after the last frame.
TEST(Deinterleave, SplitsEveryChannelExactlyAtAnyLengthAndAlignment) {
    std::mt19937 random(11);
    const std::int16_t extremes[] = {-32768, 32767, -1, 0, 1};
    for (std::size_t channels : {1u, 2u, 3u, 6u}) {
        for (std::size_t frames : {0u, 1u, 3u, 4u, 5u, 7u, 960u, 963u}) {
            Samples samples(frames * channels);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i] = i < std::size(extremes)
                                 ? extremes[i]
                                 : static_cast<std::int16_t>(
                                       std::uniform_int_distribution<int>(-32768, 32767)(random));
            }
            std::vector<std::uint8_t> bytes(1 + samples.size() * 2);
            if (!samples.empty()) std::memcpy(bytes.data() + 1, samples.data(), samples.size() * 2);

            constexpr float untouched = 9.0f;
            std::vector<std::vector<float>> out(channels,
                                                std::vector<float>(frames + 4, untouched));
            std::vector<float*> outputs;
            for (auto& channel : out) outputs.push_back(channel.data());
            deinterleavePCM16(bytes.data() + 1, frames, outputs);

            for (std::size_t channel = 0; channel < channels; ++channel) {
                for (std::size_t frame = 0; frame < frames; ++frame) {
                    ASSERT_EQ(out[channel][frame],
                              static_cast<float>(samples[frame * channels + channel]) / 32768.0f)
                        << channels << " channels, " << frames << " frames, channel " << channel
                        << ", frame " << frame;
                }
                for (std::size_t past = frames; past < frames + 4; ++past) {
                    ASSERT_EQ(out[channel][past], untouched) << channels << " channels";
                }
            }
        }
    }
}

}  // namespace
