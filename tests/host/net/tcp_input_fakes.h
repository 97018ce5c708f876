// The fakes around inet/tcp_input.cpp and the records a test builds with them.
#ifndef TESTS_HOST_NET_TCP_INPUT_FAKES_H
#define TESTS_HOST_NET_TCP_INPUT_FAKES_H

#include "tests/host/host_names.h"
#include <tamro/tcp.h>

namespace tcpfake {

struct calls {
    int acks_now = 0, acks_delayed = 0, retransmits = 0, fack_rexmits = 0, rexmit_walks = 0;
    int pushes = 0, data_ready = 0, closed = 0, option_parses = 0, ratelimit_asks = 0, synacks = 0;
    int timer_kind = 0;
    unsigned long timer_ticks = 0;
    int time_wait_state = 0, time_wait_timeo = 0;
    int sigurg_proc = 0, sigurg_pg = 0, last_signal = 0;
    sk_buff* last_retransmitted = nullptr;
};
extern calls did;
// net_ratelimit says yes this many more times.
extern int ratelimit_budget;

void reset();
u32 net_counter(int c);
u32 tcp_counter(int c);

// An established sock with an empty tcb as a fresh connection has it.
sock* new_sock();
void free_sock(sock* sk);

// A received segment: header (doff words) and len payload bytes, data at the
// header, control block filled as the receive entry fills it.
sk_buff* segment(u32 seq, u32 len, u8 flags, u32 ack = 0, u16 window = 0, int doff = 5);

// A segment of ours, in flight on the write queue.
sk_buff* sent_segment(sock* sk, u32 seq, u32 len, u32 sent_at);

} // namespace tcpfake

#endif
