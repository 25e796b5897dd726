/*
 * Sends one state string as a single datagram to the socket named by NOTIFY_SOCKET, opening and
 * closing a descriptor for each call.
 */
#include "relayserver/SystemdNotify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora {

bool notifySystemd(std::string_view state) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (!socketPath || (socketPath[0] != '/' && socketPath[0] != '@')) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socketPath);
    // An equal length is refused too, which leaves a terminating NUL after a path.
    if (length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath, length);
    // An abstract socket's name starts with a NUL byte where the variable has '@'.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // An abstract name spans the whole given length, so "@relay" must count exactly 6 bytes; the
    // full structure's size would add NULs to the name.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const auto sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), size);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace velmora
