#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velmora {

/// The worker's two execution places.
struct WorkerQueues {
    /// Run by the process's main thread: signal handlers and the parent watch.
    boost::asio::io_context& mainQueue;
    /// The shared pool: the capture session and its waits.
    boost::asio::thread_pool& sharedPool;
    /// Run by one thread of its own: the relay streamer's queue, its timers and connections,
    /// and the local playback's queue. A single thread hands work between these tasks without
    /// waking another one, which is most of what streaming costs in CPU.
    boost::asio::io_context& streamQueue;
};

/// A capture session body; it runs on the shared pool.
using WorkerSession = std::function<boost::asio::awaitable<void>(WorkerQueues)>;

/// Runs the worker process: the main thread serves `mainQueue` while `session` runs on the
/// shared pool. Never returns. A session that ends the process itself chooses the exit
/// status; one that returns exits 0; one that throws goes through `exitForCaptureError`.
/// Call from the main thread, before any other thread exists.
[[noreturn]] void runWorkerRuntime(WorkerSession session);

}  // namespace velmora
