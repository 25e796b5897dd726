// A stand-in for the capture worker in host tests: follows the steps given as arguments,
// in order, then exits 0.
//   err:TEXT     write TEXT and a line feed to standard error, in one write
//   out:TEXT     the same on standard output
//   raw:TEXT     write TEXT to standard error without a line feed
//   wait-stop    wait for SIGINT or SIGTERM; while waiting, each SIGUSR1 toggles the mute
//                state and writes its "VELMORA_STREAM_MUTED muted=" line
//   sleep:MS     sleep
//   await:PATH   wait until the file PATH exists (at most 20 s)
//   exit:N       exit with status N
//   die:SIG      end by the uncaught signal SIG
//   linger:MS:MARKER:TEXT
//                leave a descendant that keeps the output pipe open for MS, then writes TEXT
//                (with a line feed; nothing when empty), creates the file MARKER and exits
// The stop signals are blocked from the start, so one that arrives early waits for
// wait-stop (or is dropped at exit), as with the real worker.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void writeAll(int fd, const std::string& text) {
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

void waitForStop() {
    static bool muted = false;
    const sigset_t set = stopSignals();
    for (;;) {
        const int received = sigwaitinfo(&set, nullptr);
        if (received == SIGUSR1) {
            muted = !muted;
            writeAll(STDERR_FILENO, std::string("VELMORA_STREAM_MUTED muted=") +
                                        (muted ? "true" : "false") + "\n");
        } else if (received == SIGINT || received == SIGTERM) {
            return;
        }
    }
}

void linger(std::string_view spec) {
    const auto first = spec.find(':');
    const auto second = spec.find(':', first + 1);
    const int milliseconds = std::atoi(std::string(spec.substr(0, first)).c_str());
    const std::string marker(spec.substr(first + 1, second - first - 1));
    const std::string text(second == std::string_view::npos ? "" : spec.substr(second + 1));
    if (fork() != 0) return;
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
    if (!text.empty()) writeAll(STDERR_FILENO, text + "\n");
    const int fd = open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t set = stopSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    for (int index = 1; index < argc; ++index) {
        const std::string_view step = argv[index];
        const auto colon = step.find(':');
        const std::string_view name = step.substr(0, colon);
        const std::string value(colon == std::string_view::npos ? "" : step.substr(colon + 1));
        if (name == "err") {
            writeAll(STDERR_FILENO, value + "\n");
        } else if (name == "out") {
            writeAll(STDOUT_FILENO, value + "\n");
        } else if (name == "raw") {
            writeAll(STDERR_FILENO, value);
        } else if (name == "wait-stop") {
            waitForStop();
        } else if (name == "sleep") {
            usleep(static_cast<useconds_t>(std::atoi(value.c_str())) * 1000);
        } else if (name == "exit") {
            _exit(std::atoi(value.c_str()));
        } else if (name == "die") {
            const int number = std::atoi(value.c_str());
            signal(number, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, number);
            sigprocmask(SIG_UNBLOCK, &only, nullptr);
            raise(number);
        } else if (name == "await") {
            for (int attempt = 0; attempt < 4000 && access(value.c_str(), F_OK) != 0; ++attempt) {
                usleep(5000);
            }
        } else if (name == "linger") {
            linger(value);
        }
    }
    return 0;
}
