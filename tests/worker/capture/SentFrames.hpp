#pragma once

// Reads the audio frames a worker sent to the test relay, straight from the bytes ("SBP1",
// version, sequence, rate, channels, three reserved bytes, frame position, play-at time, PCM;
// little-endian), independently of the worker's own encoder.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/TestRelay.hpp"

namespace velmora::test {

struct SentFrame {
    double receivedAtMs = 0.0;  ///< local uptime when the relay read it
    std::uint32_t version = 0;
    std::uint32_t sequence = 0;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    bool reservedZero = false;
    std::uint64_t framePosition = 0;
    double playAtMs = 0.0;
    std::vector<std::int16_t> samples;  ///< interleaved

    std::size_t frameCount() const { return channels == 0 ? 0 : samples.size() / channels; }
    /// One channel as floats in [-1, 1).
    std::vector<float> channel(std::size_t index) const {
        std::vector<float> values;
        for (std::size_t at = index; at < samples.size(); at += channels) {
            values.push_back(static_cast<float>(samples[at]) / 32768.0f);
        }
        return values;
    }
};

template <typename T>
T readLittleEndian(const std::string& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));  // the test hosts are little-endian
    return value;
}

/// The frame in a binary message; none when it is not a well-formed frame.
inline std::optional<SentFrame> readSentFrame(const RelayMessageRecord& message) {
    const std::string& bytes = message.data;
    if (!message.binary || bytes.size() < 36 || bytes.compare(0, 4, "SBP1") != 0) {
        return std::nullopt;
    }
    SentFrame frame;
    frame.receivedAtMs = message.atMs;
    frame.version = readLittleEndian<std::uint32_t>(bytes, 4);
    frame.sequence = readLittleEndian<std::uint32_t>(bytes, 8);
    frame.sampleRate = readLittleEndian<std::uint32_t>(bytes, 12);
    frame.channels = static_cast<std::uint8_t>(bytes[16]);
    frame.reservedZero = bytes[17] == 0 && bytes[18] == 0 && bytes[19] == 0;
    frame.framePosition = readLittleEndian<std::uint64_t>(bytes, 20);
    frame.playAtMs = readLittleEndian<double>(bytes, 28);
    const std::size_t pcmBytes = bytes.size() - 36;
    if (frame.channels == 0 || pcmBytes % (2u * frame.channels) != 0) return std::nullopt;
    frame.samples.resize(pcmBytes / 2);
    std::memcpy(frame.samples.data(), bytes.data() + 36, pcmBytes);
    return frame;
}

/// Every binary message the relay received on its connections, in order, as frames; a
/// message that is not a well-formed frame is left out and counted in `malformed`.
inline std::vector<SentFrame> sentFrames(const std::vector<RelayConnectionRecord>& connections,
                                         std::size_t* malformed = nullptr) {
    std::vector<SentFrame> frames;
    for (const auto& connection : connections) {
        for (const auto& message : connection.received) {
            if (!message.binary) continue;
            if (auto frame = readSentFrame(message)) {
                frames.push_back(std::move(*frame));
            } else if (malformed != nullptr) {
                ++*malformed;
            }
        }
    }
    return frames;
}

inline std::size_t binaryMessageCount(const std::vector<RelayConnectionRecord>& connections) {
    std::size_t count = 0;
    for (const auto& connection : connections) {
        for (const auto& message : connection.received) count += message.binary ? 1 : 0;
    }
    return count;
}

}  // namespace velmora::test
