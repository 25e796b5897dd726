#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

/// What one client address (its `addressKey`) may hold and try: rooms it opened, and JOIN_ROOM
/// attempts after it has named too many codes that are not live rooms. Its own mutex; any
/// thread.
namespace velmora {

struct AddressLimitSettings {
    /// Rooms opened from one address that are still live, those waiting for their host included.
    std::size_t maxRoomsPerAddress = 8;
    /// Unknown codes one address may name before its joins are held back.
    std::size_t freeFailedJoins = 10;
    /// The first wait after that; each further unknown code doubles it, up to the longest.
    double joinPenaltyMs = 1000.0;
    double maxJoinPenaltyMs = 60.0 * 60.0 * 1000.0;
    /// An address that named no unknown code for this long starts afresh.
    double forgetFailuresAfterMs = 24.0 * 60.0 * 60.0 * 1000.0;
    /// Addresses whose failed joins are remembered; past it the one that failed longest ago is
    /// forgotten, so a spray of addresses costs bounded memory.
    std::size_t trackedAddresses = 100000;
};

class AddressLimits {
public:
    explicit AddressLimits(AddressLimitSettings settings) : settings_(settings) {}

    /// Counts one more room for `key`; the room holds what this returns for as long as it lives
    /// and releasing it uncounts the room. None when `key` already holds its most rooms.
    std::shared_ptr<void> chargeRoom(const std::string& key);
    std::size_t roomsOf(const std::string& key) const;

    /// 0 when `key` may try a code now (end the attempt with `endJoin`), otherwise how long
    /// (ms) it must still wait. Past its free failures an address has one attempt at a time,
    /// so parallel connections do not multiply its guesses.
    double beginJoin(const std::string& key, double nowMs);
    /// The attempt `beginJoin` allowed is over; `found` false: the code was no live room.
    void endJoin(const std::string& key, bool found, double nowMs);

    const AddressLimitSettings& settings() const { return settings_; }

private:
    struct Failures {
        std::size_t count = 0;
        std::size_t inFlight = 0;
        double lastAtMs = 0.0;
        double heldUntilMs = 0.0;
        std::list<std::string>::iterator age;
    };
    Failures& recordLocked(const std::string& key);

    /// Rooms by address, shared with the charges rooms hold: a room that outlives this object
    /// (a handler still queued when the relay's threads stop) releases into it safely.
    struct RoomCounts {
        std::mutex mutex;
        std::unordered_map<std::string, std::size_t> byKey;
    };

    const AddressLimitSettings settings_;
    const std::shared_ptr<RoomCounts> rooms_ = std::make_shared<RoomCounts>();
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Failures> failures_;
    /// Keys of `failures_`, the one that failed longest ago first.
    std::list<std::string> failureAge_;
};

}  // namespace velmora
