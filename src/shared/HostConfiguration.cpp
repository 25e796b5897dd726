/*
 * Supplies the endpoints and version texts, and turns typed room codes into display text and
 * invite links. Version texts come from an information dictionary, with a fixed fallback. Display
 * text and links both pass through cleanRoomCode first, so they agree on the same characters.
 * inviteURL then chooses between the web and the app form by comparing the relay with
 * productionRelayURL.
 */
#include "shared/HostConfiguration.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "shared/BuildConstants.hpp"
#include "shared/DeploymentSettings.hpp"

namespace VelmoraHost {
namespace {

// A number or flag stored under the key counts as missing, so it yields the fallback too.
std::string textEntry(const velmora::InfoDictionary& info, std::string_view key,
                      std::string_view fallback) {
    auto it = info.find(key);
    if (it != info.end()) {
        if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    }
    return std::string(fallback);
}

bool isAsciiLetterOrDigit(UChar32 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string percentEncode(std::string_view text) {
    static constexpr std::string_view allowedPunctuation = "-_.!~*'()";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Reading bytes as unsigned keeps both hex indexes within 0 to 15: the UTF-8 bytes of "é"
    // become "%C3%A9".
    for (unsigned char c : text) {
        bool allowed = (c < 0x80 && isAsciiLetterOrDigit(c)) ||
                       allowedPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
        if (allowed) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

const std::string& productionRelayURL() { return velmora::deploymentSettings().relayURL.value; }

const std::string& downloadPageURL() {
    static const std::string url = velmora::build_constants::downloadPageURL;
    return url;
}

const std::string& audioCaptureSettingsURL() {
    static const std::string url =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture";
    return url;
}

std::set<std::string> bridgeAllowedOrigins() {
    return {velmora::deploymentSettings().webOrigin.value};
}

std::string version(const velmora::InfoDictionary& info) {
    return textEntry(info, "CFBundleShortVersionString", "dev");
}

std::string build(const velmora::InfoDictionary& info) {
    return textEntry(info, "CFBundleVersion", "0");
}

std::string cleanRoomCode(std::string_view text) {
    icu::UnicodeString upper = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The full mapping can lengthen the text: "ß" becomes "SS" and gives two kept letters. The
    // root locale keeps "i" from becoming a dotted capital.
    upper.toUpper(icu::Locale::getRoot());

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::string kept;
    // Without a break iterator the code comes back empty, as it does for text with no usable
    // character.
    if (U_FAILURE(status) || !clusters) return kept;
    clusters->setText(upper);

    int32_t start = clusters->first();
    // Anything after the sixth kept character is ignored: "ab-c 12345" gives "ABC123".
    for (int32_t end = clusters->next(); end != icu::BreakIterator::DONE && kept.size() < 6;
         start = end, end = clusters->next()) {
        // A cluster counts only when it is one ASCII letter or digit with nothing combined onto it.
        if (end - start == 1 && isAsciiLetterOrDigit(upper.charAt(start))) {
            kept.push_back(static_cast<char>(upper.charAt(start)));
        }
    }
    return kept;
}

std::string displayRoomCode(std::string_view text) {
    std::string code = cleanRoomCode(text);
    if (code.size() != 6) return code;
    return code.substr(0, 3) + "-" + code.substr(3);
}

std::string inviteURL(std::string_view roomCode, std::string_view relay) {
    std::string query = "code=" + percentEncode(cleanRoomCode(roomCode));
    // The comparison is exact, so even a trailing slash makes it a different relay and gives the
    // app link.
    if (relay == productionRelayURL()) {
        return *bridgeAllowedOrigins().begin() + "/join?" + query;
    }
    return "velmora://join?" + query + "&relay=" + percentEncode(relay);
}

}  // namespace VelmoraHost
