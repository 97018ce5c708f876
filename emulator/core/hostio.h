// Host-side helpers for the emulator's ends: a TCP listener on the loopback
// address (gdb, the serial line, the monitor).
#pragma once
#include <string>

namespace emu {

// A socket listening on 127.0.0.1:port (SO_REUSEADDR), or -1 with err
// saying "cannot ... 127.0.0.1:PORT: reason".
int listen_localhost(int port, std::string& err);
// A waiting connection on listener ls, non-blocking, or -1.
int accept_nonblocking(int ls);

}  // namespace emu
