// Feeds arbitrary bytes of one receive to the bridge's request rules and checks what comes out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/bridge/BridgeRequest.hpp"
#include "host/bridge/BridgeResponse.hpp"

namespace {

using namespace velmora;

const std::set<std::string>& origins() {
    static const std::set<std::string> allowed{"https://velmora.app"};
    return allowed;
}

void require(bool condition) {
    if (!condition) std::abort();
}

std::size_t lineCount(std::string_view head) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' || head[i] == '\r') {
            // Every line break in a head must be a CR LF pair.
            require(head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n');
            ++count;
            ++i;
        }
    }
    return count;
}

/// An answer carries the fixed head lines, the cross-origin ones only for the allowed origin.
void checkAnswer(int statusCode, const std::optional<std::string>& origin, std::string_view body) {
    const auto message = bridgeResponse(statusCode, origin, body, origins());
    const auto headEnd = message.find("\r\n\r\n");
    require(headEnd != std::string::npos);
    require(std::string_view(message).substr(headEnd + 4) == body);
    const bool crossOrigin = origin && origins().count(*origin) > 0;
    require(lineCount(std::string_view(message).substr(0, headEnd + 4)) ==
            (crossOrigin ? 11u : 7u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bridge never reads more than one receive of at most 16384 bytes.
    if (size > 16384) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto request = parseBridgeRequest(bytes, origins(), bridgeHostsForPort(bridgePort));

    if (std::holds_alternative<BridgeRequest::Close>(request.outcome)) {
        require(bytes.empty() || !isValidUTF8(bytes));
    } else if (const auto* answer = std::get_if<BridgeRequest::Answer>(&request.outcome)) {
        require(isValidUTF8(bytes));
        if (answer->statusCode == 204) {
            require(answer->body == "{}");
            require(!answer->origin || origins().count(*answer->origin) > 0);
        } else {
            require(answer->statusCode == 400 || answer->statusCode == 403);
            require(!answer->origin);
        }
        checkAnswer(answer->statusCode, answer->origin, answer->body);
    } else {
        const auto& route = std::get<BridgeRequest::Route>(request.outcome);
        require(isValidUTF8(bytes));
        require(!route.method.empty() && route.method != "OPTIONS");
        require(!route.path.empty());
        require(!route.origin || origins().count(*route.origin) > 0);
        require(route.method != "POST" || route.origin.has_value());
        checkAnswer(200, route.origin, R"({"state":"idle"})");
    }
    return 0;
}
