#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

/// Records what the "speakers" sink plays (its monitor), left channel, with the local uptime at
/// which each sample was played. Runs on its own PipeWire thread loop from construction to
/// destruction; the readers may be called from any thread at any time.
class SpeakersRecording {
public:
    SpeakersRecording();
    ~SpeakersRecording();
    SpeakersRecording(const SpeakersRecording&) = delete;
    SpeakersRecording& operator=(const SpeakersRecording&) = delete;

    /// True once buffers arrive.
    bool waitUntilRunning(std::chrono::milliseconds limit);
    /// Local uptime (ms) at which the last recorded sample was played; none before any.
    std::optional<double> recordedUntilMs() const;
    /// Waits until samples played at or after `localMs` have been recorded.
    bool waitUntilRecorded(double localMs, std::chrono::milliseconds limit) const;
    /// Local uptime (ms) at which the left channel first exceeds `threshold` in absolute value
    /// at or after `fromMs`; none if it has not (yet).
    std::optional<double> onsetAfter(double fromMs, float threshold) const;
    /// The left channel's samples played in [fromMs, toMs).
    std::vector<float> samplesBetween(double fromMs, double toMs) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/// Writes a 48 kHz stereo 16-bit WAV file of tone segments one after another: each segment is
/// (frequency Hz, level 0…1, seconds); level 0 is silence.
struct ToneSegment {
    double frequency = 0.0;
    double level = 0.0;
    double seconds = 0.0;
};
std::string writeToneFile(const std::vector<ToneSegment>& segments);

/// Power of `frequency` in `samples` (Goertzel), normalised so that a sine of amplitude A at
/// that frequency gives about A² / 4.
double tonePowerAt(const std::vector<float>& samples, double sampleRate, double frequency);
/// The largest absolute sample.
float peakLevel(const std::vector<float>& samples);

}  // namespace velmora::test
