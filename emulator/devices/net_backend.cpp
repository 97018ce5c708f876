/*
 * Carries whole Ethernet frames between an emulated card and the host, and writes capture records
 * to a pcap file. The factory picks a backend from a text description and returns it only once its
 * open has succeeded, so send and poll can rely on the handle open left behind. The tap backend
 * reads and writes frames directly, while the user-mode one feeds them to libslirp and queues the
 * replies until the next poll. Timers and sockets of libslirp advance only inside poll, so the
 * owner has to keep calling it.
 */
#include "devices/net_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>

#ifdef TAMRO_HAVE_SLIRP
#include <slirp/libslirp.h>

#include "devices/frag_order.h"
#endif

namespace emu {

namespace {

// Stands in when no network is wanted, so a card can call its backend without a null check. Since
// live is false, the card has no reason to poll it.
class NoBackend : public NetBackend {
public:
    void send(const uint8_t*, size_t) override {}
    void poll(const std::function<void(const uint8_t*, size_t)>&) override {}
    bool live() const override { return false; }
    std::string describe() const override { return "no network"; }
};

// The tap device's request: its name and flags (tap, no packet information).
constexpr unsigned long kTunSetIff = 0x400454ca;
constexpr short kIffTap = 0x0002, kIffNoPi = 0x1000;

class TapBackend : public NetBackend {
public:
    // On failure fd_ may already be open; the destructor closes it when the caller drops the
    // object.
    bool open(const std::string& name, std::string& err) {
        // Non-blocking mode is what lets poll return at once when no frame is waiting and keeps
        // send from stalling the emulator.
        fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            err = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
            return false;
        }
        struct ifreq ifr;
        std::memset(&ifr, 0, sizeof ifr);
        ifr.ifr_flags = kIffTap | kIffNoPi;
        // IFNAMSIZ counts the terminating zero, so with the Linux value of 16 a name of 15
        // characters passes and one of 16 is refused rather than cut short to another interface's
        // name.
        if (name.size() >= IFNAMSIZ) {
            err = "tap name '" + name + "' is too long";
            return false;
        }
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd_, kTunSetIff, &ifr) < 0) {
            err = "cannot attach tap '" + name + "': " + std::strerror(errno);
            return false;
        }
        name_ = name;
        return true;
    }
    ~TapBackend() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void send(const uint8_t* frame, size_t len) override {
        // A full tap queue drops the frame, as a busy segment would.
        ssize_t r = ::write(fd_, frame, len);
        (void)r;
    }
    void poll(const std::function<void(const uint8_t*, size_t)>& deliver) override {
        uint8_t buf[65536];
        // At most 64 frames per call, so a busy host network cannot keep the emulator in this
        // loop; the rest stay in the kernel queue for the next poll. Each read yields one frame,
        // and an empty queue ends the loop with a negative result.
        for (int i = 0; i < 64; ++i) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            deliver(buf, size_t(n));
        }
    }
    std::string describe() const override { return "tap " + name_; }

private:
    int fd_ = -1;
    std::string name_;
};

#ifdef TAMRO_HAVE_SLIRP
// User-mode networking: the handheld at 10.0.2.15 behind a gateway 10.0.2.2
// that speaks for the host; DHCP and DNS as the library offers them.
class SlirpBackend : public NetBackend {
public:
    bool open(const std::vector<std::string>& forwards, std::string& err) {
        SlirpConfig cfg;
        std::memset(&cfg, 0, sizeof cfg);
        // The version tells the library which config fields exist; everything not set below stays
        // zero from the memset.
        cfg.version = 1;
        cfg.in_enabled = true;
        inet_pton(AF_INET, "10.0.2.0", &cfg.vnetwork);
        inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
        inet_pton(AF_INET, "10.0.2.2", &cfg.vhost);
        inet_pton(AF_INET, "10.0.2.15", &cfg.vdhcp_start);
        inet_pton(AF_INET, "10.0.2.3", &cfg.vnameserver);
        cfg.vhostname = "tamro";
        // Static because libslirp keeps the pointer to this table for as long as the instance
        // lives. The lambdas capture nothing, so they convert to plain C function pointers and get
        // the backend through the opaque argument.
        static const SlirpCb cb = {
            /*send_packet*/ [](const void* buf, size_t len, void* op) -> ssize_t {
                auto* self = static_cast<SlirpBackend*>(op);
                const auto* p = static_cast<const uint8_t*>(buf);
                // The buffer belongs to the library, so the frame is copied. It is queued because
                // the library may send from within slirp_input, where no deliver function is at
                // hand.
                self->rx_.emplace_back(p, p + len);
                return ssize_t(len);
            },
            /*guest_error*/ [](const char* msg, void*) { std::fprintf(stderr, "tamro-emu: slirp: %s\n", msg); },
            /*clock_get_ns*/ [](void*) -> int64_t { return now_ns(); },
            /*timer_new*/
            [](SlirpTimerCb cb, void* cb_opaque, void* op) -> void* {
                auto* self = static_cast<SlirpBackend*>(op);
                // The library holds the returned address as its timer handle, and timer_free finds
                // the entry by that same address. An expiry of -1 means not armed.
                self->timers_.push_back({cb, cb_opaque, -1});
                return &self->timers_.back();
            },
            /*timer_free*/
            [](void* t, void* op) {
                auto* self = static_cast<SlirpBackend*>(op);
                self->timers_.remove_if([t](const Timer& x) { return &x == t; });
            },
            /*timer_mod*/ [](void* t, int64_t expire_ms, void*) { static_cast<Timer*>(t)->expire_ms = expire_ms; },
            /*register_poll_fd*/ [](int, void*) {},
            /*unregister_poll_fd*/ [](int, void*) {},
            /*notify*/ [](void*) {},
            nullptr,
            nullptr,
        };
        slirp_ = slirp_new(&cfg, &cb, this);
        if (!slirp_) {
            err = "libslirp would not start";
            return false;
        }
        for (const std::string& f : forwards) {
            // tcp:HOSTPORT-:GUESTPORT or udp:HOSTPORT-:GUESTPORT
            int host_port = 0, guest_port = 0;
            char tail = 0;
            const bool udp = f.rfind("udp:", 0) == 0;
            // Both prefixes are four characters long, so the ports start at offset 4. The trailing
            // %c catches leftovers: "tcp:8080-:80" converts two values and passes, "tcp:8080-:80x"
            // converts three and is refused.
            if ((!udp && f.rfind("tcp:", 0) != 0) ||
                std::sscanf(f.c_str() + 4, "%d-:%d%c", &host_port, &guest_port, &tail) != 2 || host_port <= 0 ||
                host_port > 65535 || guest_port <= 0 || guest_port > 65535) {
                err = "hostfwd '" + f + "' is not tcp:HOSTPORT-:GUESTPORT or udp:HOSTPORT-:GUESTPORT";
                return false;
            }
            struct in_addr host, guest;
            // Bound to the loopback address, so the forwarded port is reachable from the host
            // itself and not from its network.
            inet_pton(AF_INET, "127.0.0.1", &host);
            inet_pton(AF_INET, "10.0.2.15", &guest);
            if (slirp_add_hostfwd(slirp_, udp, host, host_port, guest, guest_port) < 0) {
                err = std::string("cannot forward host ") + (udp ? "UDP" : "TCP") + " port " + std::to_string(host_port);
                return false;
            }
        }
        return true;
    }
    // Cleanup may call back into timer_free, which uses timers_; the members still exist while
    // this body runs.
    ~SlirpBackend() override {
        if (slirp_) slirp_cleanup(slirp_);
    }
    void send(const uint8_t* frame, size_t len) override {
        // Frames pass through order_ first, and what it hands back goes to the library in that
        // sequence. The time is in milliseconds of the same clock the timers use.
        for (const FragmentOrder::Frame& f : order_.take(frame, len, now_ns() / 1000000))
            slirp_input(slirp_, f.data(), int(f.size()));
    }
    // One turn of the library's event loop: collect its sockets, ask the host which are ready, let
    // it act on them, run due timers, then deliver. Delivery comes last so replies produced by the
    // earlier steps go out in the same call.
    void poll(const std::function<void(const uint8_t*, size_t)>& deliver) override {
        fds_.clear();
        uint32_t timeout = 0;
        slirp_pollfds_fill(
            slirp_, &timeout,
            [](int fd, int events, void* op) -> int {
                auto* self = static_cast<SlirpBackend*>(op);
                short e = 0;
                if (events & SLIRP_POLL_IN) e |= POLLIN;
                if (events & SLIRP_POLL_OUT) e |= POLLOUT;
                if (events & SLIRP_POLL_PRI) e |= POLLPRI;
                self->fds_.push_back({fd, e, 0});
                // The index returned here is what the library passes back below to fetch the
                // results, so fds_ must not change between the two calls.
                return int(self->fds_.size() - 1);
            },
            this);
        // A zero timeout keeps this from waiting; the delay the library suggested is not used. A
        // failed poll is reported to it through the error argument below.
        int r = fds_.empty() ? 0 : ::poll(fds_.data(), nfds_t(fds_.size()), 0);
        slirp_pollfds_poll(
            slirp_, r < 0,
            [](int idx, void* op) -> int {
                auto* self = static_cast<SlirpBackend*>(op);
                short re = self->fds_[size_t(idx)].revents;
                int e = 0;
                if (re & POLLIN) e |= SLIRP_POLL_IN;
                if (re & POLLOUT) e |= SLIRP_POLL_OUT;
                if (re & POLLPRI) e |= SLIRP_POLL_PRI;
                if (re & POLLERR) e |= SLIRP_POLL_ERR;
                if (re & POLLHUP) e |= SLIRP_POLL_HUP;
                return e;
            },
            this);
        const int64_t ms = now_ns() / 1000000;
        for (Timer& t : timers_) {
            if (t.expire_ms >= 0 && t.expire_ms <= ms) {
                // Disarmed before the callback runs, so a callback that arms the timer again
                // through timer_mod keeps its new deadline.
                t.expire_ms = -1;
                t.cb(t.opaque);
            }
        }
        while (!rx_.empty()) {
            // Moved out of the queue before delivery, because deliver may lead the card to send
            // and so add replies to rx_. The loop picks those up too.
            std::vector<uint8_t> f = std::move(rx_.front());
            rx_.pop_front();
            deliver(f.data(), f.size());
        }
    }
    std::string describe() const override { return "user-mode network 10.0.2.0/24"; }

private:
    struct Timer {
        SlirpTimerCb cb;
        void* opaque;
        int64_t expire_ms;
    };
    // Host monotonic time, not emulated time. The library's clock and the expiry check in poll
    // must share it, since timer deadlines are computed from what clock_get_ns returned.
    static int64_t now_ns() {
        using namespace std::chrono;
        return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    }
    Slirp* slirp_ = nullptr;
    FragmentOrder order_;
    std::deque<std::vector<uint8_t>> rx_;
    // A list, because the addresses of its entries are the library's timer handles and must
    // survive other timers coming and going.
    std::list<Timer> timers_;
    std::vector<struct pollfd> fds_;
};
#endif

std::string dump_path;
std::unique_ptr<PcapDump> dump;

}  // namespace

// Forwards given with a backend that cannot honour them are an error, not silently dropped. An
// empty description counts as "none".
std::unique_ptr<NetBackend> make_net_backend(const std::string& desc, const std::vector<std::string>& forwards,
                                             std::string& err) {
    if (desc.empty() || desc == "none") {
        if (!forwards.empty()) {
            err = "hostfwd needs net=user";
            return nullptr;
        }
        return std::make_unique<NoBackend>();
    }
    if (desc.rfind("tap:", 0) == 0) {
        if (!forwards.empty()) {
            err = "hostfwd needs net=user";
            return nullptr;
        }
        auto t = std::make_unique<TapBackend>();
        if (!t->open(desc.substr(4), err)) return nullptr;
        return t;
    }
    if (desc == "user") {
#ifdef TAMRO_HAVE_SLIRP
        auto s = std::make_unique<SlirpBackend>();
        if (!s->open(forwards, err)) return nullptr;
        return s;
#else
        err = "net=user needs libslirp, which this emulator was built without";
        return nullptr;
#endif
    }
    err = "net '" + desc + "' is none of none, user, tap:IFNAME";
    return nullptr;
}

// Truncates an existing file, then writes the 24-byte global header: magic for microsecond stamps,
// version 2.4, two zero fields, a snapshot length of 65535 and the link type.
bool PcapDump::open(const std::string& path, std::string& err) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) {
        err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const uint32_t hdr[6] = {0xa1b2c3d4u, 2u | (4u << 16), 0, 0, 65535, 1};
    std::fwrite(hdr, sizeof hdr, 1, f_);
    std::fflush(f_);
    return true;
}

void PcapDump::write(const uint8_t* frame, size_t len, uint64_t ns) {
    if (!f_) return;
    // Splits the time into seconds and microseconds: 1500000000 ns becomes 1 and 500000. The two
    // lengths are equal because frames are stored whole.
    const uint32_t rec[4] = {uint32_t(ns / 1000000000u), uint32_t(ns % 1000000000u / 1000u), uint32_t(len),
                             uint32_t(len)};
    std::fwrite(rec, sizeof rec, 1, f_);
    std::fwrite(frame, 1, len, f_);
    // Flushed per frame, so the file is complete up to the last frame even if the emulator is
    // killed.
    std::fflush(f_);
}

PcapDump::~PcapDump() {
    if (f_) std::fclose(f_);
}

void set_net_dump_path(const std::string& path) { dump_path = path; }

// Null with err untouched means no dump was asked for; null with err set means the file could not
// be opened, and the next call tries again. Once open, the file is shared by later callers and a
// changed path has no effect. The pointer stays owned here.
PcapDump* net_dump(std::string& err) {
    if (dump_path.empty()) return nullptr;
    if (!dump) {
        auto d = std::make_unique<PcapDump>();
        if (!d->open(dump_path, err)) return nullptr;
        dump = std::move(d);
    }
    return dump.get();
}

}  // namespace emu
