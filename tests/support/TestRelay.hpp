#pragma once

// A scriptable relay for tests: a real WebSocket server (Beast) on 127.0.0.1 with an
// ephemeral port, running on its own thread inside the test process. It speaks the
// relay's side of the protocol with its own JSON (nlohmann), written independently from
// the worker's encoder, and records everything every connection sent it.
//
// Typical use:
//
//     TestRelay relay;                                  // healthy, listening
//     relay.setClockOffsetMs(5000.0);                   // PONGs run 5 s ahead
//     relay.scriptConnection(1, RelayScript{}.refusing("RESUME_SESSION",
//                                                      "ROOM_NOT_FOUND", "Gone."));
//     ... point the worker at relay.url() ...
//     auto leave = relay.waitForMessage(0, "LEAVE", 3s);
//     ASSERT_TRUE(leave);
//     EXPECT_EQ(leave->json()["payload"]["reason"], "host-ended");
//     relay.sendToLatest(TestRelay::sessionEnded("room-idle"));
//
// Default behaviour (a healthy relay), per WebSocket connection:
// - HELLO → WELCOME {protocolVersion 1, participantId "participant-<index+1>",
//   resumeToken "welcome-token-<index+1>"}.
// - CREATE_ROOM → creates the room from `RelayRoomSettings` with this connection's
//   participant id as host, and answers ROOM_STATE {room {id, code}, participantId,
//   resumeToken (fresh), participants [the host (role "host") + settings' listeners],
//   reconnectGraceMs when set}.
// - RESUME_SESSION → ROOM_STATE as above (the original host's participant id, a fresh
//   token) when the room exists, the code matches and the token is one the relay issued;
//   otherwise ERROR {code "ROOM_NOT_FOUND", message "The room no longer exists."}.
// - PING → PONG {t1 echoed, t2 = relay clock when the PING was read, t3 = relay clock
//   when the PONG is sent}. The relay clock is `relayClockMs()`: the local monotonic
//   uptime in ms plus the configured offset.
// - LEAVE, CLOCK_SYNC_REPORT, binary frames, junk and unknown types: recorded only.
// Every received message is also checked against the wire format (WorkerMessageCheck.hpp);
// what is wrong lands in `RelayConnectionRecord::protocolViolations`.
//
// Threads: every public member may be called from any test thread, never from inside a
// `waitFor` predicate. Control calls (send, close, drop, silence, listening, scripts,
// room) take effect on the relay's thread before they return.
//
// Times are `velmora::monotonicUptimeMs()` values (local clock, no offset).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// One WebSocket message the relay sends.
struct RelayFrame {
    bool binary = false;
    std::string data;

    /// A text message with exactly these bytes (junk welcome: need not be JSON).
    static RelayFrame text(std::string data);
    /// A binary message.
    static RelayFrame bytes(std::string data);
    /// A text message holding `value` serialised.
    static RelayFrame json(const nlohmann::json& value);
};

/// One message the relay received from or sent to a client.
struct RelayMessageRecord {
    /// Local monotonic uptime (ms) when the relay read it, or queued it for sending.
    double atMs = 0.0;
    bool binary = false;
    std::string data;

    /// The message parsed as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
    /// Its "type" string when it is a JSON object with one, otherwise "".
    std::string type() const;
};

/// Everything that happened on one accepted TCP connection.
struct RelayConnectionRecord {
    /// 0 for the first accepted connection, then counting up across the relay's life.
    std::size_t index = 0;
    double openedAtMs = 0.0;
    /// When the WebSocket upgrade completed; none when it never did.
    std::optional<double> upgradedAtMs;
    /// When the connection ended, from either side.
    std::optional<double> closedAtMs;
    /// The close code of the client's close frame, when it sent one.
    std::optional<std::uint16_t> clientCloseCode;
    /// Request target and headers of the client's upgrade request.
    std::string target;
    std::vector<std::pair<std::string, std::string>> requestHeaders;
    /// Every message the client sent, in arrival order.
    std::vector<RelayMessageRecord> received;
    /// What `workerMessageViolations` found wrong in them, each problem prefixed with the
    /// message's position in `received` ("#3 HELLO.payload.platform must be ...").
    std::vector<std::string> protocolViolations;
    /// Every message the relay sent on it, in sending order.
    std::vector<RelayMessageRecord> sent;

    /// The received messages of one type, in order.
    std::vector<RelayMessageRecord> receivedOfType(std::string_view type) const;
    /// The sent messages of one type, in order.
    std::vector<RelayMessageRecord> sentOfType(std::string_view type) const;
};

/// What the relay does with a new TCP connection before any WebSocket traffic.
enum class RelayAdmission {
    /// Complete the WebSocket upgrade (normal).
    accept,
    /// Read the upgrade request and never answer it.
    stallUpgrade,
    /// Answer the upgrade request with HTTP 503 and close.
    rejectUpgrade,
    /// Close the TCP connection right after accepting it.
    closeAtOnce,
};

/// The behaviour of one connection. The defaults are a healthy relay.
struct RelayScript {
    RelayAdmission admission = RelayAdmission::accept;
    /// Record everything but answer nothing (messages pushed by the test still go out).
    bool answerNothing = false;
    /// Sent right after the upgrade, before anything is read.
    std::vector<RelayFrame> onOpen;
    /// Sent in answer to HELLO ahead of the WELCOME.
    std::vector<RelayFrame> beforeWelcome;
    /// WELCOME's `protocolVersion`.
    int welcomeProtocolVersion = 1;
    /// WELCOME carries `participantId` / `resumeToken`.
    bool welcomeHasParticipantId = true;
    bool welcomeHasResumeToken = true;
    /// ROOM_STATE answers to CREATE_ROOM and RESUME_SESSION carry `room`.
    bool roomStateHasRoom = true;
    /// Replaces the default answer to a message type with these frames, in order; an
    /// empty list means no answer. Applies to any type, including PING.
    std::map<std::string, std::vector<RelayFrame>> replies;
    /// Time between reading a PING and sending its PONG (t3 is read when it goes out).
    std::chrono::milliseconds pongDelay{0};
    /// From this long after the upgrade on, answer nothing more (pings included) while
    /// keeping the connection open and recording.
    std::optional<std::chrono::milliseconds> silentAfter;
    /// Send a close frame with `closeCode` this long after the upgrade (0: at once).
    std::optional<std::chrono::milliseconds> closeAfter;
    std::uint16_t closeCode = 1000;
    /// Close the TCP connection, without a close frame, this long after the upgrade.
    std::optional<std::chrono::milliseconds> dropAfter;

    /// Answers messages of `type` with ERROR {code, message} instead of the default.
    RelayScript& refusing(const std::string& type, std::string code, std::string message);
};

/// The room the relay creates on CREATE_ROOM and accepts on RESUME_SESSION.
struct RelayRoomSettings {
    std::string id = "room-1";
    std::string code = "QX7K2M";
    /// Put into every ROOM_STATE as `reconnectGraceMs` when set.
    std::optional<double> reconnectGraceMs;
    /// Participants besides the host in every ROOM_STATE (see `TestRelay::participant`).
    std::vector<nlohmann::json> listeners;
};

class TestRelay {
public:
    /// Starts listening on 127.0.0.1 and starts the relay thread. Port 0 picks an ephemeral
    /// port; a fixed one serves a worker built to reach its relay there.
    explicit TestRelay(std::uint16_t port = 0);
    /// Stops the thread and closes every connection abruptly.
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    /// "ws://127.0.0.1:<port>".
    std::string url() const;
    std::uint16_t port() const;

    // --- Clock ---

    /// The relay clock runs this many ms ahead of the local monotonic uptime (default 0).
    void setClockOffsetMs(double offsetMs);
    /// Local monotonic uptime ms + offset.
    double relayClockMs() const;

    // --- Scripts (chosen when a connection is accepted) ---

    /// The script of every connection that has no script of its own.
    void setDefaultScript(RelayScript script);
    /// The script of the connection with this index (0 = first accepted).
    void scriptConnection(std::size_t index, RelayScript script);

    // --- Room ---

    /// Settings for the next CREATE_ROOM and for ROOM_STATEs from then on.
    void setRoom(RelayRoomSettings settings);
    /// Forgets the room: later RESUME_SESSIONs are answered with ROOM_NOT_FOUND.
    void forgetRoom();

    // --- Acting on live connections ---

    /// Sends a frame on an upgraded, still open connection; false when there is none.
    bool send(std::size_t index, RelayFrame frame);
    /// Sends on the most recently accepted connection that is upgraded and still open.
    bool sendToLatest(RelayFrame frame);
    /// The connection stops answering (as `silentAfter`) from now on.
    void silence(std::size_t index);
    /// Sends a close frame with `code` on the connection.
    void closeConnection(std::size_t index, std::uint16_t code = 1000);
    /// Closes the connection's TCP socket without a close frame.
    void dropConnection(std::size_t index);
    /// Stops reading from the connection (after the read in progress, if any) while it
    /// stays open: the client's messages pile up in the socket buffers until its writes
    /// stall, as on a congested or black-holed network. Nothing more is recorded or
    /// answered on it; messages the test sends still go out.
    void pauseReading(std::size_t index);
    /// Closes the listening socket: new connections are refused by the system. Open
    /// connections stay.
    void stopListening();
    /// Listens again on the same port. False when the port cannot be bound.
    bool startListening();

    // --- Records ---

    /// A copy of every connection's record, by index.
    std::vector<RelayConnectionRecord> connections() const;
    /// Waits until `predicate` holds over the records or `timeout` passes; returns
    /// whether it held. The predicate runs under the relay's record lock, after every
    /// change and at least every 20 ms (so it may also look at the clock).
    bool waitFor(const std::function<bool(const std::vector<RelayConnectionRecord>&)>& predicate,
                 std::chrono::milliseconds timeout) const;
    /// Waits for at least `count` accepted connections.
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
    /// Waits for the first received message of `type` on connection `index`.
    std::optional<RelayMessageRecord> waitForMessage(std::size_t index, std::string_view type,
                                                     std::chrono::milliseconds timeout) const;
    /// Waits until connection `index` has ended; returns its record then.
    std::optional<RelayConnectionRecord> waitForClosed(std::size_t index,
                                                       std::chrono::milliseconds timeout) const;

    // --- Relay-side messages, for scripts and pushes ---

    /// {"v":1,"id":"relay-…","type":type,"sentAt":local uptime ms,"payload":payload}. The
    /// relay's own answers carry its relay clock in `sentAt` instead.
    static nlohmann::json envelope(const std::string& type, nlohmann::json payload);
    /// WELCOME; absent optionals leave their keys out.
    static RelayFrame welcome(std::optional<int> protocolVersion,
                              std::optional<std::string> participantId,
                              std::optional<std::string> resumeToken);
    /// ERROR; absent optionals leave their keys out.
    static RelayFrame error(std::optional<std::string> code, std::optional<std::string> message);
    /// A ROOM_STATE with exactly this payload.
    static RelayFrame roomState(nlohmann::json payload);
    /// A participant summary; absent optionals leave their keys out.
    static nlohmann::json participant(const std::string& id, std::optional<std::string> role,
                                      std::optional<std::string> connectionStatus);
    /// PARTICIPANT_UPDATE {participant, reason when given}.
    static RelayFrame participantUpdate(nlohmann::json participant,
                                        std::optional<std::string> reason = std::nullopt);
    /// SESSION_ENDED {reason when given} (payload {} without).
    static RelayFrame sessionEnded(std::optional<std::string> reason);
    /// PONG {t1, t2, t3}.
    static RelayFrame pong(double t1, double t2, double t3);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
