/*
 * Serves the GDB remote protocol on a local TCP connection and drives the core and memory for the
 * debugger. In serve(), get_packet() unframes a request, handle() dispatches on its first letter
 * and put_packet() frames the answer. Continue and step run the machine through the Resume
 * callback, which polls for Ctrl-C by way of poll_interrupt(). Input passes through one buffer in
 * read_byte(), and closed_, interrupted_ and end_ carry a lost connection, a pending Ctrl-C and
 * the reason for the end between the layers. A client must be attached before serve() does
 * anything.
 */
#include "gdb/gdbstub.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/hostio.h"
#include "core/status.h"

namespace emu {

namespace {

// Large enough for a full 'g' reply and 2 KB memory transfers.
constexpr size_t kPacketSize = 0x4000;
// These numbers go out in stop replies and are gdb's own, so they do not depend on the host's
// signal headers.
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;

// Returns -1 for anything but a hex digit, so callers test the sign before they merge the value.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char kHex[] = "0123456789abcdef";

void put_hex8(std::string& s, uint8_t b) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
}

// Target byte order (little endian), as gdb expects register contents.
void put_le32(std::string& s, uint32_t v) {
    // Lowest byte first: 0x80001000 goes out as 00100080.
    for (int i = 0; i < 4; i++) put_hex8(s, uint8_t(v >> (8 * i)));
}

// On a bad digit v may be half filled, so it counts only when the result is true. Characters after
// the eighth are not looked at; a caller that cares checks the length itself.
bool parse_le32(const std::string& s, size_t pos, uint32_t& v) {
    if (pos + 8 > s.size()) return false;
    v = 0;
    for (int i = 0; i < 4; i++) {
        int h = hexval(s[pos + 2 * i]), l = hexval(s[pos + 2 * i + 1]);
        if (h < 0 || l < 0) return false;
        v |= uint32_t(h << 4 | l) << (8 * i);
    }
    return true;
}

// Parses a big-endian hex number at s[pos...] up to a non-hex character.
bool parse_num(const std::string& s, size_t& pos, uint64_t& v) {
    size_t start = pos;
    v = 0;
    while (pos < s.size() && hexval(s[pos]) >= 0) {
        // A 17th digit would push the first one out of the 64-bit result. Leading zeros count
        // towards the limit.
        if (pos - start >= 16) return false;
        v = v << 4 | uint64_t(hexval(s[pos]));
        pos++;
    }
    // An empty field is a failure. On success pos rests on the first non-hex character, ready for
    // expect() or an end-of-packet check.
    return pos > start;
}

// A 32-bit target address; gdb may send kernel addresses sign-extended
// to 64 bits.
bool addr32(uint64_t a, uint32_t& out) {
    // Bits 31 to 63 must all be set in a long address: 0xFFFFFFFF80001000 becomes 0x80001000,
    // while 0xFFFFFFFF00001000 is refused because its bit 31 is clear.
    if (a > 0xFFFFFFFFull && (a >> 31) != 0x1FFFFFFFFull) return false;
    out = uint32_t(a);
    return true;
}

bool expect(const std::string& s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    pos++;
    return true;
}

bool decode_hex(const std::string& s, size_t pos, size_t nbytes, std::string& out) {
    // The rest of the string must be exactly the promised digits. The subtraction is unsigned, so
    // pos may not lie beyond the end of s.
    if (s.size() - pos != 2 * nbytes) return false;
    out.resize(nbytes);
    for (size_t i = 0; i < nbytes; i++) {
        int h = hexval(s[pos + 2 * i]), l = hexval(s[pos + 2 * i + 1]);
        if (h < 0 || l < 0) return false;
        out[i] = char(h << 4 | l);
    }
    return true;
}

// Searching backwards from position 0 can match only at the start, so the rest of the packet is
// not scanned.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Target description: gdb's 32-bit MIPS register set in its usual
// numbering, so that pc and sp get pointer types ("p $pc" shows an
// address). The FPU feature is required by gdb; its registers read as
// unavailable.
std::string target_xml() {
    // The regnum values must agree with the numbers reg_value() and set_reg() understand, and with
    // the two register numbers written out in stop_reply().
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "<architecture>mips</architecture>\n"
        "<feature name=\"org.gnu.gdb.mips.cpu\">\n";
    for (int i = 0; i < 32; i++)
        x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) +
             "\"/>\n";
    x += "<reg name=\"lo\" bitsize=\"32\" regnum=\"33\"/>\n"
         "<reg name=\"hi\" bitsize=\"32\" regnum=\"34\"/>\n"
         "<reg name=\"pc\" bitsize=\"32\" regnum=\"37\"/>\n"
         "</feature>\n"
         "<feature name=\"org.gnu.gdb.mips.cp0\">\n"
         "<reg name=\"status\" bitsize=\"32\" regnum=\"32\"/>\n"
         "<reg name=\"badvaddr\" bitsize=\"32\" regnum=\"35\"/>\n"
         "<reg name=\"cause\" bitsize=\"32\" regnum=\"36\"/>\n"
         "</feature>\n"
         "<feature name=\"org.gnu.gdb.mips.fpu\">\n";
    // f0 to f31 take numbers 38 to 69, which leaves 70 and 71 for the two control registers that
    // follow.
    for (int i = 0; i < 32; i++)
        x += "<reg name=\"f" + std::to_string(i) + "\" bitsize=\"32\" type=\"ieee_single\" regnum=\"" +
             std::to_string(38 + i) + "\"/>\n";
    x += "<reg name=\"fcsr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/>\n"
         "<reg name=\"fir\" bitsize=\"32\" group=\"float\" regnum=\"71\"/>\n"
         "</feature>\n"
         "</target>\n";
    return x;
}

}  // namespace

GdbStub::GdbStub(Cpu& cpu, Bus& bus) : cpu_(&cpu), bus_(&bus) {}

// serve() sets fd_ to -1 when it closes the client, so a finished session is not closed a second
// time here.
GdbStub::~GdbStub() {
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Blocks until a client connects. Calling open_listener() and then asking connection_waiting()
// does the same without blocking.
bool GdbStub::listen(int port) { return open_listener(port) && accept_client(); }

bool GdbStub::open_listener(int port) {
    int ls = listen_localhost(port, error_);
    if (ls < 0) return false;
    // The listener stays open after a client is accepted, so accept_client() can be called again
    // for a later session.
    listen_fd_ = ls;
    port_ = port;
    // Tests wait for this line before they start gdb.
    std::fprintf(stderr, "gdb: listening on 127.0.0.1:%d\n", port);
    std::fflush(stderr);
    return true;
}

bool GdbStub::connection_waiting() const {
    if (listen_fd_ < 0) return false;
    // A zero timeout makes poll() return at once, and a poll error counts as nobody waiting.
    pollfd pf{listen_fd_, POLLIN, 0};
    return ::poll(&pf, 1, 0) == 1 && (pf.revents & POLLIN);
}

bool GdbStub::accept_client() {
    if (listen_fd_ < 0) {
        error_ = "not listening";
        return false;
    }
    int fd = -1;
    // Waiting here before accept4() lets a stop request end the wait. fd then stays -1 and the
    // error text is built from EINTR.
    if (wait_readable(listen_fd_)) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        error_ = "cannot accept on 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(errno);
        return false;
    }
    // Requests and replies are small and take turns, so without TCP_NODELAY the kernel could hold
    // back short segments and slow the exchange.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    attach(fd);
    std::fprintf(stderr, "gdb: attached\n");
    std::fflush(stderr);
    return true;
}

// Takes over fd and closes an earlier client. Unread input is dropped and acknowledgements are
// switched back on, because no-ack mode is agreed separately in each session.
void GdbStub::attach(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    ack_ = true;
    closed_ = false;
    inbuf_.clear();
    inpos_ = 0;
    end_ = End::None;
}

// Waits until fd is readable; false when the machine must stop first (a
// signal, a quit from the console), with errno EINTR.
bool GdbStub::wait_readable(int fd) {
    for (;;) {
        // Asked before each poll, so a request that is already pending wins over waiting input.
        // Timeouts and EINTR come back round to this test.
        if (hooks_.stop_requested && hooks_.stop_requested()) {
            errno = EINTR;
            return false;
        }
        // poll() is not restarted after a signal handler ran, so a signal
        // ends the wait at once; the console is looked at ten times a second.
        pollfd pf{fd, POLLIN, 0};
        int r = ::poll(&pf, 1, hooks_.stop_requested ? 100 : -1);
        if (r > 0) return true;
        // Other poll errors keep their own errno, which read_byte() treats as a lost connection
        // and not as a stop.
        if (r < 0 && errno != EINTR) return false;
    }
}

// One byte from the connection; false when it closed (or, non-blocking,
// when nothing is there).
bool GdbStub::read_byte(uint8_t& c, bool block) {
    // Buffered bytes are handed out first, even when closed_ is already set.
    if (inpos_ < inbuf_.size()) {
        c = uint8_t(inbuf_[inpos_++]);
        return true;
    }
    if (closed_ || fd_ < 0) return false;
    char buf[4096];
    for (;;) {
        if (block && !wait_readable(fd_)) {
            // wait_readable() fails with EINTR only for a stop request, so this separates a stop
            // from a disconnect. serve() leaves End::Stopped in place.
            if (errno == EINTR) end_ = End::Stopped;
            closed_ = true;
            return false;
        }
        // The read itself does not block even when block is set: waiting belongs to
        // wait_readable(), where stop requests are noticed.
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            // The old buffer is used up at this point, so it can be replaced. After a successful
            // read inpos_ is at least 1, which is why callers may step back one byte.
            inbuf_.assign(buf, size_t(n));
            inpos_ = 1;
            c = uint8_t(inbuf_[0]);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!block) return false;
            // Readiness can turn out to be false, so a blocking read goes back to waiting.
            continue;
        }
        // Zero bytes means the peer closed its end; other errors are treated the same way.
        closed_ = true;
        return false;
    }
}

// Next packet body, acknowledging it; Ctrl-C outside a packet comes back as
// the one-byte "\x03". False when the connection is gone.
bool GdbStub::get_packet(std::string& out) {
    uint8_t c;
    for (;;) {
        if (!read_byte(c, true)) return false;
        // Only a 0x03 between packets is an interrupt. Inside a body it is kept as data, since
        // binary 'X' packets may contain it.
        if (c == 0x03) {
            out = "\x03";
            return true;
        }
        if (c != '$') continue;  // acks and noise between packets
        std::string body;
        bool too_long = false;
        for (;;) {
            if (!read_byte(c, true)) return false;
            if (c == '#') break;
            if (c == '$') {  // a fresh start: the previous one was cut off
                body.clear();
                too_long = false;
                continue;
            }
            // Excess bytes are dropped but still read up to '#', so the stream stays aligned on
            // packet boundaries.
            if (body.size() < kPacketSize) body += char(c);
            else too_long = true;
        }
        uint8_t h, l;
        if (!read_byte(h, true) || !read_byte(l, true)) return false;
        int hv = hexval(char(h)), lv = hexval(char(l));
        uint8_t sum = 0;
        // The sum runs over the body as received, with escapes still in place, modulo 256. A
        // packet holding just g arrives as $g#67.
        for (char b : body) sum = uint8_t(sum + uint8_t(b));
        bool ok = hv >= 0 && lv >= 0 && uint8_t(hv << 4 | lv) == sum && !too_long;
        if (ack_) {
            const char a = ok ? '+' : '-';
            ::send(fd_, &a, 1, MSG_NOSIGNAL);
        }
        if (!ok) {
            if (!ack_ && too_long) {  // nobody will resend it: answer something
                out = "";
                return true;
            }
            // With acks on, the '-' sent above makes gdb repeat the packet, so reading starts
            // again.
            continue;
        }
        out = std::move(body);
        return true;
    }
}

// Frames, escapes and sends one reply, then waits for its ack unless no-ack mode is on. Failure is
// not returned: it shows only in closed_.
void GdbStub::put_packet(const std::string& data) {
    if (fd_ < 0 || closed_) return;
    std::string p;
    p.reserve(data.size() + 4);
    p += '$';
    uint8_t sum = 0;
    for (char ch : data) {
        // '$', '#', '}' and '*' must not appear raw in a reply.
        if (ch == '$' || ch == '#' || ch == '}' || ch == '*') {
            // A '*' (0x2a) goes out as '}' and 0x0a. The checksum covers those two bytes and not
            // the original character.
            p += '}';
            p += char(ch ^ 0x20);
            sum = uint8_t(sum + uint8_t('}') + uint8_t(ch ^ 0x20));
        } else {
            p += ch;
            sum = uint8_t(sum + uint8_t(ch));
        }
    }
    p += '#';
    put_hex8(p, sum);
    // Five sendings at most, so a peer that keeps answering '-' cannot hold the stub here.
    for (int tries = 0; tries < 5; tries++) {
        size_t off = 0;
        while (off < p.size()) {
            // send() may accept only part of the packet, hence the loop over off. MSG_NOSIGNAL
            // turns a vanished peer into an error return instead of SIGPIPE.
            ssize_t n = ::send(fd_, p.data() + off, p.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closed_ = true;
                return;
            }
            off += size_t(n);
        }
        if (!ack_) return;
        for (;;) {
            uint8_t c;
            if (!read_byte(c, true)) return;
            if (c == '+') return;
            if (c == '-') break;  // resend
            if (c == 0x03) interrupted_ = true;
            if (c == '$') {  // gdb moved on without acking; keep the packet
                // Puts the '$' back so that get_packet() finds the start of the new request.
                inpos_--;
                return;
            }
        }
    }
}

// Non-blocking check for Ctrl-C while the target runs.
bool GdbStub::poll_interrupt() {
    // Once set, the flag holds for the rest of the run; resume_target() clears it before the next
    // one.
    if (interrupted_) return true;
    uint8_t c;
    // Stray bytes such as late acks are read and thrown away here.
    while (read_byte(c, false)) {
        if (c == 0x03) {
            interrupted_ = true;
            break;
        }
        if (c == '$') {  // a packet while running: leave it for later
            inpos_--;
            break;
        }
    }
    // A lost connection has to end the run as well, or the machine would go on with no debugger.
    // resume_target() tells the two apart by closed_.
    if (closed_) interrupted_ = true;
    return interrupted_;
}

// Coprocessor 0 registers 12, 8 and 13 are Status, BadVAddr and Cause in the MIPS numbering. On
// false v is left unset.
bool GdbStub::reg_value(int n, uint32_t& v) const {
    if (n >= 0 && n < 32) v = uint32_t(cpu_->gpr[n]);
    else if (n == kRegSr) v = cpu_->cp0(12);
    else if (n == kRegLo) v = uint32_t(cpu_->lo);
    else if (n == kRegHi) v = uint32_t(cpu_->hi);
    else if (n == kRegBad) v = cpu_->cp0(8);
    else if (n == kRegCause) v = cpu_->cp0(13);
    else if (n == kRegPc) v = cpu_->pc;
    else return false;  // FP registers and beyond: no FPU
    return true;
}

// The core holds sign-extended 64-bit registers; gdb sees the low halves.
bool GdbStub::set_reg(int n, uint32_t v) {
    // 0x80001000 is stored as 0xFFFFFFFF80001000, the form a 32-bit value has in a 64-bit MIPS
    // register.
    const uint64_t sx = uint64_t(int64_t(int32_t(v)));
    // Register 0 is fixed at zero on MIPS, so a write to it succeeds without effect.
    if (n == 0) return true;
    if (n > 0 && n < 32) cpu_->gpr[n] = sx;
    else if (n == kRegSr) cpu_->set_cp0(12, v);
    else if (n == kRegLo) cpu_->lo = sx;
    else if (n == kRegHi) cpu_->hi = sx;
    else if (n == kRegBad) cpu_->set_cp0(8, v);
    else if (n == kRegCause) cpu_->set_cp0(13, v);
    else if (n == kRegPc) cpu_->pc = v;
    else if (n >= kRegFirstFp && n < kNumRegs) return true;  // accepted, nothing to hold them
    else return false;
    return true;
}

std::string GdbStub::read_registers() const {
    std::string s;
    s.reserve(kNumRegs * 8);
    for (int n = 0; n < kNumRegs; n++) {
        uint32_t v;
        // A register without a value still fills its eight characters, because gdb finds register
        // n at digit 8 * n: register 37 starts at digit 296.
        if (reg_value(n, v)) put_le32(s, v);
        else s.append(8, 'x');
    }
    return s;
}

void GdbStub::write_registers(const std::string& hex) {
    // A short packet changes only the registers it covers completely. A slot that is not hex, such
    // as the x's read_registers() sends, leaves its register alone.
    for (int n = 0; n < kNumRegs && size_t(n + 1) * 8 <= hex.size(); n++) {
        uint32_t v;
        if (parse_le32(hex, size_t(n) * 8, v)) set_reg(n, v);
    }
}

// Memory as the core sees it at virtual addresses; only RAM is shown so
// that reading a device register never has side effects.
std::string GdbStub::read_memory(uint32_t addr, uint32_t len) const {
    std::string out;
    uint32_t done = 0;
    while (done < len) {
        const uint32_t va = addr + done;
        uint32_t pa;
        // Stops at the first address without a translation and returns what was read so far. An
        // empty result means that not even the first byte was readable.
        if (!cpu_->translate_debug(va, false, pa)) break;
        // A chunk ends at a 1 KB boundary, so one translation serves all of it and buf is large
        // enough. Reading 0x20 bytes at 0x800003F0 takes 0x10 bytes there and 0x10 at 0x80000400.
        uint32_t chunk = std::min<uint32_t>(len - done, 0x400 - (va & 0x3FF));
        uint8_t buf[0x400];
        if (!bus_->peek(pa, buf, chunk)) {
            // The tail of RAM may still be readable byte by byte.
            uint32_t i = 0;
            while (i < chunk && bus_->peek(pa + i, buf + i, 1)) i++;
            for (uint32_t k = 0; k < i; k++) put_hex8(out, buf[k]);
            break;
        }
        for (uint32_t k = 0; k < chunk; k++) put_hex8(out, buf[k]);
        done += chunk;
    }
    return out;
}

bool GdbStub::write_memory(uint32_t addr, const std::string& bytes) {
    uint32_t done = 0;
    const uint32_t len = uint32_t(bytes.size());
    while (done < len) {
        const uint32_t va = addr + done;
        uint32_t pa;
        // A debugger may patch write-protected pages (breakpoints in text).
        if (!cpu_->translate_debug(va, false, pa)) return false;
        uint32_t chunk = std::min<uint32_t>(len - done, 0x400 - (va & 0x3FF));
        // Chunks already written stay written when a later one fails.
        if (!bus_->poke(pa, bytes.data() + done, chunk)) return false;
        done += chunk;
    }
    return true;
}

std::string GdbStub::stop_reply(int sig) const {
    std::string s = "T";
    put_hex8(s, uint8_t(sig));
    // A watch hit is mentioned only with a trap, so an interrupt or a fault is not taken for a
    // watchpoint stop.
    const Cpu::WatchHit* w = sig == kSigTrap ? cpu_->watch_hit() : nullptr;
    if (w) {
        // If kinds holds both bits the stop is an access watch, whichever access took place.
        // Otherwise kind decides between write and read.
        s += w->kinds == (Cpu::kWatchRead | Cpu::kWatchWrite) ? "awatch:"
             : w->kind == Cpu::kWatchWrite                    ? "watch:"
                                                              : "rwatch:";
        char b[16];
        std::snprintf(b, sizeof b, "%x;", w->va);
        s += b;
    }
    // Register numbers here are hex: 25 is 37 and 1d is 29. Sending both with the stop saves gdb a
    // separate request for them.
    s += "25:";  // pc
    put_le32(s, cpu_->pc);
    s += ";1d:";  // sp
    put_le32(s, uint32_t(cpu_->gpr[29]));
    s += ";thread:1;";
    return s;
}

// Runs the machine and returns the reply to send, or an empty string when the connection went away
// during the run. A bad address returns E01 without running anything.
std::string GdbStub::resume_target(const std::string& pkt, bool single, const Resume& resume,
                                   bool& done) {
    if (pkt.size() > 1) {
        size_t pos = 1;
        uint64_t a;
        uint32_t va;
        if (!parse_num(pkt, pos, a) || pos != pkt.size() || !addr32(a, va)) return "E01";
        cpu_->pc = va;
    }
    // Cleared just before the run, or an interrupt left from an earlier one would end this run at
    // once.
    interrupted_ = false;
    const std::function<bool()> intr = [this] { return poll_interrupt(); };
    Stop st = resume(single, intr);
    // Tested before the stop reason, since nobody is left to receive a reply.
    if (closed_) {
        done = true;
        if (end_ != End::Stopped) end_ = End::Disconnect;
        return "";
    }
    if (hooks_.exit_status) {
        const int code = hooks_.exit_status();
        // Zero or more is an exit status and a negative value means the target has not exited.
        // Status 3 is sent as W03, and only the low byte fits.
        if (code >= 0) {
            done = true;
            end_ = End::TargetExit;
            final_stop_ = st;
            std::string w = "W";
            put_hex8(w, uint8_t(code));
            return w;
        }
        // With this hook installed, a stop without an exit status becomes a plain break unless it
        // was a fault. The machine-end cases below are therefore reached only without the hook.
        if (st != Stop::Fault) st = Stop::Break;
    }
    switch (st) {
    case Stop::Hibernate:
    case Stop::Reset:
    case Stop::Budget:
    case Stop::Standby: {
        // The machine has ended (power-off, reset, run limit, a core that
        // can never wake): gdb sees the process exit with the status the
        // emulator will exit with.
        done = true;
        end_ = End::TargetExit;
        final_stop_ = st;
        const int code = st == Stop::Hibernate ? int(Exit::PowerOff)
                         : st == Stop::Reset   ? int(Exit::Reset)
                         : st == Stop::Budget  ? int(Exit::Limit)
                                               : int(Exit::Hang);
        std::string w = "W";
        put_hex8(w, uint8_t(code));
        return w;
    }
    case Stop::Fault:  // the machine says why; gdb may still look around
        return stop_reply(kSigSegv);
    case Stop::Break:
    case Stop::Yield:
    default:
        // SIGINT is reported only for an interrupted continue. A step ends as SIGTRAP even if
        // Ctrl-C arrived meanwhile.
        return stop_reply(interrupted_ && !single ? kSigInt : kSigTrap);
    }
}

// Z/z TYPE,ADDR,KIND. Software and hardware breakpoints are the same thing
// here: the core checks the pc and memory stays untouched. Watchpoints
// (2 write, 3 read, 4 access) cover KIND bytes.
std::string GdbStub::point(const std::string& pkt) {
    // An empty reply is the protocol's way of saying that a request is not supported, as opposed
    // to an E reply for a malformed one.
    if (pkt.size() < 2 || pkt[1] < '0' || pkt[1] > '4') return "";
    size_t pos = 2;
    uint64_t a, len;
    uint32_t va;
    if (!expect(pkt, pos, ',') || !parse_num(pkt, pos, a) || !addr32(a, va) ||
        !expect(pkt, pos, ',') || !parse_num(pkt, pos, len))
        return "E01";
    const bool insert = pkt[0] == 'Z';
    if (pkt[1] <= '1') {
        if (insert) {
            // bps_ keeps each address once; it is the record remove_all_points() works from.
            if (std::find(bps_.begin(), bps_.end(), va) == bps_.end()) bps_.push_back(va);
            // A hook, when set, replaces the core's own breakpoint call, and removal has to take
            // the same route.
            hooks_.set_breakpoint ? hooks_.set_breakpoint(va) : cpu_->add_breakpoint(va);
        } else {
            bps_.erase(std::remove(bps_.begin(), bps_.end(), va), bps_.end());
            hooks_.clear_breakpoint ? hooks_.clear_breakpoint(va) : cpu_->remove_breakpoint(va);
        }
        return "OK";
    }
    // The sum is taken in 64 bits so it cannot wrap: 4 bytes at 0xFFFFFFFC end exactly at the top
    // of the address space and pass, 8 bytes do not.
    if (len == 0 || len > 0x10000 || uint64_t(va) + len > 0x100000000ull) return "E01";
    const unsigned kinds = pkt[1] == '2' ? Cpu::kWatchWrite
                           : pkt[1] == '3' ? Cpu::kWatchRead
                                           : Cpu::kWatchRead | Cpu::kWatchWrite;
    const Watch w{va, uint32_t(len), kinds};
    auto it = std::find(watches_.begin(), watches_.end(), w);
    // Inserting a watchpoint twice or removing one that is not set leaves the core alone and still
    // answers OK, so gdb may repeat a request.
    if (insert && it == watches_.end()) {
        watches_.push_back(w);
        cpu_->add_watchpoint(va, uint32_t(len), kinds);
    } else if (!insert && it != watches_.end()) {
        watches_.erase(it);
        cpu_->remove_watchpoint(va, uint32_t(len), kinds);
    }
    return "OK";
}

// Whatever gdb left set goes with the session: a machine running on after a
// detach (or a lost connection) must not stop at a breakpoint nobody serves.
void GdbStub::remove_all_points() {
    for (uint32_t va : bps_) hooks_.clear_breakpoint ? hooks_.clear_breakpoint(va) : cpu_->remove_breakpoint(va);
    for (const Watch& w : watches_) cpu_->remove_watchpoint(w.va, w.len, w.kinds);
    bps_.clear();
    watches_.clear();
}

// qRcmd,HEX: a monitor command; its text goes back hex-encoded.
std::string GdbStub::monitor_command(const std::string& pkt, bool& done) {
    const size_t start = sizeof "qRcmd," - 1;
    std::string cmd;
    if ((pkt.size() - start) % 2 || !decode_hex(pkt, start, (pkt.size() - start) / 2, cmd))
        return "E01";
    if (!hooks_.monitor) return "E01";
    bool quit = false;
    std::string text = hooks_.monitor(cmd, quit);
    // The text is still sent below; serve() ends the session only after the final OK has gone out.
    if (quit) {
        done = true;
        end_ = End::Kill;
        text += "quitting\n";
    }
    // Console-output packets of a bounded size, then the end of the reply.
    for (size_t off = 0; off < text.size(); off += 1024) {
        std::string o = "O";
        // Each packet carries at most 1024 bytes of text, which is 2048 hex digits after the
        // letter O.
        for (size_t i = off; i < text.size() && i < off + 1024; ++i) put_hex8(o, uint8_t(text[i]));
        put_packet(o);
    }
    return "OK";
}

// Answers one request and sets done when the session is to end, with end_ holding the reason. Each
// handler must send exactly one final reply, except for 'k' and a run whose connection was lost.
void GdbStub::handle(const std::string& pkt, const Resume& resume, bool& done) {
    // get_packet() also delivers an empty body for an oversized packet in no-ack mode.
    if (pkt.empty()) {
        put_packet("");
        return;
    }
    size_t pos = 1;
    uint64_t a, l;
    uint32_t va = 0;
    switch (pkt[0]) {
    case '\x03':  // Ctrl-C while stopped: we are stopped already
        put_packet(stop_reply(kSigInt));
        return;
    case '?':
        put_packet(stop_reply(kSigTrap));
        return;
    case 'g':
        put_packet(read_registers());
        return;
    case 'G':
        write_registers(pkt.substr(1));
        put_packet("OK");
        return;
    case 'p': {
        if (!parse_num(pkt, pos, a) || pos != pkt.size()) return put_packet("E01");
        uint32_t v;
        std::string s;
        // The comparison is made in 64 bits before the cast, so a huge number cannot wrap round to
        // a valid register.
        if (a < uint64_t(kNumRegs) && reg_value(int(a), v)) put_le32(s, v);
        else s.assign(8, 'x');
        put_packet(s);
        return;
    }
    case 'P': {
        uint32_t v;
        // The register number is plain hex but the value is in target byte order: P25=00100080
        // sets register 37 to 0x80001000.
        if (!parse_num(pkt, pos, a) || !expect(pkt, pos, '=') || !parse_le32(pkt, pos, v) ||
            pos + 8 != pkt.size())
            return put_packet("E01");
        put_packet(a < uint64_t(kNumRegs) && set_reg(int(a), v) ? "OK" : "E01");
        return;
    }
    case 'm': {
        if (!parse_num(pkt, pos, a) || !expect(pkt, pos, ',') || !parse_num(pkt, pos, l) ||
            pos != pkt.size() || !addr32(a, va))
            return put_packet("E01");
        // Two digits per byte: the cap of 8176 bytes gives 16352 characters, which stays below
        // kPacketSize.
        l = std::min<uint64_t>(l, kPacketSize / 2 - 16);
        if (l == 0) return put_packet("");
        std::string s = read_memory(va, uint32_t(l));
        // A reply shorter than requested is valid and tells gdb where readable memory ends. Only
        // an empty one becomes an error.
        put_packet(s.empty() ? "E14" : s);
        return;
    }
    case 'M': {
        std::string bytes;
        // The limit on l is tested before decode_hex() doubles it, so that product cannot
        // overflow.
        if (!parse_num(pkt, pos, a) || !expect(pkt, pos, ',') || !parse_num(pkt, pos, l) ||
            !expect(pkt, pos, ':') || !addr32(a, va) || l > kPacketSize ||
            !decode_hex(pkt, pos, size_t(l), bytes))
            return put_packet("E01");
        put_packet(write_memory(va, bytes) ? "OK" : "E14");
        return;
    }
    case 'X': {
        if (!parse_num(pkt, pos, a) || !expect(pkt, pos, ',') || !parse_num(pkt, pos, l) ||
            !expect(pkt, pos, ':') || !addr32(a, va))
            return put_packet("E01");
        std::string bytes;
        for (size_t i = pos; i < pkt.size(); i++) {
            // Undoes the escaping of binary data: '}' followed by 0x03 stands for '#'.
            if (pkt[i] == '}' && i + 1 < pkt.size()) bytes += char(pkt[++i] ^ 0x20);
            else bytes += pkt[i];
        }
        // The length counts bytes after unescaping. A request for zero bytes passes and gets OK,
        // which is how gdb probes for 'X' support.
        if (bytes.size() != l) return put_packet("E01");
        put_packet(write_memory(va, bytes) ? "OK" : "E14");
        return;
    }
    case 'c':
    case 's': {
        std::string r = resume_target(pkt, pkt[0] == 's', resume, done);
        if (!r.empty()) put_packet(r);
        return;
    }
    case 'Z':
    case 'z':
        put_packet(point(pkt));
        return;
    case 'D':
        // The reply goes out first because serve() closes the socket once done is set.
        put_packet("OK");
        done = true;
        end_ = End::Detach;
        return;
    // The protocol expects no reply to 'k'.
    case 'k':
        done = true;
        end_ = End::Kill;
        return;
    // There is only one thread, numbered 1, so selecting a thread changes nothing.
    case 'H':
        put_packet("OK");
        return;
    case 'T':
        put_packet(pkt == "T1" || pkt == "T01" ? "OK" : "E01");
        return;
    case 'q':
        if (starts_with(pkt, "qSupported")) {
            put_packet("PacketSize=" + std::to_string(kPacketSize) +
                       ";QStartNoAckMode+;qXfer:features:read+");
        } else if (starts_with(pkt, "qXfer:features:read:")) {
            // qXfer:features:read:ANNEX:OFFSET,LENGTH
            pos = sizeof "qXfer:features:read:" - 1;
            size_t colon = pkt.find(':', pos);
            if (colon == std::string::npos) return put_packet("E01");
            const std::string annex = pkt.substr(pos, colon - pos);
            pos = colon + 1;
            if (!parse_num(pkt, pos, a) || !expect(pkt, pos, ',') || !parse_num(pkt, pos, l) ||
                pos != pkt.size())
                return put_packet("E01");
            if (annex != "target.xml") return put_packet("E00");
            static const std::string xml = target_xml();
            // An offset at or past the end gets a bare l, meaning there is no more. Otherwise m
            // before a piece asks gdb to come back for the next one and l marks the last.
            if (a >= xml.size()) return put_packet("l");
            l = std::min<uint64_t>(l, kPacketSize / 2);
            const std::string part = xml.substr(size_t(a), size_t(l));
            put_packet((a + part.size() >= xml.size() ? "l" : "m") + part);
        } else if (pkt == "qAttached" || starts_with(pkt, "qAttached:")) {
            // Says that gdb attached to something already running, so by default it detaches on
            // quitting instead of killing the target.
            put_packet("1");
        } else if (pkt == "qC") {
            put_packet("QC1");
        } else if (pkt == "qfThreadInfo") {
            // The thread list comes in two steps: this names thread 1, and the l answering the
            // follow-up query ends the list.
            put_packet("m1");
        } else if (pkt == "qsThreadInfo") {
            put_packet("l");
        } else if (pkt == "qSymbol::") {
            put_packet("OK");
        } else if (starts_with(pkt, "qRcmd,")) {
            put_packet(monitor_command(pkt, done));
        } else if (starts_with(pkt, "qThreadExtraInfo")) {
            std::string s;
            for (char ch : std::string("VR4121 core")) put_hex8(s, uint8_t(ch));
            put_packet(s);
        } else {
            put_packet("");
        }
        return;
    case 'Q':
        if (pkt == "QStartNoAckMode") {
            put_packet("OK");  // acked as the last packet with an ack
            ack_ = false;
        } else {
            put_packet("");
        }
        return;
    case 'v':
        if (pkt == "vKill" || starts_with(pkt, "vKill;")) {
            put_packet("OK");
            done = true;
            end_ = End::Kill;
        } else {
            put_packet("");  // vCont?, vMustReplyEmpty, vFile... not offered
        }
        return;
    default:
        put_packet("");
        return;
    }
}

// Handles requests until one sets done or the connection fails. It owns the end of the session:
// points are removed and the client socket is closed on both ways out of the loop.
void GdbStub::serve(const Resume& resume) {
    if (fd_ < 0) return;
    bool done = false;
    std::string pkt;
    while (!done) {
        if (!get_packet(pkt)) {
            // A reason already recorded, such as End::Stopped from read_byte(), must not be
            // overwritten.
            if (end_ == End::None) end_ = End::Disconnect;
            break;
        }
        handle(pkt, resume, done);
        // A failed send shows up only in closed_, so it is checked after each request. When done
        // is set, the handler has already recorded the reason.
        if (closed_ && !done) {
            if (end_ != End::Stopped) end_ = End::Disconnect;
            break;
        }
    }
    remove_all_points();
    ::close(fd_);
    // Marks the session as over, so another serve() returns at once until a new client is
    // attached.
    fd_ = -1;
}

}  // namespace emu
