#pragma once

// A WebSocket client written byte by byte over a POSIX socket, for tests that must send what
// no well-behaved library would: unmasked or fragmented control frames, lengths that lie,
// broken UTF-8, made-up close codes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::test {

/// A plain blocking socket from a chosen loopback address, speaking as much or as little
/// WebSocket as a test needs, byte by byte: what a hostile or broken client sends.
class RawClient {
public:
    RawClient(const std::string& from, std::uint16_t port, int receiveBufferBytes = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (receiveBufferBytes > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes,
                         sizeof receiveBufferBytes);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    bool sendBytes(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    /// The upgrade request alone, its answer left unread.
    bool sendUpgrade(const std::string& path) {
        return sendBytes("GET " + path +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n");
    }
    /// Reads the answer to `sendUpgrade`; true for 101.
    bool readUpgradeAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char byte = 0;
            if (!readExactly(&byte, 1, timeout)) return false;
            head += byte;
        }
        return head.starts_with("HTTP/1.1 101");
    }
    bool upgrade(const std::string& path) { return sendUpgrade(path) && readUpgradeAnswer(); }

    /// One frame as a client sends it: masked unless told otherwise.
    /// `reserved` goes into the RSV bits (0x70) as it is.
    bool sendFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                   bool masked = true, std::uint64_t claimedLength = UINT64_MAX,
                   std::uint8_t reserved = 0) {
        const std::uint64_t length = claimedLength == UINT64_MAX ? payload.size() : claimedLength;
        std::string frame;
        frame += static_cast<char>((fin ? 0x80 : 0x00) | (reserved & 0x70) | opcode);
        const char maskBit = masked ? char(0x80) : char(0x00);
        if (length < 126) {
            frame += static_cast<char>(maskBit | static_cast<char>(length));
        } else if (length <= 0xFFFF) {
            frame += static_cast<char>(maskBit | 126);
            for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
        } else {
            frame += static_cast<char>(maskBit | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                frame += static_cast<char>(length >> shift);
        }
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        if (masked) frame.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            frame += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
        }
        return sendBytes(frame);
    }
    bool sendText(const nlohmann::json& message) { return sendFrame(0x1, message.dump()); }

    struct Frame {
        std::uint8_t opcode;
        std::string payload;
    };
    /// The next frame from the relay (unmasked), or none when the link ends or goes quiet.
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        unsigned char head[2];
        if (!readExactly(head, 2, timeout)) return std::nullopt;
        std::uint64_t length = head[1] & 0x7F;
        const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra > 0) {
            unsigned char bytes[8];
            if (!readExactly(bytes, static_cast<std::size_t>(extra), timeout)) return std::nullopt;
            length = 0;
            for (int i = 0; i < extra; ++i) length = (length << 8) | bytes[i];
        }
        if (length > 4 * 1024 * 1024) return std::nullopt;
        Frame frame{static_cast<std::uint8_t>(head[0] & 0x0F), std::string(length, '\0')};
        if (!readExactly(frame.payload.data(), length, timeout)) return std::nullopt;
        return frame;
    }
    /// The next text message's type and error code ("" when none), skipping audio.
    std::optional<std::pair<std::string, std::string>> readMessage(
        std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        for (int skipped = 0; skipped < 1000; ++skipped) {
            auto frame = readFrame(timeout);
            if (!frame || frame->opcode == 0x8) return std::nullopt;
            if (frame->opcode != 0x1) continue;
            const auto message = nlohmann::json::parse(frame->payload, nullptr, false);
            if (message.is_discarded()) return std::nullopt;
            return std::pair{message.value("type", ""),
                             message["payload"].value("code", std::string())};
        }
        return std::nullopt;
    }
    /// The close code the relay ended the link with; 0 for an end without a close frame.
    int closeCode(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        for (int skipped = 0; skipped < 1000; ++skipped) {
            auto frame = readFrame(timeout);
            if (!frame) return 0;
            if (frame->opcode != 0x8) continue;
            if (frame->payload.size() < 2) return 1005;
            return (static_cast<unsigned char>(frame->payload[0]) << 8) |
                   static_cast<unsigned char>(frame->payload[1]);
        }
        return 0;
    }
    /// Whether the relay has closed the connection (end of stream or reset); reads and drops
    /// whatever arrived before, without waiting.
    bool closedByRelay() {
        char buffer[65536];
        for (;;) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }
    /// Reads whatever waits, without blocking; the bytes read.
    std::size_t drain() {
        std::size_t total = 0;
        char buffer[65536];
        for (;;) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return total;
            total += static_cast<std::size_t>(n);
        }
    }

private:
    bool readExactly(void* into, std::size_t size, std::chrono::milliseconds timeout) {
        auto* bytes = static_cast<char*>(into);
        while (size > 0) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
            const auto n = ::recv(fd_, bytes, size, 0);
            if (n <= 0) return false;
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace velmora::test
