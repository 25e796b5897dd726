// Limits per client address and per connection: the address rules as tables (keys, proxies,
// origins, penalties), then each limit against a real relay, refused at its boundary and
// allowed just below it, while a real room keeps its listener receiving every frame in order.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "relayserver/AddressLimits.hpp"
#include "relayserver/ClientAddress.hpp"
#include "relayserver/RelayServerHarness.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// make_address throws on text it cannot read, so a misspelt address in one of the tables fails its
// test instead of comparing equal to something by chance.
asio::ip::address ip(const std::string& text) { return asio::ip::make_address(text); }

TEST(RelayClientAddress, KeysIPv4WholeIPv6ByItsSlash64AndMappedIPv6AsIPv4) {
    struct Case {
        const char* address;
        const char* key;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"192.0.2.8", "192.0.2.8"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(addressKey(ip(c.address)), c.key) << c.address;
}

TEST(RelayClientAddress, AddressBlocksContainWhatTheirPrefixCovers) {
    struct Case {
        const char* block;
        const char* address;
        bool contains;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"::ffff:10.0.0.0/104", "10.1.1.1", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::1", "::1", true},
        {"::/0", "192.0.2.1", false},
        {"0.0.0.0/0", "192.0.2.1", true},
        {"192.0.2.0/25", "192.0.2.127", true},
        {"192.0.2.0/25", "192.0.2.128", false},
    };
    for (const auto& c : cases) {
        // The block is dereferenced below, so a block that does not parse has to end the test
        // here.
        const auto block = readAddressBlock(c.block);
        ASSERT_TRUE(block) << c.block;
        EXPECT_EQ(block->contains(ip(c.address)), c.contains) << c.block << " " << c.address;
    }
    for (const char* bad :
         {"10.0.0.0/33", "::/129", "proxy", "10.0.0.0/", "10.0.0.0/8x", "::ffff:10.0.0.0/90", ""}) {
        EXPECT_FALSE(readAddressBlock(bad)) << bad;
    }
}

TEST(RelayClientAddress, ForwardedForIsReadFromTheRightPastTrustedProxiesOnly) {
    const std::vector<AddressBlock> trusted = {*readAddressBlock("127.0.0.1"),
                                               *readAddressBlock("10.0.0.0/8")};
    struct Case {
        const char* header;
        const char* client;  // nullptr: none
    };
    const Case cases[] = {
        {"198.51.100.7", "198.51.100.7"},
        // Entries left of the first untrusted one are the client's own words.
        {"203.0.113.9, 198.51.100.7", "198.51.100.7"},
        {"198.51.100.7, 10.1.2.3", "198.51.100.7"},
        {" 198.51.100.7 ,10.1.2.3 ", "198.51.100.7"},
        {"[2001:db8::5]:4711", "2001:db8::5"},
        {"198.51.100.7:4711", "198.51.100.7"},
        {"::ffff:198.51.100.7", "198.51.100.7"},
        {"forged, nonsense, 198.51.100.7", "198.51.100.7"},
        {"198.51.100.7, nonsense", nullptr},
        {"10.1.2.3, 127.0.0.1", "10.1.2.3"},
        {"", nullptr},
        {"unknown", nullptr},
    };
    for (const auto& c : cases) {
        const auto client = forwardedClient(c.header, trusted);
        if (c.client) {
            // Stops before the dereference below when no client was found.
            ASSERT_TRUE(client) << c.header;
            EXPECT_EQ(*client, ip(c.client)) << c.header;
        } else {
            EXPECT_FALSE(client) << c.header;
        }
    }
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Builds a binary PROXY header: a 12-byte signature, the version and command byte, the family
// byte, a two-byte length and then the addresses, so 16 bytes come before the addresses.
// statedLength lets a test claim a length that differs from the bytes that really follow; left
// out, the two agree.
std::vector<std::uint8_t> proxyV2(std::uint8_t versionCommand, std::uint8_t family,
                                  std::vector<std::uint8_t> addresses,
                                  std::optional<std::size_t> statedLength = std::nullopt) {
    std::vector<std::uint8_t> header = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    const std::size_t length = statedLength.value_or(addresses.size());
    header.push_back(versionCommand);
    header.push_back(family);
    // The length goes out high byte first, as network order asks: 600 is 0x0258 and becomes 0x02,
    // 0x58.
    header.push_back(static_cast<std::uint8_t>(length >> 8));
    header.push_back(static_cast<std::uint8_t>(length & 0xFF));
    header.insert(header.end(), addresses.begin(), addresses.end());
    return header;
}

TEST(RelayClientAddress, ProxyHeadersOfBothVersionsAreReadToTheirLastByte) {
    using Status = ProxyHeader::Status;
    // Two IPv4 addresses and two ports make 4 + 4 + 2 + 2 = 12 bytes, so a complete header with
    // them is 16 + 12 = 28 bytes long.
    const std::vector<std::uint8_t> v4Addresses = {198, 51, 100,  7,    192,  0,
                                                   2,   1,  0x12, 0x67, 0x01, 0xBB};
    // Two IPv6 addresses and two ports make 16 + 16 + 2 + 2 = 36 bytes, for a header of 52. Only
    // the source, the first 16 bytes, is filled in; the destination and the ports stay zero.
    std::vector<std::uint8_t> v6Addresses(36, 0);
    v6Addresses[0] = 0x20;
    v6Addresses[1] = 0x01;
    v6Addresses[2] = 0x0d;
    v6Addresses[3] = 0xb8;
    v6Addresses[15] = 5;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Status status;
        // The bytes of the header alone, without what follows it. The relay has to hand the rest
        // on to the HTTP parser, so a length off by one would eat or leave a byte of the request.
        std::size_t length;
        const char* source;  // nullptr: none
    };
    // Cut after the signature, the bytes are a correct beginning, so the reader must ask for more
    // and not reject them.
    auto signatureOnly = proxyV2(0x21, 0x11, {});
    signatureOnly.resize(12);
    const std::string v1 = "PROXY TCP4 198.51.100.7 192.0.2.1 4711 443\r\n";
    const std::string v1Six = "PROXY TCP6 2001:db8::5 2001:db8::1 4711 443\r\n";
    auto withRequest = [](std::vector<std::uint8_t> bytes) {
        const auto request = bytesOf("GET / HTTP/1.1\r\n");
        bytes.insert(bytes.end(), request.begin(), request.end());
        return bytes;
    };
    // Incomplete means that more bytes could still make a valid header; invalid means that none
    // could. The 126-byte line without an end is invalid, or a client could keep the reader
    // waiting for ever. The two short v2 headers differ in their stated length: 4 address bytes of
    // a stated 12 are incomplete, but a stated 600 is more than the reader accepts and is refused
    // at once. UNKNOWN, LOCAL and UDP are complete headers without a source.
    const Case cases[] = {
        {"v1 TCP4 and what follows", bytesOf(v1 + "GET / HTTP/1.1\r\n"), Status::complete,
         v1.size(), "198.51.100.7"},
        {"v1 TCP6", bytesOf(v1Six), Status::complete, v1Six.size(), "2001:db8::5"},
        {"v1 UNKNOWN", bytesOf("PROXY UNKNOWN\r\n"), Status::complete, 15, nullptr},
        {"v1 cut short", bytesOf("PROXY TCP4 198.51.100.7"), Status::incomplete, 0, nullptr},
        {"v1 first bytes", bytesOf("PRO"), Status::incomplete, 0, nullptr},
        {"v1 missing a port", bytesOf("PROXY TCP4 198.51.100.7 192.0.2.1 4711\r\n"),
         Status::invalid, 0, nullptr},
        {"v1 family of the other version", bytesOf("PROXY TCP4 2001:db8::5 192.0.2.1 1 2\r\n"),
         Status::invalid, 0, nullptr},
        {"v1 port out of range", bytesOf("PROXY TCP4 1.2.3.4 5.6.7.8 99999 1\r\n"), Status::invalid,
         0, nullptr},
        {"v1 line longer than allowed", bytesOf("PROXY " + std::string(120, 'A')), Status::invalid,
         0, nullptr},
        {"plain HTTP", bytesOf("GET / HTTP/1.1\r\n"), Status::invalid, 0, nullptr},
        {"v2 TCP4 and what follows", withRequest(proxyV2(0x21, 0x11, v4Addresses)),
         Status::complete, 28, "198.51.100.7"},
        {"v2 TCP6", proxyV2(0x21, 0x21, v6Addresses), Status::complete, 52, "2001:db8::5"},
        {"v2 LOCAL", proxyV2(0x20, 0x00, {}), Status::complete, 16, nullptr},
        {"v2 UDP names no TCP client", proxyV2(0x21, 0x12, v4Addresses), Status::complete, 28,
         nullptr},
        {"v2 signature only", signatureOnly, Status::incomplete, 0, nullptr},
        {"v2 addresses cut short", proxyV2(0x21, 0x11, {198, 51, 100, 7}, 12), Status::incomplete,
         0, nullptr},
        {"v2 version 3", proxyV2(0x31, 0x11, v4Addresses), Status::invalid, 0, nullptr},
        {"v2 longer than read", proxyV2(0x21, 0x11, v4Addresses, 600), Status::invalid, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = readProxyHeader(c.bytes);
        EXPECT_EQ(header.status, c.status);
        // The zero lengths and null sources of the other rows are only fillers; nothing is
        // promised about those fields unless the header is complete.
        if (c.status != Status::complete) continue;
        EXPECT_EQ(header.length, c.length);
        if (c.source) {
            ASSERT_TRUE(header.source);
            EXPECT_EQ(*header.source, ip(c.source));
        } else {
            EXPECT_FALSE(header.source);
        }
    }
}

TEST(RelayClientAddress, ListenerOriginsAreTheRelaysOwnOrAllowedOnes) {
    // Allowed origins are compared in canonical form, so they must go through canonicalOrigin
    // first: the host is lowercased, and the scheme's default port and the trailing slash are
    // dropped.
    const std::vector<std::string> allowed = {*canonicalOrigin("https://App.example.org:443/")};
    EXPECT_EQ(allowed[0], "https://app.example.org");
    struct Case {
        const char* origin;
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"", "relay.example.org", true},  // not a browser
        {"https://relay.example.org", "relay.example.org", true},
        // Behind nginx's `Host $host` the port is gone: the name alone is compared.
        {"https://relay.example.org:8443", "relay.example.org", true},
        {"https://RELAY.example.org", "relay.example.org", true},
        {"https://relay.example.org", "relay.example.org:443", true},
        {"http://relay.example.org", "relay.example.org:443", false},
        {"http://127.0.0.1:8787", "127.0.0.1:8787", true},
        {"http://127.0.0.1:8788", "127.0.0.1:8787", false},
        {"http://[::1]:8787", "[::1]:8787", true},
        {"https://evil.example", "relay.example.org", false},
        {"https://relay.example.org.evil.example", "relay.example.org", false},
        {"https://relay.example.org/join", "relay.example.org", false},
        {"null", "relay.example.org", false},
        {"file://", "relay.example.org", false},
        {"https://app.example.org", "relay.example.org", true},
        {"https://app.example.org:443", "relay.example.org", true},
        {"http://app.example.org", "relay.example.org", false},
        {"https://relay.example.org", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(originAllowed(c.origin, c.host, allowed), c.allowed)
            << "Origin " << c.origin << ", Host " << c.host;
    }
    // In turn: no scheme, a scheme other than http or https, no host, port zero, and user
    // information before the host.
    for (const char* bad : {"example.org", "ftp://example.org", "https://", "https://a:0",
                            "https://user@example.org"}) {
        EXPECT_FALSE(canonicalOrigin(bad)) << bad;
    }
}

TEST(RelayAddressLimits, RoomsAreCountedWhileTheyLiveAndEachAddressHasItsOwn) {
    AddressLimits limits({.maxRoomsPerAddress = 2});
    auto first = limits.chargeRoom("192.0.2.1");
    // Each charge is a handle that holds one place for as long as it lives. The test keeps both in
    // variables, or the third request would find room.
    auto second = limits.chargeRoom("192.0.2.1");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(limits.chargeRoom("192.0.2.1"));
    EXPECT_TRUE(limits.chargeRoom("192.0.2.2"));
    // Giving up the handle is what frees the place; there is no separate call to end a room.
    first.reset();
    EXPECT_EQ(limits.roomsOf("192.0.2.1"), 1u);
    EXPECT_TRUE(limits.chargeRoom("192.0.2.1"));
}

TEST(RelayAddressLimits, UnknownCodesPastTheFreeOnesDoubleTheWaitUpToTheLongest) {
    AddressLimits limits(
        {.freeFailedJoins = 3, .joinPenaltyMs = 1000.0, .maxJoinPenaltyMs = 8000.0});
    const std::string key = "192.0.2.1";
    double now = 0.0;
    // One unknown code from start to end. beginJoin returns the milliseconds still to wait, and 0
    // means that the attempt is admitted and must be closed with endJoin. A failed ASSERT in here
    // leaves only the lambda, not the test.
    auto fail = [&] {
        ASSERT_EQ(limits.beginJoin(key, now), 0.0) << "at " << now;
        limits.endJoin(key, false, now);
    };
    // Three failures use up the free ones. The fourth, just below, is still admitted and is the
    // first to set a wait.
    for (int i = 0; i < 3; ++i) fail();
    EXPECT_EQ(limits.beginJoin(key, now), 0.0);  // the last free one is still free
    limits.endJoin(key, false, now);
    // A right code proves nothing and forgives nothing.
    for (const double wait : {1000.0, 2000.0, 4000.0, 8000.0, 8000.0}) {
        // A refused attempt is not under way, so it takes no endJoin, and it does not lengthen the
        // hold: asked again one millisecond before the end, the limit still answers 1.
        EXPECT_EQ(limits.beginJoin(key, now), wait);
        EXPECT_EQ(limits.beginJoin(key, now + wait - 1.0), 1.0);
        now += wait;
        ASSERT_EQ(limits.beginJoin(key, now), 0.0);
        // The successful join between two failures must leave the count alone. If it reset the
        // count, a client could clear its penalty by joining a room of its own, and the next wait
        // would be 1000 again instead of double.
        limits.endJoin(key, true, now);
        fail();
    }
    EXPECT_EQ(limits.beginJoin("192.0.2.2", now), 0.0);
    // A day without unknown codes starts afresh.
    now += 8000.0 + limits.settings().forgetFailuresAfterMs;
    // With the old failures forgotten, the count runs from the start: three free ones, then a
    // fourth that brings back the first wait of 1000 ms, not the 8000 ms reached before.
    for (int i = 0; i < 4; ++i) fail();
    EXPECT_EQ(limits.beginJoin(key, now), 1000.0);
}

TEST(RelayAddressLimits, PastTheFreeCodesParallelAttemptsGoOneAtATime) {
    AddressLimits limits({.freeFailedJoins = 2});
    const std::string key = "2001:db8::/64";
    // Within the free ones, several connections may try at once.
    ASSERT_EQ(limits.beginJoin(key, 0.0), 0.0);
    // Both attempts are still open. Each could turn out to be a failure, so open attempts count
    // against the free ones together with past failures.
    ASSERT_EQ(limits.beginJoin(key, 0.0), 0.0);
    // Two open attempts already fill the two free ones. Without this check a client could start
    // any number of guesses at once before the first failure was recorded.
    EXPECT_GT(limits.beginJoin(key, 0.0), 0.0);
    // One open attempt fails and the other succeeds: that leaves one failure and nothing open, so
    // just one more attempt fits within the free ones.
    limits.endJoin(key, false, 0.0);
    limits.endJoin(key, true, 0.0);
    ASSERT_EQ(limits.beginJoin(key, 0.0), 0.0);
    EXPECT_GT(limits.beginJoin(key, 0.0), 0.0);
    // The second failure. The free ones are now used up, but a hold starts only with a failure
    // beyond them.
    limits.endJoin(key, false, 0.0);
    // Its free codes used up, the address still gets one try at a time.
    ASSERT_EQ(limits.beginJoin(key, 0.0), 0.0);
    EXPECT_GT(limits.beginJoin(key, 0.0), 0.0);
    // The third failure, one past the free two, starts the hold that the next line sees.
    limits.endJoin(key, false, 0.0);
    EXPECT_GT(limits.beginJoin(key, 0.0), 0.0);  // and that one failed: held
}

TEST(RelayAddressLimits, ASprayOfAddressesCostsBoundedMemory) {
    // With no free failures, one failure is enough to hold an address, so a hold shows whether the
    // address is still remembered. Only two addresses are remembered at a time.
    AddressLimits limits({.freeFailedJoins = 0, .trackedAddresses = 2});
    limits.beginJoin("a", 0.0);
    limits.endJoin("a", false, 0.0);
    EXPECT_GT(limits.beginJoin("a", 0.0), 0.0);
    // Two more failing addresses fill both places, so "a" has to go.
    for (const char* key : {"b", "c"}) {
        limits.beginJoin(key, 0.0);
        limits.endJoin(key, false, 0.0);
    }
    // "a" failed longest ago and was forgotten to make room.
    EXPECT_EQ(limits.beginJoin("a", 0.0), 0.0);
    // The newest failure must survive the clean-up; dropping "c" in place of "a" would let a
    // client free itself by failing again.
    EXPECT_GT(limits.beginJoin("c", 0.0), 0.0);
}

// ---- Against a real relay.

/// A relay on every loopback address (dual stack), so that 127.0.0.1 and ::1 are two clients.
RelayServerOptions dualStackOptions() {
    auto options = testRelayOptions();
    // The IPv6 wildcard address also takes IPv4 connections when the socket is dual stack; they
    // then appear as mapped addresses, which addressKey turns back into plain IPv4.
    options.listenAddress = "::";
    return options;
}
std::string v4URL(const InProcessRelay& relay, const std::string& path = "") {
    return "ws://127.0.0.1:" + std::to_string(relay.port()) + path;
}
std::string v6URL(const InProcessRelay& relay, const std::string& path = "") {
    return "ws://[::1]:" + std::to_string(relay.port()) + path;
}

/// A room streaming to a listener; each `step` sends the next frame and checks it is the one
/// the listener receives next.
class StreamingRoom {
public:
    StreamingRoom(const std::string& hostURL, const std::string& listenerURL)
        : host_(hostURL), listener_(listenerURL) {
        // The order matters: the listener can join only once createRoom has filled in the room
        // code, and && skips the join if that failed. EXPECT is used because ASSERT returns from
        // the function, which a constructor does not allow.
        const bool opened = host_.createRoom() && listener_.join(host_.roomCode);
        EXPECT_TRUE(opened);
    }
    // Send one frame, then wait for it. A frame that is lost, repeated or out of order makes the
    // comparison fail, so calling this between hostile actions shows that the stream survived each
    // of them. The sequence advances only after a match, and a failed ASSERT leaves just this
    // method, not the calling test.
    void step() {
        ASSERT_TRUE(host_.sendFrame(testFrame(sequence_)));
        ASSERT_TRUE(listener_.nextFrame() == testFrame(sequence_)) << "frame " << sequence_;
        ++sequence_;
    }
    const std::string& code() const { return host_.roomCode; }
    std::uint32_t frames() const { return sequence_; }

private:
    TestHost host_;
    TestListener listener_;
    std::uint32_t sequence_ = 0;
};

/// HELLO and CREATE_ROOM; the answer's type and code ("ROOM_STATE" or the ERROR's code).
std::string createAndRead(TestHost& host) {
    // Every way of failing returns a text of its own, so a failed comparison in a test names the
    // step that went wrong.
    if (!host.sendJson(clientMessage("HELLO")) || !host.next("WELCOME")) return "no WELCOME";
    if (!host.sendJson(clientMessage("CREATE_ROOM"))) return "not sent";
    // Messages of other types may arrive before the answer and are passed over.
    for (;;) {
        auto received = host.client().receive();
        if (!received || received->first) return "closed";
        const auto message = json::parse(received->second.data, nullptr, false);
        const std::string type = message.value("type", "");
        if (type == "ROOM_STATE") {
            // Kept in the host so that a test can resume the room later from another connection,
            // after this one is gone.
            host.roomCode = message["payload"]["room"]["code"];
            host.resumeToken = message["payload"]["resumeToken"];
            return type;
        }
        if (type == "ERROR") return message["payload"].value("code", "");
    }
}

TEST(RelayServerAddressLimits, ACreateAndDropFloodTakesOnlyItsOwnAddresssRooms) {
    auto options = dualStackOptions();
    options.maxRoomsPerAddress = 3;
    InProcessRelay relay(options);
    StreamingRoom room(v6URL(relay), v6URL(relay, "/listen"));

    // Rooms whose host dropped wait for it, and still count.
    std::vector<std::pair<std::string, std::string>> opened;  // code, token
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        // The host is destroyed at the end of each round, which drops its connection without a
        // LEAVE. The first three rounds leave rooms waiting for their host, and the other 17 of
        // the 20 are refused.
        TestHost flood(v4URL(relay));
        const auto answer = createAndRead(flood);
        if (answer == "ROOM_STATE") {
            opened.emplace_back(flood.roomCode, flood.resumeToken);
        } else {
            EXPECT_EQ(answer, "TOO_MANY_ROOMS");
            // The relay also closes a refused connection, so a flood cannot keep them open.
            EXPECT_TRUE(waitForEnd(flood.client(), 3s));
            ++refused;
        }
        room.step();
    }
    EXPECT_EQ(opened.size(), 3u);
    EXPECT_EQ(refused, 17);
    EXPECT_EQ(relay.health()["refused"]["roomsPerAddress"], 17);

    // Another address still opens rooms.
    TestHost other(v6URL(relay));
    // The second room of ::1, after the streaming one, and so still within its three.
    EXPECT_EQ(createAndRead(other), "ROOM_STATE");

    // One room ended: its address may open one again, and only one.
    TestHost back(v4URL(relay));
    const auto resumed = back.resume(opened[0].second, opened[0].first);
    ASSERT_TRUE(resumed);
    ASSERT_EQ((*resumed)["type"], "ROOM_STATE");
    // LEAVE ends the room for good, where a dropped connection would only leave it waiting. The
    // test then waits for the connection to end before it opens the next room; otherwise that
    // request could overtake the release of the place.
    ASSERT_TRUE(back.sendJson(clientMessage("LEAVE", {{"reason", "done"}})));
    ASSERT_TRUE(waitForEnd(back.client(), 3s));
    TestHost again(v4URL(relay));
    // Two dropped rooms and this one make three again. The host stays in scope, so the next create
    // is the fourth and is refused.
    EXPECT_EQ(createAndRead(again), "ROOM_STATE");
    TestHost oneTooMany(v4URL(relay));
    EXPECT_EQ(createAndRead(oneTooMany), "TOO_MANY_ROOMS");
    room.step();
}

/// JOIN_ROOM; "ROOM_STATE" or the ERROR's code, and the ERROR's payload.
std::string joinAndRead(const std::string& url, const std::string& code, json* error = nullptr) {
    // Each call opens a connection of its own and closes it on return, so the limits seen across
    // calls belong to the address and not to one connection.
    TestListener listener(url);
    const auto answer = listener.join(code);
    if (!answer) return "closed";
    if ((*answer)["type"] == "ROOM_STATE") return "ROOM_STATE";
    // Written only when the answer is an ERROR; after a join or a closed connection the caller's
    // value is unchanged.
    if (error) *error = (*answer)["payload"];
    return (*answer)["payload"].value("code", "");
}

TEST(RelayServerAddressLimits, GuessingCodesHoldsBackTheGuessingAddressOnly) {
    auto options = dualStackOptions();
    options.freeFailedJoins = 3;
    // Long enough that no busy machine sees the hold end during the test.
    options.joinPenaltyMs = 10.0 * 60.0 * 1000.0;
    InProcessRelay relay(options);
    // The room's host and listener share the guesser's address on purpose: the hold applies to new
    // joins, and those already in the room must go on streaming.
    StreamingRoom room(v4URL(relay), v4URL(relay, "/listen"));
    // Room codes are drawn by the relay, so the guess changes if it happens to be the real one.
    const std::string unknown = room.code() == "ZZZZZ9" ? "ZZZZZ8" : "ZZZZZ9";
    const auto guesser = v4URL(relay, "/listen");

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(joinAndRead(guesser, unknown), "ROOM_NOT_FOUND");
        room.step();
    }
    // Three unknown codes are free: the right one still joins.
    EXPECT_EQ(joinAndRead(guesser, room.code()), "ROOM_STATE");
    // The fourth unknown code is still answered as unknown; its hold starts afterwards.
    EXPECT_EQ(joinAndRead(guesser, unknown), "ROOM_NOT_FOUND");
    // The fourth holds the address back: even the right code learns nothing now.
    json error;
    EXPECT_EQ(joinAndRead(guesser, room.code(), &error), "TOO_MANY_ATTEMPTS");
    EXPECT_GT(error.value("retryAfterMs", 0.0), 0.0);
    EXPECT_EQ(joinAndRead(guesser, unknown), "TOO_MANY_ATTEMPTS");
    // Another address joins as ever.
    EXPECT_EQ(joinAndRead(v6URL(relay, "/listen"), room.code()), "ROOM_STATE");
    room.step();
    const auto refused = relay.health()["refused"];
    // The three free failures and the fourth. The two attempts made during the hold were turned
    // away before their codes were looked up, so they count as held and not as failed.
    EXPECT_EQ(refused["failedJoins"], 4);
    EXPECT_EQ(refused["joinsHeld"], 2);
}

TEST(RelayServerAddressLimits, PingsBeyondTheRateAreRefusedAndTheRoomStreamsOn) {
    auto options = testRelayOptions();
    options.maxPingsPerSecond = 1;  // bursts of 2
    InProcessRelay relay(options);
    StreamingRoom room(relay.hostURL(), relay.listenerURL());
    BlockingWebSocketClient pinger(relay.listenerURL());
    // The burst of two is used up with each answer awaited, which shows that the allowance itself
    // is answered in full.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pinger.sendJson(clientMessage("PING", {{"t1", 1.0}})),
                  boost::system::error_code{});
        EXPECT_TRUE(pinger.receiveJsonOfType("PONG")) << "PING " << i;
    }
    // A refill of one PING a second: ten sent at once cannot all be answered.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(pinger.sendJson(clientMessage("PING", {{"t1", 1.0}})),
                  boost::system::error_code{});
    }
    // Some of the ten may still get a PONG if time passes while they are sent, so the test looks
    // for the first ERROR and later asks for at least one refusal, not an exact number.
    const auto limited = pinger.receiveJsonOfType("ERROR");
    ASSERT_TRUE(limited);
    EXPECT_EQ((*limited)["payload"]["code"], "RATE_LIMITED");
    room.step();
    EXPECT_GE(relay.health()["refused"]["pings"], 1);
}

TEST(RelayServerAddressLimits, AListenerMaySendAFewKilobytesAndNoMore) {
    InProcessRelay relay;
    StreamingRoom room(relay.hostURL(), relay.listenerURL());
    // Pads a PING to an exact serialized size: the message is measured with an empty pad, then the
    // difference is filled in. An 'x' needs no escaping in JSON, so each adds one byte. The size
    // asked for must not be below the bare message, or the unsigned subtraction wraps round.
    auto pingOfSize = [](std::size_t bytes) {
        auto ping = clientMessage("PING", {{"t1", 1.0}});
        ping["pad"] = "";
        const std::size_t bare = ping.dump().size();
        ping["pad"] = std::string(bytes - bare, 'x');
        return ping;
    };
    // Checks the helper first, since the limit is tested to the byte.
    ASSERT_EQ(pingOfSize(4096).dump().size(), 4096u);
    BlockingWebSocketClient atLimit(relay.listenerURL());
    ASSERT_EQ(atLimit.sendJson(pingOfSize(4096)), boost::system::error_code{});
    EXPECT_TRUE(atLimit.receiveJsonOfType("PONG"));
    BlockingWebSocketClient over(relay.listenerURL());
    // The result of the send is not checked, because the relay may close while the message is
    // under way. What counts is that the connection ends.
    over.sendJson(pingOfSize(4097));
    EXPECT_TRUE(waitForEnd(over, 3s));
    // A host's control messages are held to the relay's message size only.
    BlockingWebSocketClient host(relay.hostURL());
    ASSERT_EQ(host.sendJson(pingOfSize(8192)), boost::system::error_code{});
    EXPECT_TRUE(host.receiveJsonOfType("PONG"));
    room.step();
    // Only the 4097-byte message counts; the listener's 4096 and the host's 8192 were within their
    // limits.
    EXPECT_EQ(relay.health()["refused"]["oversizeMessages"], 1);
}

TEST(RelayServerAddressLimits, AudioFasterThanRealTimeIsRefusedPastItsBurst) {
    auto options = testRelayOptions();
    // 100 percent is exactly real time: 20 ms of audio is earned back in 20 ms.
    options.audioRatePercent = 100;
    // A 100 ms burst: a second of 20 ms frames sent at once runs past it within a few frames,
    // however slowly this machine sends them.
    options.audioBurstMs = 100.0;
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener listener(relay.listenerURL());
    ASSERT_TRUE(listener.join(host.roomCode));
    constexpr std::uint32_t sent = 50;
    // Fifty frames are one second of audio against a 100 ms allowance, so most of them have to be
    // refused on a machine that sends them quickly.
    for (std::uint32_t i = 0; i < sent; ++i) ASSERT_TRUE(host.sendFrame(testFrame(i)));
    const auto error = host.next("ERROR");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["payload"]["code"], "RATE_LIMITED");
    // What went through is the burst's worth from the start, in order; the rest was dropped.
    std::uint32_t received = 0;
    // A pause of 300 ms without a frame is taken as the end of the stream.
    while (auto frame = listener.nextFrame(300ms)) {
        EXPECT_TRUE(*frame == testFrame(received)) << "frame " << received;
        ++received;
    }
    // 100 ms of burst holds 100 / 20 = 5 frames; time passing during the send may let a few more
    // through.
    EXPECT_GE(received, 5u);
    EXPECT_LT(received, sent);
    // Each frame is either delivered or counted as refused. With five received the counter must
    // read 45, so none can vanish unnoticed.
    EXPECT_EQ(relay.health()["refused"]["audioFrames"], sent - received);
}

TEST(RelayServerAddressLimits, AHostCatchingUpAfterAResumeIsNeverRefused) {
    // Default limits. The worker sends at most a few hundred ms at once after a reconnect
    // (its queue keeps one collection and one older frame); half a second twice over is more.
    auto options = testRelayOptions();
    // The shared test options may set audio limits of their own, so both values are taken from a
    // default-built object; this test is about what a relay does as shipped.
    const RelayServerOptions defaults;
    options.audioRatePercent = defaults.audioRatePercent;
    options.audioBurstMs = defaults.audioBurstMs;
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener listener(relay.listenerURL());
    ASSERT_TRUE(listener.join(host.roomCode));
    std::uint32_t sequence = 0;
    // 25 frames of 20 ms are half a second, sent without pacing.
    for (; sequence < 25; ++sequence) ASSERT_TRUE(host.sendFrame(testFrame(sequence)));
    // The first host is still connected here. The resume token moves the room to the new
    // connection, whose burst of another half second follows at once.
    TestHost resumed(relay.hostURL());
    const auto state = resumed.resume(host.resumeToken, host.roomCode);
    ASSERT_TRUE(state);
    ASSERT_EQ((*state)["type"], "ROOM_STATE");
    for (; sequence < 50; ++sequence) ASSERT_TRUE(resumed.sendFrame(testFrame(sequence)));
    // The listener reads only now, so the relay has to keep both bursts for it, and the frames
    // must run on across the change of host without a gap or a repeat.
    for (std::uint32_t i = 0; i < 50; ++i) {
        ASSERT_TRUE(listener.nextFrame() == testFrame(i)) << "frame " << i;
    }
    EXPECT_EQ(relay.health()["refused"]["audioFrames"], 0);
}

/// An HTTP request written whole on a fresh connection; the status of its answer (0: none).
int statusOf(std::uint16_t port, const std::string& request, const std::string& preamble = "") {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({ip("127.0.0.1"), port}, error);
    if (error) return 0;
    asio::write(socket, asio::buffer(preamble + request), error);
    if (error) return 0;
    asio::streambuf answer;
    // The relay answers or closes within its handshake time.
    asio::read_until(socket, answer, "\r\n", error);
    std::istream line(&answer);
    std::string version;
    int status = 0;
    // "HTTP/1.1 403 Forbidden" gives the version "HTTP/1.1" and the status 403; the rest of the
    // line is not needed.
    line >> version >> status;
    return status;
}

std::string upgradeRequest(const std::string& path, const std::string& host,
                           const std::vector<std::string>& headers = {}) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    for (const auto& header : headers) request += header + "\r\n";
    // The empty line ends the request headers. Without it the relay would go on waiting for more.
    return request + "\r\n";
}

TEST(RelayServerAddressLimits, ListenerUpgradesFromForeignPagesAreRefused) {
    auto options = testRelayOptions();
    options.allowedOrigins = {"https://app.example.org"};
    InProcessRelay relay(options);
    StreamingRoom room(relay.hostURL(), relay.listenerURL());
    // Host and port as a browser would send them. The port is part of it, which is why a page on
    // port 1 of the same address counts as foreign.
    const std::string self = "127.0.0.1:" + std::to_string(relay.port());
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> headers;
        int status;
    };
    const Case cases[] = {
        {"no Origin: not a browser", "/listen", {}, 101},
        {"the relay's own page", "/listen", {"Origin: http://" + self}, 101},
        {"an allowed origin", "/listen", {"Origin: https://app.example.org"}, 101},
        {"a foreign page", "/listen", {"Origin: https://evil.example"}, 403},
        {"a page on another port", "/listen", {"Origin: http://127.0.0.1:1"}, 403},
        {"a sandboxed frame", "/listen", {"Origin: null"}, 403},
        {"hosts are not browsers' business here", "/", {"Origin: https://evil.example"}, 101},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusOf(relay.port(), upgradeRequest(c.path, self, c.headers)), c.status)
            << c.name;
        // Run after accepted and refused upgrades alike, to show that neither disturbs the room.
        room.step();
    }
    // The foreign page, the page on another port and the sandboxed frame.
    EXPECT_EQ(relay.health()["refused"]["origins"], 3);
}

/// A WebSocket whose opening carries chosen headers and, before it, chosen bytes (a proxy's
/// PROXY header). Every wait is bounded.
class RawHost {
public:
    // Never throws for a refused connection or handshake: it returns early, and open() stays false
    // for the test to check.
    RawHost(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& headers,
            const std::vector<std::uint8_t>& preamble = {})
        : ws_(io_) {
        auto& socket = beast::get_lowest_layer(ws_);
        boost::system::error_code error;
        socket.connect({ip("127.0.0.1"), port}, error);
        if (error) return;
        // These bytes go straight to the TCP socket before the handshake, because a proxy's header
        // must come ahead of the first byte of HTTP.
        if (!preamble.empty()) asio::write(socket, asio::buffer(preamble), error);
        if (error) return;
        // The decorator runs when the handshake request is built, and set replaces a field of the
        // same name. The headers are captured by value because the stream keeps the decorator.
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
            for (const auto& [name, value] : headers) r.set(name, value);
        }));
        bool done = false;
        ws_.async_handshake("127.0.0.1", "/", [&](boost::system::error_code e) {
            error = e;
            done = true;
        });
        run(done);
        open_ = done && !error;
    }
    bool open() const { return open_; }

    /// HELLO and CREATE_ROOM: "ROOM_STATE" or the ERROR's code.
    std::string createRoom() {
        if (!open_ || !send(clientMessage("HELLO"))) return "closed";
        if (receiveType() != "WELCOME" || !send(clientMessage("CREATE_ROOM"))) return "closed";
        return receiveType();
    }

private:
    // Runs the pending operation for up to five seconds. On a timeout the socket is closed, which
    // makes the operation finish with an error, and a second run lets its handler be called. That
    // has to happen before returning, because the handlers write to local variables of the caller.
    // The restart is needed since a context that ran out of work stays stopped.
    void run(const bool& done) {
        io_.restart();
        io_.run_for(5s);
        if (!done) {
            beast::get_lowest_layer(ws_).close();
            io_.restart();
            io_.run_for(1s);
        }
    }
    bool send(const json& message) {
        boost::system::error_code error;
        ws_.text(true);
        // The dumped text is a temporary. That works because this write is synchronous and ends
        // before the full expression does; an asynchronous one would need the text kept alive.
        ws_.write(asio::buffer(message.dump()), error);
        return !error;
    }
    std::string receiveType() {
        // The buffer, flag and error belong to this call, and the pending read refers to them;
        // run() gets the handler called before they go out of scope.
        beast::flat_buffer buffer;
        bool done = false;
        boost::system::error_code error;
        ws_.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
            error = e;
            done = true;
        });
        run(done);
        if (!done || error) return "closed";
        const auto message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        const std::string type = message.value("type", "");
        // An ERROR is reported by its code, so tests can compare it directly with
        // "TOO_MANY_ROOMS".
        return type == "ERROR" ? message["payload"].value("code", "") : type;
    }

    // Declared before the stream, so it is built first and destroyed last; the stream's socket
    // refers to it.
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_;
    bool open_ = false;
};

TEST(RelayServerAddressLimits, ATrustedProxysForwardedForDecidesWhoseRoomsCount) {
    struct Case {
        const char* name;
        std::vector<std::string> trusted;
        std::vector<const char*> forwardedFor;
        // Matched to forwardedFor by position, so both lists must have the same length.
        std::vector<const char*> answers;
    };
    const Case cases[] = {
        {"trusted proxy",
         {"127.0.0.1"},
         {"198.51.100.1", "198.51.100.1", "198.51.100.2",
          // The client's own entries, left of what the proxy saw, are not believed.
          "198.51.100.3, 198.51.100.1"},
         {"ROOM_STATE", "TOO_MANY_ROOMS", "ROOM_STATE", "TOO_MANY_ROOMS"}},
        {"a client is no proxy",
         {"10.0.0.0/8"},
         {"198.51.100.1", "198.51.100.2"},
         {"ROOM_STATE", "TOO_MANY_ROOMS"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = testRelayOptions();
        options.maxRoomsPerAddress = 1;
        options.trustedProxies = c.trusted;
        // A new relay for each case, so no room from the one before is counted.
        InProcessRelay relay(options);
        for (std::size_t i = 0; i < c.forwardedFor.size(); ++i) {
            // The host goes away at the end of each round, but its room waits for it and keeps its
            // place, so the next connection for that client is refused.
            RawHost host(relay.port(), {{"X-Forwarded-For", c.forwardedFor[i]}});
            ASSERT_TRUE(host.open());
            EXPECT_EQ(host.createRoom(), c.answers[i]) << c.forwardedFor[i];
        }
    }
}

std::vector<std::uint8_t> proxyV1For(const std::string& client) {
    return bytesOf("PROXY TCP4 " + client + " 127.0.0.1 40000 8787\r\n");
}

TEST(RelayServerAddressLimits, ATrustedProxysProxyHeaderDecidesWhoseRoomsCount) {
    auto options = testRelayOptions();
    options.maxRoomsPerAddress = 1;
    options.trustedProxies = {"127.0.0.1"};
    options.proxyProtocol = true;
    InProcessRelay relay(options);
    // Only the last byte of the source address varies; the destination and ports stay the same, so
    // any difference in the answers comes from the client alone.
    const auto v2For = [](std::uint8_t last) {
        return proxyV2(0x21, 0x11, {198, 51, 100, last, 127, 0, 0, 1, 0x9C, 0x40, 0x22, 0x5B});
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> preamble;
        const char* answer;
    };
    const Case cases[] = {
        {"v1 names a client", proxyV1For("198.51.100.1"), "ROOM_STATE"},
        {"v2 names the same client", v2For(1), "TOO_MANY_ROOMS"},
        {"v2 names another", v2For(2), "ROOM_STATE"},
        {"v1 names that other", proxyV1For("198.51.100.2"), "TOO_MANY_ROOMS"},
    };
    for (const auto& c : cases) {
        RawHost host(relay.port(), {}, c.preamble);
        ASSERT_TRUE(host.open()) << c.name;
        EXPECT_EQ(host.createRoom(), c.answer) << c.name;
    }
    // A trusted proxy's connection without its header is not served.
    RawHost bare(relay.port(), {});
    EXPECT_FALSE(bare.open());
    EXPECT_EQ(relay.health()["refused"]["proxyHeaders"], 1);
}

}  // namespace
}  // namespace velmora::test
