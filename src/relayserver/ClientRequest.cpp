/*
 * Turns a connection's text messages into typed requests and screens a host's binary audio frames
 * before they are forwarded. readClientRequest picks a branch by the type string, and the small
 * readers fill the request's fields in place, stopping at the first one that fails. checkHostFrame
 * orders its tests so that the later arithmetic can rely on the earlier ones: the channel count is
 * known to be non-zero before anything is divided by it. Nothing is kept between calls, and
 * whether a request suits the connection's side or stage is not judged here.
 */
#include "relayserver/ClientRequest.hpp"

#include <algorithm>
#include <cmath>

#include "relay/IncomingEnvelope.hpp"

namespace velmora {
namespace {

using Json = nlohmann::json;

// Compared with std::string::size(), so it counts bytes of UTF-8, not characters: a code of 100
// two-byte letters is 200 bytes long and is refused.
constexpr std::size_t maxCodeOrTokenBytes = 128;
// The error text in readAccept spells this number out, so the two have to change together.
constexpr std::size_t maxAcceptedCodecs = 8;
constexpr std::size_t maxCodecNameBytes = 16;

RequestProblem badMessage(std::string message) {
    return {std::string(RelayErrorCode::badMessage), std::move(message)};
}

// An empty `request` is what marks a failure; on success the problem is left with empty strings.
ReadRequest failed(RequestProblem problem) { return {std::nullopt, std::move(problem)}; }

// A required short string field; false (with `problem` set) when absent or wrong.
bool readShortText(const Json& payload, const char* key, std::string& out,
                   RequestProblem& problem) {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) {
        problem = badMessage(std::string("payload.") + key + " must be a string");
        return false;
    }
    // Taken by reference so that an over-long string is measured without being copied. An empty
    // string passes: only the type and the upper length are judged.
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > maxCodeOrTokenBytes) {
        problem = badMessage(std::string("payload.") + key + " is too long");
        return false;
    }
    out = text;
    return true;
}

// An optional finite number; false when present and not one.
bool readOptionalNumber(const Json& payload, const char* key, double& out,
                        RequestProblem& problem) {
    const auto it = payload.find(key);
    // An explicit null counts as absent, so `out` keeps the default its caller gave it.
    if (it == payload.end() || it->is_null()) return true;
    // The type test has to come first: get<double>() throws on a JSON string, and bad input must
    // come back as a problem, not as an exception.
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
        problem = badMessage(std::string("payload.") + key + " must be a finite number");
        return false;
    }
    out = it->get<double>();
    return true;
}

// JOIN_ROOM's optional `accept`: the codecs the listener can play. Names the relay does not
// know are let through, so a page may list a codec a later relay sends; absent means PCM alone.
bool readAccept(const Json& payload, bool& acceptsOpus, RequestProblem& problem) {
    const auto it = payload.find("accept");
    if (it == payload.end() || it->is_null()) return true;
    // The size is tested before the names, so a huge list is refused without being walked. Within
    // the lambda is_string() guards get_ref, which throws on any other type.
    const bool listOk = it->is_array() && !it->empty() && it->size() <= maxAcceptedCodecs &&
                        std::all_of(it->begin(), it->end(), [](const Json& name) {
                            return name.is_string() &&
                                   name.get_ref<const std::string&>().size() <= maxCodecNameBytes;
                        });
    if (!listOk) {
        problem = badMessage(
            "payload.accept must be a list of 1 to 8 codec names, such as [\"opus\", \"pcm\"]");
        return false;
    }
    // The match is exact and case-sensitive: ["pcm", "opus"] sets the flag, ["Opus"] is a valid
    // list but leaves the listener on PCM.
    acceptsOpus = std::any_of(it->begin(), it->end(), [](const Json& name) {
        return name.get_ref<const std::string&>() == "opus";
    });
    return true;
}

}  // namespace

ReadRequest readClientRequest(std::string_view text) {
    // Has to live until the function returns, because `payload` below is a reference into it.
    const auto message = readLooseMessage(text);
    if (!message) return failed(badMessage("A message must be a JSON object with a string type."));
    const auto payloadIt = message->object.find("payload");
    // Needed even by types that carry no fields, so {"type":"LEAVE"} alone is a BAD_MESSAGE. As
    // this runs before the type is compared, an unknown type without a payload gets BAD_MESSAGE
    // too, not UNKNOWN_TYPE.
    if (payloadIt == message->object.end() || !payloadIt->is_object()) {
        return failed(badMessage("payload must be an object"));
    }
    const Json& payload = *payloadIt;
    const std::string& type = message->type;

    ClientRequest request;
    RequestProblem problem;
    if (type == MessageType::hello) {
        request.kind = ClientRequest::Kind::hello;
    } else if (type == MessageType::createRoom) {
        request.kind = ClientRequest::Kind::createRoom;
    } else if (type == MessageType::resumeSession) {
        request.kind = ClientRequest::Kind::resumeSession;
        // The || stops at the first bad field, so `problem` names that one; the half-filled
        // request is dropped.
        if (!readShortText(payload, "resumeToken", request.resumeToken, problem) ||
            !readShortText(payload, "roomCode", request.roomCode, problem)) {
            return failed(problem);
        }
    } else if (type == ListenerMessageType::joinRoom) {
        request.kind = ClientRequest::Kind::joinRoom;
        if (!readShortText(payload, "code", request.roomCode, problem) ||
            !readAccept(payload, request.acceptsOpus, problem)) {
            return failed(problem);
        }
    } else if (type == MessageType::ping) {
        request.kind = ClientRequest::Kind::ping;
        const auto t1 = payload.find("t1");
        // Unlike the report's numbers, t1 is required: absent and null both fail.
        if (t1 == payload.end() || !t1->is_number() || !std::isfinite(t1->get<double>())) {
            return failed(badMessage("payload.t1 must be a finite number"));
        }
        request.t1 = t1->get<double>();
        const auto seq = payload.find("seq");
        if (seq != payload.end() && !seq->is_null()) {
            // Goes by how the number was written: 3 is an integer, 3.0 is parsed as floating point
            // and refused.
            if (!seq->is_number_integer())
                return failed(badMessage("payload.seq must be an integer"));
            request.seq = seq->get<std::int64_t>();
        }
    } else if (type == MessageType::clockSyncReport) {
        request.kind = ClientRequest::Kind::clockSyncReport;
        auto& report = request.report;
        if (!readOptionalNumber(payload, "syncErrorMs", report.syncErrorMs, problem) ||
            !readOptionalNumber(payload, "roundTripTimeMs", report.roundTripTimeMs, problem) ||
            !readOptionalNumber(payload, "jitterMs", report.jitterMs, problem) ||
            !readOptionalNumber(payload, "bufferMs", report.bufferMs, problem)) {
            return failed(problem);
        }
        const auto mode = payload.find("outputMode");
        if (mode != payload.end() && !mode->is_null()) {
            if (!mode->is_string() || mode->get_ref<const std::string&>().size() > 64) {
                return failed(badMessage("payload.outputMode must be a short string"));
            }
            report.outputMode = mode->get<std::string>();
        }
    } else if (type == MessageType::leave) {
        request.kind = ClientRequest::Kind::leave;
    } else {
        return failed({std::string(RelayErrorCode::unknownType),
                       "The relay does not know this message type."});
    }
    return {std::move(request), {}};
}

CheckedFrame checkHostFrame(std::span<const std::uint8_t> frame) {
    auto bad = [](std::string message) {
        return CheckedFrame{std::nullopt,
                            {std::string(RelayErrorCode::badFrame), std::move(message)}};
    };
    const auto header = readAudioFrameHeader(frame);
    if (!header) return bad("An audio frame starts with a 36-byte SBP1 header.");
    // The fields below are judged only once the version is known to be the one this relay
    // forwards.
    if (header->version != audioFrameVersion) return bad("Only SBP1 version 2 is forwarded.");
    if (header->channels < 1 || header->channels > maxForwardedChannels) {
        return bad("An audio frame has 1 to 8 channels.");
    }
    if (header->sampleRate < minForwardedSampleRate ||
        header->sampleRate > maxForwardedSampleRate) {
        return bad("An audio frame's rate is 8000 to 192000 Hz.");
    }
    // One sample frame is two bytes per channel. In stereo that is 4 bytes, so 3840 bytes pass as
    // 960 sample frames, while 3842 leave half a sample frame over and are refused.
    if (header->pcmBytes % (std::size_t{header->channels} * 2) != 0) {
        return bad("An audio frame holds whole frames of 16-bit samples.");
    }
    // A listener places every frame by its play-at time: one that is not a number would be
    // scheduled nowhere, and an empty frame plays nothing while it moves the listener's clock.
    if (!std::isfinite(header->playAtMs)) {
        return bad("An audio frame's play-at time is a finite number of milliseconds.");
    }
    if (header->pcmBytes == 0) return bad("An audio frame carries at least one sample frame.");
    // Hosts send 20 ms a frame; twice that is room enough. Without a bound one "frame" could
    // carry seconds of audio in a message as large as the relay takes, to every listener.
    const std::size_t sampleFrames = header->pcmBytes / (std::size_t{header->channels} * 2);
    // Both sides are multiplied out instead of dividing, so no rounding blurs the limit. At 48000
    // Hz the right side is 1920000: 1920 sample frames, exactly 40 ms, pass and 1921 do not.
    if (sampleFrames * 1000 > std::size_t{header->sampleRate} * maxForwardedFrameMs) {
        return bad("An audio frame holds at most 40 ms of audio.");
    }
    return {header, {}};
}

}  // namespace velmora
