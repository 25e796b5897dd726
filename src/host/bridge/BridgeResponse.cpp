/*
 * Builds the bytes of an HTTP answer and the small JSON body for errors. bridgeResponse joins the
 * status line, the headers and the caller's data into one string, ready for a single write.
 */
#include "host/bridge/BridgeResponse.hpp"

#include <nlohmann/json.hpp>

namespace velmora {

std::string_view reasonPhrase(int statusCode) {
    switch (statusCode) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        // 400 also lands here, so a bad request is sent as "400 Error".
        default: return "Error";
    }
}

std::string errorBody(std::string_view text) {
    try {
        nlohmann::ordered_json body;
        body["error"] = std::string(text);
        // dump() escapes quotes and control characters, and throws when the text is not valid
        // UTF-8.
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

std::string bridgeResponse(int statusCode, const std::optional<std::string>& origin,
                           std::string_view data, const std::set<std::string>& allowedOrigins) {
    std::string message;
    message.reserve(320 + data.size());
    message += "HTTP/1.1 ";
    message += std::to_string(statusCode);
    message += ' ';
    message += reasonPhrase(statusCode);
    message += "\r\nContent-Type: application/json\r\nContent-Length: ";
    // size() counts bytes, as Content-Length requires: "é" in UTF-8 counts as 2.
    message += std::to_string(data.size());
    message += "\r\n";
    // The origin is looked up here again, so a caller may pass on an origin that has not been
    // checked.
    if (origin && allowedOrigins.count(*origin) > 0) {
        message += "Access-Control-Allow-Origin: ";
        message += *origin;
        message +=
            "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
            "\r\nAccess-Control-Allow-Headers: Content-Type"
            "\r\nAccess-Control-Allow-Private-Network: true\r\n";
    }
    // The empty line at the end closes the head; data must follow it directly.
    message += "Vary: Origin\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    message += data;
    return message;
}

}  // namespace velmora
