#include "worker/CaptureSession.hpp"

#include <csignal>
#include <cstdlib>

namespace velmora {

[[noreturn]] void runCapture(ProbeOptions) {
    // Until capture exists the worker only waits for a stop request and exits cleanly.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int received = 0;
    sigwait(&stopSignals, &received);
    std::exit(0);
}

}  // namespace velmora
