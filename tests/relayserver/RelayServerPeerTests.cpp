// What a connection holds on the relay: a host's control queue under a burst of a whole room's
// joins and leaves, and the clean-up that lets go of a connection however its coroutine ends.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>

#include "relayserver/ConnectionRegistry.hpp"
#include "relayserver/RelayConnection.hpp"
#include "relayserver/RelayServerHarness.hpp"
#include "relayserver/RoomDirectory.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

/// A connection whose writer is busy with something else until the test drains it, as a host
/// on a slow link is while the room fills.
class BusyWriterPeer final : public Peer {
public:
    explicit BusyWriterPeer(RelayCounters& counters) : Peer("127.0.0.1", {}, counters) {}

    void abort() override { aborted = true; }
    void goAway() override {}

    /// The texts the writer would send, in order, once it comes round.
    std::vector<json> drain() {
        std::vector<json> texts;
        while (auto next = nextToWrite()) {
            if (const auto* text = std::get_if<std::shared_ptr<const std::string>>(&*next)) {
                texts.push_back(json::parse(**text));
            }
        }
        return texts;
    }

    std::atomic<bool> aborted{false};

protected:
    void wakeWriter() override {}
};

/// Listeners as the host counts them from its PARTICIPANT_UPDATEs, as the worker does.
struct HostView {
    std::map<std::string, bool> listeners;

    void read(const std::vector<json>& texts) {
        for (const auto& text : texts) {
            if (text["type"] != "PARTICIPANT_UPDATE") continue;
            const auto& who = text["payload"]["participant"];
            listeners[who["id"]] = who["connectionStatus"] == "connected";
        }
    }
    std::size_t connected() const {
        std::size_t count = 0;
        for (const auto& [id, present] : listeners) count += present ? 1 : 0;
        return count;
    }
};

std::string presenceText(const std::string& id, bool present) {
    return json{{"type", "PARTICIPANT_UPDATE"},
                {"payload",
                 {{"participant",
                   {{"id", id}, {"connectionStatus", present ? "connected" : "disconnected"}}}}}}
        .dump();
}

TEST(RelayServerPeer, OnlyEachParticipantsLatestNewsWaitsForTheHost) {
    struct Change {
        std::string id;
        bool present;
    };
    struct Case {
        const char* name;
        std::vector<Change> changes;
        /// What the writer sends, in order: "id:+" joined, "id:-" left.
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"a join and its leave before the host read either", {{"a", true}, {"a", false}}, {}},
        {"a known listener leaves and comes back unread", {{"a", false}, {"a", true}}, {}},
        {"joins keep their order", {{"a", true}, {"b", true}, {"c", true}}, {"a:+", "b:+", "c:+"}},
        {"came, went and came again unread: one join, after the news queued meanwhile",
         {{"a", true}, {"b", true}, {"a", false}, {"a", true}},
         {"b:+", "a:+"}},
        {"the same news again replaces the queued one in place",
         {{"a", true}, {"b", true}, {"a", true}},
         {"a:+", "b:+"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayCounters counters;
        BusyWriterPeer host(counters);
        for (const auto& change : c.changes) {
            host.sendPresence(change.id, change.present, presenceText(change.id, change.present));
        }
        std::vector<std::string> sent;
        for (const auto& text : host.drain()) {
            const auto& who = text["payload"]["participant"];
            sent.push_back(who["id"].get<std::string>() +
                           (who["connectionStatus"] == "connected" ? ":+" : ":-"));
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_FALSE(host.aborted);
    }
}

TEST(RelayServerPeer, APeerThatReadsNoControlMessageIsStillCutOff) {
    // Presence news is bounded by the room; other messages (PONGs) are what a peer that stopped
    // reading piles up, and those still end it.
    RelayCounters counters;
    BusyWriterPeer host(counters);
    for (int i = 0; i < 1000; ++i) host.sendPresence("listener-" + std::to_string(i), true, "{}");
    EXPECT_FALSE(host.aborted);
    for (int i = 0; i <= 256; ++i) host.sendText("{}");
    EXPECT_TRUE(host.aborted);
}

TEST(RelayServerPeer, AWholeRoomArrivingAndLeavingAtOnceNeverCutsTheHostOff) {
    boost::asio::io_context io;
    RelayCounters counters;
    RoomSettings settings;
    InMemoryRoomDirectory directory(io.get_executor(), settings, counters, 4);
    auto room = directory.createRoom();
    ASSERT_TRUE(room);
    auto host = std::make_shared<BusyWriterPeer>(counters);
    room->openWithHost(host, "host-1");
    io.poll();
    HostView view;
    view.read(host->drain());

    // 300 listeners join while the host's writer is busy, a hundred of them leave again, and a
    // relay that takes the room over hears of 300 more on another relay, all in one report.
    std::vector<std::shared_ptr<BusyWriterPeer>> listeners;
    for (int i = 0; i < 300; ++i) {
        listeners.push_back(std::make_shared<BusyWriterPeer>(counters));
        room->addListener(listeners.back(), "listener-" + std::to_string(i));
    }
    io.poll();
    for (int i = 0; i < 100; ++i) room->peerGone(listeners[static_cast<std::size_t>(i)]);
    io.poll();
    ListenerReport elsewhere{ListenerReport::Kind::present, "relay-b", {}};
    for (int i = 0; i < 300; ++i) elsewhere.participantIds.push_back("remote-" + std::to_string(i));
    room->acceptListenerReport(elsewhere);
    io.poll();

    EXPECT_FALSE(host->aborted) << "the host's link was cut";
    const auto texts = host->drain();
    view.read(texts);
    EXPECT_EQ(view.connected(), 500u);
    // The hundred that came and went before the host read anything were never news to it.
    EXPECT_EQ(texts.size(), 500u);
    room->shutDown();
    io.poll();
}

/// A listener over a bare socket, so that hundreds of them cost no threads: it upgrades, joins
/// and is dropped by closing the socket.
class BareListener {
public:
    BareListener(boost::asio::io_context& io, std::uint16_t port) : socket_(io) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        const timeval timeout{10, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        boost::asio::write(socket_, boost::asio::buffer(std::string(
                                        "GET /listen HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                        "Sec-WebSocket-Version: 13\r\n\r\n")));
    }

    /// Waits for the upgrade's answer: what follows it on the socket is WebSocket.
    bool upgraded() {
        boost::system::error_code error;
        boost::asio::read_until(socket_, buffer_, "\r\n\r\n", error);
        return !error;
    }

    void join(const std::string& code) {
        const std::string text = clientMessage("JOIN_ROOM", {{"code", code}}).dump();
        ASSERT_LT(text.size(), 126u);  // one length byte
        std::string frame = {'\x81', static_cast<char>(0x80 | text.size())};
        frame.append(4, '\0');  // a zero mask leaves the text as it is
        frame += text;
        boost::asio::write(socket_, boost::asio::buffer(frame));
    }

    void drop() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    boost::asio::ip::tcp::socket socket_;
    boost::asio::streambuf buffer_;
};

TEST(RelayServerPeer, HundredsOfListenersComingAndGoingInABurstLeaveTheHostWithTheRightCount) {
    auto options = testRelayOptions();
    options.maxConnectionsPerAddress = 1000;
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());

    boost::asio::io_context io;
    std::vector<std::unique_ptr<BareListener>> listeners;
    for (int i = 0; i < 400; ++i) {
        listeners.push_back(std::make_unique<BareListener>(io, relay.port()));
    }
    for (auto& listener : listeners) ASSERT_TRUE(listener->upgraded());
    for (auto& listener : listeners) listener->join(host.roomCode);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (relay.health()["listeners"] != 400 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(relay.health()["listeners"], 400);
    for (std::size_t i = 0; i < 150; ++i) listeners[i]->drop();

    const auto settled = std::chrono::steady_clock::now() + 20s;
    while (relay.health()["listeners"] != 250 && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(relay.health()["listeners"], 250);

    // The host is still connected and served: its PING's PONG comes after the news queued
    // before it, which the host reads on the way.
    HostView view;
    ASSERT_TRUE(host.sendJson(clientMessage("PING", {{"t1", 1.0}})));
    bool ponged = false;
    while (!ponged) {
        const auto received = host.client().receive(10s);
        if (!received || received->first) break;
        const auto message = json::parse(received->second.data, nullptr, false);
        ponged = message.value("type", "") == "PONG";
        view.read({message});
    }
    EXPECT_TRUE(ponged) << "the host's link ended or went silent";
    // A leave whose news was being queued as the PING arrived comes just after its PONG.
    while (view.connected() != 250u) {
        const auto update = host.next("PARTICIPANT_UPDATE", 5s);
        if (!update) break;
        view.read({*update});
    }
    EXPECT_EQ(view.connected(), 250u);
}

/// The in-memory directory, whose clock the links read for every message, made to fail on
/// demand: an exception inside a connection's coroutine, as a directory with a bus behind it
/// might throw.
class FailingDirectory final : public RoomDirectory {
public:
    explicit FailingDirectory(RoomDirectory& inner) : inner_(inner) {}

    std::shared_ptr<Room> createRoom() override { return inner_.createRoom(); }
    std::shared_ptr<Room> findRoom(std::string_view code) override { return inner_.findRoom(code); }
    void removeRoom(const Room& room) override { inner_.removeRoom(room); }
    std::size_t roomCount() const override { return inner_.roomCount(); }
    void closeAll() override { inner_.closeAll(); }
    const RelayClock& clock() const override {
        if (failing) throw std::runtime_error("the directory failed");
        return inner_.clock();
    }

    std::atomic<bool> failing{false};

private:
    RoomDirectory& inner_;
};

TEST(RelayServerPeer, AConnectionWhoseCoroutineThrowsStillLeavesItsRoomAndGivesBackItsSlot) {
    namespace asio = boost::asio;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    RelayServerOptions options = testRelayOptions();
    RelayCounters counters;
    InMemoryRoomDirectory rooms(io.get_executor(), RoomSettings{}, counters, 4);
    FailingDirectory directory(rooms);
    ConnectionRegistry registry(8, 64);
    ServerContext context{.options = options,
                          .counters = counters,
                          .directory = &directory,
                          .registry = registry,
                          .webRoot = "/nonexistent",
                          .health = [] { return std::string("{}"); },
                          .tls = nullptr,
                          .linkLimits = nullptr,
                          .trustedProxies = {},
                          .pages = nullptr,
                          .notReadyReason = [] { return std::string(); },
                          .draining = nullptr};
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::function<void()> accept = [&] {
        acceptor.async_accept(asio::make_strand(io),
                              [&](boost::system::error_code error, asio::ip::tcp::socket socket) {
                                  if (error) return;
                                  startRelayConnection(std::move(socket), context);
                                  accept();
                              });
    };
    accept();
    std::thread thread([&] { io.run(); });
    // However the test ends, the relay's thread ends with it.
    struct Stopper {
        asio::io_context& io;
        std::thread& thread;
        ~Stopper() {
            io.stop();
            thread.join();
        }
    } stopper{io, thread};
    const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

    {
        TestHost host(url);
        ASSERT_TRUE(host.createRoom());
        TestListener listener(url + "/listen");
        ASSERT_TRUE(listener.join(host.roomCode));
        ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));
        ASSERT_EQ(registry.size(), 2u);

        directory.failing = true;
        ASSERT_TRUE(listener.client().sendJson(clientMessage("PING", {{"t1", 1.0}})));
        // The room let the listener go, and the host heard so.
        const auto left = host.next("PARTICIPANT_UPDATE");
        directory.failing = false;
        EXPECT_TRUE(left && (*left)["payload"]["reason"] == "left");
        EXPECT_TRUE(waitForEnd(listener.client(), 3s));
        EXPECT_EQ(registry.size(), 1u);
        EXPECT_EQ(counters.connections.load(), 1);
        EXPECT_EQ(counters.listeners.load(), 0);
    }

    asio::post(io, [&] { acceptor.close(); });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (registry.size() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(registry.size(), 0u);
    rooms.closeAll();
    work.reset();
}

}  // namespace
}  // namespace velmora::test
