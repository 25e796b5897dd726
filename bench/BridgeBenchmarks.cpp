// The control bridge's per-request work off the network: judging the bytes of one receive and
// building the GET /status answer. The end-to-end figure (requests per second and latency over
// loopback) comes from velmora_bench_bridge_server under wrk; see that file.

#include <benchmark/benchmark.h>

#include "host/bridge/BridgeRequest.hpp"
#include "host/bridge/BridgeResponse.hpp"
#include "host/bridge/MacBridgeStatus.hpp"

namespace {

using namespace velmora;

const std::set<std::string> origins{"https://velmora.app"};

void BM_ParseStatusRequest(benchmark::State& state) {
    const std::string request =
        "GET /status HTTP/1.1\r\nHost: localhost:43117\r\nOrigin: https://velmora.app\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\n"
        "Accept-Language: en-GB,en;q=0.9\r\nConnection: keep-alive\r\n\r\n";
    const auto hosts = bridgeHostsForPort(bridgePort);
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseBridgeRequest(request, origins, hosts));
    }
}
BENCHMARK(BM_ParseStatusRequest);

void BM_StatusAnswer(benchmark::State& state) {
    const std::optional<std::string> origin = "https://velmora.app";
    const auto phase = Phase::of(Phase::Kind::live);
    for (auto _ : state) {
        const auto body = encode(bridgeStatus(phase, std::string("K7Q2ZP"), false));
        benchmark::DoNotOptimize(bridgeResponse(200, origin, body, origins));
    }
}
BENCHMARK(BM_StatusAnswer);

}  // namespace

BENCHMARK_MAIN();
