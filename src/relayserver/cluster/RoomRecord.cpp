/*
 * Turns room records, room events and listener reports into JSON text and back, builds the
 * subjects they travel on, and shifts the play-at time inside a binary audio frame. The encoders
 * write what they are given without checking it. The decoders parse to a JSON object, check types,
 * lengths, characters and ranges, and return nothing at the first violation, so a caller never
 * sees a half-filled result. No state is kept between calls. A key or rule changed in an encoder
 * must be matched in its decoder, or relays will drop each other's messages.
 */
#include "relayserver/cluster/RoomRecord.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>

#include "relay/AudioFrame.hpp"
#include "relayserver/ClientRequest.hpp"

namespace velmora {
namespace {

using nlohmann::json;

/// Room ids and node names end up in subjects: only characters that cannot change what a
/// subject means (no '.', '*', '>' or spaces).
bool isSubjectToken(std::string_view text, std::size_t maxLength) {
    if (text.empty() || text.size() > maxLength) return false;
    for (const char c : text) {
        // The ranges are spelled out, so the locale plays no part and bytes outside ASCII are
        // refused.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<json> parseObject(std::string_view text) {
    // The false argument turns parse exceptions off: bad text gives a discarded value instead.
    // Valid JSON that is not an object, such as "[1]" or "5", is refused too, since the decoders
    // look fields up by name.
    auto parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<std::string> stringField(const json& object, const char* name,
                                       std::size_t maxLength = 256) {
    // Absent, not a string and too long all come back as nullopt, so a caller for whom absence is
    // fine must test for the key itself. An empty string passes and is left to the caller to
    // judge.
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto value = it->get<std::string>();
    if (value.size() > maxLength) return std::nullopt;
    return value;
}

// Offset of the play-at time (a little-endian double) in the SBP1 header.
constexpr std::size_t playAtOffset = 28;

/// Participant ids (host-…, listener-…) reach hosts and listeners in PARTICIPANT_UPDATE and
/// ROOM_STATE: the shape this relay gives them, nothing else.
bool isParticipantId(std::string_view text) { return isSubjectToken(text, 128); }

/// A SHA-256 digest as this relay writes it: 64 lower-case hex digits.
bool isDigest(std::string_view text) {
    // The form must match exactly: the same digest in upper-case hex is refused.
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

/// A reason listeners read in SESSION_ENDED: lower-case words joined by '-'.
bool isEndReason(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

}  // namespace

bool isNodeName(std::string_view name) { return isSubjectToken(name, 64); }

std::string encodeRoomRecord(const RoomRecord& record) {
    // The owner is stored under the key "owner", not "ownerNode". dump() throws if a string is not
    // valid UTF-8.
    return json{{"roomId", record.roomId},
                {"owner", record.ownerNode},
                {"hostParticipantId", record.hostParticipantId},
                {"tokenDigest", record.tokenDigest},
                {"createdAtUnixMs", record.createdAtUnixMs},
                {"hostConnected", record.hostConnected},
                {"ownerStart", record.ownerStart}}
        .dump();
}

std::optional<RoomRecord> decodeRoomRecord(std::string_view text) {
    const auto object = parseObject(text);
    if (!object) return std::nullopt;
    RoomRecord record;
    auto roomId = stringField(*object, "roomId");
    auto owner = stringField(*object, "owner");
    auto host = stringField(*object, "hostParticipantId");
    auto digest = stringField(*object, "tokenDigest");
    const auto created = object->find("createdAtUnixMs");
    // The host's id and the digest must be present but may be empty; the room id and owner may
    // not, because the token check refuses empty text. A creation time written as 5.0 is a
    // floating-point number to the parser and is refused.
    if (!roomId || !isSubjectToken(*roomId, 128) || !owner || !isNodeName(*owner) || !host ||
        (!host->empty() && !isParticipantId(*host)) || !digest ||
        (!digest->empty() && !isDigest(*digest)) || created == object->end() ||
        !created->is_number_integer()) {
        return std::nullopt;
    }
    // Unsigned above INT64_MAX and signed below zero alike: no sensible creation time.
    if (created->is_number_unsigned()
            ? created->get<std::uint64_t>() > static_cast<std::uint64_t>(maxRecordUnixMs)
            : (created->get<std::int64_t>() < 0 ||
               created->get<std::int64_t>() > maxRecordUnixMs)) {
        // The parser stores non-negative integers as unsigned and negative ones as signed, hence
        // the two comparisons. Read as signed straight away, 18446744073709551615 would turn into
        // -1.
        return std::nullopt;
    }
    record.roomId = std::move(*roomId);
    record.ownerNode = std::move(*owner);
    record.hostParticipantId = std::move(*host);
    record.tokenDigest = std::move(*digest);
    // The value now lies between 0 and maxRecordUnixMs, so reading it as signed loses nothing.
    record.createdAtUnixMs = created->get<std::int64_t>();
    const auto hostConnected = object->find("hostConnected");
    // A record without this key keeps the default, true, but a value of another type refuses the
    // whole record.
    if (hostConnected != object->end()) {
        if (!hostConnected->is_boolean()) return std::nullopt;
        record.hostConnected = hostConnected->get<bool>();
    }
    // Presence is tested first because stringField gives the same nullopt for a missing field and
    // a malformed one. Missing leaves ownerStart empty; malformed refuses the record.
    if (object->contains("ownerStart")) {
        auto start = stringField(*object, "ownerStart", 64);
        if (!start || (!start->empty() && !isSubjectToken(*start, 64))) return std::nullopt;
        record.ownerStart = std::move(*start);
    }
    return record;
}

std::string encodeRoomEvent(const RoomEvent& event) {
    // Only the field that belongs to the kind is written; the event's other fields are lost on the
    // way and come back as defaults.
    switch (event.kind) {
        case RoomEvent::Kind::hostPresence:
            return json{{"type", "host"}, {"connected", event.hostConnected}}.dump();
        case RoomEvent::Kind::ended: return json{{"type", "ended"}, {"reason", event.text}}.dump();
        case RoomEvent::Kind::owner: return json{{"type", "owner"}, {"node", event.text}}.dump();
        case RoomEvent::Kind::listenerCount:
            return json{{"type", "listeners"}, {"count", event.count}}.dump();
    }
    // Reached only for a value outside the enum. The empty text is not JSON, so decodeRoomEvent
    // refuses it.
    return {};
}

std::optional<RoomEvent> decodeRoomEvent(std::string_view text) {
    const auto object = parseObject(text);
    if (!object) return std::nullopt;
    const auto type = stringField(*object, "type");
    if (!type) return std::nullopt;
    RoomEvent event;
    if (*type == "host") {
        const auto connected = object->find("connected");
        if (connected == object->end() || !connected->is_boolean()) return std::nullopt;
        event.kind = RoomEvent::Kind::hostPresence;
        event.hostConnected = connected->get<bool>();
        return event;
    }
    if (*type == "ended") {
        auto reason = stringField(*object, "reason", 64);
        // The reason is checked on arrival because its text is meant for listeners: "host-left"
        // passes, "Host left" does not.
        if (!reason || !isEndReason(*reason)) return std::nullopt;
        event.kind = RoomEvent::Kind::ended;
        event.text = std::move(*reason);
        return event;
    }
    if (*type == "listeners") {
        const auto count = object->find("count");
        // A count must be a non-negative integer: -1 is stored as signed and 2.0 as floating
        // point, so both fail here. 1000000 is still accepted, 1000001 is not.
        if (count == object->end() || !count->is_number_unsigned() ||
            count->get<std::uint64_t>() > maxClusterListenerCount) {
            return std::nullopt;
        }
        event.kind = RoomEvent::Kind::listenerCount;
        event.count = count->get<std::size_t>();
        return event;
    }
    if (*type == "owner") {
        auto node = stringField(*object, "node");
        if (!node || !isNodeName(*node)) return std::nullopt;
        event.kind = RoomEvent::Kind::owner;
        event.text = std::move(*node);
        return event;
    }
    // An unknown type gets the same answer as a malformed event, so a new kind is dropped by
    // relays that do not know it.
    return std::nullopt;
}

std::string encodeListenerReport(const ListenerReport& report) {
    // Any kind other than joined or left is written as "present", so a kind added later needs its
    // own branch here and in the decoder.
    const char* kind = report.kind == ListenerReport::Kind::joined ? "joined"
                       : report.kind == ListenerReport::Kind::left ? "left"
                                                                   : "present";
    return json{{"type", kind}, {"node", report.node}, {"participantIds", report.participantIds}}
        .dump();
}

std::optional<ListenerReport> decodeListenerReport(std::string_view text) {
    const auto object = parseObject(text);
    if (!object) return std::nullopt;
    const auto type = stringField(*object, "type");
    auto node = stringField(*object, "node");
    const auto ids = object->find("participantIds");
    if (!type || !node || !isNodeName(*node) || ids == object->end() || !ids->is_array()) {
        return std::nullopt;
    }
    ListenerReport report;
    if (*type == "joined") {
        report.kind = ListenerReport::Kind::joined;
    } else if (*type == "left") {
        report.kind = ListenerReport::Kind::left;
    } else if (*type == "present") {
        report.kind = ListenerReport::Kind::present;
    } else {
        return std::nullopt;
    }
    // A join or a leave names one listener; the listeners present, at most as many as a relay
    // could hold in one room.
    const bool one = report.kind != ListenerReport::Kind::present;
    // A "joined" with zero or two ids is refused, while "present" may carry from 0 to 4096. The
    // check comes before reserve, so a sender cannot make this relay reserve more than that.
    if (one ? ids->size() != 1 : ids->size() > maxReportedListeners) return std::nullopt;
    report.node = std::move(*node);
    report.participantIds.reserve(ids->size());
    for (const auto& id : *ids) {
        // The type test must come first, as get_ref throws on a value that is not a string. One
        // bad id refuses the whole report rather than being skipped.
        if (!id.is_string() || !isParticipantId(id.get_ref<const std::string&>())) {
            return std::nullopt;
        }
        report.participantIds.push_back(id.get<std::string>());
    }
    return report;
}

std::optional<std::vector<std::uint8_t>> withPlayAtMoved(std::span<const std::uint8_t> frame,
                                                         double deltaMs) {
    // Another relay's frame is held to what a host's is: listeners get nothing a host could
    // not have sent.
    const auto header = checkHostFrame(frame).header;
    if (!header || !std::isfinite(deltaMs)) return std::nullopt;
    const double playAtMs = header->playAtMs + deltaMs;
    // Two finite numbers can still add up to infinity, for example 1.7e308 + 1.7e308, so the sum
    // is tested as well.
    if (!std::isfinite(playAtMs)) return std::nullopt;
    // The input is only a view of the caller's bytes, so the change is made in a copy and
    // everything but the play-at time stays as it was.
    std::vector<std::uint8_t> moved(frame.begin(), frame.end());
    const auto bits = std::bit_cast<std::uint64_t>(playAtMs);
    for (std::size_t i = 0; i < sizeof bits; ++i) {
        // Shifting writes the lowest byte first whatever the machine's own byte order. A time of
        // 1.0 has the bits 0x3FF0000000000000, so offsets 28 to 33 become 0, 34 becomes 0xF0 and
        // 35 becomes 0x3F.
        moved[playAtOffset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    return moved;
}

std::string roomAudioSubject(std::string_view roomId) {
    // The id is inserted unchecked, so it must already be a plain token like those
    // decodeRoomRecord accepts. "r1" gives "velmora.room.r1.audio", but "a.b" would add a level
    // and name a different subject.
    return "velmora.room." + std::string(roomId) + ".audio";
}
std::string roomEventsSubject(std::string_view roomId) {
    return "velmora.room." + std::string(roomId) + ".events";
}
std::string roomListenersSubject(std::string_view roomId) {
    return "velmora.room." + std::string(roomId) + ".listeners";
}
std::string nodeClockSubject(std::string_view node) {
    // The node name goes in as it is, so callers should pass one that satisfies isNodeName.
    return "velmora.node." + std::string(node) + ".clock";
}

}  // namespace velmora
