/*
 * Times two steps of audio capture on synthetic input: converting 10 ms of float stereo to
 * interleaved PCM16, and adding a sample to the clock-sync client. The two conversion cases carry
 * the same amount of audio, interleaved in one buffer or split into two mono ones, so their rates
 * compare directly. Fixed seeds make the input repeat from run to run, and it is generated before
 * the timed loops.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "relay/ClockSyncClient.hpp"
#include "worker/PCMConversion.hpp"

namespace {

using namespace velmora;

constexpr std::size_t framesPer10ms = 480;  // 48 kHz

AudioStreamBasicDescription stereoFloat(bool nonInterleaved) {
    AudioStreamBasicDescription format;
    format.sampleRate = 48000.0;
    format.formatID = audioFormatLinearPCM;
    format.formatFlags = audioFormatFlagIsFloat | audioFormatFlagIsPacked |
                         (nonInterleaved ? audioFormatFlagIsNonInterleaved : 0);
    format.channelsPerFrame = 2;
    format.bitsPerChannel = 32;
    // A non-interleaved frame counts one channel's bytes, 4; an interleaved one holds both
    // channels, 2 × 4 = 8.
    format.bytesPerFrame = nonInterleaved ? 4 : 8;
    format.bytesPerPacket = format.bytesPerFrame;
    format.framesPerPacket = 1;
    return format;
}

// Music-like levels: mostly inside (−1, 1), a few over the top.
std::vector<float> samples(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> level(0.0f, 0.4f);
    std::vector<float> values(count);
    for (auto& value : values) value = level(generator);
    return values;
}

void interleavedStereoFloat(benchmark::State& state) {
    auto data = samples(framesPer10ms * 2, 1);
    const AudioBuffer buffers[] = {
        {2, static_cast<std::uint32_t>(data.size() * sizeof(float)), data.data()}};
    const auto format = stereoFloat(false);
    for (auto _ : state) {
        auto pcm = makeInterleavedPCM16(buffers, format);
        benchmark::DoNotOptimize(pcm);
    }
    // Items are single samples, not frames: 480 × 2 = 960 per pass.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(interleavedStereoFloat);

void twoMonoBuffersFloat(benchmark::State& state) {
    auto left = samples(framesPer10ms, 2);
    auto right = samples(framesPer10ms, 3);
    const auto bytes = static_cast<std::uint32_t>(framesPer10ms * sizeof(float));
    const AudioBuffer buffers[] = {{1, bytes, left.data()}, {1, bytes, right.data()}};
    const auto format = stereoFloat(true);
    for (auto _ : state) {
        auto pcm = makeInterleavedPCM16(buffers, format);
        benchmark::DoNotOptimize(pcm);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(framesPer10ms * 2));
}
BENCHMARK(twoMonoBuffersFloat);

// Every call lands on a full window: append, evict, sort 32, weigh 8.
void addSampleOnFullWindow(benchmark::State& state) {
    ClockSyncClient client;
    std::mt19937 generator(4);
    std::uniform_real_distribution<double> jitter(0.0, 40.0);
    std::vector<double> delays(1024);
    for (auto& delay : delays) delay = jitter(generator);
    double now = 1000.0;
    // Fills the window before timing; this indexes delays directly, so windowCapacity must not
    // exceed its 1024 entries.
    for (std::size_t i = 0; i < ClockSyncClient::windowCapacity; ++i) {
        // Read as the usual four sync timestamps, the delay is equal both ways: 10 gives a round
        // trip of 20.5 and an offset of 4999.75, and the offset stays the same for every delay.
        client.addSample(now, now + 5000.0 + delays[i], now + 5000.5 + delays[i],
                         now + 2.0 * delays[i] + 1.0);
        now += 200.0;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index without a division, which needs a power-of-two table size.
        const double delay = delays[i++ & 1023];
        client.addSample(now, now + 5000.0 + delay, now + 5000.5 + delay, now + 2.0 * delay + 1.0);
        now += 200.0;
    }
    benchmark::DoNotOptimize(client.currentEstimate());
}
BENCHMARK(addSampleOnFullWindow);

}  // namespace

BENCHMARK_MAIN();
