#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmora {

/// The reason phrase sent with a status code: "OK", "Accepted", "No Content", "Forbidden",
/// "Not Found", and "Error" for any other code.
std::string_view reasonPhrase(int statusCode);

/// The compact JSON object {"error": text}; "{}" if it cannot be encoded. Pure; any thread.
std::string errorBody(std::string_view text);

/// One complete HTTP/1.1 answer: head lines in their fixed order, then `data`. The four
/// cross-origin headers appear only when `origin` is present and an element of
/// `allowedOrigins`. Pure; any thread.
std::string bridgeResponse(int statusCode, const std::optional<std::string>& origin,
                           std::string_view data, const std::set<std::string>& allowedOrigins);

}  // namespace velmora
