#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "worker/MuteForwarder.hpp"
#include "worker/StopSignal.hpp"

namespace velmora {

/// Process-wide list of the signal sets and timers made by `installStopSignals`. Only
/// appended to, never emptied and never destroyed: the sources live as long as the process.
std::vector<std::shared_ptr<void>>& retainedDispatchSources();

/// The signals whose default action would end the worker: SIGINT, SIGTERM, SIGUSR1 and the
/// parent-death signal (SIGUSR2).
/// The host launches the worker with them blocked, and the worker keeps them blocked on every
/// thread except the main queue's, so that one sent during start-up waits for its handler
/// instead of killing the process.
void blockStopSignalsOnThisThread();

/// The parent process id as the worker finds it when it starts, with the kernel asked to signal
/// the worker when that parent ends (the parent watch then checks at once). Blocks the stop
/// signals on the calling thread first. Call first thing in the worker process, on its main
/// thread: a host that dies while the worker is still starting must not leave behind a worker
/// that goes on to mute the desktop and stream with nobody to stop it. A parent that died
/// before this call is noticed by the parent watch's first tick, which compares against the
/// id returned here.
pid_t bindToParentAtStart();

/// Turns POSIX signals and the parent's disappearance into stop and mute requests. Call once,
/// first thing in a capture session, from any thread; `mainQueue` is the io_context run by
/// the worker's main thread, where every handler and the parent check run.
///
/// None of SIGPIPE, SIGINT, SIGTERM and SIGUSR1 can end the process from here on: SIGPIPE is
/// ignored, SIGINT and SIGTERM call `stop->fire()`, SIGUSR1 calls `mute->invoke()`. A stop
/// signal that was pending (blocked) before the call is delivered once the handlers exist. With
/// `watchParent`, the parent process id is checked every 1.0 s; once it has changed (or is 1)
/// "VELMORA_PARENT_GONE" is written and the stop is fired, on every later tick again. The
/// parent watched is `parentAtStart` when given (see `bindToParentAtStart`), otherwise the
/// parent at the time of the call.
void installStopSignals(boost::asio::io_context& mainQueue, std::shared_ptr<StopSignal> stop,
                        std::shared_ptr<MuteForwarder> mute, bool watchParent,
                        std::optional<pid_t> parentAtStart = std::nullopt);

}  // namespace velmora
