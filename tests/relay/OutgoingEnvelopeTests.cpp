/*
 * Checks the text sent to the relay. makeEnvelope gives a payload a fresh id and optional sender
 * and room, and encodeEnvelope turns it into JSON text or a failure; makePing writes its smaller
 * message directly. Fixed cases compare whole strings, so key order and number form count as well
 * as values. A property test then sends randomly filled envelopes through the encoder and back
 * through the strict decoder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "relay/IncomingEnvelope.hpp"
#include "relay/OutgoingEnvelope.hpp"
#include "shared/HostConfiguration.hpp"

namespace {

using namespace velmora;
using OrderedJson = nlohmann::ordered_json;

// The fixed 4 is the UUID version, and one of 8, 9, a or b opens the fourth group as its variant.
// Upper-case digits do not match.
const std::regex messageIDPattern(
    "mac-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

const char* const helloPayloadText =
    R"({"clientVersion":"macos-host-1.4.2","platform":"unknown","displayName":"Velmora for Mac"})";

// The text with its random id replaced by a fixed marker, after checking the id's form.
std::string withFixedID(std::string text, const std::string& id) {
    EXPECT_TRUE(std::regex_match(id, messageIDPattern)) << id;
    auto at = text.find(id);
    EXPECT_NE(at, std::string::npos);
    // string::replace throws when given npos, so without this check a missing id would end the
    // test with an exception rather than a readable mismatch.
    if (at != std::string::npos) text.replace(at, id.size(), "ID");
    return text;
}

// Absent optionals leave their keys out altogether; writing null for from or room would break the
// comparison.
TEST(OutgoingEnvelope, HelloBeforeWelcomeCarriesNeitherFromNorRoom) {
    auto envelope = makeEnvelope(MessageType::hello, HelloPayload::forVersion("1.4.2"),
                                 std::nullopt, std::nullopt, 1234.5);
    auto encoded = encodeEnvelope(envelope);
    ASSERT_TRUE(encoded.text) << encoded.failure;
    EXPECT_EQ(withFixedID(*encoded.text, envelope.id),
              std::string(R"({"v":1,"id":"ID","type":"HELLO","sentAt":1234.5,"payload":)") +
                  helloPayloadText + "}");
}

// When present, from and room stand between type and sentAt.
TEST(OutgoingEnvelope, ReconnectionHelloCarriesFromAndRoomInOrder) {
    auto envelope = makeEnvelope(MessageType::hello, HelloPayload::forVersion("1.4.2"),
                                 std::string("participant-7"), std::string("room-42"), 98.25);
    auto encoded = encodeEnvelope(envelope);
    ASSERT_TRUE(encoded.text) << encoded.failure;
    EXPECT_EQ(withFixedID(*encoded.text, envelope.id),
              std::string(R"({"v":1,"id":"ID","type":"HELLO","from":"participant-7",)"
                          R"("room":"room-42","sentAt":98.25,"payload":)") +
                  helloPayloadText + "}");
}

TEST(OutgoingEnvelope, HelloNamesThisBuildsVersion) {
    EXPECT_EQ(HelloPayload::current().clientVersion, "macos-host-" + VelmoraHost::version());
}

struct PayloadCase {
    const char* name;
    // Filled by converting the payload record. The ordered type keeps keys in insertion order,
    // where plain nlohmann::json would sort them and lose the order under test.
    OrderedJson json;
    std::string expected;
};

class PayloadEncoding : public testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadEncoding, WritesEveryKeyInOrder) {
    auto encoded = encodeJSON(GetParam().json);
    ASSERT_TRUE(encoded.text) << encoded.failure;
    EXPECT_EQ(*encoded.text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, PayloadEncoding,
    testing::Values(
        PayloadCase{
            "createRoom", CreateRoomPayload{},
            R"({"name":"Mac Audio","privacy":"private","collaborativeControls":false,)"
            R"("media":{"kind":"device-host","id":"mac-system-audio","title":"Device Host",)"
            "\"subtitle\":\"Mac system audio \xC2\xB7 synchronized source\","
            R"("hasVideo":false}})"},
        PayloadCase{"resume", ResumePayload{"tok-1", "ABC123"},
                    R"({"resumeToken":"tok-1","roomCode":"ABC123"})"},
        PayloadCase{"clockSyncReport", ClockSyncReportPayload::fromEstimate(12.5, true),
                    R"({"syncErrorMs":12.5,"roundTripTimeMs":12.5,"jitterMs":0.0,)"
                    R"("bufferMs":0.0,"outputMode":"system-audio"})"},
        PayloadCase{"leave", LeavePayload{}, R"({"reason":"host-ended"})"}),
    [](const auto& info) { return info.param.name; });

struct ReportCase {
    const char* name;
    double minRttMs;
    bool locked;
    double syncErrorMs;
    double roundTripTimeMs;
};

class ClockSyncReport : public testing::TestWithParam<ReportCase> {};

// The two figures follow different rules. The sync error equals the round trip only when locked
// and finite, and is 9999 otherwise; the round trip needs just to be finite, and is 0 otherwise.
TEST_P(ClockSyncReport, ReportsNoSyncUntilLockedWithAFiniteRoundTrip) {
    const auto& c = GetParam();
    auto payload = ClockSyncReportPayload::fromEstimate(c.minRttMs, c.locked);
    EXPECT_EQ(payload.syncErrorMs, c.syncErrorMs);
    EXPECT_EQ(payload.roundTripTimeMs, c.roundTripTimeMs);
    EXPECT_EQ(payload.jitterMs, 0.0);
    EXPECT_EQ(payload.bufferMs, 0.0);
    EXPECT_EQ(payload.outputMode, "system-audio");
}

constexpr double infinity = std::numeric_limits<double>::infinity();

// Unlocked at 12.5 gives 9999 and 12.5, while locked at infinity or NaN gives 9999 and 0. A locked
// round trip of zero is a real measurement and is reported as such.
INSTANTIATE_TEST_SUITE_P(
    Table, ClockSyncReport,
    testing::Values(ReportCase{"noSampleYet", infinity, false, 9999.0, 0.0},
                    ReportCase{"unlockedWithSamples", 12.5, false, 9999.0, 12.5},
                    ReportCase{"locked", 12.5, true, 12.5, 12.5},
                    ReportCase{"lockedButInfinite", infinity, true, 9999.0, 0.0},
                    ReportCase{"lockedButNaN", std::nan(""), true, 9999.0, 0.0},
                    ReportCase{"lockedAtZero", 0.0, true, 0.0, 0.0}),
    [](const auto& info) { return info.param.name; });

// The byte FF never occurs in UTF-8, and C3 needs a byte after it. One sits in the payload and the
// other in from, so the check must cover the whole message.
TEST(OutgoingEnvelope, BytesThatAreNotUTF8FailWithTheRelayErrorText) {
    auto badToken = makeEnvelope(MessageType::resumeSession, ResumePayload{"tok\xFF", "ABC123"},
                                 std::nullopt, std::nullopt, 1.0);
    auto encoded = encodeEnvelope(badToken);
    EXPECT_FALSE(encoded.text);
    EXPECT_EQ(encoded.failure, "Could not encode a UTF-8 protocol message");

    // A truncated multi-byte sequence in the participant id.
    auto badFrom =
        makeEnvelope(MessageType::leave, LeavePayload{}, std::string("p\xC3"), std::nullopt, 1.0);
    EXPECT_EQ(encodeEnvelope(badFrom).failure, "Could not encode a UTF-8 protocol message");
}

// The JSON library by itself writes NaN and infinity as null, so the encoder has to catch them
// before or while writing.
TEST(OutgoingEnvelope, NonFiniteNumbersAreRefusedByTheWriterNotWrittenAsNull) {
    for (double sentAt : {std::nan(""), infinity, -infinity}) {
        auto envelope =
            makeEnvelope(MessageType::leave, LeavePayload{}, std::nullopt, std::nullopt, sentAt);
        auto encoded = encodeEnvelope(envelope);
        // The text is dereferenced only if the expectation fails, which is exactly when there is
        // one.
        EXPECT_FALSE(encoded.text) << *encoded.text;
        EXPECT_FALSE(encoded.failure.empty());
        EXPECT_NE(encoded.failure, "Could not encode a UTF-8 protocol message");
    }
}

TEST(MessageID, IsMacAndALowerCaseVersion4UUIDNewEveryTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string id = makeMessageID();
        ASSERT_TRUE(std::regex_match(id, messageIDPattern)) << id;
        // insert() reports false in second when the id is already in the set.
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
}

TEST(MessageID, ThreadsDoNotRepeatEachOther) {
    constexpr int perThread = 500;
    // The outer vector has its final size before any thread starts, so the references the threads
    // hold stay valid. Each thread fills its own list, which needs no lock.
    std::vector<std::vector<std::string>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids) {
        threads.emplace_back([&list] {
            for (int i = 0; i < perThread; ++i) list.push_back(makeMessageID());
        });
    }
    // The lists may be read only after all the threads have ended.
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    // A set drops repeats, so it reaches 4 × 500 = 2000 only if no id occurs twice, within a
    // thread or between threads.
    EXPECT_EQ(all.size(), ids.size() * perThread);
}

// The id comes from the sequence number and is not a random UUID. sentAt and t1 must be the same
// reading, passed in once by the caller.
TEST(Ping, IsAPlainObjectWithTheSequenceAndOneClockReading) {
    auto text = makePing(3, 1500.25);
    ASSERT_TRUE(text);
    auto ping = nlohmann::json::parse(*text);
    EXPECT_EQ(ping.size(), 5u) << *text;  // no from, no room
    EXPECT_EQ(ping["v"], 1);
    EXPECT_EQ(ping["id"], "mac-ping-3");
    EXPECT_EQ(ping["type"], "PING");
    EXPECT_EQ(ping["sentAt"].get<double>(), 1500.25);
    EXPECT_EQ(ping["payload"].size(), 2u);
    EXPECT_EQ(ping["payload"]["t1"].get<double>(), 1500.25);
    EXPECT_TRUE(ping["payload"]["seq"].is_number_integer());
    EXPECT_EQ(ping["payload"]["seq"], 3);
}

// makePing gives no failure text, just an empty result, when the time is NaN or infinite.
TEST(Ping, ClockReadingWithoutAJSONFormGivesNothing) {
    EXPECT_FALSE(makePing(0, std::nan("")));
    EXPECT_FALSE(makePing(0, infinity));
}

// Every envelope this code can produce must be readable by the strict decoder, and the
// generic form must show exactly the fields that went in.
class EncodeDecodeProperty : public testing::Test {
protected:
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may give other values with another one.
    std::mt19937_64 random{20240611};

    // Builds up to 12 code points, drawing evenly among the four UTF-8 lengths of one to four
    // bytes. The first range includes NUL, control characters, quotes and backslashes, so JSON
    // escaping is exercised too.
    std::string randomText() {
        std::uniform_int_distribution<int> length(0, 12);
        std::uniform_int_distribution<int> plane(0, 3);
        std::string text;
        for (int n = length(random); n > 0; --n) {
            std::uint32_t codePoint = 0;
            switch (plane(random)) {
                case 0:
                    codePoint = std::uniform_int_distribution<std::uint32_t>(0, 0x7F)(random);
                    break;
                case 1:
                    codePoint = std::uniform_int_distribution<std::uint32_t>(0x80, 0x7FF)(random);
                    break;
                case 2:
                    codePoint = std::uniform_int_distribution<std::uint32_t>(0x800, 0xFFFD)(random);
                    // Surrogates have no valid UTF-8 form and the encoder would rightly refuse
                    // them, so they are swapped for an ordinary two-byte character.
                    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) codePoint = 0xB7;
                    break;
                default:
                    codePoint =
                        std::uniform_int_distribution<std::uint32_t>(0x10000, 0x10FFFF)(random);
            }
            appendUTF8(text, codePoint);
        }
        return text;
    }

    std::optional<std::string> maybeText() {
        if (std::bernoulli_distribution(0.5)(random)) return randomText();
        return std::nullopt;
    }

    // Returns finite values only, since the encoder refuses others. Whole numbers stop at 2^53, up
    // to which a double holds each integer exactly. The ldexp case spreads over very small and
    // very large magnitudes, with exponents well inside the range of double.
    double randomClock() {
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
            case 0: return std::uniform_real_distribution<double>(0, 1e9)(random);
            case 1:
                return static_cast<double>(
                    std::uniform_int_distribution<std::int64_t>(0, 1LL << 53)(random));
            case 2:
                return std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(random),
                                  std::uniform_int_distribution<int>(-1000, 1000)(random));
            default: return 0.0;
        }
    }

    // Writes one code point as UTF-8: the lead byte marks the length, and each later byte carries
    // six bits. For B7, the top bits give C0 | 2 = C2 and the low six give 80 | 37 = B7. The
    // caller must keep surrogates out.
    static void appendUTF8(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }

    template <class Payload>
    IncomingEnvelope::Payload roundTrip(std::string_view type, Payload payload) {
        // The compiler may evaluate these draws in any order, so the checks below read from and
        // room back from the envelope instead of assuming which draw became which.
        auto envelope = makeEnvelope(type, payload, maybeText(), maybeText(), randomClock());
        auto encoded = encodeEnvelope(envelope);
        EXPECT_TRUE(encoded.text) << encoded.failure;
        // ASSERT macros need a function returning void, so this function records the failure with
        // EXPECT and leaves by hand before touching an empty optional.
        if (!encoded.text) return {};

        auto decoded = decodeIncomingEnvelope(*encoded.text);
        EXPECT_TRUE(decoded.envelope) << decoded.failure << "\n" << *encoded.text;
        if (!decoded.envelope) return {};
        EXPECT_EQ(decoded.envelope->type, type);

        // Parsing into the ordered type keeps the keys as they stood in the text, so their order
        // can be compared.
        auto generic = OrderedJson::parse(*encoded.text);
        std::vector<std::string> keys;
        for (const auto& item : generic.items()) keys.push_back(item.key());
        std::vector<std::string> expectedKeys{"v", "id", "type"};
        if (envelope.from) expectedKeys.push_back("from");
        if (envelope.room) expectedKeys.push_back("room");
        expectedKeys.insert(expectedKeys.end(), {"sentAt", "payload"});
        EXPECT_EQ(keys, expectedKeys);
        EXPECT_EQ(generic["v"], 1);
        const std::string id = generic["id"];
        EXPECT_TRUE(std::regex_match(id, messageIDPattern)) << id;
        if (envelope.from) {
            EXPECT_EQ(generic["from"], *envelope.from);
        }
        if (envelope.room) {
            EXPECT_EQ(generic["room"], *envelope.room);
        }
        const double sentAt = generic["sentAt"];
        // Exact equality is intended: the number's written form must read back as the very same
        // double.
        EXPECT_EQ(sentAt, envelope.sentAt);
        EXPECT_EQ(generic["payload"], OrderedJson(payload));
        return decoded.envelope->payload;
    }
};

TEST_F(EncodeDecodeProperty, EveryEncodedEnvelopeDecodes) {
    for (int i = 0; i < 300; ++i) {
        // The decoder knows none of this payload's keys, so it must skip them and return an empty
        // payload. The same holds for the room creation and clock report below.
        EXPECT_EQ(roundTrip(MessageType::hello, HelloPayload::forVersion(randomText())),
                  IncomingEnvelope::Payload{});
        EXPECT_EQ(roundTrip(MessageType::createRoom, CreateRoomPayload{}),
                  IncomingEnvelope::Payload{});

        ResumePayload resume{randomText(), randomText()};
        auto resumed = roundTrip(MessageType::resumeSession, resume);
        EXPECT_EQ(resumed.resumeToken, resume.resumeToken);

        // An infinite round trip is included because fromEstimate replaces it with finite figures,
        // so the report must still encode.
        auto report = ClockSyncReportPayload::fromEstimate(
            std::bernoulli_distribution(0.2)(random) ? infinity : randomClock(),
            std::bernoulli_distribution(0.5)(random));
        EXPECT_EQ(roundTrip(MessageType::clockSyncReport, report), IncomingEnvelope::Payload{});

        EXPECT_EQ(roundTrip(MessageType::leave, LeavePayload{}).reason, "host-ended");

        // The ping is built without makeEnvelope, so it is decoded here on its own rather than
        // through roundTrip, which expects a UUID id.
        auto ping = makePing(i, randomClock());
        ASSERT_TRUE(ping);
        auto decodedPing = decodeIncomingEnvelope(*ping);
        ASSERT_TRUE(decodedPing.envelope) << decodedPing.failure;
        EXPECT_EQ(decodedPing.envelope->type, "PING");
    }
}

}  // namespace
