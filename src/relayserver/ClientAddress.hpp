#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Who a client is, for the limits that count per address: the key its address is counted
/// under, the proxies whose word about the real client is believed (X-Forwarded-For, the PROXY
/// protocol), and which browser origins may open listener links. Pure; any thread.
namespace velmora {

/// The key every per-address limit counts under: an IPv4 address whole, an IPv6 address by
/// its /64 (one subscriber's network: a host picks any address in it for free), an IPv4-mapped
/// IPv6 address as the IPv4 address it carries.
std::string addressKey(const boost::asio::ip::address& address);

/// An address block, "10.0.0.0/8", "2001:db8::/32", or one address without a length.
struct AddressBlock {
    boost::asio::ip::address network;
    unsigned prefixLength = 0;

    bool contains(const boost::asio::ip::address& address) const;
};
std::optional<AddressBlock> readAddressBlock(std::string_view text);

bool inAnyBlock(const std::vector<AddressBlock>& blocks, const boost::asio::ip::address& address);

/// The client a chain of proxies reports in X-Forwarded-For (comma-separated, each proxy
/// appending the address it saw): read from the right, the first address that is not one of
/// the trusted proxies. Entries left of it were written by the client itself and prove
/// nothing. None when the header holds no readable address outside `trusted`.
std::optional<boost::asio::ip::address> forwardedClient(std::string_view header,
                                                        const std::vector<AddressBlock>& trusted);

/// A PROXY protocol header (version 1 text or version 2 binary) at the start of a connection.
struct ProxyHeader {
    enum class Status {
        /// The bytes so far are a header's beginning: read more.
        incomplete,
        /// A header of `length` bytes; `source` is the client, or none for a header that names
        /// no client (v1 UNKNOWN, v2 LOCAL, or an address family other than TCP over IP).
        complete,
        /// Not a PROXY header.
        invalid,
    };
    Status status = Status::invalid;
    std::size_t length = 0;
    std::optional<boost::asio::ip::address> source;
};
ProxyHeader readProxyHeader(std::span<const std::uint8_t> bytes);
/// The longest header `readProxyHeader` reads (v2 with its TLVs is refused beyond this).
inline constexpr std::size_t maxProxyHeaderBytes = 536;

/// Whether a WebSocket upgrade that carries `origin` may open a listener link. A browser always
/// sends Origin, so a request without one is not a web page's and is allowed (`origin` empty).
/// Allowed: an origin in `allowed` (compared without case, a default port made explicit), or
/// the relay's own origin, which is the one whose host (and port, when the Host header carries
/// one) the browser put in `host`: behind a proxy that rewrites Host to the bare name, the name
/// alone is compared. "null" (a sandboxed frame or a file) is refused.
bool originAllowed(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowed);

/// An --allow-origin value made canonical: "scheme://host[:port]" in lower case, the default
/// port left out; none when it is not an http(s) origin.
std::optional<std::string> canonicalOrigin(std::string_view origin);

}  // namespace velmora
