/*
 * Judges one message against the wire format and returns each departure as a sentence, so a single
 * broken message can yield several. workerMessageViolations() creates a Checker, picks a path by
 * the binary flag and the "type" text, and passes the Checker down by reference for the checks to
 * add to. Text that is not a PING goes through checkEnvelope(), which hands its payload on to
 * checkPayload(). A check returns early when the part it would look into is missing or of the
 * wrong kind.
 */
#include "support/WorkerMessageCheck.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace velmora {
namespace {

using nlohmann::ordered_json;

// Gathers problems without throwing or stopping, so one failure does not hide the next. The list
// follows the order in which the checks ran.
class Checker {
public:
    std::vector<std::string> problems;

    // Both arguments are evaluated before the call, so a condition that reads through an iterator
    // has to compare it with end() first, in the same && chain.
    void require(bool condition, const std::string& problem) {
        if (!condition) problems.push_back(problem);
    }

    // The object's keys, exactly and in this order.
    void keysInOrder(const ordered_json& object, std::initializer_list<const char*> keys,
                     const std::string& where) {
        // ordered_json keeps the keys as they stood in the text, where the default json type would
        // sort them and hide a misplaced one. Comparing whole lists catches a missing, an extra
        // and a moved key in one step.
        std::vector<std::string> actual;
        for (const auto& item : object.items()) actual.push_back(item.key());
        const std::vector<std::string> expected(keys.begin(), keys.end());
        if (actual != expected) {
            problems.push_back(where + " keys are " + ordered_json(actual).dump() + ", expected " +
                               ordered_json(expected).dump());
        }
    }

    // The kind is compared as well as the value because the library treats 1 and 1.0 as equal. A
    // missing key is reported like a wrong value.
    void equals(const ordered_json& object, const char* key, const ordered_json& expected,
                const std::string& where) {
        // The parser stores a plain 1 as unsigned while the 1 passed in is signed, so their type()
        // differs; is_number_integer() is true for both.
        const auto it = object.find(key);
        // An integer must come as an integer (1, not 1.0); other kinds must match exactly.
        const bool sameKind = expected.is_number_integer()
                                  ? it != object.end() && it->is_number_integer()
                                  : it != object.end() && it->type() == expected.type();
        // sameKind is false for a missing key, so *it is not read at end().
        if (!sameKind || *it != expected) {
            problems.push_back(where + "." + key + " must be " + expected.dump());
        }
    }

    void isString(const ordered_json& object, const char* key, const std::string& where) {
        const auto it = object.find(key);
        require(it != object.end() && it->is_string(), where + "." + key + " must be a string");
    }

    void isNumber(const ordered_json& object, const char* key, const std::string& where) {
        const auto it = object.find(key);
        require(it != object.end() && it->is_number(), where + "." + key + " must be a number");
    }
};

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A version 4 UUID in its canonical lower-case form.
bool isLowerCaseUuidV4(std::string_view text) {
    // The length test comes first because the fixed indices below need all 36 characters.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isLowerHex(text[i])) return false;
    }
    // Index 14 is the version digit and index 19 the variant, whose two top bits are binary 10,
    // hence 8, 9, a or b. In "0f8fad5b-d9cb-469f-a165-70867728950e" they are 4 and a.
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// A PING does not pass through checkEnvelope(): its id comes from a counter instead of a UUID, and
// it must not carry from or room.
void checkPing(const ordered_json& message, Checker& check) {
    for (const char* key : {"from", "room"}) {
        check.require(!message.contains(key), std::string("PING must not have ") + key);
    }
    check.equals(message, "v", 1, "PING");
    const auto id = message.find("id");
    const bool idIsText = id != message.end() && id->is_string();
    check.require(idIsText, "PING.id must be a string");
    check.isNumber(message, "sentAt", "PING");
    const auto payload = message.find("payload");
    if (payload == message.end() || !payload->is_object()) {
        check.require(false, "PING.payload must be an object");
        return;
    }
    check.isNumber(*payload, "t1", "PING.payload");
    const auto seq = payload->find("seq");
    // The parser gives a non-negative integer the unsigned kind. A negative one is signed and
    // fails the >= 0 test, and 3.0 is no integer at all.
    const bool seqOk = seq != payload->end() &&
                       (seq->is_number_unsigned() || (seq->is_number_integer() && *seq >= 0));
    check.require(seqOk, "PING.payload.seq must be a non-negative integer");
    // Compared only when both parts passed, since a bad one is already reported and could not be
    // read here. With seq 3 the id must be "mac-ping-3".
    if (idIsText && seqOk) {
        check.require(id->get<std::string>() == "mac-ping-" + std::to_string(seq->get<long long>()),
                      "PING.id must be \"mac-ping-\" followed by seq");
    }
    const auto sentAt = message.find("sentAt");
    const auto t1 = payload->find("t1");
    // Exact comparison of doubles works because the same decimal text parses to the same double. A
    // missing number was reported above, so it adds nothing here.
    if (sentAt != message.end() && sentAt->is_number() && t1 != payload->end() && t1->is_number()) {
        check.require(sentAt->get<double>() == t1->get<double>(),
                      "PING.sentAt and payload.t1 must be the same reading");
    }
}

// The payload must already be known to be an object, which checkEnvelope() sees to before the
// call.
void checkPayload(const std::string& type, const ordered_json& payload, Checker& check) {
    const std::string where = type + ".payload";
    if (type == "HELLO") {
        check.keysInOrder(payload, {"clientVersion", "platform", "displayName"}, where);
        // rfind() with position 0 tests only the start of the text. The prefix has 11 characters,
        // so a longer text has at least one character of version; "macos-host-" alone fails.
        const auto version = payload.find("clientVersion");
        check.require(version != payload.end() && version->is_string() &&
                          version->get<std::string>().rfind("macos-host-", 0) == 0 &&
                          version->get<std::string>().size() > 11,
                      where + ".clientVersion must be \"macos-host-\" and a version");
        check.equals(payload, "platform", "unknown", where);
        check.equals(payload, "displayName", "Velmora for Mac", where);
    } else if (type == "CREATE_ROOM") {
        check.keysInOrder(payload, {"name", "privacy", "collaborativeControls", "media"}, where);
        check.equals(payload, "name", "Mac Audio", where);
        check.equals(payload, "privacy", "private", where);
        check.equals(payload, "collaborativeControls", false, where);
        const auto media = payload.find("media");
        // Leaves here so that a missing media gives one problem and not one more for each of its
        // fields.
        if (media == payload.end() || !media->is_object()) {
            check.require(false, where + ".media must be an object");
            return;
        }
        const std::string mediaWhere = where + ".media";
        check.keysInOrder(*media, {"kind", "id", "title", "subtitle", "hasVideo"}, mediaWhere);
        check.equals(*media, "kind", "device-host", mediaWhere);
        check.equals(*media, "id", "mac-system-audio", mediaWhere);
        check.equals(*media, "title", "Device Host", mediaWhere);
        // \xc2\xb7 is the middle dot in UTF-8; any other byte sequence in its place fails.
        check.equals(*media, "subtitle", "Mac system audio \xc2\xb7 synchronized source",
                     mediaWhere);
        check.equals(*media, "hasVideo", false, mediaWhere);
    } else if (type == "RESUME_SESSION") {
        check.keysInOrder(payload, {"resumeToken", "roomCode"}, where);
        check.isString(payload, "resumeToken", where);
        check.isString(payload, "roomCode", where);
    } else if (type == "CLOCK_SYNC_REPORT") {
        check.keysInOrder(payload,
                          {"syncErrorMs", "roundTripTimeMs", "jitterMs", "bufferMs", "outputMode"},
                          where);
        check.isNumber(payload, "syncErrorMs", where);
        check.isNumber(payload, "roundTripTimeMs", where);
        // Read as a double, so both 0 and 0.0 pass, where equals() with an integer 0 would turn
        // 0.0 away.
        for (const char* key : {"jitterMs", "bufferMs"}) {
            const auto it = payload.find(key);
            check.require(it != payload.end() && it->is_number() && it->get<double>() == 0.0,
                          where + "." + key + " must be 0");
        }
        check.equals(payload, "outputMode", "system-audio", where);
    } else if (type == "LEAVE") {
        check.keysInOrder(payload, {"reason"}, where);
        check.equals(payload, "reason", "host-ended", where);
    } else {
        check.require(false, "unknown worker message type \"" + type + "\"");
    }
}

void checkEnvelope(const ordered_json& message, const std::string& type, Checker& check) {
    std::initializer_list<const char*> order = {"v", "id", "type", "sentAt", "payload"};
    // contains() is true for a key whose value is null, so a null from selects the key order that
    // includes from and then fails isString() below.
    const bool hasFrom = message.contains("from");
    const bool hasRoom = message.contains("room");
    if (hasFrom && hasRoom) {
        check.keysInOrder(message, {"v", "id", "type", "from", "room", "sentAt", "payload"}, type);
    } else if (hasFrom) {
        check.keysInOrder(message, {"v", "id", "type", "from", "sentAt", "payload"}, type);
    } else if (hasRoom) {
        check.keysInOrder(message, {"v", "id", "type", "room", "sentAt", "payload"}, type);
    } else {
        check.keysInOrder(message, order, type);
    }
    check.equals(message, "v", 1, type);
    const auto id = message.find("id");
    // The order of these tests matters: the prefix proves there are at least four characters, and
    // substr(4) throws on a shorter text.
    check.require(
        id != message.end() && id->is_string() && id->get<std::string>().rfind("mac-", 0) == 0 &&
            isLowerCaseUuidV4(std::string_view(id->get_ref<const std::string&>()).substr(4)),
        type + ".id must be \"mac-\" and a lower-case version 4 UUID");
    if (hasFrom) check.isString(message, "from", type);
    if (hasRoom) check.isString(message, "room", type);
    check.isNumber(message, "sentAt", type);
    const auto payload = message.find("payload");
    if (payload == message.end() || !payload->is_object()) {
        check.require(false, type + ".payload must be an object");
        return;
    }
    checkPayload(type, *payload, check);
}

// Built from single bytes, so offset needs no alignment. The caller must know that sizeof(T) bytes
// exist from offset on. The bytes 02 00 00 00 give 2.
template <typename T>
T readLittleEndian(std::string_view data, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over
        // the higher bytes.
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[offset + i]))
                 << (8 * i);
    }
    T result;
    // Copies the bit pattern, which is what turns eight bytes back into a double; a cast would
    // convert the integer's value instead.
    std::memcpy(&result, &value, sizeof(T));
    return result;
}

void checkAudioFrame(std::string_view data, Checker& check) {
    // The reads below use fixed offsets, the furthest being the 8-byte time at 28, which ends at
    // 36. A shorter frame is not looked at further.
    if (data.size() < 36) {
        check.require(false, "audio frame shorter than its 36-byte header");
        return;
    }
    check.require(data.substr(0, 4) == "SBP1", "audio frame magic must be \"SBP1\"");
    check.require(readLittleEndian<std::uint32_t>(data, 4) == 2, "audio frame version must be 2");
    const auto channels = static_cast<unsigned char>(data[16]);
    check.require(channels >= 1, "audio frame must have at least one channel");
    check.require(data[17] == 0 && data[18] == 0 && data[19] == 0,
                  "audio frame reserved bytes must be zero");
    check.require(readLittleEndian<std::int64_t>(data, 20) >= 0,
                  "audio frame position must not be negative");
    check.require(std::isfinite(readLittleEndian<double>(data, 28)),
                  "audio frame play-at time must be finite");
    // Keeps the remainder from dividing by zero. A sample takes 2 bytes, so two channels make a
    // 4-byte frame: 3840 bytes of PCM pass, 6 leave 2 over and fail, and a header without PCM
    // passes.
    if (channels >= 1) {
        check.require((data.size() - 36) % (channels * 2u) == 0,
                      "audio frame PCM must hold whole frames");
    }
}

}  // namespace

std::vector<std::string> workerMessageViolations(bool binary, std::string_view data) {
    Checker check;
    if (binary) {
        checkAudioFrame(data, check);
        return check.problems;
    }
    // With exceptions turned off, text that does not parse gives a discarded value, for which
    // is_object() is false. Broken JSON and a bare array or number therefore end in the same
    // problem.
    const auto message = ordered_json::parse(data, nullptr, false);
    if (!message.is_object()) {
        check.require(false, "text message is not a JSON object");
        return check.problems;
    }
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) {
        check.require(false, "message has no string \"type\"");
        return check.problems;
    }
    if (type->get<std::string>() == "PING") {
        checkPing(message, check);
    } else {
        checkEnvelope(message, type->get<std::string>(), check);
    }
    return check.problems;
}

}  // namespace velmora
