// velmora-relay: the relay server's command line. Everything else lives in the library.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <variant>

#include "relayserver/RelayServer.hpp"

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
    auto parsed = parseRelayCommandLine(arguments);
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
    if (options.webRoot.empty()) options.webRoot = defaultWebRoot(executablePath(argv[0]));

    RelayServer server(options);
    if (auto problem = server.listen()) {
        std::cerr << "velmora-relay: " << *problem << "\n";
        return 1;
    }

    // Signals wait on a context of their own so that a stop is heard however busy the
    // server's threads are.
    boost::asio::io_context signalContext;
    boost::asio::signal_set signals(signalContext, SIGINT, SIGTERM);
    signals.async_wait([&server](boost::system::error_code error, int) {
        if (!error) server.stop();
    });
    std::thread signalThread([&signalContext] { signalContext.run(); });

    const char* scheme = options.usesTLS() ? "wss" : "ws";
    std::printf("velmora-relay listening on %s://%s:%u (hosts /, listeners /listen, web %s)\n",
                scheme, options.listenAddress.c_str(), static_cast<unsigned>(server.port()),
                options.webRoot.c_str());
    std::fflush(stdout);
    server.run();
    signals.cancel();
    signalThread.join();
    std::printf("velmora-relay stopped\n");
    return 0;
}
