/*
 * Opens TCP listeners bound to the loopback address and takes connections from them.
 * listen_tcp_option parses the port and leaves the socket work to listen_localhost, whose message
 * it prefixes with the option's name. The caller owns the descriptors returned.
 */
#include "core/hostio.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace emu {

int listen_localhost(int port, std::string& err) {
    auto fail = [&](const char* what) {
        err = std::string("cannot ") + what + " 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return -1;
    };
    if (port < 1 || port > 65535) {
        errno = EINVAL;
        return fail("listen on");
    }
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) return fail("create a socket for");
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(ls, 1) < 0) {
        // close may change errno, which fail() reads for its message.
        int e = errno;
        ::close(ls);
        errno = e;
        return fail("listen on");
    }
    return ls;
}

int listen_tcp_option(const std::string& option, const std::string& where, int& port, std::string& err) {
    // Without a colon find gives npos, and npos + 1 is 0, so the whole string is taken as the
    // port.
    const std::string digits = where.substr(where.find(':') + 1);
    char* end;
    const long p = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end || p < 1 || p > 65535) {
        err = option + " tcp: needs a TCP port 1..65535, not '" + digits + "'";
        return -1;
    }
    port = int(p);
    const int ls = listen_localhost(port, err);
    if (ls < 0) err = option + ": " + err;
    return ls;
}

int accept_nonblocking(int ls) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        // Turns off Nagle's algorithm, so that small writes leave without waiting for earlier ones
        // to be acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

}  // namespace emu
