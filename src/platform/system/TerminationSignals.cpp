/*
 * Carries termination signals from an async handler into the Qt event loop through a pipe. The
 * handler writes one byte per signal, and the notifier wakes readPending, which passes each number
 * to the callback: SIGTERM arrives as 15. Setup publishes the pipe before installing handlers, and
 * teardown runs in the reverse order.
 */
#include "platform/system/TerminationSignals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>

#include <QSocketNotifier>

namespace velmora {
namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Read by the handler, which may run on any thread at any moment: only a lock-free atomic.
std::atomic<int> signalPipeWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Filled by the constructor in the order of handledSignals, so the destructor can restore each by
// index.
struct sigaction previousActions[std::size(handledSignals)];

extern "C" void writeSignalNumber(int signalNumber) {
    // write may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    const int fd = signalPipeWriteEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe drops the signal: dozens are already waiting to be read.
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
    int fds[2];
    // Non-blocking at both ends: the handler cannot stall on a full pipe, and readPending's loop
    // ends once the pipe is empty.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    signalPipeWriteEnd.store(writeEnd_);

    notifier_ = std::make_unique<QSocketNotifier>(readEnd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { readPending(); });

    struct sigaction action {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t index = 0; index < std::size(handledSignals); ++index) {
        sigaction(handledSignals[index], &action, &previousActions[index]);
    }
}

TerminationSignals::~TerminationSignals() {
    // Without a notifier no handler was installed, so there is nothing to restore.
    if (!notifier_) return;
    for (std::size_t index = 0; index < std::size(handledSignals); ++index) {
        sigaction(handledSignals[index], &previousActions[index], nullptr);
    }
    signalPipeWriteEnd.store(-1);
    // The notifier goes before the descriptor it watches is closed.
    notifier_.reset();
    close(readEnd_);
    close(writeEnd_);
}

void TerminationSignals::readPending() {
    unsigned char numbers[64];
    for (;;) {
        const ssize_t count = read(readEnd_, numbers, sizeof numbers);
        // Covers the drained pipe, where read returns -1 with EAGAIN.
        if (count <= 0) return;
        for (ssize_t index = 0; index < count; ++index) onSignal_(numbers[index]);
    }
}

}  // namespace velmora
