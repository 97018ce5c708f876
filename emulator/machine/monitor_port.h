// The monitor on a channel of its own (--monitor stdio|pty|tcp:PORT): lines
// typed there are monitor commands while the machine runs; each answer is
// followed by the "(tamro) " prompt. The Ctrl-A c prompt works as well.
#pragma once
#include <poll.h>

#include <string>
#include <vector>

#include "devices/serial_host.h"

namespace emu {

class MonitorPort {
public:
    MonitorPort() = default;
    ~MonitorPort();
    MonitorPort(const MonitorPort&) = delete;
    MonitorPort& operator=(const MonitorPort&) = delete;

    // where: "stdio" (the serial line must be elsewhere), "pty" or
    // "tcp:PORT". Says on stderr where it listens.
    bool open(const std::string& where, SerialHost& serial, std::string& err);
    // Fills fds (room for 2) with what to wait on; returns how many.
    int poll_fds(struct pollfd* fds) const;
    // The complete lines typed since the last call.
    std::vector<std::string> take_lines();
    // An answer (lines ending in "\n"), then the prompt.
    void answer(const std::string& text);

private:
    enum class Kind { None, Stdio, Pty, Tcp };
    void take_bytes(const char* p, size_t n);
    void send(const std::string& s);
    void drop_client();

    Kind kind_ = Kind::None;
    SerialHost* serial_ = nullptr;
    int in_fd_ = -1, out_fd_ = -1;
    int pty_slave_ = -1, listen_fd_ = -1;
    bool echo_ = false;   // nothing at the other end echoes what is typed
    bool in_open_ = true;
    std::string partial_;
    std::vector<std::string> lines_;
};

}  // namespace emu
