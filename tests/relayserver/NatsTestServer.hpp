/*
 * Runs the server as a child process for the life of one object: the constructor picks a port and
 * starts it, the destructor stops it and deletes its store. Port and store directory stay fixed in
 * between, so what JetStream wrote to disk is there again after stop() and start(). Call stop()
 * before a further start(), since two children would want the same port.
 */
#pragma once

// A real `nats-server` with JetStream on 127.0.0.1, for the tests of relays that meet on it.
// It can be stopped and started again on the same port, as an operator's restart would.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "worker/TestChild.hpp"

namespace velmora::test {

class NatsTestServer {
public:
    NatsTestServer() : port_(freePort()) { start(); }
    ~NatsTestServer() {
        stop();
        // The error_code overload keeps a failed delete from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(storeDir_, ignored);
    }

    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    bool running() const { return ready_; }

    void start() {
        using namespace std::chrono_literals;
        child_ = std::make_unique<velmora::testing::TestChild>(
            std::vector<std::string>{"/usr/sbin/nats-server", "-js", "-a", "127.0.0.1", "-p",
                                     std::to_string(port_), "-sd", storeDir_.string()},
            velmora::testing::TestChildOptions{.onlyStandardStreams = true});
        ready_ = child_->readUntil("Server is ready", 15s);
        // ADD_FAILURE does not end the test, so callers check running() after a restart.
        if (!ready_) ADD_FAILURE() << "nats-server did not start:\n" << child_->output();
    }
    void stop() {
        // Makes a second stop() harmless, as when a test stopped the server before the destructor
        // runs.
        if (!child_) return;
        child_->signal(SIGTERM);
        child_->waitExit();
        child_.reset();
        ready_ = false;
    }

private:
    static std::uint16_t freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so bind lets the kernel choose one and getsockname reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    const std::uint16_t port_;
    // Must stay declared after port_, which its name uses.
    const std::filesystem::path storeDir_ =
        std::filesystem::temp_directory_path() /
        ("velmora-nats-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::unique_ptr<velmora::testing::TestChild> child_;
    bool ready_ = false;
};

}  // namespace velmora::test
