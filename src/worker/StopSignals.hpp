#pragma once

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "worker/MuteForwarder.hpp"
#include "worker/StopSignal.hpp"

namespace velmora {

/// Process-wide list of the signal sets and timers made by `installStopSignals`. Only
/// appended to, never emptied and never destroyed: the sources live as long as the process.
std::vector<std::shared_ptr<void>>& retainedDispatchSources();

/// The signals whose default action would end the worker: SIGINT, SIGTERM and SIGUSR1.
/// The host launches the worker with them blocked, and the worker keeps them blocked on every
/// thread except the main queue's, so that one sent during start-up waits for its handler
/// instead of killing the process.
void blockStopSignalsOnThisThread();

/// Turns POSIX signals and the parent's disappearance into stop and mute requests. Call once,
/// first thing in a capture session, from any thread; `mainQueue` is the io_context run by
/// the worker's main thread, where every handler and the parent check run.
///
/// None of SIGPIPE, SIGINT, SIGTERM and SIGUSR1 can end the process from here on: SIGPIPE is
/// ignored, SIGINT and SIGTERM call `stop->fire()`, SIGUSR1 calls `mute->invoke()`. A stop
/// signal that was pending (blocked) before the call is delivered once the handlers exist. With
/// `watchParent`, the parent process id is checked every 1.0 s; once it has changed (or is 1)
/// "VELMORA_PARENT_GONE" is written and the stop is fired, on every later tick again.
void installStopSignals(boost::asio::io_context& mainQueue, std::shared_ptr<StopSignal> stop,
                        std::shared_ptr<MuteForwarder> mute, bool watchParent);

}  // namespace velmora
