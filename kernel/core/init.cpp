// Boot-time set-up of the kernel core, run once by the start routine in its
// order, and the idle task's own set-up when the boot is over.
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <tamro/core.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/module.h>
#include <tamro/resource.h>
#include <tamro/scheduler.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/timer.h>

extern "C" {

__init void scheduler_init(void)
{
    current->processor = 0;
    for (int i = 0; i < PIDHASH_SZ; i++)
        pidhash[i] = nullptr;
    init_bh(TIMER_BH, timer_bottom_half);
    init_bh(TQUEUE_BH, run_timer_task_queue);
    init_bh(IMMEDIATE_BH, run_immediate_task_queue);
    // The idle task borrows the kernel's address space.
    unsigned long flags = local_irq_save();
    init_mm.count++;
    local_irq_restore(flags);
}

__init void module_table_init(void)
{
    kernel_module.nsyms = __stop___ksymtab - __start___ksymtab;
}

__init void task_limits_init(unsigned long pages)
{
    uid_cache = kmem_cache_create("uid_cache", sizeof(uid_taskcount), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!uid_cache)
        panic("Cannot create uid taskcount SLAB cache\n");
    uid_hash_init();
    max_threads = pages / 4;
    init_task.rlim[RLIMIT_NPROC].rlim_cur = pages / 8;
    init_task.rlim[RLIMIT_NPROC].rlim_max = pages / 8;
}

__init void files_cache_init(void)
{
    files_cache = kmem_cache_create("files_cache", sizeof(files_struct), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!files_cache)
        panic("Cannot create files cache");
}

__init void signals_init(void)
{
    // Word alignment is the default: no flags.
    signal_queue_cache = kmem_cache_create("signal_queue", sizeof(signal_queue), 0, 0, nullptr, nullptr);
    if (!signal_queue_cache)
        panic("signals_init(): cannot create signal_queue SLAB cache");
}

// Run by the idle loop, not at boot: it stays outside the init sections.
void idle_task_init(void)
{
    task_struct* me = current;
    if (me != &init_task && me->run_list.next) {
        printk("UGH! (%d:%d) was on the runqueue, removing.\n", 0, me->pid);
        unsigned long flags = local_irq_save();
        del_from_runqueue(me);
        local_irq_restore(flags);
    }
    sched_data.running_task = me;
    sched_data.last_schedule_cycles = read_c0_count();
}

// "reserve=start,size[,start,size...]": keeps drivers off the ranges.
#define RESERVED_RANGES 4
static resource reserved[RESERVED_RANGES];
static int reserved_used;

__init int reserve_option(char* rest)
{
    for (;;) {
        int start, size;
        if (get_option(&rest, &start) != 2)
            break;
        if (!get_option(&rest, &size))
            break;
        if (reserved_used >= RESERVED_RANGES)
            continue; // read and ignored
        resource* r = &reserved[reserved_used];
        r->name = "reserved";
        r->start = start;
        r->end = start + size - 1;
        r->flags = 0;
        r->parent = r->sibling = r->child = nullptr;
        resource* root = (unsigned long)start > 0xffff ? &iomem_resource : &ioport_resource;
        if (request_resource(root, r) == 0)
            reserved_used++;
    }
    return 1;
}

} // extern "C"

__setup("reserve=", reserve_option);
