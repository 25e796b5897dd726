/*
 * Parses the text and bytes that say where a connection comes from, and decides on them without
 * keeping any state. Addresses pass through `unmapped` before they are compared or turned into
 * keys, so an IPv4 client counts the same however its address was written. Malformed input comes
 * back as an empty optional, an `invalid` status or a refusal rather than an exception. The origin
 * functions share `readOrigin` and `readAuthority`, so a configured origin and a browser's are
 * normalised alike.
 */
#include "relayserver/ClientAddress.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace velmora {
namespace {

namespace ip = boost::asio::ip;

/// An IPv4-mapped IPv6 address as the IPv4 address it carries; others unchanged.
ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

// Uses the error-code overload of `make_address`, so unreadable text gives none instead of
// throwing.
std::optional<ip::address> readAddress(std::string_view text) {
    boost::system::error_code error;
    const auto address = ip::make_address(std::string(text), error);
    if (error) return std::nullopt;
    return address;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The whole text must be decimal digits for a value from 1 to 65535: "80x", "+80", "0" and an
// empty string all give none, and so does a number too large for `unsigned`.
std::optional<unsigned> readPort(std::string_view text) {
    unsigned port = 0;
    const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc{} || at != text.data() + text.size() || port == 0 ||
        port > 65535) {
        return std::nullopt;
    }
    return port;
}

/// "host", "host:port", "[v6]" or "[v6]:port": the host (brackets kept) and the port, if any.
struct Authority {
    std::string host;
    std::optional<unsigned> port;
};
std::optional<Authority> readAuthority(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Authority authority;
    std::string_view rest;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        authority.host = lowered(text.substr(0, close + 1));
        rest = text.substr(close + 1);
    } else {
        // An unbracketed host ends at its first colon, so a bare IPv6 address fails: "2001:db8::1"
        // splits into host "2001" and port "db8::1", which `readPort` rejects.
        const auto colon = text.find(':');
        authority.host = lowered(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (authority.host.empty() || authority.host == "[]") return std::nullopt;
    // This character set keeps out '/', '@', '?' and spaces, so a path or user info can't pass as
    // part of the host. Brackets and colons are let through for IPv6, whose digits are not checked
    // further.
    for (const char c : authority.host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
              c == ':' || c == '[' || c == ']')) {
            return std::nullopt;
        }
    }
    // A colon must be followed by a valid port; "host:" is refused, not read as a host without
    // one.
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        authority.port = readPort(rest.substr(1));
        if (!authority.port) return std::nullopt;
    }
    return authority;
}

struct Origin {
    std::string scheme;
    Authority authority;
    unsigned effectivePort() const {
        return authority.port.value_or(scheme == "https" ? 443u : 80u);
    }
};
std::optional<Origin> readOrigin(std::string_view text) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    Origin origin;
    origin.scheme = lowered(text.substr(0, separator));
    if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(separator + 3);
    // A single trailing slash is forgiven here for configured values; `originAllowed` refuses it
    // for a browser's origin with its own check.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    auto authority = readAuthority(rest);
    if (!authority) return std::nullopt;
    origin.authority = std::move(*authority);
    return origin;
}

constexpr std::array<std::uint8_t, 12> proxyV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view proxyV1Start = "PROXY ";
/// The longest version 1 line, CRLF included.
constexpr std::size_t proxyV1MaxBytes = 107;

// Reads the one text line up to CRLF. `status` starts as `invalid`, so each early return that
// leaves it alone refuses the header.
ProxyHeader readProxyV1(std::string_view text) {
    ProxyHeader header;
    const auto end = text.find("\r\n");
    if (end == std::string_view::npos) {
        // Without a CRLF the line may still be arriving, but once 107 bytes are there no permitted
        // line can end any more.
        header.status = text.size() < proxyV1MaxBytes ? ProxyHeader::Status::incomplete
                                                      : ProxyHeader::Status::invalid;
        return header;
    }
    if (end + 2 > proxyV1MaxBytes) return header;
    std::vector<std::string_view> fields;
    std::string_view line = text.substr(0, end);
    while (!line.empty()) {
        // Two spaces in a row yield an empty field, which pushes a TCP line past the six fields
        // demanded below.
        const auto space = line.find(' ');
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    // Whatever follows UNKNOWN is ignored, yet `length` still covers the whole line with its CRLF.
    if (fields.size() >= 2 && fields[1] == "UNKNOWN") {
        header.status = ProxyHeader::Status::complete;
        header.length = end + 2;
        return header;
    }
    if (fields.size() != 6 || (fields[1] != "TCP4" && fields[1] != "TCP6")) return header;
    const auto source = readAddress(fields[2]);
    const auto destination = readAddress(fields[3]);
    if (!source || !destination || !readPort(fields[4]) || !readPort(fields[5])) return header;
    // The family is compared before unmapping: an IPv4-mapped source under TCP6 is still IPv6 here
    // and passes, then is stored as IPv4.
    if (source->is_v4() != (fields[1] == "TCP4")) return header;
    header.status = ProxyHeader::Status::complete;
    header.length = end + 2;
    header.source = unmapped(*source);
    return header;
}

ProxyHeader readProxyV2(std::span<const std::uint8_t> bytes) {
    ProxyHeader header;
    if (bytes.size() < 16) {
        header.status = ProxyHeader::Status::incomplete;
        return header;
    }
    const std::uint8_t versionCommand = bytes[12];
    const std::uint8_t family = bytes[13];
    // Bytes 14 and 15 hold the size, high byte first, of what follows the 16 fixed bytes: 0x00
    // 0x0C gives 16 + 12 = 28 in all.
    const std::size_t length = 16 + ((std::size_t{bytes[14]} << 8) | bytes[15]);
    // Checked before waiting for the rest, so a header that announces more than 536 bytes is
    // refused at once instead of being buffered.
    if ((versionCommand >> 4) != 2 || (versionCommand & 0x0F) > 1 || length > maxProxyHeaderBytes) {
        return header;
    }
    if (bytes.size() < length) {
        header.status = ProxyHeader::Status::incomplete;
        return header;
    }
    header.status = ProxyHeader::Status::complete;
    header.length = length;
    if ((versionCommand & 0x0F) == 0) return header;  // LOCAL: the proxy's own connection
    // TCP over IPv4 carries two 4-byte addresses and two 2-byte ports, 12 bytes; over IPv6 it is 2
    // × 16 + 2 × 2 = 36. The source address comes first in both. Any further bytes are TLVs,
    // covered by `length` but not read.
    if (family == 0x11 && length >= 16 + 12) {
        ip::address_v4::bytes_type source;
        std::copy_n(bytes.begin() + 16, 4, source.begin());
        header.source = ip::address_v4(source);
    } else if (family == 0x21 && length >= 16 + 36) {
        ip::address_v6::bytes_type source;
        std::copy_n(bytes.begin() + 16, 16, source.begin());
        header.source = unmapped(ip::address_v6(source));
    }
    return header;
}

}  // namespace

// The "/64" suffix is part of the key. 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64", the same
// key as its neighbours in that network get.
std::string addressKey(const ip::address& address) {
    const auto plain = unmapped(address);
    if (plain.is_v4()) return plain.to_string();
    auto bytes = plain.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return ip::address_v6(bytes).to_string() + "/64";
}

// `network` must already be unmapped, as `readAddressBlock` leaves it, because the families are
// compared directly. `prefixLength` may not exceed 32 for IPv4 or 128 for IPv6, which keeps the
// byte index inside the arrays. A length of 0 matches every address of the same family.
bool AddressBlock::contains(const ip::address& address) const {
    const auto plain = unmapped(address);
    if (plain.is_v4() != network.is_v4()) return false;
    auto bytesOf = [](const ip::address& a) {
        std::array<std::uint8_t, 16> out{};
        if (a.is_v4()) {
            const auto b = a.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), out.begin());
        } else {
            const auto b = a.to_v6().to_bytes();
            std::copy(b.begin(), b.end(), out.begin());
        }
        return out;
    };
    const auto mine = bytesOf(network);
    const auto theirs = bytesOf(plain);
    // Bits run from the high end of each byte: for a /12, bits 0 to 7 compare byte 0, and bits 8
    // to 11 compare the top half of byte 1. Host bits set in `network` are never looked at.
    for (unsigned bit = 0; bit < prefixLength; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((mine[bit / 8] & mask) != (theirs[bit / 8] & mask)) return false;
    }
    return true;
}

std::optional<AddressBlock> readAddressBlock(std::string_view text) {
    const auto slash = text.find('/');
    const auto address = readAddress(text.substr(0, slash));
    if (!address) return std::nullopt;
    AddressBlock block{unmapped(*address), 0};
    const unsigned bits = block.network.is_v4() ? 32 : 128;
    if (slash == std::string_view::npos) {
        block.prefixLength = bits;
        return block;
    }
    const std::string_view length = text.substr(slash + 1);
    unsigned prefix = 0;
    const auto [at, error] = std::from_chars(length.data(), length.data() + length.size(), prefix);
    if (length.empty() || error != std::errc{} || at != length.data() + length.size()) {
        return std::nullopt;
    }
    // A mapped address's length counts the 96 bits of its prefix.
    if (address->is_v6() && block.network.is_v4()) {
        if (prefix < 96) return std::nullopt;
        prefix -= 96;
    }
    if (prefix > bits) return std::nullopt;
    block.prefixLength = prefix;
    return block;
}

bool inAnyBlock(const std::vector<AddressBlock>& blocks, const ip::address& address) {
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](const AddressBlock& block) { return block.contains(address); });
}

// Walks from the right while entries are trusted. For "A, B, P" with only P trusted the result is
// B, and A is never read. If all entries are trusted, the leftmost is returned.
std::optional<ip::address> forwardedClient(std::string_view header,
                                           const std::vector<AddressBlock>& trusted) {
    std::optional<ip::address> furthest;
    while (!header.empty()) {
        const auto comma = header.rfind(',');
        std::string_view entry =
            trimmed(comma == std::string_view::npos ? header : header.substr(comma + 1));
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(0, comma);
        // "[v6]:port" and "v4:port" appear in some proxies' headers.
        if (!entry.empty() && entry.front() == '[') {
            const auto close = entry.find(']');
            if (close == std::string_view::npos) return furthest;
            entry = entry.substr(1, close - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            entry = entry.substr(0, entry.find(':'));
        }
        const auto address = readAddress(entry);
        // An empty entry, as a trailing comma leaves, is unreadable too. The answer is then the
        // last trusted address passed, or none if this was the first entry.
        if (!address) return furthest;  // nothing further left is believable
        const auto plain = unmapped(*address);
        if (!inAnyBlock(trusted, plain)) return plain;
        furthest = plain;
    }
    return furthest;
}

ProxyHeader readProxyHeader(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Compares only as many bytes as have arrived, so "PRO" is incomplete while "GET" is already
    // invalid. The two header kinds differ in their first byte, so at most one branch can match;
    // empty input matches neither and is handled last.
    const std::size_t v1Shown = std::min(text.size(), proxyV1Start.size());
    if (text.substr(0, v1Shown) == proxyV1Start.substr(0, v1Shown) && v1Shown > 0) {
        if (text.size() < proxyV1Start.size()) return {ProxyHeader::Status::incomplete, 0, {}};
        return readProxyV1(text);
    }
    const std::size_t v2Shown = std::min(bytes.size(), proxyV2Signature.size());
    if (v2Shown > 0 && std::equal(bytes.begin(), bytes.begin() + static_cast<long>(v2Shown),
                                  proxyV2Signature.begin())) {
        if (bytes.size() < proxyV2Signature.size()) return {ProxyHeader::Status::incomplete, 0, {}};
        return readProxyV2(bytes);
    }
    if (bytes.empty()) return {ProxyHeader::Status::incomplete, 0, {}};
    return {};
}

std::optional<std::string> canonicalOrigin(std::string_view text) {
    const auto origin = readOrigin(text);
    if (!origin) return std::nullopt;
    std::string out = origin->scheme + "://" + origin->authority.host;
    const unsigned port = origin->effectivePort();
    if (port != (origin->scheme == "https" ? 443u : 80u)) out += ":" + std::to_string(port);
    return out;
}

bool originAllowed(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowed) {
    if (origin.empty()) return true;
    const auto canonical = canonicalOrigin(origin);
    // The order matters: a canonical form proves that "://" is present, so the search starts at a
    // valid position. Any later slash is refused.
    if (!canonical || origin.find('/', origin.find("://") + 3) != std::string_view::npos) {
        return false;
    }
    // Entries are compared verbatim, so `allowed` must hold what `canonicalOrigin` returns.
    if (std::find(allowed.begin(), allowed.end(), *canonical) != allowed.end()) return true;
    const auto own = readAuthority(trimmed(host));
    if (!own) return false;
    const auto parsed = readOrigin(origin);
    if (parsed->authority.host != own->host) return false;
    return !own->port || *own->port == parsed->effectivePort();
}

}  // namespace velmora
