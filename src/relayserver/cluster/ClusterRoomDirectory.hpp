#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "relayserver/RoomDirectory.hpp"
#include "relayserver/cluster/NatsBus.hpp"
#include "relayserver/cluster/RoomRecord.hpp"

/// Rooms shared by several relays over NATS. A room is owned by the relay its host is connected
/// to; its code, owner and the digest of its host's resume token live in the bus's key-value
/// bucket, so codes are unique across relays and a host can resume on any of them. A relay
/// whose listeners joined a room owned elsewhere keeps a mirror of it: subscribed to the
/// room's audio only while it has listeners there, frames moved from the owner's clock onto
/// its own. Its listeners' comings and goings reach the owner, which tells the host.
///
/// Nothing that waits on the bus runs on a caller's thread (the server's I/O threads, rooms'
/// strands): lookups, new rooms and record writes run on a bus worker thread of their own,
/// with deadlines, and answer through callbacks; while the bus is known to be away they answer
/// at once. The locks that I/O threads and rooms take are never held across a round trip.
namespace velmora {

struct ClusterSettings {
    /// nats://HOST:PORT
    std::string url;
    /// This relay's name in the cluster: letters, digits, '-' and '_'.
    std::string nodeName;
    /// How long a room's key outlives its owner: at least the host's reconnect grace, so that
    /// a host can resume on another relay within it.
    std::chrono::milliseconds keyTimeToLive{60000};
    /// Draws candidate room codes (tests narrow the choice to force collisions).
    std::function<std::string()> roomCodes;
};

class ClusterRoomDirectory final : public RoomDirectory, private RoomCluster {
public:
    /// Connects to the bus; none, with the reason in `error`, when it cannot.
    static std::unique_ptr<ClusterRoomDirectory> connect(
        boost::asio::any_io_executor executor, RoomSettings settings, RelayCounters& counters,
        std::size_t maxRooms, RelayClock clock, const ClusterSettings& cluster, std::string& error);
    ~ClusterRoomDirectory() override;

    void openRoom(boost::asio::any_io_executor loop, DirectoryCallback done) override;
    void lookUpRoom(std::string code, DirectoryCallback done) override;
    void lookUpRoomForHost(std::string code, std::string resumeToken,
                           DirectoryCallback done) override;
    /// The same, waiting on the calling thread (tests; never an I/O thread).
    std::shared_ptr<Room> createRoom() override;
    std::shared_ptr<Room> findRoom(std::string_view code) override;
    std::shared_ptr<Room> findRoomForHost(std::string_view code,
                                          std::string_view resumeToken) override;
    void removeRoom(const Room& room) override;
    bool retireMirror(const Room& room) override;
    void listenerArrived(const Room& room) override;
    std::size_t roomCount() const override;
    void closeAll() override;
    const RelayClock& clock() const override { return clock_; }
    bool opensRooms() const override { return bus_->connected(); }

    const std::string& nodeName() const { return cluster_.nodeName; }

    /// The measured offset of `node`'s clock to this relay's (theirs − ours, ms); none before
    /// the first measurement. Any thread.
    std::optional<double> clockOffsetTo(const std::string& node) const;

private:
    ClusterRoomDirectory(boost::asio::any_io_executor executor, RoomSettings settings,
                         RelayCounters& counters, std::size_t maxRooms, RelayClock clock,
                         ClusterSettings cluster, std::unique_ptr<NatsBus> bus);

    /// One room this relay holds, owned or mirrored. Guarded by `mutex_`.
    struct Entry {
        std::shared_ptr<Room> room;
        std::string roomId;
        bool owned = false;
        std::string ownerNode;
        /// Owner: listener reports. Mirror: audio and the owner's news.
        std::unique_ptr<NatsBus::Subscription> listenersSubscription;
        std::unique_ptr<NatsBus::Subscription> audioSubscription;
        std::unique_ptr<NatsBus::Subscription> eventsSubscription;
        std::chrono::steady_clock::time_point lastChecked;
        /// Listeners `findRoom` handed this room that have not reached it yet.
        int listenersOnTheWay = 0;
        /// Mirror: since when the room's key has been missing from the bucket.
        std::optional<std::chrono::steady_clock::time_point> missingSince;
    };
    /// What this relay last wrote for a room it owns. Guarded by `recordMutex_`.
    struct OwnedRecord {
        RoomRecord record;
        std::uint64_t revision = 0;
        std::chrono::steady_clock::time_point writtenAt;
        /// A write failed (bus unreachable): it is due again at the next round.
        bool dirty = false;
        /// A write waits on the bus worker.
        bool queued = false;
    };
    /// One job for the bus worker: `run` there before `deadline`, else `giveUp` (which may
    /// also run on the caller's thread when the queue is full).
    struct BusTask {
        std::function<void()> run;
        std::function<void()> giveUp;
        std::chrono::steady_clock::time_point deadline;
    };
    struct ClockEstimate {
        double offsetMs = 0.0;
        double roundTripMs = 0.0;
        std::chrono::steady_clock::time_point measuredAt;
    };

    // RoomCluster
    void publishFrame(const Room& room, const SharedFrame& frame) override;
    void publishHostPresence(const Room& room, bool connected) override;
    void publishEnded(const Room& room, std::string_view reason) override;
    void publishListenerCount(const Room& room, std::size_t count) override;
    void reportListeners(const Room& room, ListenerReport report) override;
    void storeResumeToken(const Room& room, std::string_view hostParticipantId,
                          std::string_view token, std::function<void(bool)> done) override;

    /// The blocking work behind the directory calls; bus worker (or a test's thread).
    DirectoryAnswer createRoomNow(boost::asio::any_io_executor loop = {});
    DirectoryAnswer findRoomNow(const std::string& code);
    DirectoryAnswer findRoomForHostNow(const std::string& code, const std::string& resumeToken);
    /// A room this relay holds under `code` (a listener on its way in is counted); none
    /// otherwise. Never touches the bus.
    std::shared_ptr<Room> localRoomForListener(const std::string& code);

    void runOnBus(std::function<void()> run, std::function<void()> giveUp);
    void busLoop();
    /// Queues a write of the record of the owned room `code`; `done` (when given) learns
    /// whether the room is still this relay's.
    void queueRecordWrite(const std::string& code, std::function<void(bool)> done = {});
    /// What a key missing from the bucket means for a lookup: no such room, or (just after
    /// the bus came back) nothing yet.
    DirectoryAnswer::Refusal missingKeyRefusal() const;
    /// Whether a record names this very process (its node name and this run's start id).
    bool isMine(const RoomRecord& record) const;

    /// The room's strand on `loop`; empty: on the directory's executor.
    std::shared_ptr<Room> makeRoom(const std::string& roomId, const std::string& code,
                                   boost::asio::any_io_executor loop = {});
    /// Subscriptions of an owner or of a mirror. Called with `mutex_` held.
    void subscribeAsOwnerLocked(const std::string& code, Entry& entry);
    void subscribeAsMirrorLocked(const std::string& code, Entry& entry);
    void subscribeToEventsLocked(const std::string& code, Entry& entry);

    void onAudio(const std::string& code, std::span<const std::uint8_t> data);
    void onEvent(const std::string& code, std::span<const std::uint8_t> data);
    void onListenerReport(const std::string& code, std::span<const std::uint8_t> data);
    /// Another relay took the room over: this one mirrors it from now on.
    void becomeMirror(const std::string& code, const std::string& newOwner);

    /// Writes the owner's record, re-creating the key after the bus lost it. False when
    /// another relay owns the room now. Bus worker only; no lock held.
    bool writeRecord(const std::string& code, OwnedRecord& owned);
    /// The room's record no longer names this relay: if another relay's does, this one
    /// follows it from now on. Bus worker only.
    void followNewOwner(const std::string& code, const std::string& claimedOwner);
    /// Best of a burst of pings to `node`; none when it does not answer.
    std::optional<ClockEstimate> measureClock(const std::string& node);

    /// Refreshes owned keys, reports mirrors' listeners, checks mirrored rooms still exist and
    /// keeps clock offsets fresh, about once a second.
    void maintain();
    void maintainOnce();
    /// Runs the upkeep now rather than at its next round. Any thread.
    void wakeUpkeep();

    const boost::asio::any_io_executor executor_;
    const RoomSettings settings_;
    RelayCounters& counters_;
    const std::size_t maxRooms_;
    const RelayClock clock_;
    const ClusterSettings cluster_;
    /// Tells this run's records from those a previous run under the same node name left.
    const std::string startId_;
    std::unique_ptr<NatsBus> bus_;
    std::unique_ptr<NatsBus::Subscription> clockResponder_;

    mutable std::mutex mutex_;
    std::map<std::string, Entry> byCode_;
    std::map<std::string, ClockEstimate> clocks_;

    std::mutex recordMutex_;
    std::map<std::string, OwnedRecord> ownedRecords_;

    std::mutex busMutex_;
    std::condition_variable busWake_;
    std::deque<BusTask> busTasks_;
    bool busStopping_ = false;
    /// Past this the worker gives up what is left (the relay is stopping).
    std::optional<std::chrono::steady_clock::time_point> busStopDeadline_;
    std::thread busWorker_;

    std::mutex maintenanceMutex_;
    std::condition_variable maintenanceWake_;
    bool stopping_ = false;
    /// `closeAll` ran: the relay stops, and its keys are left for hosts to resume elsewhere.
    std::atomic<bool> leaving_{false};
    bool upkeepRequested_ = false;
    /// The bus's reconnection count at the last upkeep (upkeep thread only).
    std::uint64_t seenReconnections_ = 0;
    std::thread maintenance_;
};

}  // namespace velmora
