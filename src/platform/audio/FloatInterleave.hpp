#pragma once

#include <cstddef>
#include <span>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora {

/// Frames [from, from + count) of the planar channels `in` (one array per channel), written
/// interleaved to `out`, which holds count × in.size() floats.
inline void interleaveFloat(std::span<const float* const> in, std::size_t from, std::size_t count,
                            float* out) noexcept {
    const std::size_t channels = in.size();
    std::size_t done = 0;
#if defined(__x86_64__)
    if (channels == 2) {
        // Stereo, the usual case: four frames per step.
        const float* left = in[0] + from;
        const float* right = in[1] + from;
        for (; done + 4 <= count; done += 4) {
            const __m128 l = _mm_loadu_ps(left + done);
            const __m128 r = _mm_loadu_ps(right + done);
            _mm_storeu_ps(out + 2 * done, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(out + 2 * done + 4, _mm_unpackhi_ps(l, r));
        }
    }
#endif
    for (std::size_t channel = 0; channel < channels; ++channel) {
        const float* samples = in[channel] + from;
        for (std::size_t frame = done; frame < count; ++frame) {
            out[frame * channels + channel] = samples[frame];
        }
    }
}

}  // namespace velmora
