/*
 * Gives the bridge tests a blocking raw TCP client and a small process runner. `exchange`
 * connects, sends and passes the descriptor to `readToEnd`; `parseAnswer` then splits the
 * collected bytes, or the output that `runCommand` gathered from a child. The functions keep no
 * state between calls, so a test can run them on a worker while its main thread serves events.
 */
#include "host/bridge/BridgeTestClient.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace velmora::test {

namespace {

// Loops because `send` may take only part of the bytes. `MSG_NOSIGNAL` turns a write to a closed
// peer into an error return, where SIGPIPE would otherwise end the test process.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

RawExchange readToEnd(int fd, std::chrono::milliseconds timeout) {
    RawExchange result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than one millisecond left truncates to 0 and ends as a timeout, so `poll` always
        // gets a positive wait and not a negative one, which would block without limit.
        if (left.count() <= 0) return result;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return result;
        const auto received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) continue;
        // End of stream (0) and an error both count as closed. `errno` is consulted only for a
        // negative result, since 0 leaves an old value in it. Bytes received earlier are kept.
        if (received <= 0) {
            result.closedByServer = true;
            result.reset = received < 0 && errno == ECONNRESET;
            return result;
        }
        result.bytes.append(buffer, static_cast<std::size_t>(received));
    }
}

RawExchange exchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout, std::string_view rest,
                     std::chrono::milliseconds pause) {
    const int fd = connectLoopback(port);
    // A failed connect looks like a timeout with no bytes: `closedByServer` stays false.
    if (fd < 0) return {};
    RawExchange result;
    if (sendAll(fd, request)) {
        if (!rest.empty()) {
            std::this_thread::sleep_for(pause);
            // The result is ignored because the server may have answered and closed already; that
            // answer is still read below.
            sendAll(fd, rest);
        }
        result = readToEnd(fd, timeout);
    }
    ::close(fd);
    return result;
}

std::optional<HttpAnswer> parseAnswer(std::string_view bytes) {
    const auto headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return std::nullopt;
    HttpAnswer answer;
    // Keeps the last header's CRLF so that each line in `head` ends in one. Otherwise `find` would
    // return npos for the last line and `end + 2` would wrap. For "A\r\n\r\n", `headEnd` is 1 and
    // `head` is "A\r\n".
    auto head = bytes.substr(0, headEnd + 2);
    bool first = true;
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        const std::string line(head.substr(0, end));
        if (first) {
            answer.statusLine = line;
        } else {
            answer.headers.push_back(line);
        }
        first = false;
        head.remove_prefix(end + 2);
    }
    answer.body = std::string(bytes.substr(headEnd + 4));
    return answer;
}

CommandResult runCommand(const std::vector<std::string>& arguments) {
    CommandResult result;
    int pipeEnds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copy made on standard
    // output lacks the flag and survives. The parent must close its own write end before reading,
    // or the loop would not see end of file.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned == 0) {
        char buffer[4096];
        for (;;) {
            const auto n = ::read(pipeEnds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
        // Reaped only after the output is drained, as a child blocked on a full pipe would not
        // exit. Death by signal gives -1, like a failed spawn.
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipeEnds[0]);
    return result;
}

std::size_t openDescriptorCount() {
    // The count includes the descriptor that the iteration itself opens, so compare two counts
    // rather than reading one as exact.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

}  // namespace velmora::test
