#include "worker/StandardError.hpp"

#include <unistd.h>

#include <cerrno>

namespace velmora {

void writeStandardError(std::string_view text) {
    // One write per line keeps lines from different threads whole in the host's pipe.
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
}

std::string fourCC(std::uint32_t code) {
    std::string out = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto byte = static_cast<unsigned char>((code >> shift) & 0xFF);
        out.push_back(byte >= 32 && byte <= 126 ? static_cast<char>(byte) : '.');
    }
    out.push_back('\'');
    return out;
}

}  // namespace velmora
