/*
 * Holds back IPv4 fragments until their datagram is covered without a gap, and passes other
 * Ethernet frames straight through. A fragment's header is checked first, then stale datagrams are
 * aged out, and the frame is filed by datagram and offset. The running byte total must match the
 * frames held, so storing, replacing and dropping all adjust it. There is no timer: stale
 * datagrams go only when a further valid fragment arrives.
 */
#include "devices/frag_order.h"

#include <algorithm>
#include <iterator>

namespace emu {

namespace {

constexpr size_t kEthHeader = 14;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// With the checksum field included, the ones' complement sum of an intact header folds to 0xffff.
// hlen must be even and lie within the frame.
bool header_sum_ok(const uint8_t* h, size_t hlen) {
    uint32_t sum = 0;
    for (size_t i = 0; i < hlen; i += 2) sum += be16(h + i);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

}  // namespace

void FragmentOrder::drop(std::map<Key, Datagram>::iterator it) {
    bytes_ -= it->second.bytes;
    dropped_ += it->second.pieces.size();
    pending_.erase(it);
}

std::vector<FragmentOrder::Frame> FragmentOrder::take(const uint8_t* frame, size_t len, int64_t now_ms) {
    std::vector<Frame> out;
    if (len < kEthHeader + 20 || be16(frame + 12) != 0x0800) {
        out.emplace_back(frame, frame + len);
        return out;
    }
    const uint8_t* ip = frame + kEthHeader;
    const uint16_t flags = be16(ip + 6);
    const int offset = (flags & 0x1fff) * 8;
    const bool more = flags & 0x2000;
    if (!more && offset == 0) {
        out.emplace_back(frame, frame + len);
        return out;
    }
    const size_t hlen = size_t(ip[0] & 15) * 4;
    const size_t total = be16(ip + 2);
    // The length tests must precede the checksum, which reads hlen bytes. A frame longer than
    // total is accepted, since Ethernet pads short frames.
    if (ip[0] >> 4 != 4 || hlen < 20 || total < hlen || total > len - kEthHeader || !header_sum_ok(ip, hlen) ||
        (more && (total - hlen) % 8) || offset + (total - hlen) > 65535) {
        ++dropped_;
        return out;
    }

    for (auto it = pending_.begin(); it != pending_.end();) {
        // Erasing invalidates the iterator, so the successor is taken before drop.
        auto next = std::next(it);
        if (now_ms - it->second.since_ms > kMaxWaitMs) drop(it);
        it = next;
    }
    const Key key{be32(ip + 12), be32(ip + 16), be16(ip + 4), ip[9]};
    auto it = pending_.find(key);
    if (it == pending_.end()) {
        while (!pending_.empty() && (pending_.size() >= kMaxDatagrams || bytes_ + len > kMaxBytes)) {
            auto oldest = pending_.begin();
            for (auto j = pending_.begin(); j != pending_.end(); ++j)
                if (j->second.since_ms < oldest->second.since_ms) oldest = j;
            drop(oldest);
        }
        it = pending_.emplace(key, Datagram{}).first;
        // Set by the first piece only, so later pieces do not extend the wait.
        it->second.since_ms = now_ms;
    }
    Datagram& d = it->second;
    Frame& slot = d.pieces[offset];
    // A new slot is empty and subtracts nothing; a repeat gives back its old size first.
    d.bytes -= slot.size();
    bytes_ -= slot.size();
    slot.assign(frame, frame + len);
    d.bytes += len;
    bytes_ += len;
    if (!more) {
        d.end = offset + int(total - hlen);
        d.last = offset;
    }
    if (bytes_ > kMaxBytes) {
        drop(it);
        return out;
    }

    // Whole when the pieces cover [0, end) with no gap. The last piece goes
    // last, the only one without more-fragments handed on: the library
    // cannot finish the datagram before it, so nothing comes after.
    if (d.end < 0) return out;
    int covered = 0;
    for (const auto& [off, f] : d.pieces) {
        const uint8_t* h = f.data() + kEthHeader;
        if (off != d.last && !(be16(h + 6) & 0x2000)) continue;
        if (off >= d.end) break;
        if (off > covered) return out;
        // With a 20-byte header, offset 0 and total 1500 cover up to 1480, so the next piece must
        // start at 1480 or below.
        covered = std::max(covered, off + int(be16(h + 2)) - int(h[0] & 15) * 4);
    }
    if (covered < d.end) return out;
    for (auto& [off, f] : d.pieces)
        if (off != d.last && (be16(f.data() + kEthHeader + 6) & 0x2000)) out.push_back(std::move(f));
    out.push_back(std::move(d.pieces[d.last]));
    bytes_ -= d.bytes;
    pending_.erase(it);
    return out;
}

}  // namespace emu
