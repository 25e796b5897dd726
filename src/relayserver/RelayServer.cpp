/*
 * Runs the relay from opening its sockets to closing the last connection. `listen()` builds the
 * room directory, the TLS context and the pages and binds the ports; `run()` then posts the first
 * accept to the acceptor strand and drives the event loops. Accepting, draining, reloading,
 * monitoring and stopping happen on that strand, so their plain fields need no lock, while what
 * other threads read is atomic. Each accepted socket goes to one loop together with the shared
 * `ServerContext`. A drain ends in the same `stopNow()` as a stop, which waits for the connections
 * to close before it stops the loops.
 */
#include "relayserver/RelayServer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/clock/MonotonicClock.hpp"
#include "relayserver/AddressLimits.hpp"
#include "relayserver/ConnectionRegistry.hpp"
#include "relayserver/EventLoops.hpp"
#include "relayserver/RelayConnection.hpp"
#include "relayserver/RelayLog.hpp"
#include "relayserver/RoomDirectory.hpp"
#include "relayserver/cluster/ClusterRoomDirectory.hpp"
#include "shared/BuildConstants.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The process id keeps two relays on one host apart, and the host part is cut to 40 characters
// before it is added, so the id is never cut off. Host "web.eu-1" with process 4242 gives
// "web_eu-1-4242".
std::string defaultNodeName() {
    // Zero-filled and passed one byte short, so the name ends in a zero even when the system
    // truncates it.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string name;
    for (const char c : std::string_view(host)) {
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_');
    }
    if (name.empty()) name = "relay";
    return name.substr(0, 40) + "-" + std::to_string(getpid());
}

/// How often refusals are summed up in the log (and once more at the stop).
constexpr double refusalSummaryMs = 60000.0;
/// How often the cluster's bus is looked at for the log, the metrics and /readyz.
constexpr auto monitorPeriod = std::chrono::seconds(1);

// An IPv6 address needs brackets, or its own colons would run into the port: "::1" and 9000 give
// "[::1]:9000".
std::string endpointText(const std::string& address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

/// One Prometheus sample value: integers as integers, other numbers in full.
std::string sampleValue(double value) {
    // Fifteen significant digits hide binary rounding (0.1 / 1000.0 prints as 0.0001) and write
    // integers below 10^15 without an exponent.
    char text[48];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

unsigned threadCount(unsigned configured) {
    if (configured > 0) return configured;
    // `hardware_concurrency()` may return 0 when the number is unknown; the relay still needs one
    // loop.
    return std::max(1u, std::thread::hardware_concurrency());
}

/// Raises the descriptor limit to its hard limit (a relay holds a descriptor per client) and
/// says how many connections fit below it: a reserve is left for everything else (the
/// listening socket, the event loop, web pages being read, the cluster's links), so a full
/// relay still accepts and turns clients away instead of failing to accept at all.
std::size_t connectionCap(std::size_t configured) {
    // A configured cap is taken as it is, and the process's descriptor limit is then left alone.
    if (configured > 0) return configured;
    rlimit limit{};
    // The limit cannot be read: a fixed cap stands in for the computed one.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 768;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // When raising fails, `limit` keeps the soft limit that was read, and the cap is computed
        // from that.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited setting is a huge number, so it is bounded at 2^30 before the arithmetic.
    const auto descriptors =
        static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 30));
    // A quarter, but at least 16 and at most 256. 1024 descriptors reserve 256 and leave 768; 40
    // reserve 16 and leave 24; 65536 reserve 256 and leave 65280.
    const std::size_t reserve = std::clamp<std::size_t>(descriptors / 4, 16, 256);
    // At 17 descriptors or fewer the subtraction would leave nothing or wrap around, so the cap is
    // 1.
    return descriptors > reserve + 1 ? descriptors - reserve : 1;
}

/// Failed accepts that say nothing about the relay's own state: one client's connection went
/// away before it was taken. Anything else (out of descriptors or memory) persists, and
/// accepting again at once would spin on the same error.
bool transientAcceptError(const error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::connection_reset;
}

// The "refused" object of the health body. Its keys are written by hand here, so a new entry in
// `refusalCounters` does not appear in it. Each counter is loaded on its own, so the values are
// not one snapshot.
nlohmann::ordered_json refusalsJSON(const RelayCounters& counters) {
    return {
        {"connectionsTotal", counters.refusedConnectionsTotal.load()},
        {"connectionsPerAddress", counters.refusedConnectionsPerAddress.load()},
        {"acceptErrors", counters.acceptErrors.load()},
        {"roomsPerAddress", counters.refusedRoomsPerAddress.load()},
        {"failedJoins", counters.failedJoins.load()},
        {"joinsHeld", counters.refusedJoinsHeld.load()},
        {"pings", counters.refusedPings.load()},
        {"audioFrames", counters.refusedAudioFrames.load()},
        {"oversizeMessages", counters.refusedOversizeMessages.load()},
        {"origins", counters.refusedOrigins.load()},
        {"proxyHeaders", counters.refusedProxyHeaders.load()},
    };
}

}  // namespace

// Everything behind `RelayServer`. The context, the link limits and the handlers keep references
// and pointers to members, so an `Impl` must stay at one address for its whole life. Members are
// built in the order they are declared and destroyed in reverse, so moving a declaration can break
// both start and shutdown.
struct RelayServer::Impl {
    // The initializers read `this->options` because the parameter of the same name has already
    // been moved from. The context takes the addresses of `pages` and `draining` before they are
    // constructed, which is fine as long as nothing reads through them until the constructor is
    // done.
    explicit Impl(RelayServerOptions options)
        : options(std::move(options)),
          loops(threadCount(this->options.threads)),
          acceptorStrand(asio::make_strand(loops.first())),
          acceptor(acceptorStrand),
          stopTimer(acceptorStrand),
          acceptTimer(acceptorStrand),
          addressLimits(addressLimitSettings(this->options)),
          linkLimits{addressLimits, counters, static_cast<double>(this->options.maxPingsPerSecond)},
          registry(this->options.maxConnectionsPerAddress,
                   connectionCap(this->options.maxConnections)),
          context{this->options,
                  counters,
                  nullptr,
                  registry,
                  this->options.webRoot,
                  [this] { return health(); },
                  nullptr,
                  &linkLimits,
                  {},
                  &pages,
                  [this] { return notReadyReason(); },
                  &draining},
          metricsAcceptor(acceptorStrand),
          monitorTimer(acceptorStrand),
          drainTimer(acceptorStrand) {
        setRelayLogLevel(this->options.logLevel);
        for (const auto& proxy : this->options.trustedProxies) {
            // An entry that cannot be read as an address block is left out, so connections from it
            // are not treated as coming from a trusted proxy.
            if (auto block = readAddressBlock(proxy)) context.trustedProxies.push_back(*block);
        }
    }

    static AddressLimitSettings addressLimitSettings(const RelayServerOptions& options) {
        AddressLimitSettings settings;
        settings.maxRoomsPerAddress = options.maxRoomsPerAddress;
        settings.freeFailedJoins = options.freeFailedJoins;
        settings.joinPenaltyMs = options.joinPenaltyMs;
        // The longest penalty is never below the first one: a maximum of 1000 with a first penalty
        // of 5000 becomes 5000.
        settings.maxJoinPenaltyMs = std::max(options.maxJoinPenaltyMs, options.joinPenaltyMs);
        return settings;
    }

    RoomSettings roomSettings() const {
        // These values are matched to the fields of `RoomSettings` by position, so their order
        // here must follow its declaration.
        RoomSettings settings{options.reconnectGraceMs, options.roomIdleMs,
                              options.roomMaxLifetimeMs, options.maxListenersPerRoom,
                              options.listenerStallMs};
        // Percent to a factor of real time: 150 becomes 1.5.
        settings.audioRate = static_cast<double>(options.audioRatePercent) / 100.0;
        settings.audioBurstMs = options.audioBurstMs;
        settings.opusBitrate = static_cast<std::uint32_t>(options.opusBitrate);
        settings.listenersPerFanOutLoop = options.listenersPerFanOutLoop;
        return settings;
    }

    /// The rooms of this relay alone, or of the cluster it joins.
    std::optional<std::string> openDirectory() {
        const RelayClock clock{options.clockOffsetMs};
        if (!options.joinsCluster()) {
            directory = std::make_unique<InMemoryRoomDirectory>(
                loops.first().get_executor(), roomSettings(), counters, options.maxRooms, clock);
        } else {
            // The keys outlive the resume grace by 15 seconds and last at least 30: a grace of
            // 60000 ms gives 75000, one of 5000 ms gives 30000.
            ClusterSettings cluster;
            cluster.url = options.clusterURL;
            cluster.nodeName = options.nodeName.empty() ? defaultNodeName() : options.nodeName;
            // A host may resume on another relay for as long as its room waits for it.
            cluster.keyTimeToLive = std::chrono::milliseconds(
                static_cast<std::int64_t>(std::max(options.reconnectGraceMs + 15000.0, 30000.0)));
            std::string error;
            directory =
                ClusterRoomDirectory::connect(loops.first().get_executor(), roomSettings(),
                                              counters, options.maxRooms, clock, cluster, error);
            // `directory` stays null and `clusterNode` empty here, and `listen()` hands the text
            // to its caller.
            if (!directory) return error;
            // Set only once the cluster has been joined. A non-empty name is how the rest of the
            // class tells a cluster member, and it implies that `directory` is set.
            clusterNode = cluster.nodeName;
        }
        std::vector<asio::any_io_executor> fanOutLoops;
        for (std::size_t i = 0; i < loops.size(); ++i) {
            fanOutLoops.push_back(loops.at(i).get_executor());
        }
        directory->setFanOutLoops(std::move(fanOutLoops));
        // Connections reach the rooms through this pointer, so it has to be set before `run()`
        // starts accepting.
        context.directory = directory.get();
        return std::nullopt;
    }

    // The /healthz body, built on the thread that asks. `stopping` is tested before `draining`
    // because a finished drain leaves both set. Before `listen()` there is no directory, and the
    // room count is then 0.
    std::string health() const {
        nlohmann::ordered_json body = {
            {"status", stopping   ? "stopping"
                       : draining ? "draining"
                                  : "ok"},
            {"rooms", directory ? directory->roomCount() : std::size_t{0}},
            {"hosts", counters.hosts.load()},
            {"listeners", counters.listeners.load()},
            {"connections", counters.connections.load()},
            {"framesIn", counters.framesIn.load()},
            {"framesOut", counters.framesOut.load()},
            {"framesDropped", counters.framesDropped.load()},
            {"listenersDropped", counters.listenersDropped.load()},
            {"opusEncoders", counters.opusEncoders.load()},
            {"opusFramesEncoded", counters.opusFramesEncoded.load()},
            {"opusEncodeMicros", counters.opusEncodeMicros.load()},
        };
        body["maxConnections"] = registry.maxTotal();
        body["refused"] = refusalsJSON(counters);
        // A relay of its own leaves both keys out instead of reporting a cluster it does not have.
        if (!clusterNode.empty()) {
            body["node"] = clusterNode;
            body["cluster"] = directory->opensRooms() ? "connected" : "unreachable";
        }
        return body.dump() + "\n";
    }

    // Keeps one accept pending at a time; the handler starts the next. The new socket gets a
    // strand over the chosen loop, while the handler itself runs on the acceptor's strand and so
    // may touch `acceptPauseMs` and the timer.
    void accept() {
        // Each connection lives on one loop, the loops taken in turn.
        auto& loop = loops.next();
        acceptor.async_accept(
            asio::make_strand(loop), [this, &loop](error_code error, tcp::socket socket) {
                // `stopNow()` closes the acceptor, which completes the pending accept with an
                // error; returning here ends the chain.
                if (!acceptor.is_open()) return;
                if (!error || transientAcceptError(error)) {
                    // Any accept that gets this far shows the queue is moving, so the next lasting
                    // error starts from the shortest pause again.
                    acceptPauseMs = 0.0;
                    if (!error)
                        startRelayConnection(std::move(socket), context, loop.get_executor());
                    accept();
                    return;
                }
                // The connection stays queued and the error with it: pause, 50 ms growing to 1 s,
                // so that a relay out of descriptors waits for some to free instead of spinning.
                counters.acceptErrors.fetch_add(1, std::memory_order_relaxed);
                // Doubling from 0 gives 0, which the lower bound lifts to 50; further errors in a
                // row give 100, 200, 400, 800 and then 1000.
                acceptPauseMs = std::clamp(acceptPauseMs * 2.0, 50.0, 1000.0);
                acceptTimer.expires_after(
                    std::chrono::microseconds(static_cast<std::int64_t>(acceptPauseMs * 1000.0)));
                acceptTimer.async_wait([this](error_code timerError) {
                    // The timer may have expired just before it was cancelled, in which case no
                    // error is reported; the second test catches that.
                    if (!timerError && acceptor.is_open()) accept();
                });
            });
    }

    // An empty text means ready. Reads atomics, and the directory and node name that `listen()`
    // has set, so it needs no strand. A relay of its own has no cluster test to fail.
    std::string notReadyReason() const {
        if (stopping) return "stopping";
        if (draining) return "draining";
        if (directory && !clusterNode.empty() && !directory->opensRooms()) {
            return "cluster unreachable";
        }
        return "";
    }

    /// A fresh TLS context from the configured files; the open connections keep the one they
    /// were accepted with. Acceptor strand (or before `run`).
    std::optional<std::string> loadTLS() {
        // Built beside the context in use, which is replaced only after the certificate, the key
        // and their match have all been accepted. A reload that fails on the way leaves new
        // connections on the previous certificate.
        auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
        error_code error;
        tls->use_certificate_chain_file(options.tlsCertificateFile, error);
        if (error)
            return "cannot use the certificate " + options.tlsCertificateFile + ": " +
                   error.message();
        tls->use_private_key_file(options.tlsKeyFile, asio::ssl::context::pem, error);
        if (error) return "cannot use the key " + options.tlsKeyFile + ": " + error.message();
        if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
            return "the key " + options.tlsKeyFile + " does not belong to the certificate " +
                   options.tlsCertificateFile;
        }
        // Taken before the move below empties `tls`. The address stays valid as `tlsContexts`
        // grows, since the vector moves the owning pointers and not the contexts.
        context.tls = tls.get();
        // Kept, not freed: each reload costs a few kilobytes, and nothing has to know which
        // connection still reads which context.
        tlsContexts.push_back(std::move(tls));
        return std::nullopt;
    }

    // Reads the web root afresh and swaps the result in as a whole. Anyone still holding the
    // previous set through its shared pointer goes on reading that one.
    void loadPages() {
        std::vector<std::string> skipped;
        auto loaded = WebPages::load(options.webRoot, &skipped);
        for (const auto& file : skipped) {
            relayLog(LogLevel::warn, "page not served: too large", {{"file", file}});
        }
        relayLog(LogLevel::debug, "pages read",
                 {{"root", options.webRoot}, {"files", std::to_string(loaded->fileCount())}});
        // Last, because the move empties `loaded`, and the log line above still needs its file
        // count.
        pages.set(std::move(loaded));
    }

    // The certificate and the pages are independent: a certificate that cannot be loaded is
    // logged, and the pages are read again all the same.
    void reload() {
        if (stopping) return;
        if (options.usesTLS()) {
            if (auto problem = loadTLS()) {
                relayLog(LogLevel::error, "certificate not reloaded", {{"reason", *problem}});
            } else {
                relayLog(LogLevel::info, "certificate reloaded",
                         {{"certificate", options.tlsCertificateFile}});
            }
        }
        loadPages();
    }

    // Writes one line per reason whose counter has moved since the last summary. With 9 logged
    // before and 12 now, the line says count 3 and total 12; unchanged reasons stay silent.
    void logRefusals() {
        for (std::size_t i = 0; i < std::size(refusalCounters); ++i) {
            // Loaded once, so that the logged difference and the remembered total agree even while
            // other threads add refusals.
            const auto total = (counters.*refusalCounters[i].counter).load();
            if (total == refusalsLogged[i]) continue;
            relayLog(LogLevel::info, "refusals",
                     {{"reason", std::string(refusalCounters[i].reason)},
                      {"count", std::to_string(total - refusalsLogged[i])},
                      {"total", std::to_string(total)}});
            refusalsLogged[i] = total;
        }
        // Restarted even when nothing was written, so a quiet minute is followed by another full
        // one.
        lastRefusalSummaryMs = monotonicUptimeMs();
    }

    /// The bus's state for the log and the reconnect count, and the periodic refusal summary.
    void monitor() {
        // Arms a timer whose handler calls `monitor()` again, so the first look comes one period
        // after the start and a slow pass delays the next instead of overlapping it.
        monitorTimer.expires_after(monitorPeriod);
        monitorTimer.async_wait([this](error_code error) {
            if (error || stopping) return;
            if (!clusterNode.empty()) {
                const bool connected = directory->opensRooms();
                // Only a change is logged: an outage of ten minutes gives one "cluster lost" and
                // one "cluster reconnected", not a line per second.
                if (connected != busConnected) {
                    busConnected = connected;
                    if (connected) {
                        counters.busReconnects.fetch_add(1);
                        relayLog(LogLevel::info, "cluster reconnected", {{"node", clusterNode}});
                    } else {
                        relayLog(LogLevel::warn, "cluster lost", {{"node", clusterNode}});
                    }
                }
            }
            if (monotonicUptimeMs() - lastRefusalSummaryMs >= refusalSummaryMs) logRefusals();
            monitor();
        });
    }

    void beginDrain() {
        // The exchange lets just the first request through; a repeated one neither closes links
        // again nor moves the deadline. The same flag tells connections, through the context, to
        // refuse new WebSockets.
        if (stopping || draining.exchange(true)) return;
        const bool cluster = !clusterNode.empty();
        relayLog(LogLevel::info, "draining",
                 {{"rooms", std::to_string(directory ? directory->roomCount() : 0)},
                  {"hosts", std::to_string(counters.hosts.load())},
                  {"listeners", std::to_string(counters.listeners.load())},
                  {"timeoutMs", sampleValue(options.drainTimeoutMs)}});
        // Without a cluster nobody could take the rooms over, so the hosts keep their links until
        // they leave or the drain times out.
        if (cluster) {
            // Another relay can take each room over: its host resumes there (a closed link is
            // what the worker resumes after), and the room's record stays in the cluster.
            for (auto& peer : registry.snapshot()) {
                if (peer->isHostLink()) peer->closeAfterSending(goingAwayCode);
            }
        }
        waitForDrain(monotonicUptimeMs() + options.drainTimeoutMs);
    }

    // Looks every 100 ms whether the drain is over. The first look also comes after 100 ms, so
    // even a relay with no hosts drains for that long.
    void waitForDrain(double deadlineMs) {
        drainTimer.expires_after(std::chrono::milliseconds(100));
        drainTimer.async_wait([this, deadlineMs](error_code error) {
            if (error || stopping) return;
            // Listeners do not hold up the drain: once no host is connected it ends, however many
            // of them remain.
            const bool hostsGone = counters.hosts.load() == 0;
            if (hostsGone || monotonicUptimeMs() >= deadlineMs) {
                relayLog(LogLevel::info, "drained",
                         {{"reason", hostsGone ? "no-hosts" : "timeout"},
                          {"rooms", std::to_string(directory ? directory->roomCount() : 0)}});
                stopNow();
                return;
            }
            waitForDrain(deadlineMs);
        });
    }

    // Reached from `stop()` and from the end of a drain, both on the acceptor strand. The exchange
    // makes a second call do nothing, so the wait below is started once.
    void stopNow() {
        if (stopping.exchange(true)) return;
        error_code ignored;
        // Both acceptors close before the peers are listed, so no new connection is taken while
        // the existing ones are sent away.
        acceptor.close(ignored);
        acceptTimer.cancel();
        metricsAcceptor.close(ignored);
        monitorTimer.cancel();
        drainTimer.cancel();
        // The periodic summary no longer runs, so refusals since the last one are written here or
        // not at all.
        logRefusals();
        // The rooms are closed before any peer is told to go away.
        if (directory) directory->closeAll();
        for (auto& peer : registry.snapshot()) peer->goAway();
        // Connections get 3 seconds to finish closing. `stopTimer` is the one timer left running,
        // because it is what ends the loops.
        waitForConnectionsToClose(monotonicUptimeMs() + 3000.0);
    }

    // A metrics connection is not entered in the registry by this path, so it neither counts
    // against the connection cap nor holds up a stop.
    void acceptMetrics() {
        metricsAcceptor.async_accept(
            asio::make_strand(loops.next()), [this](error_code error, tcp::socket socket) {
                if (!metricsAcceptor.is_open()) return;
                if (!error) {
                    // Fetched before the call: the order in which arguments are evaluated is
                    // unspecified, and the socket might already be moved from.
                    auto executor = socket.get_executor();
                    asio::co_spawn(executor, serveMetrics(std::move(socket)), asio::detached);
                }
                acceptMetrics();
            });
    }

    // Answers one request and closes. The socket is taken by value so that it lives in the
    // coroutine's frame, since the accept handler returns long before the answer is written.
    asio::awaitable<void> serveMetrics(tcp::socket socket) {
        namespace beast = boost::beast;
        namespace http = beast::http;
        // Errors come back as values; with plain `use_awaitable` a client that hangs up would
        // throw out of the coroutine.
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        beast::tcp_stream stream(std::move(socket));
        // Set once, so the 5 seconds cover reading the request and writing the answer together.
        stream.expires_after(std::chrono::seconds(5));
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(8 * 1024);
        auto [readError, bytes] = co_await http::async_read(stream, buffer, parser, tuple);
        // Covers a timeout, a header over the limit and a request with a body, which `empty_body`
        // does not accept: each ends without an answer.
        if (readError) co_return;
        const auto& request = parser.get();
        http::response<http::string_body> response;
        response.version(request.version());
        response.keep_alive(false);
        response.set(http::field::server, "velmora-relay");
        response.set(http::field::cache_control, "no-store");
        const auto target = request.target();
        // Accepts a query but not a longer name: "/metrics?x=1" matches, "/metricsx" does not.
        const bool metricsPath = target == "/metrics" || target.starts_with("/metrics?");
        if (metricsPath &&
            (request.method() == http::verb::get || request.method() == http::verb::head)) {
            response.result(http::status::ok);
            response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            response.body() = metricsText();
        } else {
            response.result(http::status::not_found);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "Metrics are at GET /metrics.\n";
        }
        response.prepare_payload();
        // Cleared after `prepare_payload()`, so that a HEAD answer has no body but still carries
        // the Content-Length of the GET.
        if (request.method() == http::verb::head) response.body().clear();
        co_await http::async_write(stream, response, tuple);
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    // The whole exposition as text, built on the calling thread. The values are read one after
    // another while the relay works, so related totals can differ by what happened in between.
    std::string metricsText() const {
        std::string out;
        // Writes the two header lines of a metric. They come once, before its samples, which is
        // why the refusals and the histogram call this and `sample` separately instead of using
        // `counter`.
        auto family = [&out](std::string_view name, std::string_view type, std::string_view help) {
            out.append("# HELP ").append(name).append(" ").append(help).append("\n");
            out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
        };
        auto sample = [&out](std::string_view name, double value, std::string_view labels = {}) {
            out.append(name);
            if (!labels.empty()) out.append("{").append(labels).append("}");
            out.append(" ").append(sampleValue(value)).append("\n");
        };
        auto gauge = [&](std::string_view name, std::string_view help, double value) {
            family(name, "gauge", help);
            sample(name, value);
        };
        auto counter = [&](std::string_view name, std::string_view help, const auto& atomic) {
            family(name, "counter", help);
            sample(name, static_cast<double>(atomic.load(std::memory_order_relaxed)));
        };
        family("velmora_relay_build_info", "gauge", "The relay's version.");
        // The value is a constant 1; the information is in the label.
        sample("velmora_relay_build_info", 1,
               std::string("version=\"") + build_constants::shortVersionString + "\"");
        gauge("velmora_relay_rooms", "Rooms on this relay, its own and mirrors of other relays'.",
              static_cast<double>(directory ? directory->roomCount() : 0));
        gauge("velmora_relay_hosts", "Hosts connected.",
              static_cast<double>(counters.hosts.load()));
        gauge("velmora_relay_listeners", "Listeners connected.",
              static_cast<double>(counters.listeners.load()));
        gauge("velmora_relay_connections", "Open connections of every kind.",
              static_cast<double>(counters.connections.load()));
        gauge("velmora_relay_draining", "1 while the relay drains before it stops.",
              draining ? 1 : 0);
        // Left out for a relay of its own, where a 0 would look like an outage.
        if (!clusterNode.empty()) {
            gauge("velmora_relay_bus_connected", "1 while the cluster's NATS server answers.",
                  directory->opensRooms() ? 1 : 0);
        }
        counter("velmora_relay_frames_in_total", "Audio frames accepted from hosts.",
                counters.framesIn);
        counter("velmora_relay_frames_out_total", "Audio frames written to listeners.",
                counters.framesOut);
        counter("velmora_relay_frames_dropped_total",
                "Audio frames a listener's full queue dropped.", counters.framesDropped);
        counter("velmora_relay_bytes_in_total", "Bytes of audio frames accepted from hosts.",
                counters.bytesIn);
        counter("velmora_relay_bytes_out_total", "Bytes of audio frames written to listeners.",
                counters.bytesOut);
        counter("velmora_relay_bytes_dropped_total",
                "Bytes of audio frames a listener's full queue dropped.", counters.bytesDropped);
        counter("velmora_relay_listeners_dropped_total",
                "Listeners disconnected for staying behind.", counters.listenersDropped);
        gauge("velmora_relay_opus_encoders", "Rooms encoding Opus for their listeners now.",
              static_cast<double>(counters.opusEncoders.load()));
        counter("velmora_relay_opus_frames_encoded_total",
                "Audio frames encoded to Opus, once per room whatever its listeners.",
                counters.opusFramesEncoded);
        counter("velmora_relay_bus_reconnects_total",
                "Times the cluster's NATS server answered again after it was lost.",
                counters.busReconnects);
        family("velmora_relay_refusals_total", "counter", "Requests and connections refused.");
        // Takes the labels straight from the table, so a counter added there shows up here without
        // a change.
        for (const auto& refusal : refusalCounters) {
            sample("velmora_relay_refusals_total",
                   static_cast<double>((counters.*refusal.counter).load(std::memory_order_relaxed)),
                   std::string("reason=\"") + std::string(refusal.reason) + "\"");
        }
        const std::string latency = "velmora_relay_fanout_latency_seconds";
        family(latency, "histogram",
               "From a frame reaching its room to its write to a listener's socket completing.");
        // Prometheus buckets are cumulative while ours count each delivery once: stored counts of
        // 3, 2 and 1 come out as 3, 5 and 6.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < counters.fanOutLatency.size(); ++i) {
            cumulative += counters.fanOutLatency[i].load(std::memory_order_relaxed);
            // Bounds are kept in milliseconds and published in seconds, so 2.5 becomes "0.0025".
            // The array has one slot more than there are bounds, and that last slot is "+Inf".
            const std::string bound = i < RelayCounters::fanOutBucketsMs.size()
                                          ? sampleValue(RelayCounters::fanOutBucketsMs[i] / 1000.0)
                                          : "+Inf";
            sample(latency + "_bucket", static_cast<double>(cumulative), "le=\"" + bound + "\"");
        }
        sample(
            latency + "_sum",
            static_cast<double>(counters.fanOutLatencySumMicros.load(std::memory_order_relaxed)) /
                1e6);
        // The sum the loop ended with and not a fresh read, so it equals the "+Inf" bucket even
        // while frames are being recorded.
        sample(latency + "_count", static_cast<double>(cumulative));
        return out;
    }

    // Looks every 25 ms until the registry is empty or the deadline has passed, then stops the
    // loops. Connections still open at the deadline are not waited for any longer.
    void waitForConnectionsToClose(double deadlineMs) {
        stopTimer.expires_after(std::chrono::milliseconds(25));
        stopTimer.async_wait([this, deadlineMs](error_code error) {
            if (error) return;
            if (registry.size() == 0 || monotonicUptimeMs() >= deadlineMs) {
                loops.stop();
                return;
            }
            waitForConnectionsToClose(deadlineMs);
        });
    }

    // First, because the members below are initialized from it and the context refers to it.
    RelayServerOptions options;
    /// Before everything that uses it, so that it goes last: what follows holds handlers and
    /// I/O objects of its loops.
    EventLoops loops;
    // Serializes both acceptors and the four timers, and with them the unlocked fields their
    // handlers use.
    asio::strand<asio::io_context::executor_type> acceptorStrand;
    tcp::acceptor acceptor;
    asio::steady_timer stopTimer;
    /// Accepting paused after an accept error, and for how long this time (acceptor strand).
    asio::steady_timer acceptTimer;
    double acceptPauseMs = 0.0;
    // Every context loaded so far; `context.tls` points at the newest.
    std::vector<std::unique_ptr<asio::ssl::context>> tlsContexts;
    // Declared before the link limits and the directory, which are handed a reference to it, so it
    // is destroyed after them.
    RelayCounters counters;
    /// Before the directory: its rooms hold charges against it until they end.
    AddressLimits addressLimits;
    LinkLimits linkLimits;
    std::unique_ptr<RoomDirectory> directory;
    /// This relay's name in its cluster; empty for a relay of its own.
    std::string clusterNode;
    ConnectionRegistry registry;
    ServerContext context;
    // Written on the acceptor strand but read by the health and readiness answers on other
    // threads, hence atomic.
    std::atomic<bool> stopping{false};

    static constexpr std::uint16_t goingAwayCode = 1001;
    tcp::acceptor metricsAcceptor;
    asio::steady_timer monitorTimer;
    asio::steady_timer drainTimer;
    WebPagesSlot pages;
    std::atomic<bool> draining{false};
    /// Acceptor strand: what the log last said of the bus and of the refusals.
    bool busConnected = true;
    // Total last logged for the entry of `refusalCounters` at the same index.
    std::array<std::uint64_t, std::size(refusalCounters)> refusalsLogged{};
    double lastRefusalSummaryMs = 0.0;
};

RelayServer::RelayServer(RelayServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where `Impl` is complete, as destroying the pointer requires.
RelayServer::~RelayServer() = default;

// Returns nothing on success, otherwise a text for the operator. It runs on the caller's thread
// and touches state that later belongs to the acceptor strand, so it has to finish before `run()`.
std::optional<std::string> RelayServer::listen() {
    auto& options = impl_->options;
    if (!impl_->directory) {
        if (auto problem = impl_->openDirectory()) return problem;
    }
    if (options.usesTLS() && impl_->tlsContexts.empty()) {
        if (auto problem = impl_->loadTLS()) return problem;
    }
    if (!impl_->pages.get()) impl_->loadPages();
    error_code error;
    // Takes literal addresses only; a host name such as "localhost" is refused, as nothing is
    // resolved here.
    const auto address = asio::ip::make_address(options.listenAddress, error);
    if (error) return "\"" + options.listenAddress + "\" is not an IP address";
    // With port 0 the system picks a free one, which `port()` reports after the bind.
    const tcp::endpoint endpoint(address, options.listenPort);
    auto& acceptor = impl_->acceptor;
    const std::string where =
        (address.is_v6() ? "[" + options.listenAddress + "]" : options.listenAddress) + ":" +
        std::to_string(options.listenPort);
    acceptor.open(endpoint.protocol(), error);
    if (error) return "cannot listen on " + where + ": " + error.message();
    // Lets a restarted relay bind again while connections of its predecessor linger in TIME_WAIT.
    // Like the option below, it has to be set before the bind to have an effect.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    // Lets several sockets listen on the same port, provided each sets the option. Asio has no
    // public name for it, so its generic option template is used.
    if (!error && options.reusePort) {
        acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true),
                            error);
    }
    acceptor.bind(endpoint, error);
    if (error) {
        if (error == asio::error::address_in_use)
            return "port " + std::to_string(options.listenPort) + " is already in use on " +
                   options.listenAddress;
        return "cannot listen on " + where + ": " + error.message();
    }
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        return "cannot listen on " + where + ": " + error.message();
    }
    if (options.servesMetrics()) {
        const auto metricsWhere =
            endpointText(options.metricsListenAddress, *options.metricsListenPort);
        const auto metricsAddress = asio::ip::make_address(options.metricsListenAddress, error);
        if (error) return "\"" + options.metricsListenAddress + "\" is not an IP address";
        auto& metrics = impl_->metricsAcceptor;
        const tcp::endpoint metricsEndpoint(metricsAddress, *options.metricsListenPort);
        // Each step runs only if the one before succeeded, so the message carries the first error
        // and not a later consequence of it.
        metrics.open(metricsEndpoint.protocol(), error);
        if (!error) metrics.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) metrics.bind(metricsEndpoint, error);
        if (!error) metrics.listen(asio::socket_base::max_listen_connections, error);
        if (error) return "cannot serve metrics on " + metricsWhere + ": " + error.message();
    }
    // Starts from the bus's actual state, so the first monitor pass does not log a change that
    // never happened.
    impl_->busConnected = !impl_->directory || impl_->directory->opensRooms();
    return std::nullopt;
}

// The port really bound, or 0 while the acceptor is not open.
std::uint16_t RelayServer::port() const {
    error_code error;
    const auto endpoint = impl_->acceptor.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

void RelayServer::run() {
    // Posted, so that even the first accept runs on the strand; it waits in the queue until the
    // loops run below.
    asio::post(impl_->acceptorStrand, [impl = impl_.get()] {
        impl->accept();
        if (impl->metricsAcceptor.is_open()) impl->acceptMetrics();
        // Counts the first summary interval from now; left at 0, it would be measured against the
        // clock's own origin.
        impl->lastRefusalSummaryMs = monotonicUptimeMs();
        impl->monitor();
    });
    impl_->loops.run();
}

// Only queues the stop and returns, so the caller must not destroy the server yet: the handler
// holds a plain pointer to `Impl`. A stop requested before `run()` stays queued until the loops
// run.
void RelayServer::stop() {
    asio::post(impl_->acceptorStrand, [impl = impl_.get()] { impl->stopNow(); });
}

std::string RelayServer::healthJSON() const { return impl_->health(); }

void RelayServer::drain() {
    asio::post(impl_->acceptorStrand, [impl = impl_.get()] { impl->beginDrain(); });
}

// Returns before anything has been read; the outcome goes to the log.
void RelayServer::reload() {
    asio::post(impl_->acceptorStrand, [impl = impl_.get()] { impl->reload(); });
}

std::string RelayServer::notReadyReason() const { return impl_->notReadyReason(); }

std::string RelayServer::metricsText() const { return impl_->metricsText(); }

// The port bound for metrics, or 0 when metrics are not served or the socket has been closed.
std::uint16_t RelayServer::metricsPort() const {
    error_code error;
    const auto endpoint = impl_->metricsAcceptor.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

}  // namespace velmora
