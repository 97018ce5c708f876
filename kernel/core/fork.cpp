// Process creation: the task list and pid hash, pid allocation, the
// per-user task counts and fork_task, which builds a new task from the
// caller with its resources shared or copied as the clone flags say.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/semaphore.h>
#include <tamro/binfmt.h>
#include <tamro/core.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/mm.h>
#include <tamro/module.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/vfs.h>
#include <tamro/wait.h>

extern "C" {

// Builds new tasks and keeps the tables that find and count them. fork_task copies the caller's
// whole task record, then replaces field by field what the child must not share; the copy helpers
// either raise a count or make a fresh record, as the clone flags say. The child is linked into
// the task list, family and pid hash only once nothing can fail, and earlier failures unwind
// through labels in reverse order. Shared counts and lists change with interrupts off.
task_struct* pidhash[PIDHASH_SZ];
int nr_threads;
int max_threads;
unsigned long total_forks;
int last_pid;
int next_safe_pid = PID_LIMIT;

kmem_cache* uid_cache;
kmem_cache* files_cache;
static uid_taskcount* uidhash[UIDHASH_SZ];

void uid_hash_init(void)
{
    for (int i = 0; i < UIDHASH_SZ; i++)
        uidhash[i] = nullptr;
}

// ---- stack depth ----

bool stack_paint_on;
stack_depth_record deepest_stack;

void stack_paint(task_struct* p, unsigned long* end)
{
    for (unsigned long* w = task_stack_guard(p) + 1; w < end; w++)
        *w = STACK_PAINT;
}

// The stack grows down towards the guard word, so the first word from the bottom that lost its
// paint marks the deepest use. If that word lies 512 bytes below the top, the result is 512.
unsigned long stack_depth(task_struct* p)
{
    const unsigned long* w = task_stack_guard(p) + 1;
    const unsigned long* top = (const unsigned long*)((char*)p + KERNEL_STACK_SIZE);
    while (w < top && *w == STACK_PAINT)
        w++;
    return (unsigned long)((const char*)top - (const char*)w);
}

void stack_depth_note(task_struct* p)
{
    unsigned long bytes = stack_depth(p);
    if (bytes <= deepest_stack.bytes)
        return;
    deepest_stack.bytes = bytes;
    deepest_stack.pid = p->pid;
    memcpy(deepest_stack.comm, p->comm, sizeof deepest_stack.comm);
}

// ---- pid hash ----

static void hash_pid(task_struct* p)
{
    task_struct** head = &pidhash[pid_hashfn(p->pid)];
    p->pid_chain_next = *head;
    if (*head)
        (*head)->pid_chain_pprev = &p->pid_chain_next;
    *head = p;
    // This holds the address of whichever pointer leads to p, the bucket head or a neighbour's
    // next field, so a task can be unlinked without searching its chain.
    p->pid_chain_pprev = head;
}

task_struct* find_task_by_pid(int pid)
{
    task_struct* p = pidhash[pid_hashfn(pid)];
    while (p && p->pid != pid)
        p = p->pid_chain_next;
    return p;
}

// ---- pids ----

int next_free_pid(unsigned long clone_flags)
{
    // fork_task lets this flag through only when the caller's pid is 0, so no other pid is ever
    // shared this way.
    if (clone_flags & CLONE_PID)
        return current->pid;

    pid_cursor c = {last_pid, next_safe_pid};
    // The cursor asks for a walk over the tasks; a visit that returns false ends that walk early.
    // Group and session numbers are shown too, since a number can outlive the task that had it as
    // its pid.
    int pid = pid_cursor_next(c, [](auto visit) {
        task_struct* p;
        for_each_task(p) {
            if (!visit(p->pid, p->pgrp, p->session))
                return;
        }
    });
    last_pid = c.last;
    next_safe_pid = c.next_safe;
    return pid;
}

// ---- per-user task counts ----

static uid_taskcount* uid_lookup(uid_t uid)
{
    for (uid_taskcount* u = uidhash[uid_hashfn(uid)]; u; u = u->next)
        if (u->uid == uid)
            return u;
    return nullptr;
}

// Stores the record in t->user without dropping a count already held there, so a caller that
// changes the uid must put the old one first. On failure t->user is left as it was.
int uid_count_get(task_struct* t)
{
    unsigned long flags = local_irq_save();
    uid_taskcount* u = uid_lookup(t->uid);
    if (u)
        u->count++;
    local_irq_restore(flags);

    if (!u) {
        uid_taskcount* fresh = (uid_taskcount*)kmem_cache_alloc(uid_cache, ALLOC_KERNEL);
        if (!fresh)
            return -EAGAIN;
        // The allocation may have slept while another task made the record.
        flags = local_irq_save();
        u = uid_lookup(t->uid);
        if (u) {
            u->count++;
            local_irq_restore(flags);
            kmem_cache_free(uid_cache, fresh);
        } else {
            u = fresh;
            u->count = 1;
            u->uid = t->uid;
            uid_taskcount** head = &uidhash[uid_hashfn(u->uid)];
            u->next = *head;
            if (*head)
                (*head)->pprev = &u->next;
            *head = u;
            u->pprev = head;
            local_irq_restore(flags);
        }
    }
    t->user = u;
    return 0;
}

void uid_count_put(task_struct* t)
{
    uid_taskcount* u = t->user;
    if (!u)
        return;
    // Clearing the pointer first makes a second call for the same task do nothing.
    t->user = nullptr;
    unsigned long flags = local_irq_save();
    // The last drop and the unlinking happen with interrupts off as one step, so uid_lookup cannot
    // find a record that is about to be freed.
    bool last = --u->count == 0;
    if (last) {
        if (u->next)
            u->next->pprev = u->pprev;
        *u->pprev = u->next;
    }
    local_irq_restore(flags);
    if (last)
        kmem_cache_free(uid_cache, u);
}

// ---- open files ----

int open_files_extent(files_struct* files, int bits)
{
    // The extent is rounded up to whole words: if descriptor 70 is the highest open, word 2 is the
    // last one in use and n is 96. With nothing open n is 0 and the inline size is returned.
    int words = bits / 32;
    int last = -1;
    for (int i = 0; i < words; i++)
        if (files->open_fds->fds_bits[i])
            last = i;
    int n = 32 * (last + 1);
    return n < NR_OPEN_DEFAULT ? NR_OPEN_DEFAULT : n;
}

static void files_init_inline(files_struct* f)
{
    memset(f, 0, sizeof(*f));
    f->count = 1;
    f->max_fds = NR_OPEN_DEFAULT;
    f->max_fdset = FD_SETSIZE;
    f->next_fd = 0;
    // Pointing at the arrays inside the record marks them as not separately allocated; the release
    // paths compare against fd_array and FD_SETSIZE to decide what to free.
    f->fd = f->fd_array;
    f->close_on_exec = &f->close_on_exec_init;
    f->open_fds = &f->open_fds_init;
}

// from and to are multiples of 32.
static void words_clear_from(fd_set* set, int from, int to)
{
    for (int w = from / 32; w < to / 32; w++)
        set->fds_bits[w] = 0;
}

int copy_files_table(unsigned long clone_flags, task_struct* child)
{
    files_struct* old = current->files;
    files_struct* f = (files_struct*)kmem_cache_alloc(files_cache, ALLOC_KERNEL);
    if (!f)
        return -ENOMEM;
    files_init_inline(f);

    int err = 0;
    if (old->max_fdset > FD_SETSIZE) {
        err = expand_fdset(f, old->max_fdset - 1);
        if (err)
            goto fail;
    }
    {
        int open = open_files_extent(old, old->max_fdset);
        if (open > NR_OPEN_DEFAULT) {
            err = expand_fd_array(f, open - 1);
            if (err)
                goto fail;
        }
        // The extent counts bits, so an extent of 96 copies 12 bytes from each set.
        memcpy(f->open_fds->fds_bits, old->open_fds->fds_bits, open / 8);
        memcpy(f->close_on_exec->fds_bits, old->close_on_exec->fds_bits, open / 8);
        words_clear_from(f->open_fds, open, f->max_fdset);
        words_clear_from(f->close_on_exec, open, f->max_fdset);

        // The old table may only be read: another sharer may be closing.
        unsigned long flags = local_irq_save();
        for (int i = 0; i < open; i++) {
            filp* file = old->fd[i];
            if (file)
                get_file(file);
            f->fd[i] = file;
        }
        local_irq_restore(flags);
        for (int i = open; i < f->max_fds; i++)
            f->fd[i] = nullptr;
        f->next_fd = old->next_fd;
    }
    child->files = f;
    return 0;

// Only the two expansions can lead here, before any file reference is taken, so freeing the tables
// is enough.
fail:
    if (f->fd != f->fd_array)
        free_fd_array(f->fd, f->max_fds);
    if (f->max_fdset > FD_SETSIZE) {
        free_fdset(f->open_fds, f->max_fdset);
        free_fdset(f->close_on_exec, f->max_fdset);
    }
    kmem_cache_free(files_cache, f);
    return err;
}

// ---- the other shared records ----

static void count_up(int* count)
{
    unsigned long flags = local_irq_save();
    (*count)++;
    local_irq_restore(flags);
}

static int copy_fs(unsigned long clone_flags, task_struct* p)
{
    // The child already holds the caller's pointer from the copy of the task record, so sharing
    // needs only the count.
    if (clone_flags & CLONE_FS) {
        count_up(&current->fs->count);
        return 0;
    }
    fs_struct* fs = (fs_struct*)kmalloc(sizeof(fs_struct), ALLOC_KERNEL);
    if (!fs)
        return -ENOMEM;
    fs->count = 1;
    fs->umask = current->fs->umask;
    fs->root = current->fs->root ? dget(current->fs->root) : nullptr;
    fs->pwd = current->fs->pwd ? dget(current->fs->pwd) : nullptr;
    p->fs = fs;
    return 0;
}

static int copy_sighand(unsigned long clone_flags, task_struct* p)
{
    if (clone_flags & CLONE_SIGHAND) {
        count_up(&current->sig->count);
        return 0;
    }
    signal_action_table* sig = (signal_action_table*)kmalloc(sizeof(signal_action_table), ALLOC_KERNEL);
    if (!sig)
        return -ENOMEM;
    sig->count = 1;
    memcpy(sig->action, current->sig->action, sizeof(sig->action));
    p->sig = sig;
    return 0;
}

static int copy_files(unsigned long clone_flags, task_struct* p)
{
    if ((clone_flags & CLONE_FILES) || !current->files) {
        if (current->files)
            count_up(&current->files->count);
        return 0;
    }
    return copy_files_table(clone_flags, p) ? -ENOMEM : 0;
}

static int copy_mm(unsigned long clone_flags, task_struct* p)
{
    p->min_flt = p->maj_flt = p->nswap = 0;
    p->child_min_flt = p->child_maj_flt = p->child_nswap = 0;
    // Cleared before anything can fail, so an error return never leaves the caller's address space
    // in the child.
    p->mm = nullptr;
    p->active_mm = nullptr;

    mm_struct* mm = current->mm;
    if (!mm) // a kernel thread borrows whatever runs before it
        return 0;
    if (clone_flags & CLONE_VM) {
        count_up(&mm->users);
    } else {
        mm = mm_struct_alloc();
        if (!mm)
            return -ENOMEM;
        int err = copy_address_space(mm, current->mm);
        if (err) {
            mm_struct_put(mm);
            return err;
        }
    }
    p->mm = mm;
    p->active_mm = mm;
    mm_context_reset(mm);
    return 0;
}

// ---- module references of the personality and program format ----

static void module_ref_get(module* m)
{
    if (m) {
        m->usecount++;
        m->flags |= MOD_VISITED | MOD_USED_ONCE;
    }
}

static void module_ref_put(module* m)
{
    if (m) {
        m->usecount--;
        m->flags |= MOD_VISITED;
    }
}

static module* binfmt_owner(task_struct* t)
{
    return t->binfmt ? t->binfmt->owner : nullptr;
}

static module* domain_owner(task_struct* t)
{
    return t->exec_domain ? t->exec_domain->owner : nullptr;
}

// ---- vfork ----

void wake_vfork_parent(void)
{
    task_struct* t = current;
    if (t->flags & PF_VFORK) {
        // The flag goes before the wake, so a later call by the same task does not raise the
        // semaphore again.
        t->flags &= ~PF_VFORK;
        up(t->birth_parent->vfork_done);
    }
}

// ---- fork ----

int fork_task(unsigned long clone_flags, unsigned long usp, trap_frame* frame)
{
    if ((clone_flags & CLONE_PID) && current->pid)
        return -EPERM;

    semaphore vfork_sem;
    // The semaphore lives on this stack frame, which stays valid for a vfork child because the
    // caller sleeps on it at the end.
    sema_init(&vfork_sem, 0);
    current->vfork_done = &vfork_sem;

    int retval = -ENOMEM;
    task_struct* p = (task_struct*)__get_free_pages(ALLOC_KERNEL, 1);
    if (!p)
        goto out;
    *p = *current;
    *task_stack_guard(p) = STACK_GUARD_MAGIC;
    if (stack_paint_on) // before anything is put on the new stack
        stack_paint(p, (unsigned long*)((char*)p + KERNEL_STACK_SIZE));

    retval = -EAGAIN;
    if (p->user) {
        unsigned long flags = local_irq_save();
        // The test and the raise are one step. With a limit of 5, a count of 4 passes and becomes
        // 5; the next attempt fails with -EAGAIN.
        bool over = (unsigned long)p->user->count >= p->rlim[RLIMIT_NPROC].rlim_cur;
        if (!over)
            p->user->count++;
        local_irq_restore(flags);
        if (over)
            goto free_block;
    }
    if (nr_threads >= max_threads)
        goto drop_count;

    module_ref_get(domain_owner(p));
    module_ref_get(binfmt_owner(p));

    p->has_execed = 0;
    p->swappable = 0;
    p->state = TASK_UNINTERRUPTIBLE;
    // A child made by a vforked caller owes no wake of its own, so PF_VFORK must not be inherited.
    p->flags &= ~(PF_SUPERPRIV | PF_VFORK | PF_USEDFPU);
    if (!(clone_flags & CLONE_PTRACE))
        p->flags &= ~(PF_TRACED | PF_TRACESYS);
    p->flags |= PF_FORKNOEXEC;
    if (clone_flags & CLONE_VFORK)
        p->flags |= PF_VFORK;

    p->pid = next_free_pid(clone_flags);
    p->state = TASK_RUNNING;
    // The copied links would point into the caller's run queue; release_zombie_task also takes a
    // non-null next as a bug.
    p->run_list.next = p->run_list.prev = nullptr;
    // Only a child that is traced itself (CLONE_PTRACE of a traced caller)
    // stays with the caller's tracer; any other is the caller's to wait for.
    if ((clone_flags & (CLONE_PARENT | CLONE_VFORK)) != CLONE_PARENT) {
        // CLONE_VFORK wins over CLONE_PARENT here, because wake_vfork_parent reaches the semaphore
        // through birth_parent.
        p->birth_parent = current;
        if (!(p->flags & PF_TRACED))
            p->parent = current;
    }
    p->youngest_child = nullptr;

    init_waitqueue_head(&p->child_exit_wait);
    p->vfork_done = nullptr;
    sema_init(&p->exit_semaphore, 1);
    p->sigpending = 0;
    sig_empty(&p->pending);
    p->sigqueue = nullptr;
    // The copied tail would still point into the caller's queue.
    p->sigqueue_tail = &p->sigqueue;
    p->real_timer_value = p->prof_timer_value = p->virt_timer_value = 0;
    p->real_timer_interval = p->prof_timer_interval = p->virt_timer_interval = 0;
    init_timer(&p->real_timer);
    p->real_timer.data = (unsigned long)p;
    p->leader = 0;
    p->old_tty_pgrp = 0;
    p->user_ticks = p->system_ticks = 0;
    p->child_user_ticks = p->child_system_ticks = 0;
    p->kernel_lock_depth = -1;
    p->start_time = jiffies;

    retval = -ENOMEM;
    if (copy_files(clone_flags, p))
        goto drop_modules;
    // Until its copy step succeeds, p still holds the caller's pointer for that record. Each
    // failure therefore jumps past the release of its own record; one label earlier would drop a
    // reference that belongs to the caller.
    if (copy_fs(clone_flags, p))
        goto drop_files;
    if (copy_sighand(clone_flags, p))
        goto drop_fs;
    // Unlike the three steps before it, this one passes its own error code on.
    retval = copy_mm(clone_flags, p);
    if (retval)
        goto drop_sighand;
    retval = copy_thread_frame(0, clone_flags, usp, p, frame);
    if (retval)
        goto drop_mm;

    p->sem_undo = nullptr;
    // A sibling made with CLONE_PARENT tells the shared parent of its end
    // as the caller would: a signal of the caller's choosing would let any
    // process send its (perhaps privileged) parent what it likes.
    p->exit_signal = (clone_flags & CLONE_PARENT) ? current->exit_signal : clone_flags & CSIGNAL;
    p->pdeath_signal = 0;
    // Both start equal to the caller's generation, so notify_exit can tell whether either side has
    // since done an exec.
    p->parent_exec_generation = p->exec_generation;
    p->swappable = 1;

    // Halving keeps a forking loop from gaining time.
    p->counter = (current->counter + 1) >> 1;
    // The slice is split, not duplicated: from 7 the child gets 4 and the caller keeps 3. From 1
    // the child gets 1 and the caller 0, which asks for a reschedule.
    current->counter >>= 1;
    if (!current->counter)
        current->need_resched = 1;

    // Visible to everyone from here on, all at once.
    retval = p->pid;
    {
        // The caller may already have interrupts off; keep them so.
        unsigned long irq_flags = local_irq_save();
        task_list_add_tail(p);
        link_child(p);
        hash_pid(p);
        nr_threads++;
        local_irq_restore(irq_flags);
    }

    // Once woken the child may run and end, so p is not used after this; its pid was saved
    // beforehand.
    wake_up_task(p);
    total_forks++;
    goto out;

drop_mm:
    if (p->mm)
        mm_struct_put(p->mm);
drop_sighand:
    exit_sighand(p);
drop_fs:
    exit_fs(p);
drop_files:
    exit_files(p);
drop_modules:
    module_ref_put(binfmt_owner(p));
    module_ref_put(domain_owner(p));
drop_count:
    if (p->user) {
        unsigned long flags = local_irq_save();
        // A plain decrement is enough: the caller's own count keeps the record from reaching zero.
        p->user->count--;
        local_irq_restore(flags);
    }
free_block:
    free_pages((unsigned long)p, 1);
out:
    // A failed fork has no child to raise the semaphore, so waiting then would never end.
    if ((clone_flags & CLONE_VFORK) && retval > 0)
        down(&vfork_sem);
    return retval;
}

} // extern "C"
