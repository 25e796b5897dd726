/*
 * Checks the host's fixed configuration and the small text functions around it: cleaning and
 * displaying room codes, building invite links, deployment constants and version lookup. The parts
 * connect through the room code, since inviteURL is given uncleaned codes and must put the cleaned
 * form in the link. Values that differ between builds are compared with the build constants or
 * derived from them, so the tests hold for any build.
 */
#include <gtest/gtest.h>

#include "shared/BuildConstants.hpp"
#include "shared/HostConfiguration.hpp"

namespace {

// The input is raw UTF-8 and may be malformed. Both expected texts belong to that same input;
// display is not computed from cleaned.
struct CleanCase {
    const char* input;
    const char* cleaned;
    const char* display;
};

class RoomCodeTest : public testing::TestWithParam<CleanCase> {};

// displayRoomCode receives the raw input too, so it has to clean for itself. It puts a hyphen
// after the third character only for full six-character codes: "ABC123" becomes "ABC-123", while
// "AB1" and "BC123" stay as they are.
TEST_P(RoomCodeTest, CleansAndDisplays) {
    const auto& c = GetParam();
    EXPECT_EQ(VelmoraHost::cleanRoomCode(c.input), c.cleaned);
    EXPECT_EQ(VelmoraHost::displayRoomCode(c.input), c.display);
}

// Uppercasing has to come before filtering to ASCII letters and digits, and the cut to six
// characters comes last. "straße1" becomes "STRASSE1" and then "STRASS"; filtering first would
// lose the ß and give "STRAE1". Likewise "ab c1 23 45" loses its spaces before it is cut. A letter
// with a combining accent is dropped as a whole, so its plain "a" does not survive. Some literals
// are split because a hex escape would otherwise swallow following letters such as "BC" as further
// hex digits.
INSTANTIATE_TEST_SUITE_P(Cases, RoomCodeTest,
                         testing::Values(CleanCase{" abc-123 ", "ABC123", "ABC-123"},
                                         CleanCase{"ab c1 23 45", "ABC123", "ABC-123"},
                                         CleanCase{"\xC3\x84"
                                                   "BC",
                                                   "BC", "BC"},  // Ä stays non-ASCII
                                         CleanCase{"stra\xC3\x9F"
                                                   "e1",
                                                   "STRASS", "STR-ASS"},  // ß → SS
                                         CleanCase{"ab1", "AB1", "AB1"}, CleanCase{"", "", ""},
                                         CleanCase{"a\xCC\x81"
                                                   "bcdefg",
                                                   "BCDEFG", "BCD-EFG"},  // A + combining acute
                                         CleanCase{"\xEF\xBC\xA1"
                                                   "bc123",
                                                   "BC123", "BC123"},  // fullwidth A
                                         CleanCase{"x\n\ty\r\nz-9-8-7", "XYZ987", "XYZ-987"},
                                         CleanCase{"\xFF\xFE"
                                                   "ab",
                                                   "AB", "AB"},  // invalid UTF-8
                                         CleanCase{"\xC3\xBF"
                                                   "1234567",
                                                   "123456", "123-456"}));  // ÿ uppercases to Ÿ

// For the production relay the link carries no relay parameter, and the lowercase code still comes
// out as ABC123.
TEST(InviteURLTest, ProductionRelayUsesTheWebJoinPage) {
    // Dereferencing begin() needs a non-empty set; HostConstantsTest below asserts that it holds
    // exactly one origin.
    auto origin = *VelmoraHost::bridgeAllowedOrigins().begin();
    EXPECT_EQ(VelmoraHost::inviteURL("abc123", VelmoraHost::productionRelayURL()),
              origin + "/join?code=ABC123");
}

// The production relay URL of any build is made of letters, digits, ".", ":" and "/"; of
// those only ":" and "/" are encoded.
std::string encodedRelayURL(const std::string& url) {
    // Built by hand rather than with the host's own encoder, so the expected link does not depend
    // on the code under test.
    std::string encoded;
    for (char c : url) {
        if (c == ':')
            encoded += "%3A";
        else if (c == '/')
            encoded += "%2F";
        else
            encoded += c;
    }
    return encoded;
}

TEST(InviteURLTest, OtherRelaysUseTheAppSchemeWithTheEncodedRelay) {
    struct Case {
        std::string relay;
        std::string expected;
    };
    // The production URL with a trailing slash already counts as another relay, so the match is
    // exact. In the third case the space, "?", "=" and "&" are escaped, which keeps them from
    // being read as part of the outer query, while ( ) ~ * ' and ! stay literal. Non-ASCII text is
    // escaped byte by byte: é becomes %C3%A9.
    const Case cases[] = {
        {"ws://127.0.0.1:9000", "velmora://join?code=ABC123&relay=ws%3A%2F%2F127.0.0.1%3A9000"},
        {VelmoraHost::productionRelayURL() + "/",
         "velmora://join?code=ABC123&relay=" + encodedRelayURL(VelmoraHost::productionRelayURL()) +
             "%2F"},
        {"wss://r.example/a b?x=(1)&y=~*'!",
         "velmora://join?code=ABC123&relay=wss%3A%2F%2Fr.example%2Fa%20b%3Fx%3D(1)%26y%3D~*'!"},
        {"wss://h\xC3\xA9.example", "velmora://join?code=ABC123&relay=wss%3A%2F%2Fh%C3%A9.example"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VelmoraHost::inviteURL("abc-123", c.relay), c.expected) << c.relay;
    }
}

TEST(HostConstantsTest, DeploymentValuesHaveTheirFixedShape) {
    const auto& relay = VelmoraHost::productionRelayURL();
    EXPECT_EQ(relay, velmora::build_constants::relayURL);
    const auto& origins = VelmoraHost::bridgeAllowedOrigins();
    // An ASSERT, because the next check dereferences begin() and must not run on an empty set.
    ASSERT_EQ(origins.size(), 1u);
    EXPECT_EQ(*origins.begin(), velmora::build_constants::webOrigin);
    EXPECT_EQ(VelmoraHost::audioCaptureSettingsURL(),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture");
    const auto& download = VelmoraHost::downloadPageURL();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(download.rfind("https://", 0), 0u);
    EXPECT_NE(download.find("/velmora/#mac"), std::string::npos);
}

TEST(VersionTest, ReadsTextEntriesAndFallsBackOtherwise) {
    using velmora::InfoDictionary;
    struct Case {
        InfoDictionary info;
        const char* version;
        const char* build;
    };
    // Version and build fall back independently: the last case has no version and yields "dev",
    // yet keeps its build "9". An entry of the wrong type, such as the integer 3 or the boolean,
    // counts as absent and is not converted to text.
    const Case cases[] = {
        {{{"CFBundleShortVersionString", std::string("1.4.2")},
          {"CFBundleVersion", std::string("77")}},
         "1.4.2",
         "77"},
        {{}, "dev", "0"},
        {{{"CFBundleShortVersionString", std::int64_t{3}}, {"CFBundleVersion", true}}, "dev", "0"},
        {{{"CFBundleVersion", std::string("9")}}, "dev", "9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VelmoraHost::version(c.info), c.version);
        EXPECT_EQ(VelmoraHost::build(c.info), c.build);
    }
}

// Called without a dictionary, both functions read the compiled-in one, which has to agree with
// the build constants.
TEST(VersionTest, CompiledInDictionaryCarriesTheProjectVersion) {
    EXPECT_EQ(VelmoraHost::version(), velmora::build_constants::shortVersionString);
    EXPECT_EQ(VelmoraHost::build(), velmora::build_constants::buildNumber);
}

}  // namespace
