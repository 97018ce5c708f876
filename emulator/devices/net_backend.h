// Where an emulated Ethernet card's frames go: nowhere, a host tap device,
// or a user-mode network stack (libslirp) with host port forwards; and the
// pcap file that records every frame in and out.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace emu {

class NetBackend {
public:
    virtual ~NetBackend() = default;
    // A frame the card put on the wire.
    virtual void send(const uint8_t* frame, size_t len) = 0;
    // Hands every frame the host side has ready to deliver; never waits.
    virtual void poll(const std::function<void(const uint8_t*, size_t)>& deliver) = 0;
    // Whether poll can ever deliver anything (the card then polls it).
    virtual bool live() const { return true; }
    virtual std::string describe() const = 0;
};

// DESC: "none", "user" or "tap:IFNAME"; forwards are "tcp:HOSTPORT-:GUESTPORT"
// or "udp:HOSTPORT-:GUESTPORT" (user only). Null with err set when it cannot be made.
std::unique_ptr<NetBackend> make_net_backend(const std::string& desc, const std::vector<std::string>& forwards,
                                             std::string& err);

// A pcap file (link type Ethernet) with emulated time stamps.
class PcapDump {
public:
    bool open(const std::string& path, std::string& err);
    void write(const uint8_t* frame, size_t len, uint64_t ns);
    ~PcapDump();

private:
    std::FILE* f_ = nullptr;
};

// The file every card's frames go to (`--net-dump`), opened on first use.
void set_net_dump_path(const std::string& path);
PcapDump* net_dump(std::string& err);

}  // namespace emu
