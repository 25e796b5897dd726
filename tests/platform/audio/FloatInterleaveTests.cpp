/*
 * Checks interleaveFloat by filling one plane per channel with values that encode channel and
 * frame, weaving a run out of them and comparing the output slot by slot. The nested loops cross
 * channel counts, starting frames and run lengths, with new planes and a new output buffer for
 * each combination.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/audio/FloatInterleave.hpp"

namespace velmora {
namespace {

// Every channel lands in its slot of every frame, from any starting frame, for runs that end
// inside a vector step, and nothing after the run is written.
TEST(FloatInterleave, WeavesEveryChannelFromAnyFrameAndStopsAtTheRunsEnd) {
    for (std::size_t channels : {1u, 2u, 3u, 6u}) {
        for (std::size_t from : {0u, 1u, 7u}) {
            // With a count of 0 the slot loop does nothing, and what is left is the check that the
            // slack stays untouched.
            for (std::size_t count : {0u, 1u, 3u, 4u, 5u, 9u, 963u}) {
                std::vector<std::vector<float>> planes(channels);
                std::vector<const float*> in;
                for (std::size_t channel = 0; channel < channels; ++channel) {
                    for (std::size_t frame = 0; frame < from + count; ++frame) {
                        // Channel 2, frame 5 holds 20005. The largest value, 50969, is exact in a
                        // float, so ASSERT_EQ needs no tolerance.
                        planes[channel].push_back(static_cast<float>(channel * 10000 + frame));
                    }
                    in.push_back(planes[channel].data());
                }
                constexpr float untouched = -1.0f;
                // Eight floats of slack follow the run.
                std::vector<float> out(count * channels + 8, untouched);
                interleaveFloat(in, from, count, out.data());

                for (std::size_t frame = 0; frame < count; ++frame) {
                    for (std::size_t channel = 0; channel < channels; ++channel) {
                        ASSERT_EQ(out[frame * channels + channel],
                                  static_cast<float>(channel * 10000 + from + frame))
                            << channels << " channels from frame " << from << ", " << count
                            << " frames: frame " << frame << ", channel " << channel;
                    }
                }
                for (std::size_t past = count * channels; past < out.size(); ++past) {
                    ASSERT_EQ(out[past], untouched) << channels << " channels, " << count;
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmora
