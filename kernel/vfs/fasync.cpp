// I/O-signal lists and SIGIO delivery to a file's owner: a process, or
// with a negative owner every process of a group.
#include <abi/errno.h>
#include <abi/signal.h>
#include <asm/irqflags.h>
#include <tamro/fasync.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

// The poll bits of each reason (1..6); 0 and others give -1.
constexpr int sigio_band_table[] = {-1, 0x41, 0x104, 0x441, 0x8, 0x82, 0x18};

// Compares the ids recorded in owner with those of p. An owner euid of 0 matches any task;
// otherwise the owner's uid or euid must equal p's uid or suid. The euid of p plays no part.
bool may_signal(const task_struct* p, const fown_struct* owner)
{
    return owner->euid == 0 || owner->euid == p->suid || owner->euid == p->uid || owner->uid == p->suid ||
           owner->uid == p->uid;
}

void send_sigio_to_task(task_struct* p, const fown_struct* owner, const fasync_struct* fa, int reason)
{
    if (!may_signal(p, owner))
        return;
    if (owner->signum) {
        siginfo info;
        memset(&info, 0, sizeof(info));
        info.si_signo = owner->signum;
        info.si_code = reason;
        info.si_errno = 0;
        info.si_band = reason >= 0 && reason <= 6 ? sigio_band_table[reason] : -1;
        info.si_fd = fa->fa_fd;
        // A nonzero result means the detailed signal was not sent, so control falls through to a
        // plain SIGIO and the event is still reported.
        if (!send_sig_info(owner->signum, &info, p))
            return;
    }
    send_sig(SIGIO, p, 1);
}

void send_sigio(const fown_struct* owner, const fasync_struct* fa, int reason)
{
    int pid = owner->pid;
    if (pid > 0) {
        if (task_struct* p = find_task_by_pid(pid)) {
            send_sigio_to_task(p, owner, fa, reason);
            return;
        }
    }
    task_struct* p;
    for_each_task(p) {
        // A negative owner is matched by its absolute value: -42 selects each task whose pgrp is
        // 42.
        if (pid > 0 ? p->pid == pid : p->pgrp == -pid)
            send_sigio_to_task(p, owner, fa, reason);
    }
}

} // namespace

extern "C" {

// Returns 1 when the list changed, 0 when it did not, or -ENOMEM. The entry is allocated before
// interrupts go off because the allocator may sleep, and a spare or unlinked entry is freed once
// they are restored.
int fasync_helper(int fd, filp* file, int on, fasync_struct** list)
{
    fasync_struct* fresh = nullptr;
    if (on) {
        fresh = (fasync_struct*)kmalloc(sizeof(fasync_struct), ALLOC_KERNEL);
        if (!fresh)
            return -ENOMEM;
    }
    int result = 0;
    fasync_struct* unused = fresh;
    unsigned long flags = local_irq_save();
    fasync_struct** link = list;
    while (*link && (*link)->fa_file != file)
        link = &(*link)->fa_next;
    fasync_struct* fa = *link;
    if (fa) {
        if (on) {
            // A file has one entry at most: registering it again only refreshes the descriptor,
            // and unused still points at fresh, which is then freed.
            fa->fa_fd = fd;
        } else {
            *link = fa->fa_next;
            unused = fa;
            result = 1;
        }
    } else if (on) {
        fresh->fa_magic = FASYNC_MAGIC;
        fresh->fa_fd = fd;
        fresh->fa_file = file;
        fresh->fa_next = *list;
        *list = fresh;
        unused = nullptr;
        result = 1;
    }
    local_irq_restore(flags);
    if (unused)
        kfree(unused);
    return result;
}

void kill_fasync(fasync_struct** list, int sig, int reason)
{
    for (fasync_struct* fa = *list; fa; fa = fa->fa_next) {
        // An entry that fails this check ends the walk, since its fa_next cannot be relied on
        // either.
        if (fa->fa_magic != FASYNC_MAGIC) {
            printk("kill_fasync: bad magic number in fasync_struct!\n");
            return;
        }
        const fown_struct* owner = &fa->fa_file->f_owner;
        // SIGURG only to an owner who chose a signal.
        if (owner->pid && !(sig == SIGURG && owner->signum == 0))
            send_sigio(owner, fa, reason);
    }
}

} // extern "C"
