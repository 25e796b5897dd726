#pragma once

#include <string>
#include <string_view>

/// Room codes, resume tokens and participant ids drawn from OpenSSL's CSPRNG, and the
/// constant-time comparison of tokens. Callable from any thread.
namespace velmora {

/// Six characters from "A"–"Z" and "0"–"9", each uniformly drawn (no modulo bias).
std::string makeRoomCode();

/// 256 random bits as 64 lower-case hexadecimal digits.
std::string makeResumeToken();

/// `prefix` followed by 128 random bits in hexadecimal: room and participant ids.
std::string makeRandomID(std::string_view prefix);

/// Whether the two texts are equal, in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace velmora
