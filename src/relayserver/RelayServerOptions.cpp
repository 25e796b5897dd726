/*
 * Turns the relay's command line, plus an optional NATS URL handed in by the caller, into
 * RelayServerOptions, or into a request for help, a request for the version or a one-line error.
 * Each argument is looked up in a table of setters that check the text and write straight into one
 * options object; rules that span several options are checked once all arguments are read.
 * applyClusterCredentials comes after parsing, because it rewrites the cluster URL that parsing
 * has already checked. The usage text, the version line and the search for the web pages stand
 * apart and share no state with the parser.
 */
#include "relayserver/RelayServerOptions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "relayserver/ClientAddress.hpp"
#include "shared/BuildConstants.hpp"

#ifndef VELMORA_SOURCE_WEB_ROOT
// Used only when the build does not define it; being relative, it is then resolved against the
// working directory.
#define VELMORA_SOURCE_WEB_ROOT "web"
#endif

namespace velmora {
namespace {

// Reads the whole text as a decimal number or gives nothing. from_chars skips no spaces and takes
// no sign here, so " 5", "+5" and "-5" fail, and a value beyond 64 bits comes back as an error
// instead of wrapping.
std::optional<std::uint64_t> readUnsigned(const std::string& text) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // Comparing with end refuses trailing characters: "12x" parses as 12 but stops at the x.
    if (text.empty() || error != std::errc{} || at != end) return std::nullopt;
    return value;
}

// "ADDR:PORT", "[v6]:PORT" or ":PORT" (all addresses).
std::optional<std::string> readListen(const std::string& text, RelayServerOptions& options) {
    // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:8787"
    // splits into "[::1]" and "8787".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return "--listen takes ADDRESS:PORT, e.g. 127.0.0.1:8787";
    std::string address = text.substr(0, colon);
    const auto port = readUnsigned(text.substr(colon + 1));
    if (!port || *port > 65535) return "--listen: \"" + text.substr(colon + 1) + "\" is not a port";
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    options.listenAddress = address.empty() ? "0.0.0.0" : address;
    options.listenPort = static_cast<std::uint16_t>(*port);
    return std::nullopt;
}

// "ADDR:PORT", "[v6]:PORT" or ":PORT" (all addresses), for a listening option other than
// --listen.
std::optional<std::string> readAddressAndPort(const std::string& option, const std::string& text,
                                              std::string& address,
                                              std::optional<std::uint16_t>& port) {
    // readListen writes into a throwaway object, so the main listening address stays untouched and
    // the caller's two fields change only on success.
    RelayServerOptions scratch;
    if (auto problem = readListen(text, scratch)) {
        // Rewords readListen's messages for the other option, and so depends on their exact
        // wording. "--listen" is 8 characters, so substr(8) turns "--listen: "x" is not a port"
        // into ": "x" is not a port", which then follows the option's own name. Change the texts
        // in both places together.
        return option + (problem->starts_with("--listen takes") ? " takes ADDRESS:PORT, e.g. "
                                                                  "127.0.0.1:9464"
                                                                : problem->substr(8));
    }
    address = scratch.listenAddress;
    port = scratch.listenPort;
    return std::nullopt;
}

}  // namespace

// The first problem found ends parsing and is the one reported. natsURL may be null or empty, and
// both count as not set.
ParsedCommandLine parseRelayCommandLine(const std::vector<std::string>& arguments,
                                        const char* natsURL) {
    RelayServerOptions options;
    using Setter = std::function<std::optional<std::string>(const std::string&)>;
    // Builds a setter for a whole number within min and max, both included. The setter keeps a
    // reference to the field, so it must not outlive the object that holds it; here both live for
    // this one call.
    auto count = [](std::size_t& field, std::uint64_t min, std::uint64_t max) -> Setter {
        return [&field, min, max](const std::string& text) -> std::optional<std::string> {
            const auto value = readUnsigned(text);
            if (!value || *value < min || *value > max) {
                return "\"" + text + "\" is not a whole number from " + std::to_string(min) +
                       " to " + std::to_string(max);
            }
            field = static_cast<std::size_t>(*value);
            return std::nullopt;
        };
    };
    auto milliseconds = [](double& field) -> Setter {
        return [&field](const std::string& text) -> std::optional<std::string> {
            const auto value = readUnsigned(text);
            // The upper limit is 2592000000 ms, more than a signed 32-bit int holds, so the ull
            // suffix keeps the multiplication in 64 bits. Zero is refused, so these options cannot
            // be used to switch a timeout off.
            if (!value || *value < 1 || *value > 1000ull * 60 * 60 * 24 * 30) {
                return "\"" + text + "\" is not a time in milliseconds (1 to 30 days)";
            }
            field = static_cast<double>(*value);
            return std::nullopt;
        };
    };
    auto text = [](std::string& field) -> Setter {
        return [&field](const std::string& value) -> std::optional<std::string> {
            // Catches "--web-root=" and an empty argument alike, so an empty field after parsing
            // means that nobody set the option.
            if (value.empty()) return std::string("needs a value");
            field = value;
            return std::nullopt;
        };
    };
    std::size_t threads = 0;
    // A setter returns nothing on success, otherwise the reason. A reason starting with "--"
    // already names its option; for the others the loop below puts the name in front. The table is
    // built anew for each call because its setters point into this call's options.
    const std::map<std::string, Setter> setters = {
        {"--listen", [&](const std::string& value) { return readListen(value, options); }},
        {"--tls-cert", text(options.tlsCertificateFile)},
        {"--tls-key", text(options.tlsKeyFile)},
        {"--web-root", text(options.webRoot)},
        {"--threads", count(threads, 0, 256)},
        {"--max-message-bytes", count(options.maxMessageBytes, 4096, 16 * 1024 * 1024)},
        {"--max-rooms", count(options.maxRooms, 1, 1000000)},
        {"--max-listeners-per-room", count(options.maxListenersPerRoom, 1, 1000000)},
        {"--max-connections-per-address", count(options.maxConnectionsPerAddress, 1, 1000000)},
        {"--handshake-timeout-ms", milliseconds(options.handshakeTimeoutMs)},
        {"--max-connections", count(options.maxConnections, 1, 10000000)},
        {"--max-rooms-per-address", count(options.maxRoomsPerAddress, 1, 1000000)},
        {"--free-failed-joins", count(options.freeFailedJoins, 0, 1000000)},
        {"--join-penalty-ms", milliseconds(options.joinPenaltyMs)},
        {"--max-join-penalty-ms", milliseconds(options.maxJoinPenaltyMs)},
        {"--max-pings-per-second", count(options.maxPingsPerSecond, 1, 100000)},
        {"--max-listener-message-bytes", count(options.maxListenerMessageBytes, 512, 1024 * 1024)},
        {"--audio-rate-percent", count(options.audioRatePercent, 100, 10000)},
        {"--audio-burst-ms", milliseconds(options.audioBurstMs)},
        {"--opus-bitrate", count(options.opusBitrate, 6000, 510000)},
        {"--allow-origin",
         [&](const std::string& value) -> std::optional<std::string> {
             // The form canonicalOrigin returns is what gets stored, not the text as typed. Each
             // use of the option adds one more origin.
             auto origin = canonicalOrigin(value);
             if (!origin) return "\"" + value + "\" is not an origin like https://example.org";
             options.allowedOrigins.push_back(std::move(*origin));
             return std::nullopt;
         }},
        {"--trusted-proxy",
         [&](const std::string& value) -> std::optional<std::string> {
             // The parsed block serves only as a check; the list keeps the text itself.
             if (!readAddressBlock(value)) {
                 return "\"" + value + "\" is not an address or block like 10.0.0.0/8";
             }
             options.trustedProxies.push_back(value);
             return std::nullopt;
         }},
        {"--reconnect-grace-ms", milliseconds(options.reconnectGraceMs)},
        {"--room-idle-ms", milliseconds(options.roomIdleMs)},
        {"--room-max-lifetime-ms", milliseconds(options.roomMaxLifetimeMs)},
        {"--listener-queue-frames", count(options.listenerQueueFrames, 1, 10000)},
        {"--listener-stall-ms", milliseconds(options.listenerStallMs)},
        {"--cluster",
         [&](const std::string& value) -> std::optional<std::string> {
             if (!value.starts_with("nats://") || value.size() <= 7) {
                 return std::string("takes nats://HOST:PORT");
             }
             options.clusterURL = value;
             return std::nullopt;
         }},
        {"--node-name", text(options.nodeName)},
        {"--cluster-credentials", text(options.clusterCredentialsFile)},
        {"--log-level",
         [&](const std::string& value) -> std::optional<std::string> {
             const auto level = readLogLevel(value);
             if (!level) return "\"" + value + "\" is not error, warn, info or debug";
             options.logLevel = *level;
             return std::nullopt;
         }},
        {"--metrics-listen",
         [&](const std::string& value) {
             return readAddressAndPort("--metrics-listen", value, options.metricsListenAddress,
                                       options.metricsListenPort);
         }},
        {"--drain-timeout-ms", milliseconds(options.drainTimeoutMs)},
        // Not in --help: only tests run relays on clocks set apart on purpose.
        {"--test-clock-offset-ms",
         [&](const std::string& value) -> std::optional<std::string> {
             double offset = 0.0;
             const auto* end = value.data() + value.size();
             const auto [at, error] = std::from_chars(value.data(), end, offset);
             // from_chars reads "inf" and "nan" as valid doubles, hence the isfinite test. Offsets
             // may be negative, and the limit of 1e12 ms is about 31.7 years either way.
             if (value.empty() || error != std::errc{} || at != end || !std::isfinite(offset) ||
                 std::abs(offset) > 1e12) {
                 return "\"" + value + "\" is not a number of milliseconds";
             }
             options.clockOffsetMs = offset;
             return std::nullopt;
         }},
    };

    // Arguments are taken from left to right: a repeated option overwrites its earlier value,
    // except for the two that add to a list. Help and version return at once, so nothing after
    // them is checked.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        if (name == "--help" || name == "-h") return HelpRequested{};
        if (name == "--version") return VersionRequested{};
        if (name == "--reuse-port") {
            options.reusePort = true;
            continue;
        }
        if (name == "--proxy-protocol") {
            options.proxyProtocol = true;
            continue;
        }
        std::optional<std::string> value;
        // Splits at the first '=', so the value may contain more of them. "--name=" gives an empty
        // value rather than none, and the next argument is then not consumed.
        if (const auto equals = name.find('=');
            name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const auto setter = setters.find(name);
        if (setter == setters.end()) {
            return CommandLineError{"unknown option \"" + name + "\" (see --help)"};
        }
        if (!value) {
            if (i + 1 >= arguments.size()) return CommandLineError{name + " needs a value"};
            // The next argument is taken whatever it looks like: "--tls-cert --tls-key" makes
            // "--tls-key" the file name.
            value = arguments[++i];
        }
        if (auto problem = setter->second(*value)) {
            return CommandLineError{problem->starts_with("--") ? *problem : name + ": " + *problem};
        }
    }
    // The setter's limit of 256 means this cast loses nothing.
    options.threads = static_cast<unsigned>(threads);
    // The command line wins: with --cluster given, natsURL is not even checked. This must come
    // before the --node-name and --cluster-credentials checks below, so that a URL from here
    // satisfies them too.
    if (options.clusterURL.empty() && natsURL && *natsURL) {
        const std::string url = natsURL;
        if (!url.starts_with("nats://") || url.size() <= 7) {
            return CommandLineError{"NATS_URL must be nats://HOST:PORT"};
        }
        options.clusterURL = url;
    }
    // True when exactly one of the two is set; both or neither passes.
    if (options.tlsCertificateFile.empty() != options.tlsKeyFile.empty()) {
        return CommandLineError{"--tls-cert and --tls-key go together"};
    }
    if (options.proxyProtocol && options.trustedProxies.empty()) {
        return CommandLineError{
            "--proxy-protocol needs --trusted-proxy (the proxies that send it)"};
    }
    if (!options.nodeName.empty() && options.clusterURL.empty()) {
        return CommandLineError{"--node-name names a relay in a cluster: add --cluster"};
    }
    if (!options.clusterCredentialsFile.empty() && options.clusterURL.empty()) {
        return CommandLineError{"--cluster-credentials is for a relay in a cluster: add --cluster"};
    }
    return options;
}

// The defaults and ranges are written out by hand, so a change to a setter's limits or to a
// default in RelayServerOptions has to be repeated here. The raw string ends at the first closing
// parenthesis directly followed by a double quote, so the text must not contain that pair.
std::string relayUsage() {
    return R"(Usage: velmora-relay [options]

Relays each room's audio from its host to its listeners over WebSockets.
Hosts connect to "/", listeners to "/listen"; GET /healthz reports the load; other GETs
serve the web pages ("/join?code=..." is join.html).

  --listen ADDR:PORT               where to listen (default 127.0.0.1:8787; :PORT for all)
  --tls-cert FILE --tls-key FILE   serve wss:// and https:// with this PEM chain and key
  --web-root DIR                   folder of the web pages (default: the web/ folder)
  --threads N                      threads (default: one per core)
  --max-message-bytes N            largest message read (default 262144)
  --max-rooms N                    rooms at once (default 1000)
  --max-listeners-per-room N       (default 1000)
  --max-connections-per-address N  open connections from one address, an IPv6 one by
                                   its /64 (default 64)
  --handshake-timeout-ms MS        until a connection is in a room (default 10000)
  --max-connections N              open connections in all (default: the descriptor
                                   limit, raised to its hard limit, less a reserve)
  --max-rooms-per-address N        live rooms opened from one address (default 8)
  --free-failed-joins N            unknown room codes one address may name before each
                                   further one makes it wait, twice as long each time
                                   (default 10)
  --join-penalty-ms MS             the first of those waits (default 1000)
  --max-join-penalty-ms MS         the longest of those waits (default 3600000)
  --max-pings-per-second N         PINGs per connection (default 20, bursts of twice that)
  --max-listener-message-bytes N   largest message from a listener (default 4096)
  --audio-rate-percent P           a room's audio against real time (default 110)
  --audio-burst-ms MS              audio a host may send ahead of that (default 2000)
  --opus-bitrate BITS              bit/s of the Opus sent to listeners that take it, 6000
                                   to 510000; encoded once per room (default 128000)
  --allow-origin ORIGIN            a web origin whose pages may listen, besides the
                                   relay's own (repeatable; e.g. https://example.org)
  --trusted-proxy ADDR[/BITS]      a proxy whose X-Forwarded-For names the client
                                   (repeatable; e.g. 127.0.0.1 behind a local nginx)
  --proxy-protocol                 trusted proxies send a PROXY header (v1 or v2) first
  --reconnect-grace-ms MS          how long a room waits for its dropped host (default 45000)
  --room-idle-ms MS                no audio and no listener this long ends a room (default 600000)
  --room-max-lifetime-ms MS        a room's longest life (default 43200000)
  --listener-queue-frames N        frames waiting per listener before the oldest go (default 32)
  --listener-stall-ms MS           a listener behind this long is dropped (default 3000)
  --reuse-port                     share the port with other relays on this machine
  --cluster nats://HOST:PORT       join the relays meeting on this NATS server (JetStream on)
  --node-name NAME                 this relay's name in the cluster (default: host name-pid)
  --cluster-credentials FILE       NATS user and password ("USER:PASSWORD", one line) or token;
                                   the file must not be readable by every user. Without
                                   --cluster, the URL is taken from NATS_URL when set
  --log-level LEVEL                error, warn, info (default) or debug; logfmt on stderr
  --metrics-listen ADDR:PORT       serve Prometheus metrics on GET /metrics there (default: off)
  --drain-timeout-ms MS            after SIGTERM, how long rooms may go on (default 30000)
  --version                        print "velmora-relay <version>" and exit
  --help                           this text
)";
}

std::string relayVersionLine() {
    return std::string("velmora-relay ") + build_constants::shortVersionString + "\n";
}

std::string defaultWebRoot(const std::string& executablePath) {
    namespace fs = std::filesystem;
    // With an error_code, is_directory reports a missing or unreachable path as false instead of
    // throwing.
    std::error_code error;
    // Two levels up from the program: /usr/bin/velmora-relay gives /usr/share/velmora/web. A bare
    // program name has no parent, which makes the path relative to the working directory.
    const fs::path installed =
        fs::path(executablePath).parent_path().parent_path() / "share" / "velmora" / "web";
    if (fs::is_directory(installed, error)) return installed.string();
    return VELMORA_SOURCE_WEB_ROOT;
}

}  // namespace velmora

namespace velmora {

std::optional<std::string> applyClusterCredentials(RelayServerOptions& options) {
    const std::string& file = options.clusterCredentialsFile;
    if (file.empty()) return std::nullopt;
    // The word struct is needed, because a function named stat hides the type.
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        return "cannot read the cluster credentials " + file + ": " + std::strerror(errno);
    }
    // stat follows symbolic links, so a link to a regular file passes. A directory or a named pipe
    // is turned away before the open, which on a pipe could wait for a writer.
    if (!S_ISREG(status.st_mode)) return "the cluster credentials " + file + " are not a file";
    // A password every account on the machine can read is no secret: refuse it rather than
    // run with it, as ssh does with a private key anyone can read.
    if (status.st_mode & S_IROTH) {
        return "the cluster credentials " + file +
               " can be read by every user of this machine: chmod o-r it (or 600) first";
    }
    std::ifstream in(file);
    std::string line;
    // A file of zero bytes fails here, while one holding just a newline gets through and is
    // reported as empty further down.
    if (!in || !std::getline(in, line)) {
        return "cannot read the cluster credentials " + file;
    }
    // getline removes the "\n" but leaves the "\r" of a Windows line ending, which the character
    // check below would refuse.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string rest;
    // Blank lines after the first are tolerated; any other text there is an error, so a second
    // entry is not silently ignored.
    while (std::getline(in, rest)) {
        if (rest.find_first_not_of(" \t\r") != std::string::npos) {
            return "the cluster credentials " + file +
                   " must be one line: USER:PASSWORD or a token";
        }
    }
    if (line.empty()) return "the cluster credentials " + file + " are empty";
    // The URL carries them to libnats, so nothing in them may change what the URL says.
    for (const char c : line) {
        // ':' is allowed, as it parts user from password. The cast matters where char is signed:
        // bytes above 0x7f would be negative there and count as control characters, so UTF-8
        // letters would be refused.
        if (c == '@' || c == '/' || c == '?' || c == '#' || c == '%' ||
            static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return "the cluster credentials " + file +
                   " hold a character a NATS URL cannot carry (@ / ? # %, spaces or control "
                   "characters)";
        }
    }
    const std::string hostPart = options.clusterURL.substr(7);
    if (hostPart.find('@') != std::string::npos) {
        return std::string(
            "the cluster URL already names a user: give the credentials in one place");
    }
    options.clusterURL = "nats://" + line + "@" + hostPart;
    return std::nullopt;
}

}  // namespace velmora
