// Request queues and the elevator on the host (kernel/block/ll_rw_blk.cpp,
// kernel/block/elevator.cpp): sequences of submitted buffers on a plugged
// queue, and the requests they leave, in queue order; the end-of-device
// check; completion buffer by buffer; the elevator's own placement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/seam/seam.h"
#include <abi/errno.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/kernel_stat.h>
#include <tamro/wait.h>

// What the block layer calls of its neighbours.
extern "C" {
kernel_stat kstat;
int refiled;
void refile_buffer(buffer_head*) { refiled++; }
void schedule(void) { ADD_FAILURE() << "a submission slept"; }
void add_wait_queue_tail(wait_queue_head*, wait_queue_entry*) {}
void remove_wait_queue(wait_queue_head*, wait_queue_entry*) {}
void __wake_up(wait_queue_head*, unsigned int) {}
void __run_task_queue(task_queue* q)
{
    task_queue_entry* e = *q;
    *q = nullptr;
    while (e) {
        task_queue_entry* next = e->next;
        e->sync = 0;
        e->routine(e->data);
        e = next;
    }
}
const char* bdevname(kdev_t) { return "hd"; }
const char* kdevname(kdev_t) { return "03:00"; }
void __up(semaphore*) {}
void __sem_bad_magic(void*, void*) { ADD_FAILURE() << "semaphore magic"; }
int ide_init(void) { return 0; }
int rd_init(void) { return 0; }
int loop_init(void) { return 0; }
}

namespace {

constexpr int MAJ = 3;

struct submission {
    int rw;               // READ, WRITE
    unsigned long sector; // 2 sectors per buffer
    int mem;              // buffer slot in memory; contiguous slots continue a segment
};

struct want_rq {
    int cmd;
    unsigned long sector, nr_sectors;
    unsigned long segments;
    int buffers;
};

std::vector<int> completed; // slot numbers, in completion order
int request_fn_calls;

void end_io(buffer_head* bh, int uptodate)
{
    completed.push_back(uptodate ? (int)(long)bh->b_dev_id : -1 - (int)(long)bh->b_dev_id);
    bh->b_state &= ~(1UL << BH_Lock);
}

struct QueueFixture : ::testing::Test {
    request_queue* q;
    static inline char memory[200 * 1024];
    buffer_head bhs[200];
    int used = 0;

    void SetUp() override
    {
        seam::set_irqs(true);
        tq_disk = nullptr; // a plugged queue of the last case is left on it
        blk_dev_init();
        q = &blk_dev[MAJ].request_queue;
        blk_init_queue(q, [](request_queue*) { request_fn_calls++; });
        completed.clear();
        request_fn_calls = 0;
        blk_size[MAJ] = nullptr;
    }

    buffer_head* buffer(unsigned long sector, int mem, int rw)
    {
        buffer_head* bh = &bhs[used++];
        *bh = buffer_head{};
        bh->b_size = 1024;
        bh->b_dev = bh->b_rdev = MKDEV(MAJ, 0);
        bh->b_rsector = sector;
        bh->b_blocknr = sector / 2;
        bh->b_data = memory + mem * 1024;
        bh->b_state = (1UL << BH_Lock) | (1UL << BH_Mapped) | (rw == WRITE ? 1UL << BH_Dirty : 0);
        bh->b_end_io = end_io;
        bh->b_dev_id = (void*)(long)mem;
        return bh;
    }

    void submit(const submission& s) { generic_make_request(q, s.rw, buffer(s.sector, s.mem, s.rw)); }

    std::vector<want_rq> queued()
    {
        std::vector<want_rq> out;
        for (list_head* l = q->queue_head.next; l != &q->queue_head; l = l->next) {
            request* rq = (request*)((char*)l - offsetof(request, queue));
            int n = 0;
            for (buffer_head* bh = rq->bh; bh; bh = bh->b_reqnext)
                n++;
            out.push_back({rq->cmd, rq->sector, rq->nr_sectors, rq->nr_segments, n});
        }
        return out;
    }
};

std::string show(const std::vector<want_rq>& v)
{
    std::string s;
    for (auto& r : v)
        s += "{" + std::to_string(r.cmd) + "," + std::to_string(r.sector) + "," + std::to_string(r.nr_sectors) + "," +
             std::to_string(r.segments) + "," + std::to_string(r.buffers) + "} ";
    return s;
}

TEST_F(QueueFixture, SubmissionSequencesAndTheRequestsTheyLeave)
{
    struct Case {
        const char* what;
        std::vector<submission> subs;
        std::vector<want_rq> want;
    } cases[] = {
        {"back merges in one segment", {{WRITE, 0, 0}, {WRITE, 2, 1}, {WRITE, 4, 2}}, {{WRITE, 0, 6, 1, 3}}},
        {"front merges", {{WRITE, 4, 2}, {WRITE, 2, 1}, {WRITE, 0, 0}}, {{WRITE, 0, 6, 1, 3}}},
        {"the gap filled joins the neighbours", {{READ, 0, 0}, {READ, 4, 2}, {READ, 2, 1}}, {{READ, 0, 6, 1, 3}}},
        {"scattered memory adds segments", {{READ, 0, 0}, {READ, 2, 5}, {READ, 4, 9}}, {{READ, 0, 6, 3, 3}}},
        {"reads and writes never merge", {{READ, 0, 0}, {WRITE, 2, 1}}, {{READ, 0, 2, 1, 1}, {WRITE, 2, 2, 1, 1}}},
        {"sorted into the ascending run after the first request",
         {{READ, 0, 0}, {READ, 40, 10}, {READ, 20, 20}},
         {{READ, 0, 2, 1, 1}, {READ, 20, 2, 1, 1}, {READ, 40, 2, 1, 1}}},
        // Nothing goes in front of the first request of a plugged queue; a
        // lower sector starts the next sweep, and later ones sort into it.
        {"sweeps",
         {{READ, 30, 0}, {READ, 40, 10}, {READ, 10, 20}, {READ, 36, 30}, {READ, 4, 40}},
         {{READ, 30, 2, 1, 1}, {READ, 40, 2, 1, 1}, {READ, 4, 2, 1, 1}, {READ, 10, 2, 1, 1}, {READ, 36, 2, 1, 1}}},
        {"with a read pending a write holds at most 4 segments",
         {{READ, 100, 60}, {WRITE, 0, 0}, {WRITE, 2, 2}, {WRITE, 4, 4}, {WRITE, 6, 6}, {WRITE, 8, 8}},
         {{READ, 100, 2, 1, 1}, {WRITE, 0, 8, 4, 4}, {WRITE, 8, 2, 1, 1}}},
    };
    for (const Case& c : cases) {
        SetUp();
        for (const submission& s : c.subs)
            submit(s);
        auto got = queued();
        EXPECT_EQ(show(got), show(c.want)) << c.what;
        EXPECT_TRUE(q->plugged) << c.what;
        EXPECT_EQ(request_fn_calls, 0) << c.what;
        // The elevator's counters agree with the queue.
        int reads = 0, segs = 0;
        for (auto& r : got) {
            reads += r.cmd == READ;
            segs += (int)r.segments;
        }
        EXPECT_EQ(q->elevator.read_pendings, reads) << c.what;
        EXPECT_EQ(q->elevator.nr_segments, segs) << c.what;
        used = 0;
    }
}

TEST_F(QueueFixture, RequestsStopAtMaxSectors)
{
    for (int i = 0; i < 65; i++)
        submit({READ, (unsigned long)(2 * i), i});
    auto got = queued();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].nr_sectors, 128u);
    EXPECT_EQ(got[1].sector, 128u);
    EXPECT_EQ(got[1].nr_sectors, 2u);
}

TEST_F(QueueFixture, TqDiskUnplugsAndTheActiveHeadIsNeverMergedInto)
{
    submit({READ, 0, 0});
    EXPECT_TRUE(q->plugged);
    run_task_queue(&tq_disk);
    EXPECT_FALSE(q->plugged);
    EXPECT_EQ(request_fn_calls, 1);
    // The driver works on the head: a buffer right after it starts a new
    // request, and the request function is asked again.
    submit({READ, 2, 1});
    auto got = queued();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].nr_sectors, 2u);
    EXPECT_EQ(got[1].sector, 2u);
    EXPECT_EQ(request_fn_calls, 2);
}

TEST_F(QueueFixture, BuffersNeedingNoTransferCompleteAtOnce)
{
    static int sizes[256];
    sizes[0] = 8; // KB: sectors 0..15
    blk_size[MAJ] = sizes;
    buffer_head* clean = buffer(0, 0, READ); // a write of a clean buffer
    clean->b_state |= 1UL << BH_Uptodate;
    generic_make_request(q, WRITE, clean);
    buffer_head* fresh = buffer(2, 1, READ);
    fresh->b_state |= 1UL << BH_Uptodate;
    generic_make_request(q, READ, fresh);
    submit({READ, 14, 2}); // the last block: taken
    submit({READ, 16, 3}); // past the end: refused
    EXPECT_EQ(completed, (std::vector<int>{0, 1, -1 - 3}));
    EXPECT_EQ(queued().size(), 1u);
    blk_size[MAJ] = nullptr;
}

TEST_F(QueueFixture, CompletionBufferByBuffer)
{
    submit({READ, 0, 0});
    submit({READ, 2, 1});
    submit({READ, 4, 2});
    request* rq = (request*)((char*)q->queue_head.next - offsetof(request, queue));
    EXPECT_EQ(end_that_request_first(rq, 1, "t"), 1);
    EXPECT_EQ(rq->current_nr_sectors, 2u);
    EXPECT_EQ(rq->buffer, memory + 1024);
    // A failed buffer: the request skips to the next buffer's sector.
    rq->sector = 2;
    rq->nr_sectors = 4;
    EXPECT_EQ(end_that_request_first(rq, 0, "t"), 1);
    EXPECT_EQ(rq->sector, 4u);
    EXPECT_EQ(rq->nr_sectors, 2u);
    EXPECT_EQ(end_that_request_first(rq, 1, "t"), 0);
    blkdev_dequeue_request(rq);
    end_that_request_last(rq);
    EXPECT_EQ(rq->rq_status, RQ_INACTIVE);
    EXPECT_EQ(completed, (std::vector<int>{0, -1 - 1, 2}));
    EXPECT_TRUE(list_empty(&q->queue_head));
    EXPECT_EQ(q->elevator.read_pendings, 0);
    EXPECT_EQ(q->elevator.nr_segments, 0);
}

// The elevator alone, on hand-made requests.
struct ElevatorFixture : ::testing::Test {
    list_head head;
    elevator e;
    request rqs[8];
    request_queue qq;

    void SetUp() override
    {
        list_init(&head);
        elevator_init(&e);
    }
    request* add(unsigned long sector, int seq, unsigned long segs = 1)
    {
        static int n;
        request* rq = &rqs[n++ % 8];
        *rq = request{};
        rq->sector = sector;
        rq->nr_segments = segs;
        rq->q = &qq;
        rq->rq_dev = MKDEV(MAJ, 0);
        elevator_default(rq, &e, &head, &head, e.read_latency);
        if (seq >= 0)
            rq->elevator_sequence = seq;
        e.nr_segments += (int)segs;
        e.sequence++;
        return rq;
    }
    std::vector<unsigned long> order()
    {
        std::vector<unsigned long> v;
        for (list_head* l = head.next; l != &head; l = l->next)
            v.push_back(((request*)((char*)l - offsetof(request, queue)))->sector);
        return v;
    }
};

TEST_F(ElevatorFixture, EmptyWalkLinksAfterHeadWithItsDeadline)
{
    e.sequence = 10;
    e.nr_segments = 3;
    request* rq = add(5, -1);
    EXPECT_EQ(order(), (std::vector<unsigned long>{5}));
    EXPECT_EQ(rq->elevator_sequence, 10 + 128 - 3);
}

TEST_F(ElevatorFixture, SortsAndNeverPassesAStarvingRequest)
{
    add(10, -1);
    add(50, -1);
    add(30, -1);
    EXPECT_EQ(order(), (std::vector<unsigned long>{10, 30, 50}));
    // The request at 30 has starved: nothing goes in front of it, so 20
    // goes after the last place the walk could use.
    request* r30 = nullptr;
    for (auto& r : rqs)
        if (r.sector == 30 && r.q)
            r30 = &r;
    r30->elevator_sequence = e.sequence - 1;
    add(20, -1);
    EXPECT_EQ(order(), (std::vector<unsigned long>{10, 30, 50, 20}));
}

} // namespace
