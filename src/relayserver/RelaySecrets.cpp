#include "relayserver/RelaySecrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace velmora {
namespace {

template <std::size_t N>
std::array<unsigned char, N> randomBytes() {
    std::array<unsigned char, N> bytes{};
    // Failing to draw from the CSPRNG is unrecoverable: a predictable code or token is worse
    // than no room at all.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the system's random source failed");
    }
    return bytes;
}

std::string hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace

std::string makeRoomCode() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // 252 = 7 × 36: bytes at or above it are redrawn so every character is equally likely.
    std::string code;
    while (code.size() < 6) {
        for (unsigned char byte : randomBytes<16>()) {
            if (byte < 252 && code.size() < 6) code.push_back(alphabet[byte % alphabet.size()]);
        }
    }
    return code;
}

std::string makeResumeToken() {
    const auto bytes = randomBytes<32>();
    return hex(bytes.data(), bytes.size());
}

std::string makeRandomID(std::string_view prefix) {
    const auto bytes = randomBytes<16>();
    return std::string(prefix) + hex(bytes.data(), bytes.size());
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The length of a token is no secret; its bytes are.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string resumeTokenDigest(std::string_view token) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return hex(digest.data(), length);
}

bool isRoomCode(std::string_view text) {
    if (text.size() != 6) return false;
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace velmora
