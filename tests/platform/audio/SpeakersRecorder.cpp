// Records what the tests' "speakers" sink plays and, when asked on stdin, prints the clicks it
// heard, timed by the sound server's clock (CLOCK_MONOTONIC ms, the relay's clock too): the ear
// of page tests whose browser plays into the sink.
//
// stdin, one command a line:  "now" → {"nowMs":…}
//                             "clicks FROM_MS" → {"clicks":[{"serverClockMs":…,"sinkCountMs":…,
//                                                 "height":…},…]}
// It prints {"recording":true,"nowMs":…} once buffers arrive, and exits when stdin closes.
#include <chrono>
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "PipeWireTestSupport.hpp"
#include "platform/clock/MonotonicClock.hpp"

int main() {
    velmora::test::SpeakersRecording recording;
    if (!recording.waitUntilRunning(std::chrono::seconds(10))) {
        std::cerr << "the speakers' monitor sent nothing within 10 s: is the sound session up?\n";
        return 1;
    }
    std::cout << nlohmann::json{{"recording", true}, {"nowMs", velmora::monotonicUptimeMs()}}
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "now") {
            std::cout << nlohmann::json{{"nowMs", velmora::monotonicUptimeMs()}} << std::endl;
        } else if (line.rfind("clicks ", 0) == 0) {
            double fromMs = 0.0;
            try {
                fromMs = std::stod(line.substr(7));
            } catch (const std::exception&) {
                std::cout << nlohmann::json{{"error", "clicks takes a time in ms"}} << std::endl;
                continue;
            }
            // The page's markers: 1 ms steps of 0.15 and more after 5 ms below 0.07 (decoded
            // Opus leaves coding noise between them).
            auto clicks = recording.clicksAfter(fromMs, 0.1f, 0.07f, 5.0, 40);
            auto list = nlohmann::json::array();
            for (const auto& click : clicks) {
                list.push_back({{"serverClockMs", click.times.serverClockMs},
                                {"sinkCountMs", std::isfinite(click.times.sinkCountMs)
                                                    ? nlohmann::json(click.times.sinkCountMs)
                                                    : nlohmann::json(nullptr)},
                                {"height", click.height}});
            }
            std::cout << nlohmann::json{{"clicks", list}} << std::endl;
        } else {
            std::cout << nlohmann::json{{"error", "unknown command: " + line}} << std::endl;
        }
    }
    return 0;
}
