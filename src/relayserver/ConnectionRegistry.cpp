#include "relayserver/ConnectionRegistry.hpp"

namespace velmora {

bool ConnectionRegistry::tryAdd(const std::shared_ptr<Peer>& peer) {
    std::lock_guard lock(mutex_);
    auto& count = perAddress_[peer->address()];
    if (count >= maxPerAddress_) {
        if (count == 0) perAddress_.erase(peer->address());
        return false;
    }
    ++count;
    peers_.emplace(peer.get(), peer);
    return true;
}

void ConnectionRegistry::remove(const Peer& peer) {
    std::lock_guard lock(mutex_);
    if (peers_.erase(&peer) == 0) return;
    const auto it = perAddress_.find(peer.address());
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

std::vector<std::shared_ptr<Peer>> ConnectionRegistry::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto& [key, weak] : peers_) {
        if (auto peer = weak.lock()) peers.push_back(std::move(peer));
    }
    return peers;
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

}  // namespace velmora
