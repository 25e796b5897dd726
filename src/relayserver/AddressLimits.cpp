/*
 * Keeps two tallies per address under separate mutexes: live rooms and failed joins. A room is
 * counted by `chargeRoom` and uncounted when the last copy of the returned pointer goes. A join is
 * bracketed by `beginJoin`, which either grants an in-flight slot or returns a wait, and
 * `endJoin`, which gives the slot back and turns repeated failures into a growing hold.
 */
#include "relayserver/AddressLimits.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {

std::shared_ptr<void> AddressLimits::chargeRoom(const std::string& key) {
    {
        std::lock_guard lock(rooms_->mutex);
        auto& count = rooms_->byKey[key];
        if (count >= settings_.maxRoomsPerAddress) {
            // With a maximum of 0 the lookup above has just inserted an empty entry; it is taken
            // out again so that refused keys leave nothing in the map.
            if (count == 0) rooms_->byKey.erase(key);
            return nullptr;
        }
        ++count;
    }
    // Any non-null pointer: what matters is the deleter, which runs when the room lets go.
    const std::weak_ptr<RoomCounts> counts = rooms_;
    return std::shared_ptr<void>(static_cast<void*>(rooms_.get()), [counts, key](void*) {
        const auto rooms = counts.lock();
        if (!rooms) return;
        std::lock_guard lock(rooms->mutex);
        const auto it = rooms->byKey.find(key);
        if (it != rooms->byKey.end() && --it->second == 0) rooms->byKey.erase(it);
    });
}

std::size_t AddressLimits::roomsOf(const std::string& key) const {
    std::lock_guard lock(rooms_->mutex);
    const auto it = rooms_->byKey.find(key);
    return it == rooms_->byKey.end() ? 0 : it->second;
}

AddressLimits::Failures& AddressLimits::recordLocked(const std::string& key) {
    auto it = failures_.find(key);
    if (it == failures_.end()) {
        // Map and list change together, since each record's `age` points at its own list node. At
        // the cap the front key goes, along with any in-flight slots it had, before the new one is
        // added.
        if (failures_.size() >= settings_.trackedAddresses && !failureAge_.empty()) {
            failures_.erase(failureAge_.front());
            failureAge_.pop_front();
        }
        it = failures_.emplace(key, Failures{}).first;
        it->second.age = failureAge_.insert(failureAge_.end(), key);
    } else {
        failureAge_.splice(failureAge_.end(), failureAge_, it->second.age);
    }
    return it->second;
}

double AddressLimits::beginJoin(const std::string& key, double nowMs) {
    std::lock_guard lock(mutex_);
    auto& record = recordLocked(key);
    if (record.count > 0 && nowMs - record.lastAtMs >= settings_.forgetFailuresAfterMs &&
        record.inFlight == 0) {
        // The list node stays where it is, so its iterator must survive the reset.
        const auto age = record.age;
        record = Failures{};
        record.age = age;
    }
    if (record.heldUntilMs > nowMs) return record.heldUntilMs - nowMs;
    // With 10 free failures and 8 counted, two attempts may run in parallel and a third waits;
    // from 10 on, one runs alone.
    if (record.count + record.inFlight >= settings_.freeFailedJoins && record.inFlight > 0) {
        return settings_.joinPenaltyMs;
    }
    ++record.inFlight;
    return 0.0;
}

void AddressLimits::endJoin(const std::string& key, bool found, double nowMs) {
    std::lock_guard lock(mutex_);
    const auto it = failures_.find(key);
    if (it == failures_.end()) return;  // forgotten meanwhile under a spray of addresses
    auto& record = it->second;
    if (record.inFlight > 0) --record.inFlight;
    if (found) return;
    record.lastAtMs = nowMs;
    ++record.count;
    if (record.count > settings_.freeFailedJoins) {
        // 1 s, 2 s, 4 s… for each code named past the free ones, up to the longest wait.
        const double doublings = std::min<double>(
            static_cast<double>(record.count - settings_.freeFailedJoins - 1), 60.0);
        // With the defaults the 11th failure holds the address for 1 s and the 12th for 2 s; the
        // 23rd would give 4096 s but stops at 3600 s.
        const double penalty = std::min(settings_.joinPenaltyMs * std::pow(2.0, doublings),
                                        settings_.maxJoinPenaltyMs);
        record.heldUntilMs = nowMs + penalty;
    }
}

}  // namespace velmora
