/*
 * Sets up the queues and the stream thread, spawns the session on the pool, then serves the main
 * queue on the calling thread. The detached thread may refer to a local queue because the function
 * ends the process instead of returning.
 */
#include "worker/WorkerRuntime.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "worker/StopSignals.hpp"
#include "worker/WorkerExit.hpp"

namespace velmora {

void runWorkerRuntime(WorkerSession session) {
    // Pool threads inherit this mask and never take the stop signals; the main queue's thread
    // unblocks them once their handlers exist.
    blockStopSignalsOnThisThread();

    boost::asio::io_context mainQueue(1);
    // Without this guard run() would return once the queue had no work, and the worker would exit
    // early.
    auto keepRunning = boost::asio::make_work_guard(mainQueue);
    // hardware_concurrency() may report 0; the pool still gets two threads.
    boost::asio::thread_pool sharedPool(std::max(2u, std::thread::hardware_concurrency()));
    boost::asio::io_context streamQueue(1);
    auto keepStreaming = boost::asio::make_work_guard(streamQueue);
    std::thread([&streamQueue] {
        pthread_setname_np(pthread_self(), "velmora-stream");
        streamQueue.run();
    }).detach();

    boost::asio::co_spawn(sharedPool, session(WorkerQueues{mainQueue, sharedPool, streamQueue}),
                          [](std::exception_ptr error) {
                              if (error) exitForCaptureError(error);
                              exitWorker(WorkerExitCode::clean);
                          });
    mainQueue.run();
    exitWorker(WorkerExitCode::clean);
}

}  // namespace velmora
