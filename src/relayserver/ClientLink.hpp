#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "relayserver/ClientRequest.hpp"
#include "relayserver/Peer.hpp"

/// The protocol of one WebSocket connection: what its host or listener may send at each stage,
/// and what the relay answers. Runs on the connection's strand; rooms are reached through
/// their own operations (which post to the room's strand).
namespace velmora {

class Room;
class RoomDirectory;

class ClientLink {
public:
    /// Which WebSocket path the connection came in on.
    enum class Side { host, listener };

    /// `established` is called once the connection has reached its room (it ends the
    /// handshake time limit).
    ClientLink(Peer& peer, Side side, RoomDirectory& directory, std::function<void()> established);

    /// One text message, read at `receivedAtMs` on the relay's clock.
    void onText(std::string_view text, double receivedAtMs);
    /// One binary message.
    void onBinary(std::span<const std::uint8_t> bytes);
    /// The connection ended, however it ended.
    void onClosed();

    /// Problems answered with ERROR without closing, before the link is cut as abusive.
    static constexpr int violationLimit = 16;

private:
    enum class Stage { fresh, greeted, inRoom, ended };

    void onHostRequest(const ClientRequest& request);
    void onListenerRequest(const ClientRequest& request);
    /// ERROR, then a close when `close` or when the link has broken too many rules.
    void refuse(std::string_view code, std::string_view message, bool close);
    /// An ERROR message, then the close that ends this link for good.
    void endWith(std::string error, std::uint16_t closeCode);
    void enterRoom(std::shared_ptr<Room> room);
    double nowMs() const;

    Peer& peer_;
    const Side side_;
    RoomDirectory& directory_;
    std::function<void()> established_;

    Stage stage_ = Stage::fresh;
    std::shared_ptr<Room> room_;
    std::string participantId_;
    int violations_ = 0;
};

}  // namespace velmora
