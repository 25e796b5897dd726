/*
 * Turns the payload records into JSON text, and supplies the message ids and the PING. An envelope
 * gets its id from `makeMessageID`, is laid out by the `to_json` overloads, and reaches
 * `encodeJSON`, which either returns text or describes why it could not. Writer refusals are
 * handed back as values, so the caller decides whether to throw, as `send` does, or to send
 * nothing. The one piece of lasting state is the random generator, which each thread seeds for
 * itself on first use.
 */
#include "relay/OutgoingEnvelope.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <random>

#include "shared/HostConfiguration.hpp"

namespace velmora {
namespace {

// Seed material from the kernel's random source; std::random_device only stands in when
// getrandom(2) cannot deliver.
std::array<std::uint32_t, 8> osSeedWords() {
    std::array<std::uint32_t, 8> words{};
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    std::size_t filled = 0;
    while (filled < sizeof(words)) {
        ssize_t got = getrandom(bytes + filled, sizeof(words) - filled, 0);
        if (got > 0) {
            // getrandom may deliver fewer bytes than asked for, so the loop goes on from the first
            // unfilled byte.
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // An interrupted call is simply repeated; any other error leaves the loop with
            // `filled` short, which selects the fallback below.
            break;
        }
    }
    if (filled < sizeof(words)) {
        // The fallback draws all eight words again, replacing any that were already partly filled.
        std::random_device device;
        for (auto& word : words) word = device();
    }
    return words;
}

// The eight words give 256 bits of seed, which `seed_seq` spreads over the generator's much larger
// state.
std::mt19937_64 makeGenerator() {
    auto words = osSeedWords();
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937_64(seed);
}

// JSON has no form for NaN or infinity; writing them as null would silently change a field's type.
bool holdsOnlyFiniteNumbers(const nlohmann::ordered_json& json) {
    switch (json.type()) {
        case nlohmann::ordered_json::value_t::number_float:
            return std::isfinite(json.get<double>());
        case nlohmann::ordered_json::value_t::object:
        case nlohmann::ordered_json::value_t::array:
            // Iterating an object yields its values, so one loop serves objects and arrays, and
            // the recursion reaches numbers at any depth.
            for (const auto& element : json) {
                if (!holdsOnlyFiniteNumbers(element)) return false;
            }
            return true;
        default: return true;
    }
}

}  // namespace

HelloPayload HelloPayload::current() { return forVersion(VelmoraHost::version()); }

HelloPayload HelloPayload::forVersion(std::string_view shortVersion) {
    HelloPayload payload;
    // Version "1.4" becomes "macos-host-1.4".
    payload.clientVersion = "macos-host-" + std::string(shortVersion);
    return payload;
}

// A locked 12.5 reports 12.5 for both fields; an unlocked 12.5 reports 9999 and 12.5; an infinite
// value reports 9999 and 0. Replacing non-finite input here also keeps `encodeJSON` from refusing
// the report.
ClockSyncReportPayload ClockSyncReportPayload::fromEstimate(double minRttMs, bool locked) {
    ClockSyncReportPayload payload;
    bool finite = std::isfinite(minRttMs);
    payload.syncErrorMs = locked && finite ? minRttMs : 9999.0;
    payload.roundTripTimeMs = finite ? minRttMs : 0.0;
    return payload;
}

// `ordered_json` keeps insertion order, so the order of the assignments in these overloads is the
// key order on the wire.
void to_json(nlohmann::ordered_json& json, const HelloPayload& payload) {
    json = nlohmann::ordered_json::object();
    json["clientVersion"] = payload.clientVersion;
    json["platform"] = payload.platform;
    json["displayName"] = payload.displayName;
}

void to_json(nlohmann::ordered_json& json, const DeviceHostMedia& media) {
    json = nlohmann::ordered_json::object();
    json["kind"] = media.kind;
    json["id"] = media.id;
    json["title"] = media.title;
    json["subtitle"] = media.subtitle;
    json["hasVideo"] = media.hasVideo;
}

void to_json(nlohmann::ordered_json& json, const CreateRoomPayload& payload) {
    json = nlohmann::ordered_json::object();
    json["name"] = payload.name;
    json["privacy"] = payload.privacy;
    json["collaborativeControls"] = payload.collaborativeControls;
    // Nested through the `DeviceHostMedia` overload above.
    json["media"] = payload.media;
}

void to_json(nlohmann::ordered_json& json, const ResumePayload& payload) {
    json = nlohmann::ordered_json::object();
    json["resumeToken"] = payload.resumeToken;
    json["roomCode"] = payload.roomCode;
}

void to_json(nlohmann::ordered_json& json, const ClockSyncReportPayload& payload) {
    json = nlohmann::ordered_json::object();
    json["syncErrorMs"] = payload.syncErrorMs;
    json["roundTripTimeMs"] = payload.roundTripTimeMs;
    json["jitterMs"] = payload.jitterMs;
    json["bufferMs"] = payload.bufferMs;
    json["outputMode"] = payload.outputMode;
}

void to_json(nlohmann::ordered_json& json, const LeavePayload& payload) {
    json = nlohmann::ordered_json::object();
    json["reason"] = payload.reason;
}

std::string makeRandomUUID() {
    // One generator per thread needs no lock, and the seeding cost is paid once per thread.
    thread_local std::mt19937_64 generator = makeGenerator();
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        // Two 64-bit draws fill the 16 bytes, low byte first.
        std::uint64_t word = generator();
        for (std::size_t j = 0; j < 8; ++j) {
            bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
    }
    // The high four bits are replaced and the low four stay random: 0xAB becomes 0x4B. Likewise
    // 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 10xx

    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

std::string makeMessageID() { return "mac-" + makeRandomUUID(); }

EncodedMessage encodeJSON(const nlohmann::ordered_json& json) {
    if (!holdsOnlyFiniteNumbers(json)) {
        return {std::nullopt, "Unable to encode a non-finite number in JSON"};
    }
    try {
        // An indent of -1 writes a single compact line, and `false` leaves non-ASCII characters as
        // UTF-8 instead of escaping them. The strict handler throws on malformed UTF-8 rather than
        // replacing or dropping bytes.
        return {json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict), {}};
    } catch (const nlohmann::ordered_json::type_error& error) {
        // 316: a string holds bytes that are not UTF-8.
        if (error.id == 316) return {std::nullopt, std::string(utf8EncodingFailure)};
        return {std::nullopt, error.what()};
    }
}

// Sequence 7 gives the id "mac-ping-7" and a `seq` of 7. A non-finite `nowMs` gives no text, and
// the failure description is dropped.
std::optional<std::string> makePing(std::int64_t sequence, double nowMs) {
    nlohmann::ordered_json ping = {
        {"v", 1},
        {"id", "mac-ping-" + std::to_string(sequence)},
        {"type", MessageType::ping},
        {"sentAt", nowMs},
        {"payload", {{"t1", nowMs}, {"seq", sequence}}},
    };
    EncodedMessage encoded = encodeJSON(ping);
    return std::move(encoded.text);
}

}  // namespace velmora
