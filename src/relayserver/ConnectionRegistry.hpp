#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relayserver/Peer.hpp"

/// Every open connection, counted in all and per client address (its `addressKey`). Its own
/// mutex; any thread.
namespace velmora {

class ConnectionRegistry {
public:
    ConnectionRegistry(std::size_t maxPerAddress, std::size_t maxTotal)
        : maxPerAddress_(maxPerAddress), maxTotal_(maxTotal) {}

    enum class Admission { added, relayFull, addressFull };
    /// Adds a new connection counted under `key`; nothing is added when the relay or the
    /// address already has the most connections it may. An empty key (a trusted proxy's
    /// connection whose client is not known yet) counts in all only.
    Admission tryAdd(const std::shared_ptr<Peer>& peer, const std::string& key);
    /// Counts a connection under its client's key from now on (a proxy named the client);
    /// false, and still counted under its old key, when that address is full.
    bool moveTo(const Peer& peer, const std::string& key);
    /// Removes a connection that ended; a second call does nothing.
    void remove(const Peer& peer);
    /// The open connections.
    std::vector<std::shared_ptr<Peer>> snapshot() const;
    std::size_t size() const;
    std::size_t maxTotal() const { return maxTotal_; }

private:
    struct Entry {
        std::weak_ptr<Peer> peer;
        std::string key;
    };
    void uncountLocked(const std::string& key);

    const std::size_t maxPerAddress_;
    const std::size_t maxTotal_;
    mutable std::mutex mutex_;
    std::map<const Peer*, Entry> peers_;
    std::map<std::string, std::size_t> perAddress_;
};

}  // namespace velmora
