/*
 * Tracks open connections by Peer address, with a tally per client key; one mutex covers both, so
 * a key's tally and its entries change together. tryAdd and moveTo charge a key, and remove gives
 * the place back.
 */
#include "relayserver/ConnectionRegistry.hpp"

namespace velmora {

ConnectionRegistry::Admission ConnectionRegistry::tryAdd(const std::shared_ptr<Peer>& peer,
                                                         const std::string& key) {
    std::lock_guard lock(mutex_);
    if (peers_.size() >= maxTotal_) return Admission::relayFull;
    if (!key.empty()) {
        auto& count = perAddress_[key];
        if (count >= maxPerAddress_) {
            // operator[] has just created a zero tally for an unseen key; with a limit of 0 it
            // would stay behind.
            if (count == 0) perAddress_.erase(key);
            return Admission::addressFull;
        }
        ++count;
    }
    peers_.emplace(peer.get(), Entry{peer, key});
    return Admission::added;
}

bool ConnectionRegistry::moveTo(const Peer& peer, const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(&peer);
    // A connection already removed also yields true, so false means only that the address is full.
    if (it == peers_.end() || it->second.key == key) return true;
    auto& count = perAddress_[key];
    if (count >= maxPerAddress_) return false;
    // The old key is released only after the new one has room, so a refusal changes nothing.
    ++count;
    uncountLocked(it->second.key);
    it->second.key = key;
    return true;
}

void ConnectionRegistry::uncountLocked(const std::string& key) {
    if (key.empty()) return;
    const auto it = perAddress_.find(key);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

void ConnectionRegistry::remove(const Peer& peer) {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(&peer);
    if (it == peers_.end()) return;
    uncountLocked(it->second.key);
    peers_.erase(it);
}

std::vector<std::shared_ptr<Peer>> ConnectionRegistry::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto& [key, entry] : peers_) {
        // A Peer already destroyed but not yet removed is skipped here, though size() still counts
        // it.
        if (auto peer = entry.peer.lock()) peers.push_back(std::move(peer));
    }
    return peers;
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

}  // namespace velmora
