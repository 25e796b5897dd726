// Feeds arbitrary message sequences from two hosts and two listeners to the relay server's
// links and rooms (no sockets: the connections are recording stand-ins, the rooms' strands run
// on an io_context polled after every message) and checks what comes out.
//
// Input: records of [op][length: 2 bytes LE][data]. op & 3 picks the connection (two on the
// host path, two on the listener path); op & 4 sends the data as binary; op & 8 ends the
// connection instead. "@CODE@" and "@TOKEN@" in a text are replaced by the code and resume
// token of the latest room state a host received, so sequences can reach into real rooms.
// Every record's data also goes through the readers of what other relays of a cluster send
// (room records, events, listener reports, forwarded frames), whose seeds are in the corpus.

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "relayserver/ClientAddress.hpp"
#include "relayserver/ClientLink.hpp"
#include "relayserver/ClientRequest.hpp"
#include "relayserver/Peer.hpp"
#include "relayserver/RelayLog.hpp"
#include "relayserver/RoomDirectory.hpp"
#include "relayserver/WebRoot.hpp"
#include "relayserver/cluster/RoomRecord.hpp"

namespace {

using namespace velmora;

void require(bool condition) {
    if (!condition) std::abort();
}

std::string lastCode;
std::string lastToken;

class RecordingPeer final : public Peer {
public:
    explicit RecordingPeer(RelayCounters& counters)
        : Peer("127.0.0.1", {.frameCapacity = 4}, counters) {}
    void abort() override { aborted = true; }
    void goAway() override {}
    bool aborted = false;
    bool closed = false;

protected:
    void wakeWriter() override {
        while (auto next = nextToWrite()) {
            require(!closed);  // nothing is written after the close frame
            if (auto* text = std::get_if<std::shared_ptr<const std::string>>(&*next)) {
                const auto message = nlohmann::json::parse(**text, nullptr, false);
                require(message.is_object() && message["type"].is_string() &&
                        message["payload"].is_object());
                if (message["type"] == "ROOM_STATE" && message["payload"].contains("resumeToken")) {
                    lastCode = message["payload"]["room"]["code"];
                    lastToken = message["payload"]["resumeToken"];
                }
            } else if (auto* frame = std::get_if<SharedOutgoingFrame>(&*next)) {
                require(checkHostFrame((*frame)->payload()).header.has_value());
            } else {
                closed = true;
            }
        }
    }
};

std::string substituted(std::string text) {
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"@CODE@", lastCode}, {"@TOKEN@", lastToken}}) {
        for (auto at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

void checkReaders(std::string_view data) {
    const auto read = readClientRequest(data);
    require(read.request.has_value() == read.problem.code.empty());
    if (read.request) {
        require(read.request->roomCode.size() <= 128 && read.request->resumeToken.size() <= 128);
    }
    const auto frame =
        checkHostFrame({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    if (frame.header) {
        require(data.size() >= 36 && frame.header->channels >= 1 && frame.header->channels <= 8);
        require((data.size() - 36) % (frame.header->channels * 2u) == 0);
    }
    // What another relay of a cluster sends: nothing that could name another subject gets
    // through, and a frame's play-at is the only part a relay rewrites.
    const auto safeInSubject = [](std::string_view text) {
        return !text.empty() && text.find_first_of(".*> \t\r\n") == std::string_view::npos;
    };
    // Other relays' messages are bounded like clients': nothing read from one can overflow
    // arithmetic, crowd a room, or hand a listener what no host could send.
    const auto emptyOrSafe = [&](std::string_view text) {
        return text.empty() || safeInSubject(text);
    };
    if (const auto record = decodeRoomRecord(data)) {
        require(safeInSubject(record->roomId) && isNodeName(record->ownerNode));
        require(record->createdAtUnixMs >= 0 && record->createdAtUnixMs <= maxRecordUnixMs);
        require(emptyOrSafe(record->hostParticipantId) && emptyOrSafe(record->ownerStart));
        require(record->tokenDigest.empty() || record->tokenDigest.size() == 64);
        const auto again = decodeRoomRecord(encodeRoomRecord(*record));
        require(again && again->roomId == record->roomId &&
                again->tokenDigest == record->tokenDigest &&
                again->createdAtUnixMs == record->createdAtUnixMs &&
                again->ownerStart == record->ownerStart);
    }
    if (const auto event = decodeRoomEvent(data)) {
        if (event->kind == RoomEvent::Kind::owner) require(isNodeName(event->text));
        if (event->kind == RoomEvent::Kind::ended) require(safeInSubject(event->text));
        require(event->count <= maxClusterListenerCount);
    }
    if (const auto report = decodeListenerReport(data)) {
        require(isNodeName(report->node));
        require(report->participantIds.size() <= maxReportedListeners);
        if (report->kind != ListenerReport::Kind::present) {
            require(report->participantIds.size() == 1);
        }
        for (const auto& id : report->participantIds) require(safeInSubject(id));
    }
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(data.data()),
                                            data.size());
    if (const auto moved = withPlayAtMoved(raw, 1.5)) {
        require(moved->size() == raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (i < 28 || i >= 36) require((*moved)[i] == raw[i]);
        }
        // What a relay forwards passes every check a host's frame does.
        const auto checked = checkHostFrame(*moved);
        require(checked.header && std::isfinite(checked.header->playAtMs));
    }
    // What a proxy or a browser says about a client.
    const auto proxy = readProxyHeader(raw);
    if (proxy.status == ProxyHeader::Status::complete) {
        require(proxy.length >= 15 && proxy.length <= raw.size() &&
                proxy.length <= maxProxyHeaderBytes);
    }
    static const std::vector<AddressBlock> trusted = {*readAddressBlock("10.0.0.0/8")};
    if (const auto client = forwardedClient(data, trusted)) {
        require(!addressKey(*client).empty());
    }
    if (const auto origin = canonicalOrigin(data)) {
        require(origin->starts_with("http://") || origin->starts_with("https://"));
        require(canonicalOrigin(*origin) == origin);
    }
    if (const auto path = webRelativePath(data)) {
        require(!path->empty() && path->front() != '/' && path->find('\\') == std::string::npos);
        require(path->find('\0') == std::string::npos);
        require(("/" + *path + "/").find("/../") == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Rooms log their openings and endings: thousands a second here, and nothing to read.
    velmora::setRelayLogLevel(velmora::LogLevel::error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    lastCode.clear();
    lastToken.clear();
    boost::asio::io_context io;
    RelayCounters counters;
    InMemoryRoomDirectory directory(io.get_executor(),
                                    RoomSettings{.reconnectGraceMs = 50,
                                                 .roomIdleMs = 50,
                                                 .roomMaxLifetimeMs = 100,
                                                 .maxListeners = 1,
                                                 .listenerStallMs = 1},
                                    counters, 2);
    std::array<std::shared_ptr<RecordingPeer>, 4> peers;
    std::array<std::optional<ClientLink>, 4> links;
    for (std::size_t i = 0; i < 4; ++i) {
        peers[i] = std::make_shared<RecordingPeer>(counters);
        links[i].emplace(*peers[i], i < 2 ? ClientLink::Side::host : ClientLink::Side::listener,
                         directory, nullptr);
    }

    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t op = bytes[at];
        const std::size_t length =
            std::min<std::size_t>(bytes[at + 1] | (bytes[at + 2] << 8), size - at - 3);
        const std::string data(reinterpret_cast<const char*>(bytes + at + 3), length);
        at += 3 + length;
        checkReaders(data);
        auto& link = *links[op & 3];
        if (op & 8) {
            link.onClosed();
        } else if (op & 4) {
            link.onBinary({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        } else {
            link.onText(substituted(data), 1.0);
        }
        io.poll();
        require(counters.hosts.load() >= 0 && counters.listeners.load() >= 0);
        require(directory.roomCount() <= 2);
    }
    for (auto& link : links) link->onClosed();
    directory.closeAll();
    io.poll();
    require(counters.hosts.load() == 0 && counters.listeners.load() == 0);
    require(directory.roomCount() == 0);
    return 0;
}
