#pragma once
// The IPv4 fragments the handheld sends into the user-mode network, held
// until their datagram is whole and then handed on in offset order.
// libslirp 4.7 crashes on the last fragment of a datagram when it is the
// first one it sees, and a sender may well send the last one first.
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace emu {

class FragmentOrder {
public:
    using Frame = std::vector<uint8_t>;
    // Bounds on what is held: datagrams, bytes, and how long one may wait.
    static constexpr size_t kMaxDatagrams = 64;
    static constexpr size_t kMaxBytes = 256 * 1024;
    static constexpr int64_t kMaxWaitMs = 30000;

    // The frames to hand on now, in order: a frame that is no IPv4
    // fragment at once; a fragment nothing (held), or its whole datagram's
    // fragments when it completes it. A fragment with a broken header is
    // dropped.
    std::vector<Frame> take(const uint8_t* frame, size_t len, int64_t now_ms);

    size_t held_datagrams() const { return pending_.size(); }
    size_t held_bytes() const { return bytes_; }
    uint64_t dropped() const { return dropped_; }

private:
    // source, destination, identification, protocol
    using Key = std::tuple<uint32_t, uint32_t, uint16_t, uint8_t>;
    struct Datagram {
        std::map<int, Frame> pieces;  // by offset; a repeat replaces
        int end = -1;                 // from the last piece, once seen
        int last = -1;                // that piece's offset
        int64_t since_ms = 0;
        size_t bytes = 0;
    };
    void drop(std::map<Key, Datagram>::iterator it);

    std::map<Key, Datagram> pending_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace emu
