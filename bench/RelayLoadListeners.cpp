/*
 * Plays many WebSocket listeners against a relay on loopback and tallies which numbered audio
 * frames reach them and how late. Connections are opened and joined one by one with blocking
 * reads, then split among worker threads that each wait on their own epoll set. Received bytes
 * pass through an incremental parser that keeps its state in the connection, so a frame may be cut
 * anywhere between two reads. Counters live in the connection and latency samples in the worker,
 * so the threads share nothing but the stop flag. The order is joinAll, start, stop, then totals,
 * which reads the counters without a lock.
 */
#include "RelayLoadListeners.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioFrame.hpp"
#include "support/LoopbackSocket.hpp"

namespace velmora::bench {
namespace {

// Values are the WebSocket wire opcodes. Control opcodes start at 0x8, which is why the parser can
// tell them apart with `opcode >= close`.
enum Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// Returns true once the whole buffer is handed to the kernel, moving past partial sends.
// MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE that would end the
// process.
bool sendAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Only a pong or a close goes out once the socket is non-blocking: a few bytes.
            std::this_thread::yield();
            continue;
        }
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

/// One client frame: clients must mask, and a zero key keeps the payload as it is.
bool sendClientFrame(int fd, Opcode opcode, std::string_view payload) {
    std::vector<std::uint8_t> frame;
    frame.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    // Lengths below 126 sit in the second byte itself; longer ones put 126 there and 16 bits after
    // it, high byte first. A 300-byte text gives 0x81 0xFE 0x01 0x2C. Payloads must therefore stay
    // within 65535 bytes.
    if (payload.size() < 126) {
        frame.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else {
        frame.push_back(0x80 | 126);
        frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        frame.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    frame.insert(frame.end(), 4, 0);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return sendAll(fd, frame.data(), frame.size());
}

/// One listener's connection and its incremental WebSocket reader.
struct Connection {
    // Owned here and released by the destructor alone; a connection marked closed keeps its
    // descriptor until then.
    int fd = -1;
    bool stalled = false;
    // Set on a read error, a close frame, a masked frame or a failed join; parsing stops and later
    // bytes are ignored.
    bool closed = false;
    bool joined = false;

    // The frame being read.
    std::array<std::uint8_t, 14> header{};
    std::size_t headerHave = 0;
    // Two bytes are enough to learn the length form; the need then grows to 4 or 10 when an
    // extended length follows.
    std::size_t headerNeed = 2;
    std::uint64_t payloadLeft = 0;
    std::uint8_t opcode = 0;
    bool fin = false;
    // The message being read (a data message may come in fragments).
    std::uint8_t messageOpcode = 0;
    std::array<std::uint8_t, audioFrameHeaderBytes> messageHead{};
    std::size_t messageHeadHave = 0;
    // Payload of the current control frame, kept because a pong must echo the ping's bytes.
    std::string control;

    // What this listener got.
    std::string firstText;
    bool gotText = false;
    bool haveSequence = false;
    std::uint32_t lastSequence = 0;
    std::uint64_t frames = 0;
    std::uint64_t wireBytes = 0;
    std::uint64_t gaps = 0;
    std::uint64_t outOfOrder = 0;

    ~Connection() {
        if (fd >= 0) ::close(fd);
    }

    /// Reads `size` bytes received at `nowMs`; latencies of complete audio frames go to
    /// `latencies`.
    void consume(const std::uint8_t* data, std::size_t size, double nowMs,
                 std::vector<double>& latencies) {
        const std::uint8_t* end = data + size;
        while (data < end && !closed) {
            // The header is gathered first, possibly over several calls. Once it is complete
            // headerHave equals headerNeed, so later passes fall through to the payload until
            // endFrame resets both.
            if (headerHave < headerNeed) {
                const auto take = std::min<std::size_t>(headerNeed - headerHave,
                                                        static_cast<std::size_t>(end - data));
                std::memcpy(header.data() + headerHave, data, take);
                headerHave += take;
                data += take;
                // Hit once per frame, because the first need of 2 caps the copy there. With a
                // length code of 126 the need becomes 4 and the loop goes on collecting; with a
                // code below 126 the header is already complete.
                if (headerHave == 2) {
                    const auto length7 = header[1] & 0x7F;
                    // The relay never masks: a masked frame would be a fault of the relay.
                    if ((header[1] & 0x80) != 0) {
                        closed = true;
                        return;
                    }
                    headerNeed = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0);
                }
                if (headerHave == headerNeed) beginPayload(nowMs, latencies);
                continue;
            }
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft, end - data));
            // Control bytes go to their own buffer so that a ping between two fragments leaves the
            // collected audio header untouched.
            if (opcode >= close) {
                control.append(reinterpret_cast<const char*>(data), take);
            } else if (messageOpcode == binary && messageHeadHave < messageHead.size()) {
                // Copies just what the header still lacks, across fragments if need be; the
                // remaining audio bytes are skipped by the counting below.
                const auto head = std::min(take, messageHead.size() - messageHeadHave);
                std::memcpy(messageHead.data() + messageHeadHave, data, head);
                messageHeadHave += head;
            } else if (messageOpcode == text && firstText.size() < 160 && !gotText) {
                firstText.append(reinterpret_cast<const char*>(data),
                                 std::min(take, 160 - firstText.size()));
            }
            data += take;
            payloadLeft -= take;
            if (payloadLeft == 0) endFrame(nowMs, latencies);
        }
    }

    void beginPayload(double nowMs, std::vector<double>& latencies) {
        const auto length7 = header[1] & 0x7F;
        payloadLeft = length7;
        // Extended lengths are big-endian: bytes 0x0F 0x24 give 15 * 256 + 36 = 3876.
        if (length7 == 126) payloadLeft = (header[2] << 8) | header[3];
        if (length7 == 127) {
            payloadLeft = 0;
            for (int i = 2; i < 10; ++i) payloadLeft = (payloadLeft << 8) | header[i];
        }
        opcode = header[0] & 0x0F;
        fin = (header[0] & 0x80) != 0;
        // A continuation frame must not reset these, or its bytes would be taken for the start of
        // a new message.
        if (opcode == text || opcode == binary) {
            messageOpcode = opcode;
            messageHeadHave = 0;
        }
        control.clear();
        // An empty frame has no payload bytes to trigger its end in consume; without this it would
        // stay pending until more data arrived.
        if (payloadLeft == 0) endFrame(nowMs, latencies);
    }

    void endFrame(double nowMs, std::vector<double>& latencies) {
        // Reset before any of the returns below, so the next byte is read as a new header whatever
        // kind of frame this was.
        headerHave = 0;
        headerNeed = 2;
        if (opcode == ping) {
            // The relay pings a listener that says nothing for a while; one that does not
            // answer is cut.
            if (!sendClientFrame(fd, pong, control)) closed = true;
            return;
        }
        if (opcode == close) {
            closed = true;
            return;
        }
        // An unfinished message waits for its continuation frames; the fragment with FIN set
        // brings it to the handling below.
        if (opcode == pong || !fin) return;
        if (messageOpcode == text) {
            gotText = true;
        } else if (messageOpcode == binary) {
            endAudioFrame(nowMs, latencies);
        }
    }

    void endAudioFrame(double nowMs, std::vector<double>& latencies) {
        // An Opus (SBO1) frame keeps SBP1's sequence and play-at where SBP1 has them.
        if (messageHeadHave >= 4 && messageHead[2] == 'O') messageHead[2] = 'P';
        const auto read = readAudioFrameHeader({messageHead.data(), messageHeadHave});
        // A header that cannot be read is counted with the out-of-order frames and leaves
        // lastSequence as it was.
        if (!read) {
            ++outOfOrder;
            return;
        }
        if (haveSequence) {
            if (read->sequence <= lastSequence) {
                ++outOfOrder;
                return;
            }
            // After sequence 5, a 9 adds 3 for the missing 6, 7 and 8. The check above rules out
            // repeats and steps back, so the unsigned subtraction cannot wrap.
            gaps += read->sequence - lastSequence - 1;
        } else {
            // Every listener joins before the host's first frame (sequence 0).
            gaps += read->sequence;
        }
        haveSequence = true;
        lastSequence = read->sequence;
        ++frames;
        // nowMs is taken once per recv, so frames that arrive in the same read share it. The
        // play-at time must come from the same clock for the difference to mean anything.
        latencies.push_back(nowMs - read->playAtMs);
    }
};

/// The upgrade request and its answer, read no further than the answer's end (the relay sends
/// nothing more until JOIN_ROOM).
bool upgrade(int fd) {
    const std::string_view request =
        "GET /listen HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!sendAll(fd, request.data(), request.size())) return false;
    std::string answer;
    char byte = 0;
    // The size bound keeps an answer without a blank line from being read forever.
    while (answer.size() < 8192 && answer.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &byte, 1, 0) != 1) return false;
        answer += byte;
    }
    return answer.rfind("HTTP/1.1 101", 0) == 0;
}

}  // namespace

// The caller owns the returned descriptor and has to close it.
int connectToLoopback(std::uint16_t port) {
    const int fd = velmora::test::connectLoopback(port);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

struct LoadListeners::Impl {
    struct Worker {
        std::vector<Connection*> connections;
        // Written by this worker's thread alone, so no lock is needed while reading; totals merges
        // the lists after the join.
        std::vector<double> latencies;
        std::thread thread;
    };

    void run(Worker& worker) {
        const int poll = ::epoll_create1(EPOLL_CLOEXEC);
        for (auto* connection : worker.connections) {
            // A stalled connection stays open but is never registered, so its unread data piles up
            // in the socket, as with a listener that has stopped reading.
            if (connection->stalled || connection->closed) continue;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = connection;
            ::epoll_ctl(poll, EPOLL_CTL_ADD, connection->fd, &event);
        }
        // One buffer can serve all of the worker's connections because consume keeps whatever it
        // needs of a partial frame in the connection.
        std::vector<std::uint8_t> buffer(256 * 1024);
        std::array<epoll_event, 256> events{};
        while (!stopping.load(std::memory_order_relaxed)) {
            // The 50 ms timeout lets the loop notice the stop flag even when no data comes. On an
            // error `ready` is -1 and the inner loop is skipped.
            const int ready = ::epoll_wait(poll, events.data(), events.size(), 50);
            for (int i = 0; i < ready; ++i) {
                auto* connection = static_cast<Connection*>(events[i].data.ptr);
                // One read per event is enough: epoll is level-triggered here, so bytes left
                // behind are reported again on the next wait.
                const ssize_t got = ::recv(connection->fd, buffer.data(), buffer.size(), 0);
                if (got <= 0) {
                    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    connection->closed = true;
                } else {
                    connection->wireBytes += static_cast<std::uint64_t>(got);
                    connection->consume(buffer.data(), static_cast<std::size_t>(got),
                                        monotonicUptimeMs(), worker.latencies);
                }
                // A socket at end of stream stays readable, so leaving it registered would make
                // the loop spin.
                if (connection->closed) ::epoll_ctl(poll, EPOLL_CTL_DEL, connection->fd, nullptr);
            }
        }
        ::close(poll);
    }

    std::uint16_t port;
    std::string roomCode;
    std::size_t stalledCount;
    bool acceptOpus = false;
    std::vector<std::unique_ptr<Connection>> connections;
    // Must not be resized once threads run, since each thread holds a reference to its element.
    std::vector<Worker> workers;
    // Relaxed loads suffice: the flag carries no data, and joining the threads is what makes their
    // results visible. It is never cleared, so the readers run once.
    std::atomic<bool> stopping{false};
};

LoadListeners::LoadListeners(std::uint16_t port, std::string roomCode, std::size_t count,
                             unsigned threads, std::size_t stalledCount, bool acceptOpus)
    : impl_(std::make_unique<Impl>()) {
    impl_->port = port;
    impl_->acceptOpus = acceptOpus;
    impl_->roomCode = std::move(roomCode);
    impl_->stalledCount = stalledCount;
    // At least one worker, or the modulo below would divide by zero.
    impl_->workers = std::vector<Impl::Worker>(std::max(1u, threads));
    for (std::size_t i = 0; i < count; ++i) {
        auto& connection = impl_->connections.emplace_back(std::make_unique<Connection>());
        connection->stalled = i < stalledCount;
        // Dealt out in turn: with 5 connections and 2 workers, the first gets 0, 2 and 4, the
        // second 1 and 3.
        auto& worker = impl_->workers[i % impl_->workers.size()];
        worker.connections.push_back(connection.get());
    }
    for (auto& worker : impl_->workers) {
        // Room for 3000 samples per connection up front, so the vector need not grow in the middle
        // of a measurement until that is used up.
        worker.latencies.reserve(worker.connections.size() * 3000);
    }
}

// The threads use the connections and workers, so they must end before impl_ is destroyed. A
// second stop is harmless, as joined threads are no longer joinable.
LoadListeners::~LoadListeners() { stop(); }

std::size_t LoadListeners::joinAll() {
    const std::string join =
        R"({"v":1,"id":"bench","type":"JOIN_ROOM","sentAt":0,"payload":{"code":")" +
        impl_->roomCode + "\"" + (impl_->acceptOpus ? R"(,"accept":["opus","pcm"])" : "") + "}}";
    std::size_t joined = 0;
    std::vector<double> unused;
    std::array<std::uint8_t, 4096> buffer{};
    for (auto& connection : impl_->connections) {
        connection->fd = connectToLoopback(impl_->port);
        if (connection->fd < 0 || !upgrade(connection->fd) ||
            !sendClientFrame(connection->fd, text, join)) {
            connection->closed = true;
            continue;
        }
        // The socket still blocks here, so this waits until one whole text message has been parsed
        // or the connection fails.
        while (!connection->gotText && !connection->closed) {
            const ssize_t got = ::recv(connection->fd, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                connection->closed = true;
                break;
            }
            connection->consume(buffer.data(), static_cast<std::size_t>(got), 0.0, unused);
        }
        // The type must appear within the first 160 bytes, as firstText keeps no more. Any other
        // first message counts as a failed join.
        if (connection->firstText.find("\"ROOM_STATE\"") == std::string::npos) {
            connection->closed = true;
            continue;
        }
        ::fcntl(connection->fd, F_SETFL, ::fcntl(connection->fd, F_GETFL) | O_NONBLOCK);
        connection->joined = true;
        ++joined;
    }
    return joined;
}

// Call after joinAll: each thread registers its sockets once, at its beginning, and needs them
// connected and non-blocking.
void LoadListeners::start() {
    for (auto& worker : impl_->workers) {
        worker.thread = std::thread([this, &worker] { impl_->run(worker); });
    }
}

void LoadListeners::stop() {
    impl_->stopping = true;
    for (auto& worker : impl_->workers) {
        if (worker.thread.joinable()) worker.thread.join();
    }
}

LoadListenerTotals LoadListeners::totals(std::uint32_t sent) const {
    LoadListenerTotals totals;
    for (const auto& connection : impl_->connections) {
        if (!connection->joined) continue;
        ++totals.joined;
        // Stalled listeners count as joined but add nothing to the other figures.
        if (connection->stalled) continue;
        if (connection->closed) ++totals.closedEarly;
        totals.frames += connection->frames;
        totals.wireBytes += connection->wireBytes;
        totals.gaps += connection->gaps;
        totals.outOfOrder += connection->outOfOrder;
        if (!connection->haveSequence) {
            ++totals.silent;
            totals.missingAtEnd += sent;
        } else if (sent > 0) {
            // With 10 frames sent and 7 the last seen, 10 - 1 - 7 = 2 are missing (8 and 9).
            // `sent` must exceed every sequence received, or the unsigned result wraps. For a
            // listener that got 2, 5 and 7, 3 frames, 5 gaps and these 2 add up to 10.
            totals.missingAtEnd += sent - 1 - connection->lastSequence;
        }
    }
    for (const auto& worker : impl_->workers) {
        totals.latenciesMs.insert(totals.latenciesMs.end(), worker.latencies.begin(),
                                  worker.latencies.end());
    }
    return totals;
}

}  // namespace velmora::bench
