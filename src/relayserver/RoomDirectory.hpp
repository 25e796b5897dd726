#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relayserver/Room.hpp"

/// Which rooms exist and under which codes. Rooms are found through this one interface so
/// that a directory shared by several relays (rooms sharded across nodes over a message bus)
/// can replace the in-memory one without touching links or rooms.
namespace velmora {

/// What a directory call came to: the room, or why there is none.
struct DirectoryAnswer {
    enum class Refusal {
        none,
        /// No live room with that code (or a resume token that is not the room's).
        notFound,
        /// The relay holds as many rooms as it may.
        limit,
        /// The rooms' shared store (a cluster's bus) cannot be reached now: worth a retry.
        unavailable,
    };
    std::shared_ptr<Room> room;
    Refusal refusal = Refusal::none;
};
/// Called once with the answer, on any thread, perhaps before the call that asked returns.
using DirectoryCallback = std::function<void(DirectoryAnswer)>;

class RoomDirectory {
public:
    virtual ~RoomDirectory() = default;

    /// What links call on their I/O threads: the answers of `createRoomOn`, `findRoom` and
    /// `findRoomForHost`, never waiting on the network on the calling thread. A directory
    /// whose rooms all live in memory answers at once.
    virtual void openRoom(boost::asio::any_io_executor loop, DirectoryCallback done) {
        auto room = createRoomOn(std::move(loop));
        const auto refusal = room           ? DirectoryAnswer::Refusal::none
                             : opensRooms() ? DirectoryAnswer::Refusal::limit
                                            : DirectoryAnswer::Refusal::unavailable;
        done({std::move(room), refusal});
    }
    virtual void lookUpRoom(std::string code, DirectoryCallback done) {
        auto room = findRoom(code);
        const auto refusal =
            room ? DirectoryAnswer::Refusal::none : DirectoryAnswer::Refusal::notFound;
        done({std::move(room), refusal});
    }
    virtual void lookUpRoomForHost(std::string code, std::string resumeToken,
                                   DirectoryCallback done) {
        auto room = findRoomForHost(code, resumeToken);
        const auto refusal =
            room ? DirectoryAnswer::Refusal::none : DirectoryAnswer::Refusal::notFound;
        done({std::move(room), refusal});
    }

    /// A new room under a fresh code unique among live rooms, its clocks started; none when
    /// the relay holds as many rooms as it may. Any thread.
    virtual std::shared_ptr<Room> createRoom() = 0;
    /// `createRoom`, the room's strand on `loop`: the event loop of the host link that opens
    /// it, so that the host's frames are fanned out on the thread that reads them. An empty
    /// `loop`, or a directory that places its rooms itself: as `createRoom`. Any thread.
    virtual std::shared_ptr<Room> createRoomOn(boost::asio::any_io_executor loop) {
        static_cast<void>(loop);
        return createRoom();
    }
    /// The live room with exactly this code, or none. Any thread.
    virtual std::shared_ptr<Room> findRoom(std::string_view code) = 0;
    /// The room a host resumes with this code and token, or none. The room itself checks the
    /// token against the newest it gave out; a directory shared by several relays first brings
    /// the room here when the token is right. Any thread.
    virtual std::shared_ptr<Room> findRoomForHost(std::string_view code,
                                                  std::string_view resumeToken) {
        static_cast<void>(resumeToken);
        return findRoom(code);
    }
    /// Forgets a room that ended. Any thread (rooms call it from their strand).
    virtual void removeRoom(const Room& room) = 0;
    /// A mirror of a room owned by another relay has had no listener for a while: forgotten
    /// unless a listener found it and is on its way in (then false). Room strand.
    virtual bool retireMirror(const Room& room) {
        removeRoom(room);
        return true;
    }
    /// A listener that `findRoom` gave this room reached it, or gave up on the way. Any
    /// thread.
    virtual void listenerArrived(const Room& room) { static_cast<void>(room); }
    /// Live rooms. Any thread.
    virtual std::size_t roomCount() const = 0;
    /// Ends the clocks of every room for a relay that stops; the rooms are forgotten (a
    /// cluster's other relays hear that the hosts of the rooms this one owned are away). Any
    /// thread.
    virtual void closeAll() = 0;
    /// The clock of this relay, which its rooms and links read.
    virtual const RelayClock& clock() const = 0;
    /// Whether new rooms can be opened at all (a cluster's bus is reachable). Any thread.
    virtual bool opensRooms() const { return true; }

    /// The relay's event loops, over which a large room spreads its fan-out. Called once,
    /// before the first room opens; without it every room writes all its listeners itself.
    void setFanOutLoops(std::vector<boost::asio::any_io_executor> loops) {
        fanOutLoops_ = std::move(loops);
    }

protected:
    /// The loops a room on `loop` may hand shares of its fan-out to: every other loop, those
    /// after the room's own first, so that rooms on different loops lean on different ones.
    /// Any thread.
    std::vector<boost::asio::any_io_executor> fanOutLoopsBeside(
        const boost::asio::any_io_executor& loop) const {
        std::vector<boost::asio::any_io_executor> helpers;
        if (!loop) return helpers;
        std::size_t own = fanOutLoops_.size();
        for (std::size_t i = 0; i < fanOutLoops_.size(); ++i) {
            if (fanOutLoops_[i] == loop) own = i;
        }
        if (own == fanOutLoops_.size()) return helpers;
        for (std::size_t step = 1; step < fanOutLoops_.size(); ++step) {
            helpers.push_back(fanOutLoops_[(own + step) % fanOutLoops_.size()]);
        }
        return helpers;
    }

private:
    std::vector<boost::asio::any_io_executor> fanOutLoops_;
};

/// Every room in this process, each on a strand of its own: on the loop it was opened on, or
/// on the directory's executor.
class InMemoryRoomDirectory final : public RoomDirectory {
public:
    InMemoryRoomDirectory(boost::asio::any_io_executor executor, RoomSettings settings,
                          RelayCounters& counters, std::size_t maxRooms, RelayClock clock = {});

    std::shared_ptr<Room> createRoom() override;
    std::shared_ptr<Room> createRoomOn(boost::asio::any_io_executor loop) override;
    std::shared_ptr<Room> findRoom(std::string_view code) override;
    void removeRoom(const Room& room) override;
    std::size_t roomCount() const override;
    void closeAll() override;
    const RelayClock& clock() const override { return clock_; }

private:
    const boost::asio::any_io_executor executor_;
    const RoomSettings settings_;
    RelayCounters& counters_;
    const std::size_t maxRooms_;
    const RelayClock clock_;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Room>> byCode_;
};

}  // namespace velmora
