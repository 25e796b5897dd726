#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relayserver/Peer.hpp"

/// Every open connection, counted per remote address. Its own mutex; any thread.
namespace velmora {

class ConnectionRegistry {
public:
    explicit ConnectionRegistry(std::size_t maxPerAddress) : maxPerAddress_(maxPerAddress) {}

    /// Adds a new connection; false (and nothing added) when its address already has the
    /// most connections it may.
    bool tryAdd(const std::shared_ptr<Peer>& peer);
    /// Removes a connection that ended; a second call does nothing.
    void remove(const Peer& peer);
    /// The open connections.
    std::vector<std::shared_ptr<Peer>> snapshot() const;
    std::size_t size() const;

private:
    const std::size_t maxPerAddress_;
    mutable std::mutex mutex_;
    std::map<const Peer*, std::weak_ptr<Peer>> peers_;
    std::map<std::string, std::size_t> perAddress_;
};

}  // namespace velmora
