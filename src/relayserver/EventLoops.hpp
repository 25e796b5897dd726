#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

/// The relay's threads, each running an event loop of its own that no other thread runs. A
/// connection is served on one loop from its accept to its end, and a room on the loop of the
/// host link that opened it, so a host's frame is fanned out on the thread that read it. A
/// loop shared by several threads would, for every handler it runs while more wait, wake
/// another thread to take them: a wake-up and a thread hop per frame, which costs a busy room
/// more than its sends.
namespace velmora {

class EventLoops {
public:
    /// `count` loops, at least one.
    explicit EventLoops(unsigned count);
    /// Every loop is shut down (what waits on it is destroyed) before any is destroyed: a
    /// handler on one loop may hold the last reference to an object of another's.
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    /// The loop that also serves the server's own work (accepting, its clocks, the directory's
    /// rooms that no host opened). Any thread.
    boost::asio::io_context& first() { return *loops_.front(); }
    /// The loop for the next connection, each in turn. Any thread.
    boost::asio::io_context& next();
    std::size_t size() const { return loops_.size(); }
    /// Loop `index` (below `size`). Any thread.
    boost::asio::io_context& at(std::size_t index) { return *loops_.at(index); }

    /// Runs every loop on a thread of its own, the first on the caller's, until `stop`.
    void run();
    /// Makes `run` return once each loop has finished the handler it is running. Any thread.
    void stop();

private:
    /// An io_context whose services can be shut down before it is destroyed.
    class Loop : public boost::asio::io_context {
    public:
        /// One thread runs it: nothing it queues wakes a thread of another loop.
        Loop() : boost::asio::io_context(1) {}
        void shutDown() { shutdown(); }
    };

    std::vector<std::unique_ptr<Loop>> loops_;
    /// A loop with nothing to do waits for work rather than returning from `run`.
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy_;
    std::atomic<std::size_t> nextLoop_{0};
};

}  // namespace velmora
