/*
 * Builds, runs and stops a set of event loops that is fixed after construction, so other threads
 * can pick from it without a lock.
 */
#include "relayserver/EventLoops.hpp"

#include <algorithm>
#include <thread>

namespace velmora {

EventLoops::EventLoops(unsigned count) {
    const unsigned loops = std::max(1u, count);
    for (unsigned i = 0; i < loops; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        busy_.push_back(boost::asio::make_work_guard(loops_.back()->get_executor()));
    }
}

EventLoops::~EventLoops() {
    busy_.clear();
    for (auto& loop : loops_) loop->shutDown();
}

boost::asio::io_context& EventLoops::next() {
    // Relaxed order is enough, as the counter guards no other data; with three loops the turns go
    // 0, 1, 2, 0.
    return *loops_[nextLoop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void EventLoops::run() {
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        others.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
    loops_.front()->run();
    // The work guards keep idle loops running, so these joins wait for stop.
    for (auto& thread : others) thread.join();
}

void EventLoops::stop() {
    for (auto& loop : loops_) loop->stop();
}

}  // namespace velmora
