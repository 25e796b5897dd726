#include "support/TestRelay.hpp"

#include "platform/clock/MonotonicClock.hpp"
#include "support/WorkerMessageCheck.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

// Atomic because envelopes are built on the relay thread and, through the static helpers, on the
// tests' threads. Ids stay unique across all relays in the process.
std::atomic<std::uint64_t> nextEnvelopeNumber{1};

// Invalid UTF-8 is replaced rather than reported by an exception, so a test can send damaged
// strings without dump() throwing.
std::string serialise(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json envelopeAt(const std::string& type, json payload, double sentAt) {
    json message = json::object();
    message["v"] = 1;
    message["id"] = "relay-" + std::to_string(nextEnvelopeNumber.fetch_add(1));
    message["type"] = type;
    message["sentAt"] = sentAt;
    message["payload"] = std::move(payload);
    return message;
}

std::vector<RelayMessageRecord> ofType(const std::vector<RelayMessageRecord>& records,
                                       std::string_view type) {
    std::vector<RelayMessageRecord> matching;
    std::copy_if(records.begin(), records.end(), std::back_inserter(matching),
                 [&](const RelayMessageRecord& record) { return record.type() == type; });
    return matching;
}

// State of one accepted connection, used on the relay thread. Its coroutine and pending handlers
// hold it by shared_ptr, so it outlives its entry in `live` for as long as an operation still
// refers to it.
struct Session {
    Session(tcp::socket socket, std::size_t index, RelayScript script)
        : executor(socket.get_executor()),
          ws(std::move(socket)),
          index(index),
          script(std::move(script)),
          silentTimer(executor),
          closeTimer(executor),
          dropTimer(executor),
          readGate(executor) {}

    // Declared before `ws` because members initialise in declaration order: the executor has to be
    // taken from the socket before the socket is moved away.
    asio::any_io_executor executor;
    websocket::stream<beast::tcp_stream> ws;
    const std::size_t index;
    // A copy taken at accept time, so later changes to the relay's scripts leave this connection
    // as it is.
    const RelayScript script;
    const std::string participantId = "participant-" + std::to_string(index + 1);
    bool open = false;
    // Set once the relay has begun a WebSocket close; from then on nothing more is queued or
    // written.
    bool closing = false;
    // Stops automatic answers, delayed PONGs included. Frames sent explicitly by a test still go
    // out.
    bool silent = false;
    // True while an async_write is in flight. Beast allows one at a time, so further frames wait
    // in `outbox`.
    bool writing = false;
    bool readingPaused = false;
    std::deque<RelayFrame> outbox;
    // Owns the bytes of the write in flight: asio::buffer only refers to them, so they have to
    // stay put until the handler runs.
    RelayFrame current;
    asio::steady_timer silentTimer;
    asio::steady_timer closeTimer;
    asio::steady_timer dropTimer;
    /// Holds the read loop while reading is paused; cancelled when the socket is dropped.
    asio::steady_timer readGate;
};

}  // namespace

RelayFrame RelayFrame::text(std::string data) { return {false, std::move(data)}; }
RelayFrame RelayFrame::bytes(std::string data) { return {true, std::move(data)}; }
RelayFrame RelayFrame::json(const nlohmann::json& value) { return {false, serialise(value)}; }

// Malformed text gives a discarded value instead of an exception; is_object() is false for it,
// which is what the callers test.
nlohmann::json RelayMessageRecord::json() const {
    return nlohmann::json::parse(data, nullptr, false);
}

// Returns an empty string for data that is not a JSON object or has no string "type".
std::string RelayMessageRecord::type() const {
    const auto value = json();
    if (!value.is_object()) return {};
    const auto type = value.find("type");
    return type != value.end() && type->is_string() ? type->get<std::string>() : std::string{};
}

std::vector<RelayMessageRecord> RelayConnectionRecord::receivedOfType(std::string_view type) const {
    return ofType(received, type);
}

std::vector<RelayMessageRecord> RelayConnectionRecord::sentOfType(std::string_view type) const {
    return ofType(sent, type);
}

// The scripted reply replaces the built-in one together with its side effects: refusing
// "CREATE_ROOM", for example, also means that no room comes into existence.
RelayScript& RelayScript::refusing(const std::string& type, std::string code, std::string message) {
    replies[type] = {TestRelay::error(std::move(code), std::move(message))};
    return *this;
}

// Holds everything the relay thread works on. Members fall into three groups: atomics readable
// from any thread, state that belongs to the relay thread, and the records behind `mutex`.
struct TestRelay::Impl {
    // Listens before the thread starts, so a constructed relay already has its port and a failure
    // can be thrown directly to the caller.
    explicit Impl(std::uint16_t wantedPort) : work(asio::make_work_guard(io)) {
        if (!listen(wantedPort)) {
            throw std::runtime_error("the test relay cannot listen on 127.0.0.1");
        }
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        // io.stop() makes run() return even with reads and timers pending. After the join nothing
        // else runs on `io`, so the rest can be taken apart from this thread.
        work.reset();
        io.stop();
        thread.join();
        // Sessions and the acceptor must go before the io_context that their sockets use;
        // the coroutine frames holding the rest go with the io_context itself.
        live.clear();
        acceptor.reset();
    }

    // Runs `function` on the relay thread and returns its result.
    template <typename Function>
    auto run(Function function) -> decltype(function()) {
        // An exception in `function` travels through the future to the caller. The task can stay
        // on this stack because result.get() blocks until it has run; for the same reason, calling
        // run() on the relay thread itself would deadlock.
        std::packaged_task<decltype(function())()> task(std::move(function));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    // --- Listening (relay thread, or the constructor before the thread starts) ---

    bool listen(std::uint16_t wantedPort) {
        auto newAcceptor = std::make_shared<tcp::acceptor>(io);
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), wantedPort);
        error_code error;
        newAcceptor->open(endpoint.protocol(), error);
        // Lets a restarted relay bind its old port while closed connections still linger in
        // TIME_WAIT.
        if (!error) newAcceptor->set_option(tcp::acceptor::reuse_address(true), error);
        // Processes the tests start (players, workers) must not inherit the listening socket:
        // one that outlives its test would keep the port from the next relay.
        if (!error && ::fcntl(newAcceptor->native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
            return false;
        }
        // Each step is skipped once `error` is set, so the first failure is the one tested below.
        if (!error) newAcceptor->bind(endpoint, error);
        if (!error) newAcceptor->listen(asio::socket_base::max_listen_connections, error);
        if (error) return false;
        // With wantedPort 0 the system picks a free port; reading it back gives url() the real
        // number and lets startListening() return to the same one.
        port = newAcceptor->local_endpoint().port();
        acceptor = newAcceptor;
        // In the constructor this merely queues the loop; it begins once the thread calls
        // io.run().
        asio::co_spawn(io, acceptLoop(newAcceptor), asio::detached);
        return true;
    }

    void stopListening() {
        if (!acceptor) return;
        error_code ignored;
        // Completes the pending accept with an error, after which acceptLoop() sees the closed
        // listener and ends. Connections already accepted carry on.
        acceptor->close(ignored);
        acceptor.reset();
    }

    // Owns its listener through the shared_ptr, so stopListening() can reset `acceptor` while an
    // accept is pending. A restart creates a new acceptor with its own loop.
    asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> listener) {
        while (listener->is_open()) {
            auto [error, socket] =
                co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) continue;
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            // Indexes count accepted connections from 0 and carry on across a stop and restart of
            // listening, so an index names one connection for the relay's whole life.
            const std::size_t index = addConnectionRecord();
            const auto scripted = scripts.find(index);
            // A script set for this index wins over the default script.
            auto session = std::make_shared<Session>(
                std::move(socket), index,
                scripted != scripts.end() ? scripted->second : defaultScript);
            // Registered before the upgrade, so silence, drop and pause can already reach a
            // connection that is still in its handshake.
            live[index] = session;
            asio::co_spawn(io, runSession(session), asio::detached);
        }
    }

    // Kept out of the coroutines: g++ 12 mishandles block-scoped objects in coroutine
    // frames (it destroyed a moved-from record it had never constructed).
    std::size_t addConnectionRecord() {
        std::size_t index = 0;
        {
            // The index is the record's position in `records`, so reading the size and appending
            // happen under one lock.
            std::lock_guard lock(mutex);
            index = records.size();
            RelayConnectionRecord record;
            record.index = index;
            record.openedAtMs = monotonicUptimeMs();
            records.push_back(std::move(record));
        }
        changed.notify_all();
        return index;
    }

    // --- One connection (relay thread) ---

    asio::awaitable<void> runSession(std::shared_ptr<Session> session) {
        // Takes one connection from accept to close. Each way out goes through finish(), which is
        // what stamps closedAtMs and so releases waitForClosed().
        auto& transport = session->ws.next_layer();
        // Closes before reading anything, so the record keeps no request target or headers.
        if (session->script.admission == RelayAdmission::closeAtOnce) {
            finish(*session);
            co_return;
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [readError, requestBytes] = co_await http::async_read(
            transport, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (readError) {
            finish(*session);
            co_return;
        }
        // Recorded before the admission choices below, so tests can inspect the request of a
        // stalled or rejected upgrade too.
        recordRequest(session->index, request);

        if (session->script.admission == RelayAdmission::stallUpgrade) {
            // Reads and discards without ever replying. The read is needed to notice that the
            // client has given up or that a test dropped the connection.
            std::array<char, 512> scratch{};
            for (;;) {
                auto [error, count] = co_await transport.async_read_some(
                    asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
                if (error) break;
            }
            finish(*session);
            co_return;
        }
        const bool reject = session->script.admission == RelayAdmission::rejectUpgrade;
        // A scripted rejection answers 503; a plain HTTP request that asks for no upgrade answers
        // 400.
        if (reject || !websocket::is_upgrade(request)) {
            http::response<http::string_body> response{
                reject ? http::status::service_unavailable : http::status::bad_request,
                request.version()};
            response.set(http::field::content_type, "text/plain");
            response.body() = reject ? "The relay is unavailable." : "WebSocket only.";
            response.keep_alive(false);
            response.prepare_payload();
            co_await http::async_write(transport, response, asio::as_tuple(asio::use_awaitable));
            finish(*session);
            co_return;
        }

        // The request has already been consumed from the socket, so it is handed to Beast instead
        // of being read again.
        auto [acceptError] =
            co_await session->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (acceptError) {
            finish(*session);
            co_return;
        }
        // Has to come before the onOpen frames, since enqueue() refuses a session that is not
        // open.
        session->open = true;
        updateRecord(session->index,
                     [now = monotonicUptimeMs()](auto& record) { record.upgradedAtMs = now; });
        armTimers(session);
        for (const auto& frame : session->script.onOpen) enqueue(session, frame);

        for (;;) {
            // Checked between reads, so a read already waiting when the pause is set still
            // delivers one message. There is no resume: the gate's expiry is the far end of time,
            // and drop() cancelling it is what wakes the loop to find the socket closed.
            if (session->readingPaused) {
                session->readGate.expires_at(asio::steady_timer::time_point::max());
                co_await session->readGate.async_wait(asio::as_tuple(asio::use_awaitable));
                if (!session->ws.next_layer().socket().is_open()) break;
                continue;
            }
            beast::flat_buffer message;
            auto [error, count] =
                co_await session->ws.async_read(message, asio::as_tuple(asio::use_awaitable));
            const double now = monotonicUptimeMs();
            if (error) {
                // When the relay closed first, Beast's close operation may read the
                // client's close frame instead of this read; the reason is kept either way.
                const std::uint16_t code = session->ws.reason().code;
                if (code != websocket::close_code::none) {
                    updateRecord(session->index,
                                 [code](auto& record) { record.clientCloseCode = code; });
                }
                break;
            }
            RelayMessageRecord record{now, !session->ws.got_text(),
                                      beast::buffers_to_string(message.data())};
            // Worked out before updateRecord() so that the check does not run under the records'
            // lock.
            const auto problems = workerMessageViolations(record.binary, record.data);
            updateRecord(session->index, [&record, &problems](auto& connection) {
                // The size before the push is the message's own zero-based position: problems in
                // the first message start with "#0 ".
                const std::string position = "#" + std::to_string(connection.received.size()) + " ";
                for (const auto& problem : problems) {
                    connection.protocolViolations.push_back(position + problem);
                }
                connection.received.push_back(record);
            });
            // Answers after recording, so a test waiting for the message may wake before the reply
            // has been queued.
            answer(session, record);
        }
        finish(*session);
    }

    // Starts the script's timed events, counted from the completed upgrade. The handlers hold the
    // session; finish() cancels the timers, which runs them with an error and lets the session go.
    void armTimers(const std::shared_ptr<Session>& session) {
        const auto& script = session->script;
        if (script.silentAfter) {
            session->silentTimer.expires_after(*script.silentAfter);
            session->silentTimer.async_wait([session](error_code error) {
                if (!error) session->silent = true;
            });
        }
        if (script.closeAfter) {
            session->closeTimer.expires_after(*script.closeAfter);
            session->closeTimer.async_wait([this, session](error_code error) {
                if (!error) close(session, session->script.closeCode);
            });
        }
        if (script.dropAfter) {
            session->dropTimer.expires_after(*script.dropAfter);
            session->dropTimer.async_wait([session](error_code error) {
                if (!error) drop(*session);
            });
        }
    }

    // Chooses the reply to one message. Binary, malformed or untyped messages get none, and
    // neither do types without a scripted or built-in reply.
    void answer(const std::shared_ptr<Session>& session, const RelayMessageRecord& record) {
        if (session->script.answerNothing || session->silent || record.binary) return;
        const json message = record.json();
        if (!message.is_object()) return;
        const auto typeField = message.find("type");
        if (typeField == message.end() || !typeField->is_string()) return;
        const std::string type = typeField->get<std::string>();

        // Scripted replies come first and end the matter: a script for "HELLO" also skips the
        // beforeWelcome frames and issues no token. An empty list of frames leaves that type
        // unanswered.
        if (const auto reply = session->script.replies.find(type);
            reply != session->script.replies.end()) {
            for (const auto& frame : reply->second) enqueue(session, frame);
            return;
        }
        // A missing or wrongly typed payload counts as an empty object, so the lookups below need
        // no further checks.
        const auto payloadField = message.find("payload");
        const json payload = payloadField != message.end() && payloadField->is_object()
                                 ? *payloadField
                                 : json::object();
        if (type == "HELLO") {
            for (const auto& frame : session->script.beforeWelcome) enqueue(session, frame);
            json welcome = json::object();
            welcome["protocolVersion"] = session->script.welcomeProtocolVersion;
            if (session->script.welcomeHasParticipantId) {
                welcome["participantId"] = session->participantId;
            }
            if (session->script.welcomeHasResumeToken) {
                // Numbered from 1 like the participant ids: the connection with index 0 gets
                // "welcome-token-1". The token is remembered so that RESUME_SESSION accepts it.
                const std::string token = "welcome-token-" + std::to_string(session->index + 1);
                issuedTokens.insert(token);
                welcome["resumeToken"] = token;
            }
            enqueue(session, RelayFrame::json(envelopeAt("WELCOME", welcome, relayClock())));
        } else if (type == "CREATE_ROOM") {
            // The room outlives this connection, which is what lets a later one resume it.
            // Creating again simply makes the newest creator the host.
            roomExists = true;
            hostParticipantId = session->participantId;
            enqueue(session, RelayFrame::json(envelopeAt(
                                 "ROOM_STATE", roomStatePayload(session->script.roomStateHasRoom),
                                 relayClock())));
        } else if (type == "RESUME_SESSION") {
            const auto token = payload.find("resumeToken");
            const auto code = payload.find("roomCode");
            // Resuming takes an existing room, its current code and a token issued by this relay.
            // Tokens are not used up, so older ones keep working.
            const bool known = roomExists && token != payload.end() && token->is_string() &&
                               code != payload.end() && code->is_string() &&
                               code->get<std::string>() == room.code &&
                               issuedTokens.count(token->get<std::string>()) > 0;
            if (known) {
                // The state still names the creator: if connection 0 created the room and
                // connection 1 resumes it, WELCOME says "participant-2" but ROOM_STATE says
                // "participant-1".
                enqueue(session,
                        RelayFrame::json(envelopeAt(
                            "ROOM_STATE", roomStatePayload(session->script.roomStateHasRoom),
                            relayClock())));
            } else {
                enqueue(session, TestRelay::error("ROOM_NOT_FOUND", "The room no longer exists."));
            }
        } else if (type == "PING") {
            // Receive time on the relay's clock. A PING read at 1000 ms with an offset of 500 and
            // a pongDelay of 40 gives t2 = 1500 and a t3 of about 1540.
            const double t2 = record.atMs + clockOffsetMs.load();
            const auto t1Field = payload.find("t1");
            const json t1 = t1Field != payload.end() ? *t1Field : json();
            if (session->script.pongDelay.count() <= 0) {
                sendPong(session, t1, t2);
                return;
            }
            auto timer =
                std::make_shared<asio::steady_timer>(session->executor, session->script.pongDelay);
            // The handler captures `timer` to keep it alive until it fires. If the connection has
            // closed by then, enqueue() refuses the PONG.
            timer->async_wait([this, session, timer, t1, t2](error_code error) {
                if (!error && !session->silent) sendPong(session, t1, t2);
            });
        }
    }

    void sendPong(const std::shared_ptr<Session>& session, const json& t1, double t2) {
        const double t3 = relayClock();
        json payload = json::object();
        // t1 is echoed as the JSON value it came as, and left out when the PING had none.
        if (!t1.is_null()) payload["t1"] = t1;
        payload["t2"] = t2;
        payload["t3"] = t3;
        enqueue(session, RelayFrame::json(envelopeAt("PONG", payload, t3)));
    }

    // Each call issues a fresh resume token, so two ROOM_STATE messages differ even for an
    // unchanged room. Without `withRoom` the "room" field is missing, for testing how clients
    // cope.
    json roomStatePayload(bool withRoom) {
        json payload = json::object();
        if (withRoom) payload["room"] = {{"id", room.id}, {"code", room.code}};
        payload["participantId"] = hostParticipantId;
        const std::string token = "resume-token-" + std::to_string(nextTokenNumber++);
        issuedTokens.insert(token);
        payload["resumeToken"] = token;
        json participants = json::array();
        participants.push_back(TestRelay::participant(hostParticipantId, "host", "connected"));
        for (const auto& listener : room.listeners) participants.push_back(listener);
        payload["participants"] = std::move(participants);
        if (room.reconnectGraceMs) payload["reconnectGraceMs"] = *room.reconnectGraceMs;
        return payload;
    }

    // Queues a frame and starts writing if no write is in flight. Returns false, recording
    // nothing, before the upgrade is done or once a close has begun.
    bool enqueue(const std::shared_ptr<Session>& session, RelayFrame frame) {
        if (!session->open || session->closing) return false;
        // Recorded when queued, not when written: a frame in `sent` may not have reached the
        // client if the connection ends first.
        updateRecord(session->index, [&frame, now = monotonicUptimeMs()](auto& record) {
            record.sent.push_back({now, frame.binary, frame.data});
        });
        session->outbox.push_back(std::move(frame));
        if (!session->writing) writeNext(session);
        return true;
    }

    // Writes one frame and is called again by its completion handler, until the outbox is empty or
    // the session stops accepting writes. This keeps frames in the order they were queued.
    void writeNext(const std::shared_ptr<Session>& session) {
        if (session->outbox.empty() || !session->open || session->closing) {
            session->writing = false;
            return;
        }
        session->writing = true;
        session->current = std::move(session->outbox.front());
        session->outbox.pop_front();
        session->ws.text(!session->current.binary);
        session->ws.async_write(asio::buffer(session->current.data),
                                [this, session](error_code error, std::size_t) {
                                    if (error) {
                                        session->writing = false;
                                        return;
                                    }
                                    writeNext(session);
                                });
    }

    void close(const std::shared_ptr<Session>& session, std::uint16_t code) {
        if (!session->open || session->closing) return;
        // Frames still in the outbox are abandoned, since writeNext() stops on this flag. The read
        // loop ends once the closing handshake makes its read fail.
        session->closing = true;
        session->ws.async_close(websocket::close_reason(code), [session](error_code) {});
    }

    // Cuts the TCP connection without a WebSocket close frame. The session's pending read then
    // fails, or its paused loop wakes, and runSession() goes on to finish().
    static void drop(Session& session) {
        session.readGate.cancel();
        error_code ignored;
        session.ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        session.ws.next_layer().socket().close(ignored);
    }

    // The caller's coroutine still holds a shared_ptr, so erasing the entry in `live` does not
    // destroy the session under this reference.
    void finish(Session& session) {
        session.open = false;
        session.silentTimer.cancel();
        session.closeTimer.cancel();
        session.dropTimer.cancel();
        drop(session);
        if (const auto it = live.find(session.index); it != live.end()) live.erase(it);
        // Comes last, so whoever sees closedAtMs finds the session already gone from `live`.
        updateRecord(session.index,
                     [now = monotonicUptimeMs()](auto& record) { record.closedAtMs = now; });
    }

    // Returns null for a connection that has ended or has not completed its upgrade.
    std::shared_ptr<Session> liveSession(std::size_t index) {
        const auto it = live.find(index);
        return it != live.end() && it->second->open ? it->second : nullptr;
    }

    double relayClock() const { return monotonicUptimeMs() + clockOffsetMs.load(); }

    // --- Records (any thread) ---

    template <typename Update>
    void updateRecord(std::size_t index, Update update) {
        {
            // `update` runs with the mutex held, so it must not call updateRecord() or anything
            // else that locks it. Waiters are notified after the lock is released.
            std::lock_guard lock(mutex);
            update(records.at(index));
        }
        changed.notify_all();
    }

    void recordRequest(std::size_t index, const http::request<http::string_body>& request) {
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& field : request) {
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        // Headers are collected beforehand to keep the locked part short, then moved into the
        // record.
        updateRecord(index, [&](auto& record) {
            record.target = std::string(request.target());
            record.requestHeaders = std::move(headers);
        });
    }

    // Declared first because the work guard is built from it, and so destroyed after the members
    // below that depend on it.
    asio::io_context io;
    // Keeps io.run() from returning when nothing is pending, for instance after stopListening()
    // with no connection left.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    // Read by url() and port() from the tests' threads, and kept while not listening so that a
    // restart can reuse it.
    std::atomic<std::uint16_t> port{0};
    std::atomic<double> clockOffsetMs{0.0};

    // Relay thread only.
    std::shared_ptr<tcp::acceptor> acceptor;
    // Ordered by index, which is what lets sendToLatest() search from the newest connection
    // backwards.
    std::map<std::size_t, std::shared_ptr<Session>> live;
    RelayScript defaultScript;
    std::map<std::size_t, RelayScript> scripts;
    RelayRoomSettings room;
    bool roomExists = false;
    std::string hostParticipantId;
    std::set<std::string> issuedTokens;
    std::uint64_t nextTokenNumber = 1;

    // Guarded by `mutex`.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Grows by one per accepted connection and is not pruned, so indexes stay valid after a
    // connection closes.
    std::vector<RelayConnectionRecord> records;
};

TestRelay::TestRelay(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}

TestRelay::~TestRelay() = default;

std::string TestRelay::url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

std::uint16_t TestRelay::port() const { return impl_->port.load(); }

void TestRelay::setClockOffsetMs(double offsetMs) { impl_->clockOffsetMs.store(offsetMs); }

// Reads two values without going through the relay thread, so it is cheap to call from any thread.
double TestRelay::relayClockMs() const { return impl_->relayClock(); }

void TestRelay::setDefaultScript(RelayScript script) {
    impl_->run([&] { impl_->defaultScript = std::move(script); });
}

// Takes effect if set before the connection with this index is accepted; a running session keeps
// the copy it started with.
void TestRelay::scriptConnection(std::size_t index, RelayScript script) {
    impl_->run([&] { impl_->scripts[index] = std::move(script); });
}

// Changes the room's details without creating it. A new code applies at once: resuming with the
// old one is then refused.
void TestRelay::setRoom(RelayRoomSettings settings) {
    impl_->run([&] { impl_->room = std::move(settings); });
}

// Later RESUME_SESSION messages get ROOM_NOT_FOUND until another CREATE_ROOM. Issued tokens are
// kept, and open connections are not told.
void TestRelay::forgetRoom() {
    impl_->run([&] { impl_->roomExists = false; });
}

// True means the frame was queued, not that the client has received it.
bool TestRelay::send(std::size_t index, RelayFrame frame) {
    return impl_->run([&] {
        const auto session = impl_->liveSession(index);
        return session && impl_->enqueue(session, std::move(frame));
    });
}

bool TestRelay::sendToLatest(RelayFrame frame) {
    return impl_->run([&] {
        // Goes from the highest index down, passing over connections that are still upgrading or
        // already closing. Returns false if no other is left.
        for (auto it = impl_->live.rbegin(); it != impl_->live.rend(); ++it) {
            if (it->second->open && !it->second->closing) {
                return impl_->enqueue(it->second, std::move(frame));
            }
        }
        return false;
    });
}

void TestRelay::silence(std::size_t index) {
    impl_->run([&] {
        if (const auto it = impl_->live.find(index); it != impl_->live.end()) {
            it->second->silent = true;
        }
    });
}

// Does nothing for a connection that is not open or is already closing, so the first close code
// stands.
void TestRelay::closeConnection(std::size_t index, std::uint16_t code) {
    impl_->run([&] {
        if (const auto session = impl_->liveSession(index)) impl_->close(session, code);
    });
}

// Looks in `live` directly rather than through liveSession(), so it also cuts a connection stalled
// in its upgrade.
void TestRelay::dropConnection(std::size_t index) {
    impl_->run([&] {
        if (const auto it = impl_->live.find(index); it != impl_->live.end()) {
            Impl::drop(*it->second);
        }
    });
}

// With nobody reading, unread data backs up in the socket buffers until the client's own writes
// stall.
void TestRelay::pauseReading(std::size_t index) {
    impl_->run([&] {
        if (const auto it = impl_->live.find(index); it != impl_->live.end()) {
            it->second->readingPaused = true;
        }
    });
}

void TestRelay::stopListening() {
    impl_->run([&] { impl_->stopListening(); });
}

bool TestRelay::startListening() {
    // Already listening counts as success. Otherwise it binds the earlier port again, so a client
    // can reconnect to the same URL; false means that failed.
    return impl_->run([&] { return impl_->acceptor || impl_->listen(impl_->port.load()); });
}

std::vector<RelayConnectionRecord> TestRelay::connections() const {
    // The copy is made under the lock, so the caller gets a consistent snapshot that later traffic
    // does not change.
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

bool TestRelay::waitFor(
    const std::function<bool(const std::vector<RelayConnectionRecord>&)>& predicate,
    std::chrono::milliseconds timeout) const {
    // Wakes at least every 20 ms so that predicates that also look at the clock work.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate runs with this lock held, so it must not call connections() or another waiting
    // method: the mutex is not recursive. It is tried before the deadline is looked at, so even a
    // zero timeout tests the records once.
    std::unique_lock lock(impl_->mutex);
    while (!predicate(impl_->records)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        impl_->changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                          deadline - now, std::chrono::milliseconds(20)));
    }
    return true;
}

bool TestRelay::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([count](const auto& records) { return records.size() >= count; }, timeout);
}

std::optional<RelayMessageRecord> TestRelay::waitForMessage(
    std::size_t index, std::string_view type, std::chrono::milliseconds timeout) const {
    // Filled in by the predicate, as waitFor() reports no more than success. The search starts at
    // the oldest message, so waiting twice for one type returns the same message; an index not yet
    // connected simply keeps waiting.
    std::optional<RelayMessageRecord> found;
    waitFor(
        [&](const auto& records) {
            if (index >= records.size()) return false;
            for (const auto& message : records[index].received) {
                if (message.type() == type) {
                    found = message;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<RelayConnectionRecord> TestRelay::waitForClosed(
    std::size_t index, std::chrono::milliseconds timeout) const {
    // Copied while the predicate holds the lock; stays empty if the timeout passes first.
    std::optional<RelayConnectionRecord> closed;
    waitFor(
        [&](const auto& records) {
            if (index >= records.size() || !records[index].closedAtMs) return false;
            closed = records[index];
            return true;
        },
        timeout);
    return closed;
}

// Stamps sentAt with the plain uptime. Being static, it has no relay whose clock offset it could
// add, unlike the built-in replies that use relayClock().
nlohmann::json TestRelay::envelope(const std::string& type, nlohmann::json payload) {
    return envelopeAt(type, std::move(payload), monotonicUptimeMs());
}

// Fields given as nullopt are left out of the payload, here and in the helpers below, so tests can
// build incomplete messages.
RelayFrame TestRelay::welcome(std::optional<int> protocolVersion,
                              std::optional<std::string> participantId,
                              std::optional<std::string> resumeToken) {
    json payload = json::object();
    if (protocolVersion) payload["protocolVersion"] = *protocolVersion;
    if (participantId) payload["participantId"] = *participantId;
    if (resumeToken) payload["resumeToken"] = *resumeToken;
    return RelayFrame::json(envelope("WELCOME", std::move(payload)));
}

RelayFrame TestRelay::error(std::optional<std::string> code, std::optional<std::string> message) {
    json payload = json::object();
    if (code) payload["code"] = *code;
    if (message) payload["message"] = *message;
    return RelayFrame::json(envelope("ERROR", std::move(payload)));
}

// Sends the payload exactly as given; a resume token placed in it is not registered, so the
// built-in RESUME_SESSION reply would not accept it.
RelayFrame TestRelay::roomState(nlohmann::json payload) {
    return RelayFrame::json(envelope("ROOM_STATE", std::move(payload)));
}

nlohmann::json TestRelay::participant(const std::string& id, std::optional<std::string> role,
                                      std::optional<std::string> connectionStatus) {
    json summary = json::object();
    summary["id"] = id;
    if (role) summary["role"] = *role;
    if (connectionStatus) summary["connectionStatus"] = *connectionStatus;
    return summary;
}

RelayFrame TestRelay::participantUpdate(nlohmann::json participant,
                                        std::optional<std::string> reason) {
    json payload = json::object();
    payload["participant"] = std::move(participant);
    if (reason) payload["reason"] = *reason;
    return RelayFrame::json(envelope("PARTICIPANT_UPDATE", std::move(payload)));
}

RelayFrame TestRelay::sessionEnded(std::optional<std::string> reason) {
    json payload = json::object();
    if (reason) payload["reason"] = *reason;
    return RelayFrame::json(envelope("SESSION_ENDED", std::move(payload)));
}

// Takes all three times from the caller, so a test can simulate any clock offset or delay whatever
// the relay's own clock says.
RelayFrame TestRelay::pong(double t1, double t2, double t3) {
    return RelayFrame::json(envelope("PONG", {{"t1", t1}, {"t2", t2}, {"t3", t3}}));
}

}  // namespace velmora
