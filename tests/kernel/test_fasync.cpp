// I/O-signal lists and SIGIO delivery: one entry per file, the owner's
// signal with its reason, band and descriptor, the permission rule, SIGURG
// only to owners who chose a signal, process-group owners, and a corrupt
// list stopping the walk. Also the poll table's page arithmetic.
#include "ktest.h"
#include "ktest_tasks.h"
#include "ktest_vfs.h"
#include <abi/ioctls.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/fasync.h>
#include <tamro/file.h>
#include <tamro/poll.h>
#include <tamro/signal.h>
#include <tamro/syscalls.h>

namespace {

bool pending(task_struct* p, int sig)
{
    return (p->pending.sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
}

// Takes sig off the current task, with its record; false if not there.
bool take(int sig, siginfo* info)
{
    if (!pending(current, sig))
        return false;
    signal_set others;
    for (auto& w : others.sig)
        w = ~0U;
    others.sig[(sig - 1) / 32] &= ~(1U << ((sig - 1) % 32));
    unsigned long flags = local_irq_save();
    int got = dequeue_signal(&others, info);
    local_irq_restore(flags);
    return got == sig;
}

void own(filp* f, int pid, uid_t uid, int signum)
{
    f->f_owner.pid = pid;
    f->f_owner.uid = f->f_owner.euid = uid;
    f->f_owner.signum = signum;
}

} // namespace

KTEST(fasync_helper_keeps_one_entry_per_file)
{
    filp* a = ktest_open_root_file("tfasync-a");
    filp* b = ktest_open_root_file("tfasync-b");
    fasync_struct* list = nullptr;
    KEXPECT_EQ(fasync_helper(3, a, 1, &list), 1);
    KEXPECT_EQ(fasync_helper(4, b, 1, &list), 1);
    KEXPECT_EQ(fasync_helper(7, a, 1, &list), 0); // the descriptor is updated
    KEXPECT_TRUE(list && list->fa_file == b && list->fa_next && list->fa_next->fa_fd == 7);
    KEXPECT_EQ(list->fa_magic, FASYNC_MAGIC);
    KEXPECT_EQ(fasync_helper(7, a, 0, &list), 1);
    KEXPECT_EQ(fasync_helper(7, a, 0, &list), 0);
    KEXPECT_EQ(fasync_helper(4, b, 0, &list), 1);
    KEXPECT_TRUE(list == nullptr);
    fput(a);
    fput(b);
}

KTEST(kill_fasync_signals_the_owner)
{
    filp* f = ktest_open_root_file("tfasync-c");
    fasync_struct* list = nullptr;
    KEXPECT_EQ(fasync_helper(9, f, 1, &list), 1);
    siginfo info;
    flush_signals(current);

    // No owner: nothing.
    own(f, 0, 0, 0);
    kill_fasync(&list, SIGIO, POLL_IN);
    KEXPECT_TRUE(!pending(current, SIGIO));

    // Without a chosen signal: plain SIGIO.
    own(f, current->pid, current->uid, 0);
    kill_fasync(&list, SIGIO, POLL_IN);
    KEXPECT_TRUE(take(SIGIO, &info));

    // With one: that signal, with the reason, its poll bits and the descriptor.
    static const struct {
        int reason, band;
    } bands[] = {{POLL_IN, 0x41}, {POLL_OUT, 0x104}, {POLL_MSG, 0x441}, {POLL_ERR, 0x8},
                 {POLL_PRI, 0x82}, {POLL_HUP, 0x18}, {7, -1}, {0, -1}};
    own(f, current->pid, current->uid, SIGUSR1);
    for (const auto& c : bands) {
        kill_fasync(&list, SIGIO, c.reason);
        KEXPECT_TRUE(take(SIGUSR1, &info));
        KEXPECT_EQ(info.si_signo, SIGUSR1);
        KEXPECT_EQ(info.si_code, c.reason);
        KEXPECT_EQ(info.si_errno, 0);
        KEXPECT_EQ(info.si_band, c.band);
        KEXPECT_EQ((int)info.si_fd, 9);
        KEXPECT_TRUE(!pending(current, SIGIO));
    }

    // SIGURG goes only to an owner who chose a signal.
    own(f, current->pid, current->uid, 0);
    kill_fasync(&list, SIGURG, POLL_PRI);
    KEXPECT_TRUE(!pending(current, SIGIO));
    own(f, current->pid, current->uid, SIGUSR2);
    kill_fasync(&list, SIGURG, POLL_PRI);
    KEXPECT_TRUE(take(SIGUSR2, &info));

    // An owner who is neither root nor the task's user sends nothing.
    uid_t uid = current->uid, suid = current->suid;
    current->uid = current->suid = 500;
    own(f, current->pid, 501, 0);
    kill_fasync(&list, SIGIO, POLL_IN);
    KEXPECT_TRUE(!pending(current, SIGIO));
    own(f, current->pid, 500, 0);
    f->f_owner.euid = 501; // the real id matches
    kill_fasync(&list, SIGIO, POLL_IN);
    KEXPECT_TRUE(take(SIGIO, &info));
    current->uid = uid;
    current->suid = suid;

    // A corrupt entry: the message, and the walk ends there.
    filp* g = ktest_open_root_file("tfasync-d");
    KEXPECT_EQ(fasync_helper(10, g, 1, &list), 1); // in front of f's entry
    own(g, current->pid, current->uid, 0);
    own(f, current->pid, current->uid, SIGUSR1);
    list->fa_next->fa_magic = 0x1234;
    unsigned long log = ktest_log_end();
    kill_fasync(&list, SIGIO, POLL_IN);
    char text[128];
    ktest_log_since(log, text, sizeof text);
    KEXPECT_STREQ(text, "<4>kill_fasync: bad magic number in fasync_struct!\n");
    KEXPECT_TRUE(take(SIGIO, &info));
    KEXPECT_TRUE(!pending(current, SIGUSR1));
    list->fa_next->fa_magic = FASYNC_MAGIC;
    KEXPECT_EQ(fasync_helper(10, g, 0, &list), 1);
    KEXPECT_EQ(fasync_helper(9, f, 0, &list), 1);
    flush_signals(current);
    fput(f);
    fput(g);
}

namespace {

int group_member(void* gate)
{
    ((ktest_gate*)gate)->pass();
    return 0;
}

} // namespace

// A negative owner is a process group: every member gets the signal.
KTEST(kill_fasync_reaches_a_process_group)
{
    ktest_gate gate;
    int a = ktest_spawn(group_member, &gate);
    int b = ktest_spawn(group_member, &gate);
    KEXPECT_EQ(sys_setpgid(a, a), 0L);
    KEXPECT_EQ(sys_setpgid(b, a), 0L);
    task_struct* pa = find_task_by_pid(a);
    task_struct* pb = find_task_by_pid(b);
    filp* f = ktest_open_root_file("tfasync-e");
    fasync_struct* list = nullptr;
    KEXPECT_EQ(fasync_helper(5, f, 1, &list), 1);
    own(f, -a, 0, SIGUSR1);
    kill_fasync(&list, SIGIO, POLL_IN);
    KEXPECT_TRUE(pending(pa, SIGUSR1));
    KEXPECT_TRUE(pending(pb, SIGUSR1));
    KEXPECT_TRUE(!pending(current, SIGUSR1));
    KEXPECT_EQ(fasync_helper(5, f, 0, &list), 1);
    fput(f);
    gate.open(2);
    int status;
    KEXPECT_EQ(ktest_wait(a, &status), (long)a);
    KEXPECT_EQ(ktest_wait(b, &status), (long)b);
}

// One page per 127 registrations, at least one; a full table grows
// rather than running past its pages.
KTEST(poll_table_pages)
{
    static const struct {
        int n, pages;
    } cases[] = {{0, 1}, {1, 1}, {127, 1}, {128, 2}, {254, 2}, {255, 3}};
    for (const auto& c : cases) {
        poll_table* t = alloc_wait(c.n);
        KEXPECT_TRUE(t != nullptr);
        int pages = 0;
        for (poll_table* p = t; p; p = p->next) {
            pages++;
            KEXPECT_EQ(p->nr, 0U);
            KEXPECT_TRUE(p->entry == (poll_table_entry*)(p + 1));
        }
        KEXPECT_EQ(pages, c.pages);
        free_wait(t);
    }
    poll_table* t = alloc_wait(1);
    filp* f = ktest_open_root_file("tfasync-f");
    int count = f->f_count;
    wait_queue_head q;
    init_waitqueue_head(&q);
    for (int i = 0; i < 130; i++)
        __pollwait(f, &q, t);
    KEXPECT_EQ(t->nr, 127U);
    KEXPECT_TRUE(t->next && t->next->nr == 3);
    KEXPECT_EQ(f->f_count, count + 130);
    free_wait(t);
    KEXPECT_EQ(f->f_count, count);
    KEXPECT_TRUE(!wait_queue_active(&q));
    fput(f);
}

// Regular files answer FIONREAD from the position, and an unknown command
// without an ioctl slot is ENOTTY.
KTEST(ioctl_regular_file)
{
    filp* f = ktest_open_root_file("tfasync-g");
    int fd = get_unused_fd();
    KEXPECT_TRUE(fd >= 0);
    fd_install(fd, f);
    inode* ino = f->f_dentry->d_inode;
    ino->i_size = 100;
    f->f_pos = 10;
    int n = -1;
    kernel_addr_limit_scope kernel_buffers;
    KEXPECT_EQ(sys_ioctl(fd, FIONREAD, (long)&n), 0L);
    KEXPECT_EQ(n, 90);
    KEXPECT_EQ(sys_ioctl(fd, FIGETBSZ, (long)&n), 0L);
    KEXPECT_EQ((unsigned long)n, ino->i_sb->s_blocksize);
    KEXPECT_EQ(sys_ioctl(fd, FIBMAP, (long)&n), (long)-EINVAL); // no bmap slot
    KEXPECT_EQ(sys_ioctl(fd, 0x7401, 0), (long)-ENOTTY);
    // An append-only file keeps O_APPEND.
    ino->i_flags |= S_APPEND;
    KEXPECT_EQ(sys_fcntl(fd, F_SETFL, O_NONBLOCK), (long)-EPERM);
    KEXPECT_EQ(sys_fcntl(fd, F_SETFL, O_APPEND | O_NONBLOCK), 0L);
    ino->i_flags &= ~S_APPEND;
    ino->i_size = 0;
    KEXPECT_EQ(sys_close(fd, 0, 0), 0L);
}
