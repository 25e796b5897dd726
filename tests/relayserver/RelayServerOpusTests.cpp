// Opus to listeners that ask for it: one room's audio reaches Opus and PCM listeners at once,
// the Opus packets keep their frames' sequence and play-at, decode (with libopus, here) to the
// tone that was sent, arrive when it was meant to be heard once the codec's delay is taken off,
// and are encoded once per room however many listeners take them.
#include <gtest/gtest.h>

#include <opus.h>

#include <cmath>
#include <numbers>

#include "relayserver/OpusEncoding.hpp"
#include "relayserver/RelayServerHarness.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint32_t opusRate = 48000;
constexpr std::size_t opusChunk = 960;

/// Left: a 997 Hz tone at half scale; right: 440 Hz at a quarter, so that swapped channels
/// show. Both start at `onsetFrame` (silence before).
struct StereoTone {
    double leftHz = 997.0;
    double leftAmplitude = 0.5;
    double rightHz = 440.0;
    double rightAmplitude = 0.25;
    std::size_t onsetFrame = 0;

    std::string frame(std::uint32_t sequence, double playAtMs) const {
        std::vector<std::uint8_t> pcm(opusChunk * 4);
        for (std::size_t i = 0; i < opusChunk; ++i) {
            const std::size_t n = sequence * opusChunk + i;
            const double t = static_cast<double>(n) / opusRate;
            const bool on = n >= onsetFrame;
            const double values[2] = {
                on ? leftAmplitude * std::sin(2 * std::numbers::pi * leftHz * t) : 0.0,
                on ? rightAmplitude * std::sin(2 * std::numbers::pi * rightHz * t) : 0.0};
            for (int c = 0; c < 2; ++c) {
                const auto sample = static_cast<std::int16_t>(std::lround(values[c] * 32767.0));
                const auto bits = static_cast<std::uint16_t>(sample);
                pcm[i * 4 + c * 2] = static_cast<std::uint8_t>(bits & 0xff);
                pcm[i * 4 + c * 2 + 1] = static_cast<std::uint8_t>(bits >> 8);
            }
        }
        const auto bytes = makeAudioFrame(
            sequence, opusRate, 2, static_cast<std::int64_t>(sequence * opusChunk), playAtMs, pcm);
        return std::string(bytes.begin(), bytes.end());
    }
};

std::span<const std::uint8_t> messageBytes(const std::string& message) {
    return {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()};
}

/// Decodes SBO1 frames in order with libopus: interleaved stereo floats.
std::vector<float> decodeOpusFrames(const std::vector<std::string>& frames) {
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(opusRate, 2, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<float> out;
    std::vector<float> chunk(5760 * 2);
    for (const auto& frame : frames) {
        const auto packet = messageBytes(frame).subspan(opusFrameHeaderBytes);
        const int decoded = opus_decode_float(
            decoder, packet.data(), static_cast<opus_int32>(packet.size()), chunk.data(), 5760, 0);
        EXPECT_GT(decoded, 0);
        if (decoded > 0) out.insert(out.end(), chunk.begin(), chunk.begin() + decoded * 2);
    }
    opus_decoder_destroy(decoder);
    return out;
}

/// Frequency of one channel over [from, to) frames, from its rising zero crossings placed
/// between samples by linear interpolation.
double frequencyOf(const std::vector<float>& stereo, int channel, std::size_t from,
                   std::size_t to) {
    std::optional<double> first;
    double last = 0.0;
    int cycles = -1;
    for (std::size_t i = from + 1; i < to; ++i) {
        const float a = stereo[(i - 1) * 2 + channel];
        const float b = stereo[i * 2 + channel];
        if (a < 0.0f && b >= 0.0f) {
            const double at = static_cast<double>(i - 1) + a / (a - b);
            if (!first) first = at;
            last = at;
            ++cycles;
        }
    }
    if (!first || cycles < 1) return 0.0;
    return cycles * static_cast<double>(opusRate) / (last - *first);
}

/// RMS level of one channel over [from, to) frames, in dB relative to full scale.
double levelDb(const std::vector<float>& stereo, int channel, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        const double v = stereo[i * 2 + channel];
        sum += v * v;
    }
    return 10.0 * std::log10(sum / static_cast<double>(to - from));
}

std::uint16_t encoderLookahead() {
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(opusRate, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    opus_encoder_destroy(encoder);
    return static_cast<std::uint16_t>(lookahead);
}

TEST(RelayServerOpus, OneRoomReachesOpusAndPcmListenersAtOnceEncodedOnce) {
    // The listeners are read one after another: each one's queue holds the whole stream.
    auto options = testRelayOptions();
    options.listenerQueueFrames = 256;
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());

    // Three Opus listeners, one that asks for PCM and one that names nothing (an old page).
    std::vector<std::unique_ptr<TestListener>> opusListeners;
    for (int i = 0; i < 3; ++i) {
        opusListeners.push_back(std::make_unique<TestListener>(relay.listenerURL()));
        const auto joined = opusListeners.back()->join(host.roomCode, json{"opus", "pcm"});
        ASSERT_TRUE(joined);
        EXPECT_EQ((*joined)["payload"]["audio"], (json{{"codec", "opus"}, {"bitrate", 128000}}));
    }
    TestListener pcmListener(relay.listenerURL());
    const auto pcmJoined = pcmListener.join(host.roomCode, json{"pcm"});
    ASSERT_TRUE(pcmJoined);
    EXPECT_EQ((*pcmJoined)["payload"]["audio"], (json{{"codec", "pcm"}}));
    TestListener oldListener(relay.listenerURL());
    const auto oldJoined = oldListener.join(host.roomCode);
    ASSERT_TRUE(oldJoined);
    EXPECT_EQ((*oldJoined)["payload"]["audio"], (json{{"codec", "pcm"}}));

    // 2 s of the tone, starting after 0.2 s of silence so that its onset can be timed.
    const StereoTone tone{.onsetFrame = 10 * opusChunk};
    // Frame 50 comes twice: PCM listeners get what the host sent, Opus listeners one packet
    // (a repeat encoded again would garble the stream that follows it).
    constexpr std::uint32_t frameCount = 100;
    constexpr std::uint32_t repeated = 50;
    std::vector<std::string> sent;
    std::vector<std::string> forwarded;
    for (std::uint32_t i = 0; i < frameCount; ++i) {
        sent.push_back(tone.frame(i, 5000.0 + i * 20.0));
        for (int copy = 0; copy < (i == repeated ? 2 : 1); ++copy) {
            ASSERT_TRUE(host.sendFrame(sent.back()));
            forwarded.push_back(sent.back());
        }
    }

    for (auto* listener : {&pcmListener, &oldListener}) {
        for (std::size_t i = 0; i < forwarded.size(); ++i) {
            const auto frame = listener->nextFrame();
            ASSERT_TRUE(frame) << "PCM frame " << i;
            ASSERT_EQ(*frame, forwarded[i]) << "PCM frame " << i << " is not the host's";
        }
    }

    const std::uint16_t lookahead = encoderLookahead();
    std::vector<std::vector<std::string>> received(opusListeners.size());
    for (std::size_t l = 0; l < opusListeners.size(); ++l) {
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            const auto frame = opusListeners[l]->nextFrame();
            ASSERT_TRUE(frame) << "Opus frame " << i << " for listener " << l;
            const auto header = readOpusFrameHeader(messageBytes(*frame));
            ASSERT_TRUE(header) << "frame " << i << " is not SBO1";
            const auto pcm = readAudioFrameHeader(messageBytes(sent[i]));
            EXPECT_EQ(header->version, opusFrameVersion);
            EXPECT_EQ(header->sequence, pcm->sequence);
            EXPECT_EQ(header->framePosition, pcm->framePosition);
            EXPECT_EQ(header->playAtMs, pcm->playAtMs);
            EXPECT_EQ(header->sampleRate, opusRate);
            EXPECT_EQ(header->channels, 2);
            EXPECT_EQ(header->frameCount, opusChunk);
            EXPECT_EQ(header->bitrate, 128000u);
            EXPECT_EQ(header->codecDelay, lookahead);
            // About 128 kbit/s: 320 bytes a 20 ms packet, where the PCM is 3840.
            EXPECT_LT(header->packetBytes, 1000u);
            received[l].push_back(*frame);
        }
    }
    // One encoding, the same message for every Opus listener.
    EXPECT_EQ(received[1], received[0]);
    EXPECT_EQ(received[2], received[0]);
    auto health = relay.health();
    EXPECT_EQ(health["opusFramesEncoded"], frameCount);
    EXPECT_EQ(health["opusEncoders"], 1);

    const auto decoded = decodeOpusFrames(received[0]);
    ASSERT_EQ(decoded.size(), frameCount * opusChunk * 2);
    // Judged from 0.1 s after the onset (the encoder's first frames of a sound settle) to the
    // end. A codec changes no pitch: the frequency is the tone's within what zero crossings
    // over 1.5 s resolve (well under 0.5 Hz), so 1 Hz. The level: Opus codes each band's
    // energy explicitly, finely at 128 kbit/s, so a steady tone keeps its level within a
    // fraction of a dB; 0.5 dB leaves room and still catches a channel at half or double.
    const std::size_t from = tone.onsetFrame + lookahead + opusRate / 10;
    const std::size_t to = frameCount * opusChunk;
    const double expectedLeftDb = 20.0 * std::log10(tone.leftAmplitude / std::sqrt(2.0));
    const double expectedRightDb = 20.0 * std::log10(tone.rightAmplitude / std::sqrt(2.0));
    EXPECT_NEAR(frequencyOf(decoded, 0, from, to), tone.leftHz, 1.0);
    EXPECT_NEAR(frequencyOf(decoded, 1, from, to), tone.rightHz, 1.0);
    EXPECT_NEAR(levelDb(decoded, 0, from, to), expectedLeftDb, 0.5);
    EXPECT_NEAR(levelDb(decoded, 1, from, to), expectedRightDb, 0.5);

    // The decoded tone begins `codecDelay` samples after the sent one: the delay the SBO1
    // header announces, which the page takes off each packet's play-at. Found where the left
    // channel first reaches half the tone's amplitude; a sine gets there within a quarter
    // period (12 samples at 997 Hz) of its start, the codec's pre-echo stays far below.
    std::size_t heardOnset = 0;
    while (heardOnset < to && std::abs(decoded[heardOnset * 2]) < tone.leftAmplitude / 2) {
        ++heardOnset;
    }
    const auto expectedOnset = static_cast<double>(tone.onsetFrame + lookahead);
    EXPECT_NEAR(static_cast<double>(heardOnset), expectedOnset, 24.0)
        << "decoded onset at " << heardOnset << ", sent at " << tone.onsetFrame
        << " with a codec delay of " << lookahead;

    // The Opus listeners go: encoding stops with the last of them.
    for (auto& listener : opusListeners) listener.reset();
    for (int i = 0; i < 200 && relay.health()["opusEncoders"] != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(relay.health()["opusEncoders"], 0);
    ASSERT_TRUE(host.sendFrame(tone.frame(frameCount, 5000.0 + frameCount * 20.0)));
    ASSERT_TRUE(pcmListener.nextFrame());
    EXPECT_EQ(relay.health()["opusFramesEncoded"], frameCount);
}

TEST(RelayServerOpus, AudioOpusCannotCarryReachesOpusListenersAsPcm) {
    struct Format {
        const char* name;
        std::uint32_t rate;
        std::uint8_t channels;
        std::size_t frames;
        bool opus;
    };
    const Format formats[] = {
        // 44.1 kHz is no Opus rate: served as PCM rather than resampled.
        {"44.1 kHz stereo", 44100, 2, 882, false},
        {"48 kHz, 6 channels", 48000, 6, 960, false},
        {"48 kHz, 18.75 ms (no Opus frame length)", 48000, 2, 900, false},
        {"24 kHz mono, 20 ms", 24000, 1, 480, true},
        {"48 kHz stereo, 10 ms", 48000, 2, 480, true},
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.name);
        InProcessRelay relay;
        TestHost host(relay.hostURL());
        ASSERT_TRUE(host.createRoom());
        TestListener listener(relay.listenerURL());
        ASSERT_TRUE(listener.join(host.roomCode, json{"opus", "pcm"}));
        const std::vector<std::uint8_t> pcm(format.frames * format.channels * 2, 0x10);
        const auto bytes = makeAudioFrame(42, format.rate, format.channels, 4200, 777.5, pcm);
        const std::string sent(bytes.begin(), bytes.end());
        ASSERT_TRUE(host.sendFrame(sent));
        const auto frame = listener.nextFrame();
        ASSERT_TRUE(frame);
        if (!format.opus) {
            EXPECT_EQ(*frame, sent);
            EXPECT_EQ(relay.health()["opusFramesEncoded"], 0);
            continue;
        }
        const auto header = readOpusFrameHeader(messageBytes(*frame));
        ASSERT_TRUE(header);
        EXPECT_EQ(header->sampleRate, format.rate);
        EXPECT_EQ(header->channels, format.channels);
        EXPECT_EQ(header->frameCount, format.frames);
        EXPECT_EQ(header->sequence, 42u);
        EXPECT_EQ(header->framePosition, 4200u);
        EXPECT_EQ(header->playAtMs, 777.5);
        EXPECT_EQ(relay.health()["opusFramesEncoded"], 1);
    }
}

TEST(RelayServerOpus, AcceptMustBeAShortListOfCodecNames) {
    InProcessRelay relay;
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    struct Case {
        const char* name;
        json accept;
        const char* codec;  // nullptr: refused
    };
    const Case cases[] = {
        {"a string, not a list", "opus", nullptr},
        {"an empty list", json::array(), nullptr},
        {"a number in the list", json{"opus", 1}, nullptr},
        {"an object", json{{"opus", true}}, nullptr},
        {"a name of 17 bytes", json{"opus", std::string(17, 'x')}, nullptr},
        {"nine names", json{"a", "b", "c", "d", "e", "f", "g", "h", "opus"}, nullptr},
        {"names the relay does not know, and PCM", json{"flac", "pcm"}, "pcm"},
        {"Opus alone", json{"opus"}, "opus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestListener listener(relay.listenerURL());
        const auto answer = listener.join(host.roomCode, c.accept);
        ASSERT_TRUE(answer);
        if (!c.codec) {
            EXPECT_EQ((*answer)["type"], "ERROR");
            EXPECT_EQ((*answer)["payload"]["code"], "BAD_MESSAGE");
            EXPECT_EQ((*answer)["payload"]["message"],
                      "payload.accept must be a list of 1 to 8 codec names, such as [\"opus\", "
                      "\"pcm\"]");
            EXPECT_TRUE(waitForEnd(listener.client(), 5s));
        } else {
            EXPECT_EQ((*answer)["type"], "ROOM_STATE");
            EXPECT_EQ((*answer)["payload"]["audio"]["codec"], c.codec);
        }
    }
}

}  // namespace
}  // namespace velmora::test
