// Serves the control bridge on 127.0.0.1 with a fixed status, for load generators:
//
//   velmora_bench_bridge_server [port] [seconds]     (defaults: a free port, 60 s)
//   wrk -t1 -c50 -d10s --latency -H 'Host: localhost:43117' http://127.0.0.1:<port>/status
//
// Routing runs on this program's main thread through the Qt event loop, as in the host app.

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "host/bridge/MacHostBridgeServer.hpp"

int main(int argc, char** argv) {
    const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    QCoreApplication application(argc, argv);

    velmora::MacHostBridgeServer server(
        [] {
            return velmora::bridgeStatus(velmora::Phase::of(velmora::Phase::Kind::ready), {},
                                         false);
        },
        {}, {}, {}, port);
    server.begin();
    if (!server.isListening()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(port));
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u for %d s\n", static_cast<unsigned>(server.localPort()),
                seconds);
    std::fflush(stdout);
    QTimer::singleShot(seconds * 1000, &application, &QCoreApplication::quit);
    return QCoreApplication::exec();
}
