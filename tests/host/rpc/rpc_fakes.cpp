// The host world of the RPC suite (rpc_world.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "rpc_world.h"
#include "tests/host/seam/seam.h"
#include <abi/errno.h>
#include <abi/ioctls.h>
#include <asm/checksum.h>
#include <tamro/proc_fs.h>
#include <tamro/sysctl.h>
#include <tamro/utsname.h>

// The kernel library's sum, under its host name.
extern "C" u32 kl_csum_partial(const void* buf, int len, u32 sum);

namespace rpcw {
// Each entry is owned here from sock_create() until reset(). sock_release() only sets a flag, so a
// test can still read what a released socket sent.
std::vector<fake_socket*> sockets;
// Borrowed pointers: the buffers belong to skbs, and taking one off this queue does not free it.
std::deque<sk_buff*> datagrams;
long allocs_live;
int schedules;
std::function<void()> on_schedule;
std::function<int(fake_socket&, const std::string&)> on_send;

namespace {
task_struct the_proc;
signal_action_table the_sigs;
// Keyed by expiry, so begin() is the next timer due and several timers can share a tick. A timer
// has at most one entry, and its slot_link is non-null while it is in here.
std::multimap<unsigned long, kernel_timer*> timers;
std::vector<sk_buff*> skbs;
proc_entry proc_entries[16];
int proc_used;

// Searches by pointer, not by t->expires, because a caller of add_timer() may already have written
// a new expiry that no longer matches the key.
void unlink_timer(kernel_timer* t)
{
    for (auto it = timers.begin(); it != timers.end(); ++it)
        if (it->second == t) {
            // The erase invalidates the iterator, so the loop has to end here.
            timers.erase(it);
            break;
        }
    t->slot_link = nullptr;
}
} // namespace

void reset()
{
    seam::reset();
    for (auto* s : sockets)
        delete s;
    sockets.clear();
    // The queue may still point at these buffers, so it is emptied right after they are freed.
    free_skbs();
    datagrams.clear();
    timers.clear();
    allocs_live = 0;
    schedules = 0;
    on_schedule = nullptr;
    on_send = nullptr;
    // A fresh task loses its pid, signal table and address limit, so those are filled in again
    // afterwards.
    the_proc = task_struct{};
    the_proc.pid = 42;
    the_sigs = signal_action_table{};
    the_proc.sig = &the_sigs;
    the_proc.thread.addr_limit = KERNEL_ADDR_LIMIT;
    seam::current_task = &the_proc;
    jiffies = 1000;
    xtime.tv_sec = 0x1234;
    strcpy(system_utsname.nodename, "quelt");
    proc_used = 0;
}

task_struct& proc()
{
    return the_proc;
}

// Stepping by single ticks lets a handler see the jiffies value it was due at. From 1000,
// advance(5) runs a timer set for 1003 with jiffies at 1003, and if that handler re-arms for 1005
// it runs again in the same call.
void advance(unsigned long ticks)
{
    for (unsigned long i = 0; i < ticks; i++) {
        jiffies = jiffies + 1;
        // begin() is read afresh on each pass because a handler may add or delete timers.
        while (!timers.empty() && time_reached(jiffies, timers.begin()->first)) {
            kernel_timer* t = timers.begin()->second;
            // The timer is off the list and no longer pending before its function runs, so the
            // function may re-arm it or free it. Nothing here touches the timer after the call.
            timers.erase(timers.begin());
            t->slot_link = nullptr;
            t->function(t->data);
        }
    }
}

unsigned long next_timer()
{
    return timers.empty() ? 0 : timers.begin()->first;
}

// Builds one zeroed block: 20 bytes of IP header, 8 of UDP header, then the payload. skb->data
// starts at the UDP header, so len is the payload plus 8.
sk_buff* udp_skb(u32 saddr, u16 sport, const std::string& payload, bool verified, bool bad_sum)
{
    auto* skb = (sk_buff*)calloc(1, sizeof(sk_buff));
    size_t n = 20 + 8 + payload.size();
    // The four spare bytes keep data[28] inside the block even when the payload is empty.
    auto* data = (unsigned char*)calloc(1, n + 4);
    skb->head = data;
    skb->network_hdr = data;
    skb->transport_hdr = data + 20;
    skb->data = data + 20;
    skb->len = (u32)(8 + payload.size());
    memcpy(data + 12, &saddr, 4);
    memcpy(data + 20, &sport, 2);
    memcpy(data + 28, payload.data(), payload.size());
    skb->csum_state = verified ? 2 : 0;
    // The layer leaves the pseudo-header's sum; a header check of 0 is
    // made to complement the payload so the whole folds to zero.
    u32 sum = kl_csum_partial(data + 20, (int)skb->len, 0);
    // The check field is still zero while the sum is taken. A sum that folds to 0x1234 gives a
    // check of 0xedcb; together they make 0xffff, which complements to 0.
    u16 fix = csum_fold(sum);
    memcpy(data + 26, &fix, 2);
    // The flip comes after the check is stored, so the two no longer agree.
    if (bad_sum)
        data[28] ^= 0x40;
    skb->csum = 0;
    skb->users = 1;
    skbs.push_back(skb);
    return skb;
}

void free_skbs()
{
    for (auto* s : skbs) {
        free(s->head);
        free(s);
    }
    skbs.clear();
}

std::string hex(const void* p, size_t n)
{
    std::string s;
    char b[3];
    // The unsigned cast matters: a signed 0x80 would print as ffffff80 and be cut to "ff" by the
    // three-byte buffer.
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", ((const unsigned char*)p)[i]);
        s += b;
    }
    return s;
}

std::string unhex(const std::string& h)
{
    std::string s;
    // An odd last digit is dropped, so "4a6" gives the single byte 0x4a.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += (char)strtoul(h.substr(i, 2).c_str(), nullptr, 16);
    return s;
}

// Returns the first line of the command's output, up to 8191 characters, or "" when the command
// cannot be started or prints nothing.
std::string tirpc(const std::string& args)
{
    std::string cmd = std::string(TIRPC_REF) + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char line[8192] = "";
    if (!fgets(line, sizeof(line), p))
        line[0] = 0;
    pclose(p);
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Gets from the kernel's socket pointer back to its record by address. The callers use the result
// unchecked, so they must be given sockets that sock_create() made.
fake_socket* find(socket* s)
{
    for (auto* f : sockets)
        if (&f->sock == s)
            return f;
    return nullptr;
}
} // namespace rpcw

using namespace rpcw;

static int fake_bind(socket* s, sockaddr* addr, int)
{
    auto* f = find(s);
    int port = rpc_ntohs(((sockaddr_in*)addr)->sin_port);
    // Ports 800 and 799 are taken, as by other programs.
    if (port >= 799)
        return -EADDRINUSE;
    // Recorded only on success: a caller trying 800, 799 and 798 in turn ends with 798 here.
    f->bound_port = port;
    return 0;
}

static int fake_ioctl(socket* s, unsigned int cmd, unsigned long arg)
{
    if (cmd != FIONREAD)
        return -EINVAL;
    // Counts the bytes of all waiting chunks, although one sock_recvmsg() takes from the first
    // only. Chunks of 4 and 508 bytes report 512.
    int n = 0;
    for (auto& c : find(s)->stream)
        n += (int)c.size();
    *(int*)arg = n;
    return 0;
}

static int fake_connect(socket* s, sockaddr*, int, int)
{
    return find(s)->connect_result;
}

extern "C" {
volatile unsigned long jiffies;
time_val xtime;
unsigned int local_irq_count, local_bh_count;
new_utsname system_utsname;

void* kmalloc(unsigned long size, int)
{
    // reset() zeroes this count without freeing anything, so a block that outlives a reset takes
    // it below zero when freed.
    allocs_live++;
    return malloc(size);
}
void kfree(const void* p)
{
    if (p)
        allocs_live--;
    free(const_cast<void*>(p));
}

void add_timer(kernel_timer* t)
{
    mod_timer(t, t->expires);
}
// Returns 1 if the timer was already pending, else 0. slot_link serves as the pending flag, so a
// new timer must come with it null.
int mod_timer(kernel_timer* t, unsigned long expires)
{
    int was = t->slot_link != nullptr;
    if (was)
        unlink_timer(t);
    t->expires = expires;
    t->slot_link = (kernel_timer**)t; // pending
    timers.emplace(expires, t);
    return was;
}
int del_timer(kernel_timer* t)
{
    if (!t->slot_link)
        return 0;
    unlink_timer(t);
    return 1;
}

void init_waitqueue_head(wait_queue_head* h)
{
    h->lock = 0;
    list_init(&h->task_list);
    h->magic = &h->magic;
    h->creator = nullptr;
}
void add_wait_queue(wait_queue_head* h, wait_queue_entry* e)
{
    __add_wait_queue(h, e);
}
void remove_wait_queue(wait_queue_head*, wait_queue_entry* e)
{
    __remove_wait_queue(e);
}
void __wake_up(wait_queue_head*, unsigned int) {}

// Returns to the waiter at once. Whatever the waiter is waiting for has to be brought about by
// on_schedule, and the count runs on until reset().
void schedule(void)
{
    // A wait that nothing in the test will end.
    if (++schedules > 100000)
        throw std::runtime_error("waits forever");
    if (on_schedule)
        on_schedule();
}
// Reports the whole timeout as used up, yet jiffies moves only if on_schedule moves it.
long schedule_timeout(long ticks)
{
    schedule();
    return 0;
}
void sleep_on(wait_queue_head*)
{
    schedule();
}
void interruptible_sleep_on(wait_queue_head*)
{
    schedule();
}
long sleep_on_timeout(wait_queue_head*, long)
{
    schedule();
    return 0;
}

void recalc_sigpending(task_struct* t) {}
void flush_signals(task_struct* t)
{
    t->sigpending = 0;
}
int kill_proc(pid_t, int, int)
{
    return 0;
}
int kernel_thread(int (*)(void*), void*, unsigned long)
{
    return -ENOSYS;
}
void exit_files(task_struct*) {}
void exit_mm(task_struct*) {}

void __down(semaphore*) {}
void __up(semaphore*) {}
int __down_interruptible(semaphore*)
{
    return 0;
}
int __down_trylock(semaphore*)
{
    return 0;
}
void __sem_bad_magic(void*, void*) {}

// The sock and the operations live inside the fake, so these pointers hold until reset() deletes
// it. Operations other than bind, connect and ioctl stay null.
int sock_create(int family, int type, int protocol, socket** res)
{
    auto* f = new fake_socket;
    f->sock.sk = &f->sk;
    f->sock.ops = &f->ops;
    f->sock.type = (u16)type;
    f->sk.type = (u16)type;
    f->sk.sndbuf = 65536;
    f->ops.bind = fake_bind;
    f->ops.connect = fake_connect;
    f->ops.ioctl = fake_ioctl;
    sockets.push_back(f);
    *res = &f->sock;
    return 0;
}
socket* sock_alloc(void)
{
    socket* s;
    sock_create(PF_INET, SOCK_STREAM, 6, &s);
    return s;
}
int net_ratelimit(void)
{
    return 1;
}
void sock_release(socket* s)
{
    find(s)->released = true;
}
// Joins the pieces into one string and lets on_send override the result. If it returns 16 for a
// 40-byte send, the first 16 bytes are recorded and 16 is returned; a negative result records
// nothing.
int sock_sendmsg(socket* s, msghdr* m, int len)
{
    auto* f = find(s);
    std::string bytes;
    for (unsigned i = 0; i < m->msg_iovlen; i++)
        bytes.append((const char*)m->msg_iov[i].iov_base, m->msg_iov[i].iov_len);
    int result = (int)bytes.size();
    if (on_send) {
        int r = on_send(*f, bytes);
        if (r != -1000)
            result = r;
    }
    if (result > 0)
        bytes.resize((size_t)result);
    if (result >= 0) {
        f->sent.push_back(bytes);
        // Pushed together with sent, so the same index serves both; a send without an address
        // stores a zeroed one.
        f->sent_to.push_back(m->msg_name ? *(sockaddr_in*)m->msg_name : sockaddr_in{});
    }
    return result;
}
// Hands out bytes from the front chunk only. Asking for 4 bytes of a 14-byte chunk returns 4 and
// leaves 10 for the next call.
int sock_recvmsg(socket* s, msghdr* m, int len, int)
{
    auto* f = find(s);
    if (f->stream.empty())
        return -EAGAIN;
    std::string& chunk = f->stream.front();
    size_t n = std::min(chunk.size(), (size_t)len);
    size_t done = 0;
    for (unsigned i = 0; i < m->msg_iovlen && done < n; i++) {
        size_t take = std::min(n - done, (size_t)m->msg_iov[i].iov_len);
        memcpy(m->msg_iov[i].iov_base, chunk.data() + done, take);
        done += take;
    }
    chunk.erase(0, done);
    // Used-up chunks are removed, so an empty stream means that everything was read.
    if (chunk.empty())
        f->stream.pop_front();
    return (int)done;
}
// One queue serves all sockets, and err is written only when that queue is empty.
sk_buff* skb_recv_datagram(struct sock*, unsigned int, int, int* err)
{
    if (datagrams.empty()) {
        *err = -EAGAIN;
        return nullptr;
    }
    sk_buff* s = datagrams.front();
    datagrams.pop_front();
    return s;
}
void skb_free_datagram(struct sock*, sk_buff*) {}

ctl_table_header* register_sysctl_table(ctl_table*, int)
{
    return nullptr;
}
void unregister_sysctl_table(ctl_table_header*) {}

proc_entry* proc_mkdir(const char* name, proc_entry*)
{
    // Slots are reused in turn: the seventeenth entry since reset() overwrites the first.
    proc_entry* e = &proc_entries[proc_used++ % 16];
    *e = proc_entry{};
    e->name = name;
    return e;
}
proc_entry* create_proc_entry(const char* name, mode_t, proc_entry*)
{
    return proc_mkdir(name, nullptr);
}
void remove_proc_entry(const char*, proc_entry*) {}
}
