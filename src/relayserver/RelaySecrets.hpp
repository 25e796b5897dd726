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

/// The SHA-256 digest of a resume token in hexadecimal: what a cluster of relays keeps instead
/// of the token itself.
std::string resumeTokenDigest(std::string_view token);

/// Whether `text` has the shape of a room code (six of "A"–"Z", "0"–"9").
bool isRoomCode(std::string_view text);

/// Whether the two texts are equal, in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace velmora
