/*
 * Keeps live rooms in a map from code to shared pointer, with one mutex guarding every access.
 * Creation enters a room before starting it, lookups hand out shared ownership, and a room leaves
 * by removal or when all are closed. Calls that start or shut down a room are made with the mutex
 * released.
 */
#include "relayserver/RoomDirectory.hpp"

#include <boost/asio/strand.hpp>

#include "relayserver/RelaySecrets.hpp"

namespace velmora {

InMemoryRoomDirectory::InMemoryRoomDirectory(boost::asio::any_io_executor executor,
                                             RoomSettings settings, RelayCounters& counters,
                                             std::size_t maxRooms, RelayClock clock)
    : executor_(std::move(executor)),
      settings_(settings),
      counters_(counters),
      maxRooms_(maxRooms),
      clock_(clock) {}

std::shared_ptr<Room> InMemoryRoomDirectory::createRoom() { return createRoomOn({}); }

std::shared_ptr<Room> InMemoryRoomDirectory::createRoomOn(boost::asio::any_io_executor loop) {
    std::shared_ptr<Room> room;
    {
        std::lock_guard lock(mutex_);
        // With a limit of 2, a third call gets null while two rooms are held.
        if (byCode_.size() >= maxRooms_) return nullptr;
        std::string code = makeRoomCode();
        while (byCode_.contains(code)) code = makeRoomCode();
        // An empty loop falls back to the directory's executor and yields no fan-out helpers.
        room = std::make_shared<Room>(boost::asio::make_strand(loop ? loop : executor_), settings_,
                                      makeRandomID("room-"), code, *this, counters_, clock_,
                                      nullptr, fanOutLoopsBeside(loop));
        byCode_.emplace(code, room);
    }
    // Started outside the lock, since a room calling removeRoom from here would lock the
    // non-recursive mutex twice.
    room->start();
    return room;
}

std::shared_ptr<Room> InMemoryRoomDirectory::findRoom(std::string_view code) {
    std::lock_guard lock(mutex_);
    const auto it = byCode_.find(std::string(code));
    return it == byCode_.end() ? nullptr : it->second;
}

void InMemoryRoomDirectory::removeRoom(const Room& room) {
    std::lock_guard lock(mutex_);
    const auto it = byCode_.find(room.code());
    // Comparing addresses keeps a late call from an old room from erasing a newer one under the
    // same code.
    if (it != byCode_.end() && it->second.get() == &room) byCode_.erase(it);
}

std::size_t InMemoryRoomDirectory::roomCount() const {
    std::lock_guard lock(mutex_);
    return byCode_.size();
}

void InMemoryRoomDirectory::closeAll() {
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms;
    {
        std::lock_guard lock(mutex_);
        // Emptying the map first means a removeRoom during shutdown finds nothing and cannot
        // disturb the loop below.
        rooms.swap(byCode_);
    }
    for (auto& [code, room] : rooms) room->shutDown();
}

}  // namespace velmora
