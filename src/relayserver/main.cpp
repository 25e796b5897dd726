// velmora-relay: the relay server's command line. Everything else lives in the library.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>
#include <variant>

#include "relayserver/RelayLog.hpp"
#include "relayserver/RelayServer.hpp"
#include "relayserver/SystemdNotify.hpp"
#include "shared/BuildConstants.hpp"

namespace {

/// The running executable's own path: argv[0] is only a name when the relay was found on
/// PATH, which would make the installed web/ folder be looked for under the current directory.
std::string executablePath(const char* argv0) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(argv0) : self.string();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parseRelayCommandLine(arguments, std::getenv("NATS_URL"));
    if (std::holds_alternative<HelpRequested>(parsed)) {
        std::cout << relayUsage();
        return 0;
    }
    if (std::holds_alternative<VersionRequested>(parsed)) {
        std::cout << relayVersionLine();
        return 0;
    }
    if (const auto* error = std::get_if<CommandLineError>(&parsed)) {
        std::cerr << "velmora-relay: " << error->message << "\n";
        return 2;
    }
    auto options = std::get<RelayServerOptions>(std::move(parsed));
    if (auto problem = applyClusterCredentials(options)) {
        std::cerr << "velmora-relay: " << *problem << "\n";
        return 2;
    }
    if (options.webRoot.empty()) options.webRoot = defaultWebRoot(executablePath(argv[0]));

    RelayServer server(options);
    if (auto problem = server.listen()) {
        std::cerr << "velmora-relay: " << *problem << "\n";
        return 1;
    }

    // Signals wait on a context of their own so that a stop is heard however busy the
    // server's threads are. SIGTERM (systemd, a container's stop) drains; SIGINT, or a second
    // SIGTERM, stops at once; SIGHUP reads the certificate and the pages again.
    boost::asio::io_context signalContext;
    boost::asio::signal_set signals(signalContext, SIGINT, SIGTERM, SIGHUP);
    bool stopAsked = false;
    std::function<void(boost::system::error_code, int)> onSignal =
        [&](boost::system::error_code error, int number) {
            if (error) return;
            if (number == SIGHUP) {
                relayLog(LogLevel::info, "reload requested");
                server.reload();
            } else {
                if (!stopAsked) notifySystemd("STOPPING=1");
                const bool drain = number == SIGTERM && !stopAsked;
                stopAsked = true;
                relayLog(LogLevel::info, drain ? "drain requested" : "stop requested",
                         {{"signal", number == SIGTERM ? "SIGTERM" : "SIGINT"}});
                if (drain) {
                    server.drain();
                } else {
                    server.stop();
                }
            }
            signals.async_wait(onSignal);
        };
    signals.async_wait(onSignal);
    std::thread signalThread([&signalContext] { signalContext.run(); });

    const auto where = [](const std::string& address, unsigned port) {
        return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
               std::to_string(port);
    };
    relayLog(LogLevel::info, "start",
             {{"version", build_constants::shortVersionString},
              {"listen", where(options.listenAddress, server.port())},
              {"tls", options.usesTLS() ? "on" : "off"},
              {"cluster", options.joinsCluster() ? "on" : "off"},
              {"metrics", options.servesMetrics()
                              ? where(options.metricsListenAddress, server.metricsPort())
                              : std::string("off")}});
    notifySystemd("READY=1");

    const char* scheme = options.usesTLS() ? "wss" : "ws";
    std::printf("velmora-relay listening on %s://%s:%u (hosts /, listeners /listen, web %s)\n",
                scheme, options.listenAddress.c_str(), static_cast<unsigned>(server.port()),
                options.webRoot.c_str());
    std::fflush(stdout);
    server.run();
    signals.cancel();
    signalThread.join();
    relayLog(LogLevel::info, "stop");
    std::printf("velmora-relay stopped\n");
    return 0;
}
