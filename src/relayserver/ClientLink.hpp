#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "relayserver/ClientRequest.hpp"
#include "relayserver/Peer.hpp"
#include "relayserver/RoomDirectory.hpp"

/// The protocol of one WebSocket connection: what its host or listener may send at each stage,
/// and what the relay answers. Runs on the connection's strand; rooms are reached through
/// their own operations (which post to the room's strand).
namespace velmora {

class AddressLimits;
class Room;
class RoomDirectory;
struct RelayCounters;

/// The limits a link keeps besides the room's own. Outlives every link.
struct LinkLimits {
    /// Rooms and failed joins per client address.
    AddressLimits& addresses;
    RelayCounters& counters;
    /// PINGs per second a link may send, in bursts of twice that.
    double pingsPerSecond = 20.0;
};

class ClientLink {
public:
    /// Which WebSocket path the connection came in on.
    enum class Side { host, listener };

    /// `established` is called once the connection has reached its room (it ends the
    /// handshake time limit). `addressKey` is the client's (`addressKey`); without `limits`
    /// the link keeps only the room's limits. A room this link opens runs on `loop`, the
    /// connection's event loop (empty: wherever the directory puts it).
    ClientLink(Peer& peer, Side side, RoomDirectory& directory, std::function<void()> established,
               const LinkLimits* limits = nullptr, std::string addressKey = {},
               boost::asio::any_io_executor loop = {});

    /// One text message, read at `receivedAtMs` on the relay's clock.
    void onText(std::string_view text, double receivedAtMs);
    /// One binary message.
    void onBinary(std::span<const std::uint8_t> bytes);
    /// The connection ended, however it ended.
    void onClosed();

    /// Problems answered with ERROR without closing, before the link is cut as abusive.
    static constexpr int violationLimit = 16;

private:
    /// `waiting`: the directory has not answered CREATE_ROOM, RESUME_SESSION or JOIN_ROOM
    /// yet (a cluster's directory asks its bus, off this strand).
    enum class Stage { fresh, greeted, waiting, inRoom, ended };

    void onHostRequest(const ClientRequest& request);
    void onListenerRequest(const ClientRequest& request);
    /// ERROR, then a close when `close` or when the link has broken too many rules.
    void refuse(std::string_view code, std::string_view message, bool close);
    /// An ERROR message, then the close that ends this link for good.
    void endWith(std::string error, std::uint16_t closeCode);
    void enterRoom(std::shared_ptr<Room> room);
    double nowMs() const;
    /// Whether one more PING fits in the link's rate.
    bool pingAllowed(double now);
    void onJoinRoom(const ClientRequest& request);
    /// Puts the link in `waiting`, makes the directory call and goes on with its answer on
    /// the link's strand (at once when the directory answered at once).
    void ask(const std::function<void(DirectoryCallback)>& call,
             void (ClientLink::*then)(DirectoryAnswer));
    void roomOpened(DirectoryAnswer answer);
    void roomToResume(DirectoryAnswer answer);
    void roomToJoin(DirectoryAnswer answer);
    /// The ERROR and close for a room that was not found or cannot be reached now.
    void refuseRoom(DirectoryAnswer::Refusal refusal);

    Peer& peer_;
    const Side side_;
    RoomDirectory& directory_;
    std::function<void()> established_;
    const LinkLimits* const limits_;
    const std::string addressKey_;
    const boost::asio::any_io_executor loop_;
    /// The room this link's address is charged for while CREATE_ROOM waits for the directory;
    /// handed to the room it opens.
    std::shared_ptr<void> roomCharge_;
    /// PINGs the link may still send at once, as of `pingCreditAtMs_`.
    double pingCredit_ = 0.0;
    double pingCreditAtMs_ = 0.0;

    Stage stage_ = Stage::fresh;
    std::shared_ptr<Room> room_;
    std::string participantId_;
    /// JOIN_ROOM asked for Opus; kept while the directory looks the room up.
    bool acceptsOpus_ = false;
    /// RESUME_SESSION's token while the directory looks the room up.
    std::string resumeToken_;
    int violations_ = 0;
};

}  // namespace velmora
