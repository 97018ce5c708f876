// Wait queues: the magic checks, adding and removing sleepers and the
// wake-up walk with exclusive sleepers. The sleep-on routines live with the
// scheduler, inside its code range.
#include <tamro/wait.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>

// Keeps lists of sleeping tasks and wakes those whose state matches a mode. Heads and entries
// carry a magic field holding its own address, and the list operations test it before they touch
// the links; a mismatch ends in a forced oops. Adding, removing and waking run with local
// interrupts off, and both wake-up calls share one walk that starts at the front, so the end at
// which a sleeper was added decides its turn.
#define wait_entry_of(link) \
    ((wait_queue_entry*)((char*)(link) - __builtin_offsetof(wait_queue_entry, task_list)))

extern "C" {

__noreturn void wait_queue_bug(void)
{
    printk("wq bug, forcing oops.\n");
    wq_force_oops();
}

void check_wait_queue_head(wait_queue_head* head)
{
    if (!head)
        wait_queue_bug();
    // A head copied to another address fails here too, because its magic still points into the
    // original.
    if (head->magic != &head->magic) {
        printk("bad magic %lx (should be %lx, creator %lx), ", (unsigned long)head->magic,
               (unsigned long)&head->magic, (unsigned long)head->creator);
        wait_queue_bug();
    }
    if (!head->task_list.next || !head->task_list.prev)
        wait_queue_bug();
}

void check_wait_queue_entry(wait_queue_entry* entry)
{
    if (entry->magic != &entry->magic) {
        printk("bad magic %lx (should be %lx), ", (unsigned long)entry->magic, (unsigned long)&entry->magic);
        wait_queue_bug();
    }
}

void init_waitqueue_head(wait_queue_head* head)
{
    head->lock = 0;
    list_init(&head->task_list);
    head->magic = &head->magic;
    head->creator = __builtin_return_address(0);
}

void init_waitqueue_entry(wait_queue_entry* entry, task_struct* task)
{
    entry->task = task;
    entry->task_list.next = entry->task_list.prev = nullptr;
    entry->magic = &entry->magic;
    entry->waker = nullptr;
}

} // extern "C"

namespace {

void wake_walk(wait_queue_head* head, unsigned int mode, bool preempt, void* caller)
{
    if (!head)
        return;
    unsigned long flags = local_irq_save();
    check_wait_queue_head(head);
    list_head* end = &head->task_list;
    for (list_head* p = end->next; p != end; p = p->next) {
        wait_queue_entry* e = wait_entry_of(p);
        check_wait_queue_entry(e);
        task_struct* t = e->task;
        unsigned long state = t->state;
        // Bit 0x20 marks an exclusive sleeper and cannot match by itself. State 0x21 with mode
        // 0x21 matches on bit 0x01, is woken and ends the walk below; with mode 0x01 it is woken
        // and the walk goes on.
        if (!(state & ~0x20UL & mode))
            continue;
        e->waker = caller;
        if (preempt)
            wake_up_task(t);
        else
            wake_up_task_no_preempt(t);
        if (state & mode & 0x20)
            break;
    }
    local_irq_restore(flags);
}

} // namespace

extern "C" {

void add_wait_queue(wait_queue_head* head, wait_queue_entry* entry)
{
    unsigned long flags = local_irq_save();
    check_wait_queue_head(head);
    check_wait_queue_entry(entry);
    __add_wait_queue(head, entry);
    local_irq_restore(flags);
}

void add_wait_queue_tail(wait_queue_head* head, wait_queue_entry* entry)
{
    unsigned long flags = local_irq_save();
    check_wait_queue_head(head);
    check_wait_queue_entry(entry);
    __add_wait_queue_tail(head, entry);
    local_irq_restore(flags);
}

void remove_wait_queue(wait_queue_head* head, wait_queue_entry* entry)
{
    unsigned long flags = local_irq_save();
    check_wait_queue_entry(entry);
    __remove_wait_queue(entry);
    local_irq_restore(flags);
}

void __wake_up(wait_queue_head* head, unsigned int mode)
{
    // The return address is taken here, not in wake_walk, so that waker names the code that called
    // the wake-up.
    wake_walk(head, mode, true, __builtin_return_address(0));
}

void __wake_up_no_preempt(wait_queue_head* head, unsigned int mode)
{
    wake_walk(head, mode, false, __builtin_return_address(0));
}

} // extern "C"
