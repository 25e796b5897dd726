/*
 * Sorts the bytes of one receive into a verdict: close the connection, answer at once, or route.
 * The bytes must be non-empty UTF-8 before they are cut into lines. The request line then yields
 * method and path, the header fields yield Host and Origin, and the access rules run last. While
 * parsing, the pieces are views into the caller's buffer. The verdict holds its own strings, so it
 * stays valid when that buffer is filled again.
 */
#include "host/bridge/BridgeRequest.hpp"

#include <vector>

#include "host/bridge/BridgeResponse.hpp"

namespace velmora {
namespace {

BridgeRequest answer(int statusCode, std::optional<std::string> origin, std::string body) {
    return {BridgeRequest::Answer{statusCode, std::move(origin), std::move(body)}};
}

// No origin is passed on, so bridgeResponse leaves the cross-origin headers out of these refusals.
BridgeRequest badRequest() { return answer(400, std::nullopt, errorBody("Bad request")); }
BridgeRequest forbidden() { return answer(403, std::nullopt, errorBody("Forbidden")); }

/// Every piece between separators, empty ones included.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        // Only the pair CR LF separates; a lone LF stays inside its line.
        const auto end = text.find("\r\n");
        if (end == std::string_view::npos) break;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 2);
    }
    // The rest is pushed even when empty, so the result has at least one element and the caller
    // may use front().
    lines.push_back(text);
    return lines;
}

std::vector<std::string_view> splitAtSpaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const auto end = text.find(' ');
        const auto piece = text.substr(0, end);
        if (!piece.empty()) pieces.push_back(piece);
        // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and
        // loop forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

/// The target without its query: split once at the first "?", first non-empty piece, else "/".
std::string pathOf(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::string(target);
    const auto before = target.substr(0, question);
    const auto after = target.substr(question + 1);
    // "/status?x=1" gives "/status", "?x=1" gives "x=1", and a lone "?" falls through to "/".
    if (!before.empty()) return std::string(before);
    if (!after.empty()) return std::string(after);
    return "/";
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Blank text has to leave here, because substr with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Only ASCII letters are folded: no other character lower-cases to a letter of "host",
// "origin" or the loopback host names, so full Unicode folding would decide the same.
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace

// The entries must be lower case, since the received Host is folded before the lookup. They
// include the port, so "localhost" alone does not match.
std::set<std::string> bridgeHostsForPort(std::uint16_t port) {
    const auto suffix = ":" + std::to_string(port);
    return {"127.0.0.1" + suffix, "localhost" + suffix};
}

bool isValidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // Range allowed for the second byte. Some lead bytes narrow it below; later bytes use the
        // full 0x80 to 0xBF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // 0xC0 and 0xC1 could only begin overlong forms, so two-byte sequences start at 0xC2.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) low = 0xA0;   // overlong
            if (b0 == 0xED) high = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) low = 0x90;   // overlong
            if (b0 == 0xF4) high = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is invalid; this check also keeps the reads
        // below in bounds.
        if (n - i < length) return false;
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        // For example, ED A0 80 fails here, because ED lowers the upper limit to 0x9F.
        if (b1 < low || b1 > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

BridgeRequest parseBridgeRequest(std::string_view bytes,
                                 const std::set<std::string>& allowedOrigins,
                                 const std::set<std::string>& allowedHosts) {
    if (bytes.empty() || !isValidUTF8(bytes)) return {BridgeRequest::Close{}};

    const auto lines = splitLines(bytes);
    const auto pieces = splitAtSpaces(lines.front());
    if (pieces.size() < 2) return badRequest();
    const std::string method(pieces[0]);
    const std::string path = pathOf(pieces[1]);

    bool anyField = false;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    // Stops at the first empty line, so a body is not taken for header fields.
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        const auto line = lines[i];
        // The first colon splits, so "Host: localhost:43117" keeps its port in the value.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        anyField = true;
        const auto name = asciiLower(trimSpacesAndTabs(line.substr(0, colon)));
        const auto value = trimSpacesAndTabs(line.substr(colon + 1));
        // A repeated field overwrites the earlier one, so the last value decides.
        if (name == "host") host = std::string(value);
        if (name == "origin") origin = std::string(value);
    }
    if (!anyField) return forbidden();

    // Origin is compared exactly as sent, whereas Host is compared without regard to ASCII case.
    const bool originAllowed = origin && allowedOrigins.count(*origin) > 0;
    if (!host || allowedHosts.count(asciiLower(*host)) == 0) return forbidden();
    if (origin && !originAllowed) return forbidden();
    // Comes before the POST rule and after the Host and Origin checks, so a preflight is answered
    // without reaching the main thread.
    if (method == "OPTIONS") return answer(204, origin, "{}");
    // A foreign origin has already been refused, so this catches a POST with no Origin. A GET
    // without one is still routed.
    if (method == "POST" && !originAllowed) return forbidden();
    return {BridgeRequest::Route{method, path, origin}};
}

}  // namespace velmora
