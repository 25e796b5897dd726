/*
 * Turns relay JSON into plain values, with broken input reported through the return value. The
 * strict path parses the bytes, checks the outer object, then lets a reader walk the payload field
 * by field until the first broken rule, whose text becomes the failure. The loose path checks just
 * the outer object and its type, and keeps the parsed JSON so that the PONG and SESSION_ENDED
 * readers can pick out what they need. A loosely read message can also be passed on to strict
 * decoding without a second parse.
 */
#include "relay/IncomingEnvelope.hpp"

#include <cmath>
#include <limits>

namespace velmora {
namespace {

using Json = nlohmann::json;

// Collects the first broken rule; every reader returns false once something is wrong so the
// decoder stops at the first bad value.
class StrictReader {
public:
    // Returns false so that a reader can report and stop in one statement. The message joins path
    // and problem, as in "payload.room.id is missing or not a string".
    bool fail(const std::string& path, std::string_view problem) {
        if (failure.empty()) failure = path + " " + std::string(problem);
        return false;
    }

    // Absent and null both leave the field empty.
    static const Json* valueAt(const Json& object, const char* key) {
        // The returned pointer refers into the object and is valid only while that object lives
        // unchanged.
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return nullptr;
        return &*it;
    }

    bool text(const Json& object, const char* key, const std::string& path,
              std::optional<std::string>& field) {
        const Json* value = valueAt(object, key);
        if (!value) return true;
        if (!value->is_string()) return fail(path + "." + key, "is not a string");
        field = value->get<std::string>();
        return true;
    }

    // Searches directly instead of through valueAt, so that null fails here like a missing key. An
    // empty string passes.
    bool requiredText(const Json& object, const char* key, const std::string& path,
                      std::string& field) {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) {
            return fail(path + "." + key, "is missing or not a string");
        }
        field = it->get<std::string>();
        return true;
    }

    // JSON has one number type; an integer field takes any number with an integral value
    // that fits 64 signed bits.
    bool integer(const Json& object, const char* key, const std::string& path,
                 std::optional<std::int64_t>& field) {
        const Json* value = valueAt(object, key);
        if (!value) return true;
        // The library counts unsigned values as integers too, so they are excluded here and get
        // their own range check below.
        if (value->is_number_integer() && !value->is_number_unsigned()) {
            field = value->get<std::int64_t>();
            return true;
        }
        if (value->is_number_unsigned()) {
            auto number = value->get<std::uint64_t>();
            // 9223372036854775807 passes; one more would turn negative in the signed conversion.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fail(path + "." + key, "does not fit a 64-bit integer");
            }
            field = static_cast<std::int64_t>(number);
            return true;
        }
        if (value->is_number_float()) {
            double number = value->get<double>();
            // 2^63 is the first value above the signed range; it is exact as a double.
            constexpr double limit = 9223372036854775808.0;
            // 3.0 becomes 3 and 3.5 is refused. NaN fails the first comparison because it is
            // unequal to itself. The lower limit is itself allowed, since -2^63 fits. The range
            // must be checked before the cast, which is undefined for values outside it.
            if (std::trunc(number) != number || number < -limit || number >= limit) {
                return fail(path + "." + key, "is not an integer");
            }
            field = static_cast<std::int64_t>(number);
            return true;
        }
        return fail(path + "." + key, "is not a number");
    }

    bool number(const Json& object, const char* key, const std::string& path,
                std::optional<double>& field) {
        const Json* value = valueAt(object, key);
        if (!value) return true;
        if (!value->is_number()) return fail(path + "." + key, "is not a number");
        field = value->get<double>();
        return true;
    }

    // Takes the value itself rather than a parent and key, so list elements and the single
    // participant share it. The summary is built locally and moved out only once complete, leaving
    // the field untouched on failure.
    bool participant(const Json& value, const std::string& path,
                     std::optional<ParticipantSummary>& field) {
        if (!value.is_object()) return fail(path, "is not an object");
        ParticipantSummary summary;
        if (!requiredText(value, "id", path, summary.id)) return false;
        if (!text(value, "role", path, summary.role)) return false;
        if (!text(value, "connectionStatus", path, summary.connectionStatus)) return false;
        field = std::move(summary);
        return true;
    }

    bool room(const Json& object, const std::string& path,
              std::optional<IncomingEnvelope::Payload::Room>& field) {
        const Json* value = valueAt(object, "room");
        if (!value) return true;
        std::string roomPath = path + ".room";
        if (!value->is_object()) return fail(roomPath, "is not an object");
        IncomingEnvelope::Payload::Room room;
        if (!requiredText(*value, "id", roomPath, room.id)) return false;
        if (!requiredText(*value, "code", roomPath, room.code)) return false;
        field = std::move(room);
        return true;
    }

    // An absent list stays empty, while an empty array gives a present list with no entries; the
    // link code rebuilds its listeners only in the second case.
    bool participants(const Json& object, const std::string& path,
                      std::optional<std::vector<ParticipantSummary>>& field) {
        const Json* value = valueAt(object, "participants");
        if (!value) return true;
        std::string listPath = path + ".participants";
        if (!value->is_array()) return fail(listPath, "is not an array");
        std::vector<ParticipantSummary> list;
        list.reserve(value->size());
        for (std::size_t i = 0; i < value->size(); ++i) {
            std::optional<ParticipantSummary> element;
            // The index goes into the path, so a bad third entry is reported under
            // "payload.participants[2]". A null entry is refused as not an object.
            if (!participant((*value)[i], listPath + "[" + std::to_string(i) + "]", element)) {
                return false;
            }
            list.push_back(std::move(*element));
        }
        field = std::move(list);
        return true;
    }

    // The order of the reads decides which problem is reported when several fields are bad. Fields
    // read before a failure stay filled, so the caller must drop the payload when this returns
    // false.
    bool payload(const Json& object, IncomingEnvelope::Payload& payload) {
        const std::string path = "payload";
        if (!text(object, "participantId", path, payload.participantId)) return false;
        if (!integer(object, "protocolVersion", path, payload.protocolVersion)) return false;
        if (!room(object, path, payload.room)) return false;
        if (!text(object, "code", path, payload.code)) return false;
        if (!text(object, "message", path, payload.message)) return false;
        if (!text(object, "resumeToken", path, payload.resumeToken)) return false;
        if (!number(object, "reconnectGraceMs", path, payload.reconnectGraceMs)) return false;
        if (!participants(object, path, payload.participants)) return false;
        // Null has to be filtered out here, because participant() would refuse it as not an
        // object.
        if (const Json* value = valueAt(object, "participant")) {
            if (!participant(*value, path + ".participant", payload.participant)) return false;
        }
        return text(object, "reason", path, payload.reason);
    }

    std::string failure;
};

DecodedEnvelope undecodable(std::string_view problem) {
    return {std::nullopt, "Undecodable relay message: " + std::string(problem)};
}

std::optional<Json> parseJSON(std::string_view bytes) {
    // The last argument turns exceptions off; a syntax error then yields a discarded value instead
    // of a throw.
    Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace

bool ParticipantSummary::isConnectedListener() const {
    // An empty optional compares unequal to any string, which is how a missing role or status
    // counts as a connected listener.
    return role != "host" && connectionStatus != "disconnected";
}

DecodedEnvelope decodeIncomingEnvelope(std::string_view bytes) {
    std::optional<Json> parsed = parseJSON(bytes);
    if (!parsed) return undecodable("not valid UTF-8 JSON");
    return decodeParsedEnvelope(*parsed);
}

DecodedEnvelope decodeParsedEnvelope(const nlohmann::json& message) {
    if (!message.is_object()) return undecodable("not a JSON object");
    auto type = message.find("type");
    if (type == message.end() || !type->is_string()) {
        return undecodable("type is missing or not a string");
    }
    auto payload = message.find("payload");
    if (payload == message.end() || !payload->is_object()) {
        return undecodable("payload is missing or not an object");
    }
    IncomingEnvelope envelope;
    envelope.type = type->get<std::string>();
    StrictReader reader;
    // The failure text is copied into the result before the reader that owns it goes out of scope.
    if (!reader.payload(*payload, envelope.payload)) return undecodable(reader.failure);
    return {std::move(envelope), {}};
}

// A default replaces only an absent value; an empty string from the relay is kept as it is.
RelayRefusal relayRefusal(const IncomingEnvelope::Payload& payload) {
    return {payload.code.value_or("ERROR"),
            payload.message.value_or("The relay refused the request.")};
}

std::optional<LooseMessage> readLooseMessage(std::string_view bytes) {
    std::optional<Json> parsed = parseJSON(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string()) return std::nullopt;
    // Copied before the parsed object is moved away, since the iterator points into that object.
    std::string typeText = type->get<std::string>();
    return LooseMessage{std::move(typeText), std::move(*parsed)};
}

std::optional<PongTimes> readPongTimes(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    auto payload = message.find("payload");
    if (payload == message.end() || !payload->is_object()) return std::nullopt;
    // Integers are accepted and converted to double; null and numeric strings are not.
    auto read = [&](const char* key) -> std::optional<double> {
        auto it = payload->find(key);
        if (it == payload->end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    auto t1 = read("t1");
    auto t2 = read("t2");
    auto t3 = read("t3");
    if (!t1 || !t2 || !t3) return std::nullopt;
    return PongTimes{*t1, *t2, *t3};
}

// Falls back at every level instead of failing, so a SESSION_ENDED with a malformed payload still
// ends the session.
std::string readSessionEndedReason(const nlohmann::json& message) {
    if (message.is_object()) {
        auto payload = message.find("payload");
        if (payload != message.end() && payload->is_object()) {
            auto reason = payload->find("reason");
            if (reason != payload->end() && reason->is_string()) return reason->get<std::string>();
        }
    }
    return "unknown";
}

}  // namespace velmora
