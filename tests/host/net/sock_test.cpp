// The sock's user lock: what release_sock hands to the protocol, in what
// order and with soft interrupts in what state, when segments come from the
// soft interrupt while the backlog drains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "tests/host/seam/seam.h"
#include "host_names.h"
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/sock.h>
#include <tamro/softirq.h>

namespace {
// What happens while the calling task sleeps, and the bottom-half count it
// slept with.
std::function<void()> while_asleep;
std::vector<unsigned> slept_with_bh;
std::vector<unsigned> wake_modes;
} // namespace

// What the user lock calls of the rest of the system; the rest of the
// sock's common part is not run here.
extern "C" {
unsigned int local_irq_count, local_bh_count;
volatile unsigned long jiffies;
void schedule(void)
{
    slept_with_bh.push_back(local_bh_count);
    if (while_asleep)
        while_asleep();
}
long schedule_timeout(long)
{
    ADD_FAILURE() << "no timed sleeps here";
    return 0;
}
void __wake_up(wait_queue_head*, unsigned int mode)
{
    wake_modes.push_back(mode);
}
void init_waitqueue_head(wait_queue_head* head)
{
    head->task_list.next = head->task_list.prev = &head->task_list;
}
void add_wait_queue(wait_queue_head* head, wait_queue_entry* e)
{
    add_wait_queue_tail(head, e);
}
void add_wait_queue_tail(wait_queue_head* head, wait_queue_entry* e)
{
    e->task_list.prev = head->task_list.prev;
    e->task_list.next = &head->task_list;
    head->task_list.prev->next = &e->task_list;
    head->task_list.prev = &e->task_list;
}
void remove_wait_queue(wait_queue_head*, wait_queue_entry* e)
{
    e->task_list.prev->next = e->task_list.next;
    e->task_list.next->prev = e->task_list.prev;
}
void* kmalloc(unsigned long, int) { return nullptr; }
void kfree(const void*) {}
void kfree_s(const void*, unsigned long) {}
kmem_cache* kmem_cache_create(const char*, unsigned long, unsigned long, unsigned long, kmem_ctor_t, kmem_ctor_t)
{
    return nullptr;
}
void* kmem_cache_alloc(kmem_cache*, int) { return nullptr; }
void kmem_cache_free(kmem_cache*, void*) {}
sk_buff* alloc_skb(unsigned int, int) { return nullptr; }
void __kfree_skb(sk_buff*) {}
void add_timer(kernel_timer*) {}
bool capable(int) { return false; }
net_device* __dev_get_by_name(const char*) { return nullptr; }
int sock_wake_async(socket*, int, int) { return 0; }
}

namespace {

struct delivery {
    unsigned id;
    unsigned bh_count;
    int users;
};

std::vector<delivery> delivered;
// Segments, numbered (in len) by their arrival.
std::vector<sk_buff*> made;
unsigned next_id;
// Deliveries (by number) during which the protocol opens soft interrupts
// to copy to user memory, and how many segments the soft interrupt then
// brings.
std::vector<unsigned> copy_during;
unsigned arrivals_per_copy;

sk_buff* new_segment()
{
    auto* skb = static_cast<sk_buff*>(std::calloc(1, sizeof(sk_buff)));
    skb->len = ++next_id;
    made.push_back(skb);
    return skb;
}

// The receive soft interrupt as TCP's receive runs it: an owned sock gets
// the segment on its backlog. It runs only where soft interrupts are open.
void soft_interrupt(sock* sk)
{
    if (local_bh_count)
        return;
    local_bh_disable();
    for (unsigned i = 0; i < arrivals_per_copy; i++) {
        sk_buff* skb = new_segment();
        if (sk->lock.users)
            sk_add_backlog(sk, skb);
    }
    local_bh_enable();
}

int protocol_rcv(sock* sk, sk_buff* skb)
{
    EXPECT_EQ(skb->next, nullptr);
    delivered.push_back({skb->len, local_bh_count, sk->lock.users});
    for (unsigned c : copy_during) {
        if (c == skb->len) {
            local_bh_enable();
            soft_interrupt(sk);
            local_bh_disable();
        }
    }
    return 0;
}

sock* new_owned_sock()
{
    seam::reset();
    local_bh_count = 0;
    delivered.clear();
    next_id = 0;
    auto* sk = static_cast<sock*>(std::calloc(1, sizeof(sock)));
    sk->backlog_rcv = protocol_rcv;
    init_waitqueue_head(&sk->lock.wq);
    lock_sock(sk);
    return sk;
}

void free_sock(sock* sk)
{
    for (auto* p : made)
        std::free(p);
    made.clear();
    std::free(sk);
}

struct drain_case {
    const char* what;
    unsigned queued;                 // on the backlog when the owner releases
    std::vector<unsigned> copy_during;
    unsigned arrivals_per_copy;
    unsigned total;                  // segments the protocol must see
};

TEST(SockLock, ReleaseRunsTheBacklogInArrivalOrderWithSoftInterruptsHeldOff)
{
    const drain_case cases[] = {
        {"backlog only", 3, {}, 0, 3},
        {"one arrives during the first copy", 3, {1}, 1, 4},
        {"two arrive during the last copy", 3, {3}, 2, 5},
        {"arrivals during a late arrival's copy", 2, {1, 3}, 1, 4},
        {"a copy with nothing arriving", 2, {2}, 0, 2},
    };
    for (const drain_case& c : cases) {
        SCOPED_TRACE(c.what);
        sock* sk = new_owned_sock();
        copy_during = c.copy_during;
        arrivals_per_copy = c.arrivals_per_copy;
        for (unsigned i = 0; i < c.queued; i++)
            sk_add_backlog(sk, new_segment());
        release_sock(sk);

        ASSERT_EQ(delivered.size(), c.total);
        for (unsigned i = 0; i < c.total; i++) {
            EXPECT_EQ(delivered[i].id, i + 1);
            EXPECT_EQ(delivered[i].bh_count, 1u) << "segment " << i + 1;
            EXPECT_EQ(delivered[i].users, 1);
        }
        EXPECT_EQ(sk->backlog.head, nullptr);
        EXPECT_EQ(sk->backlog.tail, nullptr);
        EXPECT_EQ(sk->lock.users, 0);
        EXPECT_EQ(local_bh_count, 0u);
        free_sock(sk);
    }
}

// A second process wanting the lock sleeps with soft interrupts open, so
// that segments still reach the owner's backlog; the owner's release runs
// them and hands the lock on.
TEST(SockLock, AWaiterSleepsWithSoftInterruptsOpenAndGetsTheLockOnRelease)
{
    sock* sk = new_owned_sock();
    copy_during = {};
    arrivals_per_copy = 1;
    task_struct waiter{};
    seam::current_task = &waiter;
    slept_with_bh.clear();
    wake_modes.clear();
    sk_add_backlog(sk, new_segment());
    while_asleep = [sk] {
        soft_interrupt(sk);
        release_sock(sk);
    };
    lock_sock(sk);
    while_asleep = nullptr;

    EXPECT_EQ(slept_with_bh, std::vector<unsigned>{0});
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].id, 2u);
    EXPECT_EQ(delivered[1].bh_count, 1u);
    EXPECT_EQ(wake_modes, std::vector<unsigned>{WAKE_ANY_ONE});
    EXPECT_EQ(sk->lock.users, 1);
    EXPECT_EQ(local_bh_count, 0u);
    EXPECT_EQ(waiter.state, TASK_RUNNING);
    release_sock(sk);
    seam::current_task = nullptr;
    free_sock(sk);
}

} // namespace
