// The world the RPC layer runs in on the host: a clock with the timer
// wheel's three calls, allocation counts, a process, and kernel sockets
// whose sends are recorded and whose receives come from scripts.
#ifndef TESTS_HOST_RPC_WORLD_H
#define TESTS_HOST_RPC_WORLD_H

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/host/host_names.h"
#include <tamro/sched.h>
#include <tamro/sock.h>
#include <tamro/sunrpc/clnt.h>

namespace rpcw {

struct fake_socket {
    socket sock{};
    struct sock sk{};
    proto_ops ops{};
    std::vector<std::string> sent;       // each sendmsg's bytes
    std::vector<sockaddr_in> sent_to;    // and where to
    size_t seen = 0;                     // sends a scripted server has answered
    std::deque<std::string> stream;      // what recvmsg hands out, a chunk per read at most
    std::deque<int> send_results;        // scripted sendmsg results (else all bytes)
    int bound_port = 0;                  // host order
    int connect_result = 0;
    bool released = false;
};

extern std::vector<fake_socket*> sockets;
extern std::deque<sk_buff*> datagrams;   // skb_recv_datagram's queue
extern long allocs_live;
extern int schedules;
// Runs inside schedule() and the sleeps: where a test lets time pass or
// answers a call.
extern std::function<void()> on_schedule;
extern std::function<int(fake_socket&, const std::string&)> on_send; // a result, or -1000: all sent

void reset();
task_struct& proc();
// jiffies moves one tick at a time, running the timers that come due.
void advance(unsigned long ticks);
// The next pending timer's expiry, or 0 when none.
unsigned long next_timer();
// A received UDP datagram as the UDP layer queues it: IP source address and
// port (network order), the payload, and the sum the layer leaves.
sk_buff* udp_skb(u32 saddr, u16 sport, const std::string& payload, bool verified, bool bad_sum = false);
void free_skbs();

std::string hex(const void* p, size_t n);
std::string unhex(const std::string& h);
// Runs the libtirpc reference encoder with these arguments.
std::string tirpc(const std::string& args);
} // namespace rpcw

#endif
