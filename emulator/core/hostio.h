// Host-side helpers for the emulator's ends: a TCP listener on the loopback
// address (gdb, the serial line, the monitor).
#pragma once
#include <string>

namespace emu {

// A socket listening on 127.0.0.1:port (SO_REUSEADDR), or -1 with err
// saying "cannot ... 127.0.0.1:PORT: reason".
int listen_localhost(int port, std::string& err);
// For "tcp:PORT" options: a listener on the port after the colon of
// where, or -1 with err naming the option (and the port it could not have).
int listen_tcp_option(const std::string& option, const std::string& where, int& port, std::string& err);
// A waiting connection on listener ls, non-blocking, or -1.
int accept_nonblocking(int ls);

}  // namespace emu
