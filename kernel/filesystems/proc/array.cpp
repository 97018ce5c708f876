// The texts of /proc/<pid>: status, stat, statm, and the argument and
// environment blocks. Each is made whole into a page with the task's exit
// semaphore held by the caller, so its address space, files and signal
// actions stay put.
#include <abi/capability.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <tamro/capability.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/task_memory.h>
#include <tamro/timex.h>
#include <tamro/tty.h>
#include "proc_internal.h"

namespace {

// A text area of the task's memory (arguments or environment), a page at most.
int task_area(task_struct* t, unsigned long start, unsigned long end, char* page)
{
    // This test also keeps the unsigned subtraction below from wrapping.
    if (!t->mm || end <= start)
        return 0;
    unsigned long len = end - start;
    if (len > PAGE_SIZE)
        len = PAGE_SIZE;
    return access_task_memory(t, start, page, (int)len, 0);
}

// Indexed by the position of the highest state bit plus one, with 0 for no bit set, so the order
// must follow the TASK_ bits.
const char* const task_state_text[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "Z (zombie)", "T (stopped)", "W (paging)",
};

// By the highest of state bits 0 to 3.
const char* state_text(const task_struct* t)
{
    unsigned long state = (unsigned long)t->state & (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE | TASK_ZOMBIE | TASK_STOPPED);
    int i = 0;
    // Counts the shifts until nothing is left: a state of 4 takes three and picks "Z (zombie)".
    // The mask above keeps the index at 4 or less.
    while (state) {
        i++;
        state >>= 1;
    }
    return task_state_text[i];
}

// 32 hexadecimal digits, the highest signal first; the end of the text.
char* sigset_to_hex(const signal_set* set, char* buf)
{
    for (int w = NSIG_WORDS - 1; w >= 0; w--)
        for (int shift = 28; shift >= 0; shift -= 4)
            *buf++ = "0123456789abcdef"[(set->sig[w] >> shift) & 0xf];
    *buf = 0;
    // Points at the terminating zero, so the next text written replaces it.
    return buf;
}

// Signals 1 to last.
void ignored_and_caught(const task_struct* t, signal_set* ign, signal_set* catched, int last)
{
    // Emptied before the test for signal actions, so a task without any still yields two valid,
    // empty sets.
    sig_empty(ign);
    sig_empty(catched);
    if (!t->sig)
        return;
    // Signals count from 1 but the action array from 0, hence s - 1.
    for (int s = 1; s <= last; s++) {
        abi_sighandler_t h = t->sig->action[s - 1].sa_handler;
        if (h == SIG_IGN)
            sig_add(ign, s);
        else if (h != SIG_DFL)
            sig_add(catched, s);
    }
}

// A newline in the name is written as backslash and n, so the name cannot break into a second line
// of the text; doubling real backslashes keeps the two cases apart. The name need not end in a
// zero, as the loop also stops at TASK_COMM_LEN.
char* status_name(const task_struct* t, char* buf)
{
    buf += sprintf(buf, "Name:\t");
    for (int i = 0; i < TASK_COMM_LEN && t->comm[i]; i++) {
        char c = t->comm[i];
        if (c == '\\') {
            *buf++ = '\\';
            *buf++ = '\\';
        } else if (c == '\n') {
            *buf++ = '\\';
            *buf++ = 'n';
        } else {
            *buf++ = c;
        }
    }
    *buf++ = '\n';
    return buf;
}

char* status_ids(const task_struct* t, char* buf)
{
    pid_t ppid = t->birth_parent ? t->birth_parent->pid : 0;
    // The current parent differs from the birth parent while another task traces this one;
    // otherwise the text shows 0.
    pid_t tracer = t->parent != t->birth_parent && t->parent ? t->parent->pid : 0;
    buf += sprintf(buf,
                   "State:\t%s\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\nUid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n"
                   "FDSize:\t%d\nGroups:\t",
                   state_text(t), t->pid, ppid, tracer, (int)t->uid, (int)t->euid, (int)t->suid, (int)t->fsuid,
                   (int)t->gid, (int)t->egid, (int)t->sgid, (int)t->fsgid, t->files ? t->files->max_fds : 0);
    for (int g = 0; g < t->ngroups; g++)
        buf += sprintf(buf, "%d ", (int)t->groups[g]);
    *buf++ = '\n';
    return buf;
}

// Adds up area lengths in kB. data takes in the stack and exec takes in the libraries, so the
// smaller part is subtracted when printing: 400 kB without a file, 132 kB of it growing down,
// gives VmData 268 and VmStk 132.
char* status_mem(mm_struct* mm, char* buf)
{
    unsigned long data = 0, stack = 0, exec = 0, lib = 0;
    // Keeps the area list from changing during the walk; every path below must reach the up().
    down(&mm->mmap_sem);
    for (vm_area_struct* a = mm->mmap; a; a = a->vm_next) {
        unsigned long len = (a->vm_end - a->vm_start) >> 10;
        if (!a->vm_file) {
            data += len;
            if (a->vm_flags & VM_GROWSDOWN)
                stack += len;
            continue;
        }
        // Writable file mappings count towards VmSize but towards none of the data, stack, code or
        // library sums.
        if (a->vm_flags & VM_WRITE)
            continue;
        if (a->vm_flags & VM_EXEC) {
            exec += len;
            if (!(a->vm_flags & VM_EXECUTABLE))
                lib += len;
        }
    }
    // The counters of the mm are in pages; the shift turns them into kB. With 4 kB pages it is 2,
    // so 3 pages print as 12.
    buf += sprintf(buf,
                   "VmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\n"
                   "VmExe:\t%8lu kB\nVmLib:\t%8lu kB\n",
                   mm->total_vm << (PAGE_SHIFT - 10), mm->locked_vm << (PAGE_SHIFT - 10), mm->rss << (PAGE_SHIFT - 10),
                   data - stack, stack, exec - lib, lib);
    up(&mm->mmap_sem);
    return buf;
}

char* status_signals(const task_struct* t, char* buf)
{
    signal_set ign, catched;
    ignored_and_caught(t, &ign, &catched, NSIGNALS);
    const struct {
        const char* name;
        const signal_set* set;
    } lines[] = {{"SigPnd:\t", &t->pending}, {"SigBlk:\t", &t->blocked}, {"SigIgn:\t", &ign}, {"SigCgt:\t", &catched}};
    for (const auto& l : lines) {
        buf += sprintf(buf, "%s", l.name);
        buf = sigset_to_hex(l.set, buf);
        *buf++ = '\n';
    }
    return buf;
}

// Appends decimal numbers and text.
struct text_writer {
    // Next place to write. proc_pid_stat also stores through it directly and takes the text's
    // length from it.
    char* p;

    // Digits come out lowest first and are copied back in reverse. The do loop runs once even for
    // 0, which prints as "0". v may have twelve digits at most, the size of the buffer.
    text_writer& udec(unsigned long v)
    {
        char digits[12];
        int n = 0;
        do
            digits[n++] = (char)('0' + v % 10);
        while (v /= 10);
        while (n)
            *p++ = digits[--n];
        return *this;
    }

    text_writer& sdec(long v)
    {
        if (v < 0) {
            *p++ = '-';
            // Negated as unsigned, because the most negative long has no positive counterpart.
            return udec(0UL - (unsigned long)v);
        }
        return udec((unsigned long)v);
    }

    text_writer& str(const char* s, int max = 0x7fffffff)
    {
        // The count is tested before the character is read, so a field filled to its last byte
        // without a zero is not overrun.
        while (max-- > 0 && *s)
            *p++ = *s++;
        return *this;
    }

    text_writer& sep()
    {
        *p++ = ' ';
        return *this;
    }
};

// The task structure and its kernel stack share one block, and the registers saved on entry from
// user mode lie at the stack's top. The result means something only for a task with a user side,
// so proc_pid_stat asks for it only when there is an mm.
trap_frame* saved_user_frame(task_struct* t)
{
    return (trap_frame*)((unsigned long)t + KERNEL_STACK_TOP_OFFSET - TRAP_FRAME_SIZE);
}

// One page-table walk of an area: all entries, present ones, present
// ones shared with others, present modified ones.
struct page_counts {
    int size, resident, share, dirty;
};

// Adds to the counts without clearing them. The caller holds mmap_sem, as proc_pid_statm does, so
// that the area stays valid.
void count_area_pages(mm_struct* mm, vm_area_struct* a, page_counts* c)
{
    for (unsigned long addr = a->vm_start; addr < a->vm_end;) {
        unsigned long* pmd = pgd_entry(mm->pgd, addr);
        // Rounds up to the start of the next table's range, even if addr is already on a boundary.
        // At the top of the address space the sum wraps to 0.
        unsigned long next_table = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (pmd_none(*pmd)) {
            addr = next_table;
            continue;
        }
        // A damaged entry is reported and cleared rather than followed; its whole range counts as
        // empty.
        if (pmd_bad(*pmd)) {
            printk("%s:%d: bad pmd %016lx.\n", "array", 383, *pmd);
            pmd_clear(pmd);
            addr = next_table;
            continue;
        }
        // A next_table of 0 is the wrapped case, where the area's own end is the limit.
        unsigned long end = next_table && next_table < a->vm_end ? next_table : a->vm_end;
        for (; addr < end; addr += PAGE_SIZE) {
            unsigned long pte = *pte_offset(pmd, addr);
            if (pte_none(pte))
                continue;
            // Counted before the presence test, so pages that have an entry but are not in memory
            // add to size and not to resident.
            c->size++;
            if (!pte_present(pte))
                continue;
            c->resident++;
            if (pte_dirty(pte))
                c->dirty++;
            unsigned long frame = pte_frame(pte);
            // The frame must be known to have a mem_map entry before the array is indexed. A count
            // above 1 means the page has other users as well.
            if (frame_is_counted(frame) && mem_map[frame].count > 1)
                c->share++;
        }
    }
}

} // namespace

// A task without an mm, such as a kernel thread, gives an empty text here and in proc_pid_cmdline.
int proc_pid_environ(task_struct* t, char* page)
{
    return t->mm ? task_area(t, t->mm->env_start, t->mm->env_end, page) : 0;
}

int proc_pid_cmdline(task_struct* t, char* page)
{
    return t->mm ? task_area(t, t->mm->arg_start, t->mm->arg_end, page) : 0;
}

// Each helper writes at the position it is given and returns the new end, so the order of the
// calls is the order of the lines. The Vm lines are left out for a task without an mm.
int proc_pid_status(task_struct* t, char* page)
{
    char* buf = status_name(t, page);
    buf = status_ids(t, buf);
    if (t->mm)
        buf = status_mem(t->mm, buf);
    buf = status_signals(t, buf);
    buf += sprintf(buf, "CapInh:\t%016x\nCapPrm:\t%016x\nCapEff:\t%016x\n", t->cap_inheritable, t->cap_permitted,
                   t->cap_effective);
    return (int)(buf - page);
}

int proc_pid_stat(task_struct* t, char* page)
{
    mm_struct* mm = t->mm;
    unsigned long vsize = 0, esp = 0, eip = 0;
    if (mm) {
        down(&mm->mmap_sem);
        for (vm_area_struct* a = mm->mmap; a; a = a->vm_next)
            vsize += a->vm_end - a->vm_start;
        up(&mm->mmap_sem);
        // Register 29 is the MIPS stack pointer, and epc holds the address where the user program
        // resumes.
        trap_frame* f = saved_user_frame(t);
        esp = f->regs[29];
        eip = f->epc;
    }
    // When inspection is refused, these values become 0 but are still printed, so the later fields
    // keep their places.
    unsigned long wchan = get_wchan(t);
    // Where another user's process runs and waits is its own business.
    if (!may_inspect_task(t))
        esp = eip = wchan = 0;
    signal_set ign, catched; // only their first words are shown
    ignored_and_caught(t, &ign, &catched, 32);
    int tty_nr = t->tty ? (int)t->tty->device : 0;
    // No terminal shows as device 0 but as group -1.
    int tty_pgrp = t->tty ? t->tty->pgrp : -1;
    // With interrupts off, the timer cannot fire on this processor halfway through the reading.
    unsigned long flags = local_irq_save();
    unsigned long it_real = real_timer_left(t);
    local_irq_restore(flags);
    char state = state_text(t)[0];
    pid_t ppid = t->birth_parent ? t->birth_parent->pid : 0;
    // Both scales turn around 20: a counter of 11 gives 20 - 6 = 14, a used-up counter of 0 gives
    // 20, and a t->priority of 20 gives nice 0.
    long priority = 20 - (t->counter + 1) / 2;
    long nice = 20 - t->priority;
    // Keeps each signal word within a positive 32-bit number; the full sets are in the status
    // text.
    constexpr unsigned long NO_BIT31 = 0x7fffffffUL;
    // "%d (%s) %c", then the numbers one blank apart: %d and %ld signed,
    // %lu unsigned, written here rather than through the formatter (this is
    // the text ps reads for every process).
    text_writer w{page};
    w.sdec(t->pid);
    w.str(" (");
    // Written without the escapes of the status text, so the name may itself contain blanks or
    // parentheses.
    w.str(t->comm, TASK_COMM_LEN);
    w.str(") ");
    *w.p++ = state;
    // Readers find the numbers by position, so the order here and in the arrays below is fixed. A
    // new array starts where signed and unsigned fields change over.
    const long signed_fields[] = {ppid, t->pgrp, t->session, tty_nr, tty_pgrp};
    for (long v : signed_fields)
        w.sep().sdec(v);
    const unsigned long counts[] = {t->flags, t->min_flt, t->child_min_flt, t->maj_flt, t->child_maj_flt,
                                    (unsigned long)t->user_ticks, (unsigned long)t->system_ticks};
    for (unsigned long v : counts)
        w.sep().udec(v);
    const long times[] = {t->child_user_ticks, t->child_system_ticks, priority, nice, 0L, (long)it_real};
    for (long v : times)
        w.sep().sdec(v);
    w.sep().udec(t->start_time);
    w.sep().udec(vsize);
    // In pages, whereas vsize just before it is in bytes.
    w.sep().sdec(mm ? (long)mm->rss : 0L);
    const unsigned long rest[] = {t->rlim[RLIMIT_RSS].rlim_cur,
                                  mm ? mm->start_code : 0,
                                  mm ? mm->end_code : 0,
                                  mm ? mm->start_stack : 0,
                                  esp,
                                  eip,
                                  t->pending.sig[0] & NO_BIT31,
                                  t->blocked.sig[0] & NO_BIT31,
                                  ign.sig[0] & NO_BIT31,
                                  catched.sig[0] & NO_BIT31,
                                  wchan,
                                  t->nswap,
                                  t->child_nswap};
    for (unsigned long v : rest)
        w.sep().udec(v);
    w.sep().sdec(t->exit_signal);
    w.sep().sdec(t->processor);
    *w.p++ = '\n';
    *w.p = 0;
    return (int)(w.p - page);
}

// All seven numbers are in pages and come from walking the page tables; a task without an mm gives
// seven zeros.
int proc_pid_statm(task_struct* t, char* page)
{
    int size = 0, resident = 0, share = 0, trs = 0, lrs = 0, drs = 0, dt = 0;
    if (mm_struct* mm = t->mm) {
        down(&mm->mmap_sem);
        for (vm_area_struct* a = mm->mmap; a; a = a->vm_next) {
            // Counted afresh for each area, because the resident pages go to one of three sums by
            // the kind of area.
            page_counts c = {};
            count_area_pages(mm, a, &c);
            size += c.size;
            resident += c.resident;
            share += c.share;
            dt += c.dirty;
            // The first match wins, so trs, lrs and drs add up to resident. An area that is
            // neither executable nor growing down is data if it ends at 0x60000000 or below; one
            // ending at 0x60001000 goes to lrs.
            if (a->vm_flags & VM_EXECUTABLE)
                trs += c.resident;
            else if ((a->vm_flags & VM_GROWSDOWN) || a->vm_end <= 0x60000000UL)
                drs += c.resident;
            else
                lrs += c.resident;
        }
        up(&mm->mmap_sem);
    }
    return sprintf(page, "%d %d %d %d %d %d %d\n", size, resident, share, trs, lrs, drs, dt);
}
