/*
 * Runs workerMessageViolations() over one table of good and bad messages. The builders make
 * well-formed messages, and most bad cases are one of these with a single change applied by
 * modified(), so the reported problem can be traced to that change. The loop at the end wants no
 * problem where a case names none, and otherwise at least one whose text contains the named part.
 */
#include "support/WorkerMessageCheck.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>

namespace velmora {
namespace {

using nlohmann::ordered_json;

// ordered_json keeps insertion order, so the order of these assignments is the order on the wire:
// from and room have to be set before sentAt. The UUID in the id has 4 at index 14 and a at index
// 19, as version 4 requires.
ordered_json envelope(const std::string& type, ordered_json payload, bool withIds = false) {
    ordered_json message;
    message["v"] = 1;
    message["id"] = "mac-0f8fad5b-d9cb-469f-a165-70867728950e";
    message["type"] = type;
    if (withIds) {
        message["from"] = "participant-1";
        message["room"] = "room-1";
    }
    message["sentAt"] = 81234.567;
    message["payload"] = std::move(payload);
    return message;
}

ordered_json hello(bool withIds = false) {
    ordered_json payload;
    payload["clientVersion"] = "macos-host-0.1.0";
    payload["platform"] = "unknown";
    payload["displayName"] = "Velmora for Mac";
    return envelope("HELLO", payload, withIds);
}

ordered_json createRoom() {
    ordered_json media;
    media["kind"] = "device-host";
    media["id"] = "mac-system-audio";
    media["title"] = "Device Host";
    media["subtitle"] = "Mac system audio \xc2\xb7 synchronized source";
    media["hasVideo"] = false;
    ordered_json payload;
    payload["name"] = "Mac Audio";
    payload["privacy"] = "private";
    payload["collaborativeControls"] = false;
    payload["media"] = media;
    return envelope("CREATE_ROOM", payload, true);
}

// 9999 passes because syncErrorMs and roundTripTimeMs are only checked to be numbers, whereas
// jitterMs and bufferMs must be zero.
ordered_json report() {
    ordered_json payload;
    payload["syncErrorMs"] = 9999;
    payload["roundTripTimeMs"] = 0;
    payload["jitterMs"] = 0;
    payload["bufferMs"] = 0;
    payload["outputMode"] = "system-audio";
    return envelope("CLOCK_SYNC_REPORT", payload, true);
}

// Two ties hold this message together: the id ends in seq (3), and sentAt equals t1 (500.25).
// Changing one side alone makes it a bad message.
ordered_json ping() {
    return {{"v", 1},
            {"id", "mac-ping-3"},
            {"type", "PING"},
            {"sentAt", 500.25},
            {"payload", {{"t1", 500.25}, {"seq", 3}}}};
}

// Starting from zeros leaves the reserved bytes and the position at 20 valid, and makes byte 4
// alone spell version 2 in little-endian order. The magic must have at least four characters. The
// PCM size is not tied to the channels, so a case can ask for 2 channels and 6 bytes, which is one
// and a half frames.
std::string frame(const char* magic, unsigned char channels, std::size_t pcmBytes) {
    std::string bytes(36 + pcmBytes, '\0');
    std::memcpy(bytes.data(), magic, 4);
    bytes[4] = 2;
    bytes[16] = static_cast<char>(channels);
    const double playAt = 12345.5;
    std::memcpy(bytes.data() + 28, &playAt, sizeof playAt);
    return bytes;
}

struct Case {
    const char* name;
    bool binary;
    std::string data;
    /// Part of the expected problem; empty when the message is well formed.
    std::string problem;
};

// Takes the message by value, so the change touches only this copy, and turns it into text after
// the change.
std::string modified(ordered_json message, const std::function<void(ordered_json&)>& change) {
    change(message);
    return message.dump();
}

TEST(WorkerMessageCheck, AcceptsWellFormedMessagesAndNamesWhatIsWrong) {
    const Case cases[] = {
        {"HELLO before WELCOME", false, hello().dump(), ""},
        {"HELLO on a reconnection", false, hello(true).dump(), ""},
        {"CREATE_ROOM", false, createRoom().dump(), ""},
        {"RESUME_SESSION", false,
         envelope("RESUME_SESSION", {{"resumeToken", "t"}, {"roomCode", "QX7K2M"}}, true).dump(),
         ""},
        {"CLOCK_SYNC_REPORT", false, report().dump(), ""},
        {"LEAVE", false, envelope("LEAVE", {{"reason", "host-ended"}}, true).dump(), ""},
        {"PING", false, ping().dump(), ""},
        {"stereo audio frame", true, frame("SBP1", 2, 3840), ""},
        {"from written as null", false, modified(hello(), [](auto& m) { m["from"] = nullptr; }),
         "from must be a string"},
        {"keys out of order", false, modified(hello(), [](auto& m) { m.erase("v"), m["v"] = 1; }),
         "keys are"},
        {"upper-case UUID", false,
         modified(hello(), [](auto& m) { m["id"] = "mac-0F8FAD5B-D9CB-469F-A165-70867728950E"; }),
         "version 4 UUID"},
        {"version 1 UUID", false,
         modified(hello(), [](auto& m) { m["id"] = "mac-0f8fad5b-d9cb-169f-a165-70867728950e"; }),
         "version 4 UUID"},
        {"v as a real number", false, modified(hello(), [](auto& m) { m["v"] = 1.0; }),
         "v must be 1"},
        {"payload keys out of order", false,
         modified(hello(),
                  [](auto& m) {
                      // Erasing the key and adding it again moves it to the end. The new value is
                      // still a valid version, so only the order is wrong.
                      m["payload"].erase("clientVersion");
                      m["payload"]["clientVersion"] = "macos-host-1";
                  }),
         "HELLO.payload keys are"},
        {"subtitle without the middle dot", false,
         modified(createRoom(),
                  [](auto& m) {
                      // A full stop stands in for the two bytes of the middle dot; the rest of the
                      // text is as required.
                      m["payload"]["media"]["subtitle"] = "Mac system audio . synchronized source";
                  }),
         "subtitle"},
        {"report with jitter", false,
         modified(report(), [](auto& m) { m["payload"]["jitterMs"] = 1.5; }), "jitterMs must be 0"},
        {"PING id not matching seq", false,
         modified(ping(), [](auto& m) { m["id"] = "mac-ping-4"; }), "mac-ping-"},
        {"PING with from", false, modified(ping(), [](auto& m) { m["from"] = "p"; }),
         "must not have from"},
        {"PING t1 not the sentAt reading", false,
         modified(ping(), [](auto& m) { m["payload"]["t1"] = 1.0; }), "same reading"},
        {"unknown type", false, envelope("HELO", ordered_json::object()).dump(), "unknown"},
        {"not JSON", false, "{nope", "not a JSON object"},
        {"audio frame with a wrong magic", true, frame("SBP2", 2, 8), "magic"},
        {"audio frame with half a frame", true, frame("SBP1", 2, 6), "whole frames"},
        {"audio frame without channels", true, frame("SBP1", 0, 8), "at least one channel"},
        {"truncated audio frame", true, std::string("SBP1", 4), "shorter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problems = workerMessageViolations(c.binary, c.data);
        if (c.problem.empty()) {
            // The streamed text is evaluated only when the expectation fails, and then the list
            // has a first element for front() to return.
            EXPECT_TRUE(problems.empty()) << problems.front();
            continue;
        }
        // A failed ASSERT leaves the whole test, so front() below is not reached with an empty
        // list, and the remaining cases do not run.
        ASSERT_FALSE(problems.empty());
        bool named = false;
        // One change can break more than one rule, so a match anywhere in the list is enough.
        for (const auto& problem : problems) named |= problem.find(c.problem) != std::string::npos;
        EXPECT_TRUE(named) << problems.front();
    }
}

}  // namespace
}  // namespace velmora
