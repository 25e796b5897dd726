#include "worker/PCMConversion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#define VELMORA_PCM_X86 1
#endif

namespace velmora {
namespace {

enum class SampleKind { float32, int16 };

template <SampleKind kind>
constexpr std::size_t bytesPerSample = kind == SampleKind::float32 ? 4 : 2;

// The capture layer promises no alignment, so scalar loads and stores go through memcpy,
// which compiles to plain moves.
inline std::int16_t loadInt16(const unsigned char* in) {
    std::int16_t value;
    std::memcpy(&value, in, sizeof(value));
    return value;
}

inline void storeInt16(unsigned char* out, std::int16_t value) {
    std::memcpy(out, &value, sizeof(value));
}

inline std::int16_t pcm16FromFloat(float value) {
    // Exponent all ones: NaN or infinity, which carry no usable level.
    if ((std::bit_cast<std::uint32_t>(value) & 0x7F800000u) == 0x7F800000u) return 0;
    const float x = std::min(std::max(value, -1.0f), 1.0f);
    // A float times 32767 is exact in a double (at most 39 significant bits), so adding ±0.5
    // and truncating rounds halves away from zero without error. The result lies in
    // [−32767, 32767], inside the 16-bit range by construction.
    const double scaled = static_cast<double>(x) * 32767.0;
    return static_cast<std::int16_t>(
        static_cast<std::int32_t>(scaled + std::copysign(0.5, scaled)));
}

void convertFloatScalar(const unsigned char* in, unsigned char* out, std::size_t first,
                        std::size_t count) {
    for (std::size_t i = first; i < count; ++i) {
        float value;
        std::memcpy(&value, in + 4 * i, sizeof(value));
        storeInt16(out + 2 * i, pcm16FromFloat(value));
    }
}

#if VELMORA_PCM_X86
// The vector kernel takes the same steps as pcm16FromFloat, eight lanes at a time: zero what
// is not finite (|x| < ∞ is false for NaN as well), clamp to [−1, 1], scale in double
// precision, add ±0.5 and truncate. The float-to-double and double-to-integer conversions
// bound the speed, which is why it needs AVX2's wide conversions; machines without AVX2 take
// the scalar path, which gives the same results.
#define VELMORA_AVX2 __attribute__((target("avx2")))

VELMORA_AVX2 inline __m128i roundFourAVX2(__m256d value) {
    const __m256d scaled = _mm256_mul_pd(value, _mm256_set1_pd(32767.0));
    const __m256d half =
        _mm256_or_pd(_mm256_set1_pd(0.5), _mm256_and_pd(scaled, _mm256_set1_pd(-0.0)));
    return _mm256_cvttpd_epi32(_mm256_add_pd(scaled, half));
}

VELMORA_AVX2 inline __m128i convertEightAVX2(const unsigned char* from) {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(from));
    x = _mm256_and_ps(x, _mm256_cmp_ps(_mm256_and_ps(x, absMask), infinity, _CMP_LT_OQ));
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-1.0f)), _mm256_set1_ps(1.0f));
    return _mm_packs_epi32(roundFourAVX2(_mm256_cvtps_pd(_mm256_castps256_ps128(x))),
                           roundFourAVX2(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))));
}

VELMORA_AVX2 void convertFloatRunAVX2(const unsigned char* in, unsigned char* out,
                                      std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), convertEightAVX2(in + 4 * i));
    }
    convertFloatScalar(in, out, i, count);
}

// Two mono buffers into one stereo output in a single pass.
VELMORA_AVX2 void convertStereoPairAVX2(const unsigned char* left, const unsigned char* right,
                                        unsigned char* out, std::size_t frames) {
    std::size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m128i l = convertEightAVX2(left + 4 * i);
        const __m128i r = convertEightAVX2(right + 4 * i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi16(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi16(l, r));
    }
    for (; i < frames; ++i) {
        float value;
        std::memcpy(&value, left + 4 * i, sizeof(value));
        storeInt16(out + 4 * i, pcm16FromFloat(value));
        std::memcpy(&value, right + 4 * i, sizeof(value));
        storeInt16(out + 4 * i + 2, pcm16FromFloat(value));
    }
}

bool detectAVX2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Decided while the program loads, so the audio thread never meets a first-use guard. Read
// before that (from another static initialiser) it is still false and the scalar path runs.
const bool hasAVX2 = detectAVX2();
#endif

// Converts `count` consecutive float samples into consecutive 16-bit samples.
void convertFloatRun(const unsigned char* in, unsigned char* out, std::size_t count) {
#if VELMORA_PCM_X86
    if (hasAVX2) {
        convertFloatRunAVX2(in, out, count);
        return;
    }
#endif
    convertFloatScalar(in, out, 0, count);
}

// Writes `count` consecutive 16-bit samples into one channel of a stereo output, keeping
// the other channel as it is.
void placeIntoStereo(const unsigned char* samples, unsigned char* out, std::size_t count,
                     std::size_t channel) {
    std::size_t i = 0;
#if VELMORA_PCM_X86
    const __m128i zero = _mm_setzero_si128();
    const __m128i keep = _mm_set1_epi32(channel == 0 ? static_cast<int>(0xFFFF0000u) : 0xFFFF);
    for (; i + 8 <= count; i += 8) {
        const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 2 * i));
        const __m128i low =
            channel == 0 ? _mm_unpacklo_epi16(values, zero) : _mm_unpacklo_epi16(zero, values);
        const __m128i high =
            channel == 0 ? _mm_unpackhi_epi16(values, zero) : _mm_unpackhi_epi16(zero, values);
        auto* target = reinterpret_cast<__m128i*>(out + 4 * i);
        _mm_storeu_si128(target, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(target), keep), low));
        _mm_storeu_si128(target + 1,
                         _mm_or_si128(_mm_and_si128(_mm_loadu_si128(target + 1), keep), high));
    }
#endif
    for (; i < count; ++i) std::memcpy(out + 4 * i + 2 * channel, samples + 2 * i, 2);
}

// Writes `frames` frames of input channels [0, take) of a buffer with `stride` interleaved
// channels into output channels [offset, offset + take) of an output with `outChannels`.
void convertInt16Buffer(const unsigned char* in, std::size_t frames, std::size_t stride,
                        std::size_t take, unsigned char* out, std::size_t outChannels,
                        std::size_t offset) {
    if (stride == outChannels && take == outChannels) {
        std::memcpy(out, in, frames * outChannels * 2);
        return;
    }
    if (stride == 1 && outChannels == 2) {
        placeIntoStereo(in, out, frames, offset);
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t j = 0; j < take; ++j) {
            storeInt16(out + 2 * (i * outChannels + offset + j),
                       loadInt16(in + 2 * (i * stride + j)));
        }
    }
}

void convertFloatBuffer(const unsigned char* in, std::size_t frames, std::size_t stride,
                        std::size_t take, unsigned char* out, std::size_t outChannels,
                        std::size_t offset) {
    if (stride == outChannels && take == outChannels) {
        // Interleaved and complete: one flat run straight into the output.
        convertFloatRun(in, out, frames * outChannels);
        return;
    }
    constexpr std::size_t scratchSamples = 1024;
    if (stride > scratchSamples) {
        // Frames wider than the scratch area: convert only the kept channels of each.
        for (std::size_t i = 0; i < frames; ++i) {
            convertFloatRun(in + 4 * i * stride, out + 2 * (i * outChannels + offset), take);
        }
        return;
    }
    // Convert blocks of whole frames at full speed into a small stack area, then place the
    // kept channels; nothing is allocated beyond the output.
    alignas(16) unsigned char scratch[scratchSamples * 2];
    const std::size_t framesPerBlock = scratchSamples / stride;
    for (std::size_t first = 0; first < frames; first += framesPerBlock) {
        const std::size_t blockFrames = std::min(framesPerBlock, frames - first);
        convertFloatRun(in + 4 * first * stride, scratch, blockFrames * stride);
        unsigned char* blockOut = out + 2 * first * outChannels;
        if (stride == 1 && outChannels == 2) {
            placeIntoStereo(scratch, blockOut, blockFrames, offset);
        } else {
            for (std::size_t i = 0; i < blockFrames; ++i) {
                std::memcpy(blockOut + 2 * (i * outChannels + offset), scratch + 2 * i * stride,
                            2 * take);
            }
        }
    }
}

// A buffer's own frame count: its byte size over its frame size.
template <SampleKind kind>
std::size_t framesIn(const AudioBuffer& buffer) {
    const std::uint64_t stride = std::max<std::uint32_t>(buffer.numberChannels, 1);
    return buffer.dataByteSize / (stride * bytesPerSample<kind>);
}

// Two full-length mono float buffers opening the list of a stereo output: the usual
// non-interleaved layout, converted in one pass.
bool isFloatStereoPair(AudioBufferList bufferList, std::size_t frameCount,
                       std::size_t outChannels) {
    if (outChannels != 2 || bufferList.size() < 2) return false;
    for (const AudioBuffer& buffer : bufferList.first(2)) {
        if (buffer.data == nullptr || buffer.numberChannels > 1 ||
            framesIn<SampleKind::float32>(buffer) < frameCount) {
            return false;
        }
    }
    return true;
}

template <SampleKind kind>
void convertBuffers(AudioBufferList bufferList, std::size_t frameCount, std::size_t outChannels,
                    unsigned char* out) {
#if VELMORA_PCM_X86
    if constexpr (kind == SampleKind::float32) {
        // Later buffers would all land past the second channel and be dropped.
        if (hasAVX2 && isFloatStereoPair(bufferList, frameCount, outChannels)) {
            convertStereoPairAVX2(static_cast<const unsigned char*>(bufferList[0].data),
                                  static_cast<const unsigned char*>(bufferList[1].data), out,
                                  frameCount);
            return;
        }
    }
#endif
    std::uint64_t channelOffset = 0;
    for (const AudioBuffer& buffer : bufferList) {
        if (buffer.data == nullptr) continue;
        const std::uint64_t stride = std::max<std::uint32_t>(buffer.numberChannels, 1);
        if (channelOffset < outChannels) {
            const std::size_t frames = std::min(frameCount, framesIn<kind>(buffer));
            const std::size_t take = std::min<std::uint64_t>(stride, outChannels - channelOffset);
            const auto* in = static_cast<const unsigned char*>(buffer.data);
            if constexpr (kind == SampleKind::float32) {
                convertFloatBuffer(in, frames, stride, take, out, outChannels, channelOffset);
            } else {
                convertInt16Buffer(in, frames, stride, take, out, outChannels, channelOffset);
            }
        }
        channelOffset += stride;
    }
}

}  // namespace

namespace {

// Whether the buffers leading the list write every sample of the output.
bool coversEveryChannel(AudioBufferList bufferList, SampleKind kind, std::size_t frameCount,
                        std::size_t outChannels) {
    std::uint64_t covered = 0;
    for (const AudioBuffer& buffer : bufferList) {
        if (covered >= outChannels) break;
        if (buffer.data == nullptr) continue;
        const std::size_t frames = kind == SampleKind::float32
                                       ? framesIn<SampleKind::float32>(buffer)
                                       : framesIn<SampleKind::int16>(buffer);
        if (frames < frameCount) return false;
        covered += std::max<std::uint32_t>(buffer.numberChannels, 1);
    }
    return covered >= outChannels;
}

std::optional<SampleKind> sampleKindOf(const AudioStreamBasicDescription& format) {
    if ((format.formatFlags & audioFormatFlagIsFloat) != 0 && format.bitsPerChannel == 32) {
        return SampleKind::float32;
    }
    if ((format.formatFlags & audioFormatFlagIsSignedInteger) != 0 && format.bitsPerChannel == 16) {
        return SampleKind::int16;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> interleavedPCM16Size(
    AudioBufferList bufferList, const AudioStreamBasicDescription& format) noexcept {
    const std::size_t outChannels = format.channelsPerFrame;
    if (outChannels == 0 || bufferList.empty()) return std::nullopt;
    const auto kind = sampleKindOf(format);
    if (!kind) return std::nullopt;
    const std::uint64_t sampleBytes = *kind == SampleKind::float32 ? 4 : 2;

    const AudioBuffer& first = bufferList.front();
    const std::uint64_t frameBytes = std::max<std::uint32_t>(first.numberChannels, 1) * sampleBytes;
    if (first.dataByteSize < frameBytes) return std::nullopt;
    const std::size_t frameCount = first.dataByteSize / frameBytes;

    // A format claiming billions of channels must not turn into an overflow on the audio
    // thread.
    if (frameCount > std::numeric_limits<std::size_t>::max() / 2 / outChannels) {
        return std::nullopt;
    }
    return frameCount * outChannels * 2;
}

void writeInterleavedPCM16(AudioBufferList bufferList, const AudioStreamBasicDescription& format,
                           std::span<std::uint8_t> out) noexcept {
    const std::size_t outChannels = format.channelsPerFrame;
    const auto kind = sampleKindOf(format);
    if (outChannels == 0 || !kind) return;
    const std::size_t frameCount = out.size() / 2 / outChannels;
    // Channels and frames no buffer covers stay zero; the usual capture buffers cover all.
    if (!coversEveryChannel(bufferList, *kind, frameCount, outChannels)) {
        std::memset(out.data(), 0, out.size());
    }
    if (*kind == SampleKind::float32) {
        convertBuffers<SampleKind::float32>(bufferList, frameCount, outChannels, out.data());
    } else {
        convertBuffers<SampleKind::int16>(bufferList, frameCount, outChannels, out.data());
    }
}

std::optional<std::vector<std::uint8_t>> makeInterleavedPCM16(
    AudioBufferList bufferList, const AudioStreamBasicDescription& format) noexcept {
    const auto size = interleavedPCM16Size(bufferList, format);
    if (!size) return std::nullopt;
    std::vector<std::uint8_t> output;
    try {
        output.resize(*size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    writeInterleavedPCM16(bufferList, format, output);
    return output;
}

void deinterleavePCM16(const std::uint8_t* pcm, std::size_t frames,
                       std::span<float* const> outputs) noexcept {
    constexpr float scale = 1.0f / 32768.0f;
    const std::size_t channels = outputs.size();
    std::size_t done = 0;
#if VELMORA_PCM_X86
    if (channels == 2) {
        // Four frames per step; each 32-bit lane holds one frame, left in its low half.
        const __m128 factor = _mm_set1_ps(scale);
        for (; done + 4 <= frames; done += 4) {
            const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm + 4 * done));
            const __m128i left = _mm_srai_epi32(_mm_slli_epi32(pairs, 16), 16);
            const __m128i right = _mm_srai_epi32(pairs, 16);
            _mm_storeu_ps(outputs[0] + done, _mm_mul_ps(_mm_cvtepi32_ps(left), factor));
            _mm_storeu_ps(outputs[1] + done, _mm_mul_ps(_mm_cvtepi32_ps(right), factor));
        }
    }
#endif
    for (std::size_t channel = 0; channel < channels; ++channel) {
        const unsigned char* in = pcm + 2 * channel;
        float* out = outputs[channel];
        for (std::size_t frame = done; frame < frames; ++frame) {
            out[frame] = static_cast<float>(loadInt16(in + 2 * channels * frame)) * scale;
        }
    }
}

}  // namespace velmora
