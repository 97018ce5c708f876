// Program execution: the list of program formats, the argument area, the
// credentials of the new program, the point of no return, and the start
// of core dumps.
//
// Until flush_old_exec succeeds every failure returns to the old program
// with its error; after it the old image is gone, and a loader that fails
// must kill the task rather than start what it has half built.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <tamro/binfmt.h>
#include <tamro/capability.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/module.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/utsname.h>

namespace {

// Replaces the calling task's program. do_execve opens the file, counts the vectors, has
// prepare_binprm check rights and work out the new ids, and copies the strings into an area of
// kernel pages filled from the top down. search_binary_handler then offers the binprm to the
// registered formats. flush_old_exec must precede both setup_arg_pages, which maps the argument
// pages into the new address space, and compute_creds, which overwrites the ids that
// flush_old_exec compares.
constexpr int CAP_SETUID_BIT = 7;
constexpr int CAP_SETPCAP_BIT = 8;
constexpr int CAP_SYS_PTRACE_BIT = 19;
constexpr unsigned SECURE_NOROOT = 1;
constexpr unsigned long EXEC_PTE_BITS = PTE_PRESENT | PTE_READ | PTE_WRITE | PTE_MODIFIED | PTE_DIRTY | PTE_CACHED;

// Sets the kernel address limit for one scope.
struct kernel_addr_scope {
    unsigned long saved = get_addr_limit();
    kernel_addr_scope() { set_addr_limit(KERNEL_ADDR_LIMIT); }
    ~kernel_addr_scope() { set_addr_limit(saved); }
};

// Entries of a user vector up to its null; -EFAULT, or -E2BIG past max.
int count_vector(const char* const* vector, int max)
{
    for (int i = 0;; i++) {
        unsigned long p;
        if (get_user(p, (const unsigned long*)vector + i))
            return -EFAULT;
        if (!p)
            return i;
        // Tested after the null, so exactly max entries pass: with max 2, a null in slot 2 returns
        // 2 and another pointer there gives -E2BIG.
        if (i >= max)
            return -E2BIG;
    }
}

void free_arg_pages(binprm* bprm)
{
    for (page*& p : bprm->pages) {
        if (p)
            __free_page(p);
        p = nullptr;
    }
}

// The close-on-exec descriptors go.
void close_on_exec(files_struct* files)
{
    for (int j = 0;; j++) {
        int i = j * 32;
        if (i >= files->max_fds || i >= files->max_fdset)
            break;
        unsigned long set = files->close_on_exec->fds_bits[j];
        if (!set)
            continue;
        files->close_on_exec->fds_bits[j] = 0;
        for (; set; i++, set >>= 1)
            if (set & 1)
                do_close(i, 1);
    }
}

// Gives the task an address space of its own with nothing mapped.
int exec_mmap(void)
{
    task_struct* t = current;
    mm_struct* old = t->mm;
    // The sole user keeps its mm_struct and just empties it. The cache is flushed while the
    // mappings still exist, the TLB once they are gone.
    if (old && old->users == 1) {
        flush_cache_mm(old);
        wake_vfork_parent();
        exit_mmap(old);
        flush_tlb_mm(old);
        return 0;
    }
    // Allocated before anything changes, so a failure leaves the old address space in use and
    // flush_old_exec can still back out.
    mm_struct* mm = mm_struct_alloc();
    if (!mm)
        return -ENOMEM;
    // No switch may come between these stores, or the task could resume with mm, active_mm and the
    // hardware context disagreeing.
    unsigned long flags = local_irq_save();
    mm_struct* borrowed = t->active_mm;
    t->mm = mm;
    t->active_mm = mm;
    switch_mm_context(mm);
    local_irq_restore(flags);
    // Only now has the task left the address space it may share with a vfork parent.
    wake_vfork_parent();
    if (old) {
        mm_struct_put(old);
    } else if (borrowed) {
        flags = local_irq_save();
        // A task without an mm of its own was running on a borrowed one and gives back that count;
        // the last holder frees it.
        bool last = --borrowed->count == 0;
        local_irq_restore(flags);
        if (last)
            mm_struct_free(borrowed);
    }
    return 0;
}

} // namespace

extern "C" {

binfmt* formats;

int register_binfmt(binfmt* fmt)
{
    if (!fmt)
        return -EINVAL;
    if (fmt->next)
        return -EBUSY;
    // A null next does not prove the format is unlisted: the last entry has one too, so the list
    // is searched as well.
    for (binfmt* f = formats; f; f = f->next)
        if (f == fmt)
            return -EBUSY;
    fmt->next = formats;
    formats = fmt;
    return 0;
}

int unregister_binfmt(binfmt* fmt)
{
    for (binfmt** link = &formats; *link; link = &(*link)->next) {
        if (*link == fmt) {
            *link = fmt->next;
            fmt->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

filp* open_exec(const char* name)
{
    dentry* d = lookup_dentry(name, nullptr, LOOKUP_FOLLOW);
    if (IS_ERR(d))
        return ERR_CAST<filp>(d);
    inode* ino = d->d_inode;
    int err = -ENOENT;
    if (!ino)
        goto out;
    err = -EACCES;
    if (!S_ISREG(ino->i_mode))
        goto out;
    err = permission(ino, MAY_EXEC);
    if (err)
        goto out;
    return dentry_open(d, O_RDONLY);
out:
    dput(d);
    return ERR_PTR<filp>(err);
}

long kernel_read(filp* file, unsigned long offset, char* buf, unsigned long count)
{
    if (!file->f_op || !file->f_op->read)
        return -ENOSYS;
    loff_t pos = offset;
    kernel_addr_scope k;
    return file->f_op->read(file, buf, count, &pos);
}

// Copies the strings from the last to the first, each below the one before, so argv[0] ends lowest
// and bprm->p points at it. On failure the pages filled so far stay in bprm->pages for do_execve
// to free.
int copy_strings(int argc, const char* const* argv, binprm* bprm)
{
    while (argc-- > 0) {
        unsigned long str;
        if (get_user(str, (const unsigned long*)argv + argc) || !str)
            return -EFAULT;
        long len = strnlen_user((const char*)str, (long)bprm->p);
        if (!len)
            return -EFAULT;
        if ((unsigned long)len > bprm->p)
            return -E2BIG;
        bprm->p -= len;
        unsigned long pos = bprm->p;
        while (len > 0) {
            unsigned long offset = pos % PAGE_SIZE;
            page*& slot = bprm->pages[pos / PAGE_SIZE];
            // With 4096-byte pages, 100 bytes at 8150 split into 42 at offset 4054 of page 1 and
            // 58 at the start of page 2.
            unsigned long bytes = PAGE_SIZE - offset < (unsigned long)len ? PAGE_SIZE - offset : len;
            bool fresh = !slot;
            if (fresh) {
                slot = alloc_page(ALLOC_USER);
                if (!slot)
                    return -ENOMEM;
            }
            char* kaddr = (char*)page_address(slot);
            // A new page may still hold old contents, so the bytes around this piece are cleared;
            // on a page begun earlier they belong to other strings.
            if (fresh) {
                memset(kaddr, 0, offset);
                memset(kaddr + offset + bytes, 0, PAGE_SIZE - offset - bytes);
            }
            if (copy_from_user(kaddr + offset, (const char*)str, bytes))
                return -EFAULT;
            flush_page_to_ram(slot);
            pos += bytes;
            str += bytes;
            len -= bytes;
        }
    }
    return 0;
}

int copy_strings_kernel(int argc, const char* const* argv, binprm* bprm)
{
    kernel_addr_scope k;
    return copy_strings(argc, argv, bprm);
}

int prepare_binprm(binprm* bprm)
{
    task_struct* t = current;
    inode* ino = bprm->file->f_dentry->d_inode;
    super_block* sb = ino->i_sb;
    if (!S_ISREG(ino->i_mode) || !(ino->i_mode & 0111) || (sb && (sb->s_flags & MS_NOEXEC)) ||
        (ino->i_flags & MS_NOEXEC))
        return -EACCES;
    int err = permission(ino, MAY_EXEC);
    if (err)
        return err;
    if (ino->i_writecount > 0)
        return -ETXTBSY;

    bprm->e_uid = t->euid;
    bprm->e_gid = t->egid;
    bool id_change = false;
    if (ino->i_mode & S_ISUID) {
        bprm->e_uid = ino->i_uid;
        id_change = bprm->e_uid != t->euid;
    }
    // Without group execute the set-gid bit marks mandatory locking, so mode 02755 changes the
    // group and 02644 does not.
    if ((ino->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        bprm->e_gid = ino->i_gid;
        id_change = id_change || !in_group_p(bprm->e_gid);
    }

    bprm->cap_inheritable = bprm->cap_permitted = bprm->cap_effective = 0;
    if (!(securebits & SECURE_NOROOT)) {
        // Real or effective root gets full inheritable, effective root alone also full effective.
        // With uid 0 and e_uid 1000 the new program may be permitted capabilities but starts with
        // none in effect.
        if (bprm->e_uid == 0 || t->uid == 0)
            bprm->cap_inheritable = ~0U;
        if (bprm->e_uid == 0)
            bprm->cap_effective = ~0U;
    }
    // What the new program would hold beyond the task's present set: with bprm's inheritable all
    // ones, a task with inheritable 3 and permitted 1 gains 2. compute_creds works out the
    // permitted set by the same formula.
    u32 gained = (bprm->cap_permitted | (bprm->cap_inheritable & t->cap_inheritable)) & ~t->cap_permitted;

    if (id_change || gained) {
        bool nosuid = (sb && (sb->s_flags & MS_NOSUID)) || (ino->i_flags & MS_NOSUID);
        bool traced = (t->flags & PF_TRACED) && !(t->parent->cap_effective & (1U << CAP_SYS_PTRACE_BIT));
        bool shared = t->fs->count > 1 || t->files->count > 1 || t->sig->count > 1;
        // A rise in rights is refused, not quietly dropped, on a nosuid mount, under a tracer
        // without CAP_SYS_PTRACE, or while fs, files or signal state is shared with a task that
        // could alter it, unless the caller already has the matching capability.
        if (nosuid || traced || shared) {
            u32 allowed = t->cap_effective & cap_bset;
            if ((id_change && !(allowed & (1U << CAP_SETUID_BIT))) ||
                (gained && !(allowed & (1U << CAP_SETPCAP_BIT))))
                return -EPERM;
            t->flags |= PF_SUPERPRIV;
        }
    }

    memset(bprm->buf, 0, BINPRM_BUF_SIZE);
    return (int)kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}

void compute_creds(binprm* bprm)
{
    task_struct* t = current;
    u32 permitted = bprm->cap_permitted | (bprm->cap_inheritable & t->cap_inheritable);
    u32 before = t->cap_permitted;
    if (t->pid != 1) {
        t->cap_permitted = permitted;
        t->cap_effective = permitted & bprm->cap_effective;
    }
    t->suid = t->euid = t->fsuid = bprm->e_uid;
    t->sgid = t->egid = t->fsgid = bprm->e_gid;
    // A program that gained ids or capabilities must not leave its memory in a core file.
    if (t->euid != t->uid || t->egid != t->gid || (permitted & ~before))
        t->dumpable = 0;
    t->keep_caps = 0;
}

void remove_arg_zero(binprm* bprm)
{
    if (!bprm->argc)
        return;
    for (;;) {
        page* p = bprm->pages[bprm->p / PAGE_SIZE];
        const char* kaddr = (const char*)page_address(p);
        unsigned long offset = bprm->p % PAGE_SIZE;
        // The string can run over a page end: with 4096-byte pages, ten characters at 4090 take 6
        // bytes here and 4 on the next page, leaving p at 4100 on the zero.
        while (offset < PAGE_SIZE && kaddr[offset]) {
            offset++;
            bprm->p++;
        }
        if (offset < PAGE_SIZE)
            break;
    }
    bprm->p++; // the terminating zero
    bprm->argc--;
}

int flush_old_exec(binprm* bprm)
{
    task_struct* t = current;
    down(&t->exit_semaphore);

    signal_action_table* old_sig = t->sig;
    // reset_signal_handlers below would also change the handlers of the tasks sharing the table,
    // so this one gets a copy. The old count is not touched until exec_mmap has succeeded, which
    // lets a failure just put the pointer back.
    if (old_sig->count > 1) {
        auto* sig = (signal_action_table*)kmalloc(sizeof(signal_action_table), ALLOC_KERNEL);
        if (!sig) {
            up(&t->exit_semaphore);
            return -ENOMEM;
        }
        memcpy(sig->action, old_sig->action, sizeof sig->action);
        sig->count = 1;
        t->sig = sig;
    }
    int err = exec_mmap();
    if (err) {
        if (t->sig != old_sig) {
            kfree(t->sig);
            t->sig = old_sig;
        }
        up(&t->exit_semaphore);
        return err;
    }
    if (t->sig != old_sig) {
        unsigned long flags = local_irq_save();
        old_sig->count--;
        local_irq_restore(flags);
    }

    // Taken from the old ids, then cleared below if the new ones differ or the file cannot be
    // read, since a core would reveal its contents.
    t->dumpable = t->euid == t->uid && t->egid == t->gid;

    const char* name = bprm->filename;
    for (const char* s = name; *s; s++)
        if (*s == '/')
            name = s + 1;
    strlcpy(t->comm, name, sizeof t->comm);

    release_fpu_on_exec();

    if (bprm->e_uid != t->euid || bprm->e_gid != t->egid ||
        permission(bprm->file->f_dentry->d_inode, MAY_READ))
        t->dumpable = 0;

    t->exec_generation++;
    reset_signal_handlers(t);
    close_on_exec(t->files);
    up(&t->exit_semaphore);
    return 0;
}

void put_dirty_page(task_struct* tsk, page* p, unsigned long address)
{
    if (p->count != 1)
        printk("mem_map disagrees with %p at %08lx\n", (void*)p, address);
    unsigned long* pmd = pgd_entry(tsk->mm->pgd, address);
    unsigned long* pte = pmd_bad(*pmd) ? nullptr : pte_alloc(pmd, address);
    // The old image is gone, so without a page table the task cannot go back and is killed. The
    // page's one reference belongs to this function and is freed on both failures.
    if (!pte) {
        __free_page(p);
        force_sig(SIGKILL, tsk);
        return;
    }
    if (!pte_none(*pte)) {
        printk("%s:%d: bad pte %016lx.\n", "exec.c", 265, *pte);
        __free_page(p);
        return;
    }
    flush_page_to_ram(p);
    *pte = mk_pte(p, EXEC_PTE_BITS);
}

int setup_arg_pages(binprm* bprm)
{
    // p, loader and exec were offsets into the argument area; adding STACK_BASE makes them user
    // addresses. A zero loader or exec means unset and stays zero.
    bprm->p += STACK_BASE;
    if (bprm->loader)
        bprm->loader += STACK_BASE;
    if (bprm->exec)
        bprm->exec += STACK_BASE;

    mm_struct* mm = current->mm;
    auto* vma = (vm_area_struct*)kmem_cache_alloc(vm_area_cachep, ALLOC_KERNEL);
    if (!vma)
        return -ENOMEM;
    memset(vma, 0, sizeof *vma);
    vma->vm_mm = mm;
    vma->vm_start = bprm->p & PAGE_MASK;
    vma->vm_end = 0x80000000UL;
    vma->vm_flags = VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN;
    vma->vm_page_prot = PAGE_COPY;
    insert_vm_struct(mm, vma);
    mm->total_vm = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;

    for (unsigned long i = 0; i < MAX_ARG_PAGES; i++) {
        if (page* p = bprm->pages[i]) {
            // The page table takes the reference over; a slot left set would have free_arg_pages
            // release it again after a later failure.
            bprm->pages[i] = nullptr;
            put_dirty_page(current, p, STACK_BASE + i * PAGE_SIZE);
            mm->rss++;
        }
    }
    return 0;
}

int search_binary_handler(binprm* bprm, trap_frame* frame)
{
    int retval = -ENOEXEC;
    for (int pass = 0; pass < 2; pass++) {
        for (binfmt* fmt = formats; fmt; fmt = fmt->next) {
            if (!fmt->load_program || !module_try_get(fmt->owner))
                continue;
            retval = fmt->load_program(bprm, frame);
            module_put(fmt->owner);
            if (retval >= 0) {
                if (bprm->file)
                    fput(bprm->file);
                bprm->file = nullptr;
                current->has_execed = 1;
                return retval;
            }
            // -ENOEXEC means the format did not recognise the file and the next may try; another
            // error is final, as is a loader having given up bprm->file.
            if (retval != -ENOEXEC || !bprm->file)
                return retval;
        }
    }
    return retval;
}

int do_execve(const char* filename, const char* const* argv, const char* const* envp, trap_frame* frame)
{
    binprm bprm;
    memset(&bprm, 0, sizeof bprm);
    bprm.p = ARG_AREA_SIZE - sizeof(void*);

    filp* file = open_exec(filename);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    bprm.file = file;
    bprm.filename = filename;

    int retval = count_vector(argv, (int)(bprm.p / sizeof(void*)));
    if (retval < 0) {
        fput(file);
        return retval;
    }
    bprm.argc = retval;
    retval = count_vector(envp, (int)(bprm.p / sizeof(void*)));
    if (retval < 0) {
        fput(file);
        return retval;
    }
    bprm.envc = retval;

    retval = prepare_binprm(&bprm);
    if (retval >= 0) {
        // Filling downwards, this order leaves the arguments lowest, then the environment, then
        // the file name, whose place is kept in exec.
        retval = copy_strings_kernel(1, &bprm.filename, &bprm);
        bprm.exec = bprm.p;
    }
    if (retval >= 0)
        retval = copy_strings(bprm.envc, envp, &bprm);
    if (retval >= 0)
        retval = copy_strings(bprm.argc, argv, &bprm);
    if (retval >= 0) {
        retval = search_binary_handler(&bprm, frame);
        if (retval >= 0)
            return retval;
    }
    if (bprm.file)
        fput(bprm.file);
    free_arg_pages(&bprm);
    return retval;
}

// execve(path, argv, envp). A success has rewritten the frame for the new
// program, which is entered with every register as start_thread left it.
long sys_execve_frame(trap_frame* frame)
{
    char* name = getname((const char*)frame->regs[4]);
    if (IS_ERR(name))
        return PTR_ERR(name);
    int err = do_execve(name, (const char* const*)frame->regs[5], (const char* const*)frame->regs[6], frame);
    // Freed before both exits, as return_through_trap_return does not come back.
    putname(name);
    if (err < 0)
        return err;
    return_through_trap_return(frame);
}

long sys_uselib(long library)
{
    long fd = sys_open(library, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    // The descriptor and this reference are separate: fput drops one and do_close the other.
    filp* file = fget((unsigned)fd);
    int retval = -ENOEXEC;
    if (file && file->f_dentry && file->f_op && file->f_op->read) {
        for (binfmt* fmt = formats; fmt; fmt = fmt->next) {
            if (!fmt->load_library || !module_try_get(fmt->owner))
                continue;
            retval = fmt->load_library(file);
            module_put(fmt->owner);
            if (retval != -ENOEXEC)
                break;
        }
    }
    if (file)
        fput(file);
    do_close(fd, 1);
    return retval;
}

int do_coredump(long signr, trap_frame* frame)
{
    task_struct* t = current;
    binfmt* fmt = t->binfmt;
    if (!fmt || !fmt->write_core)
        return 0;
    if (!t->dumpable || !t->mm || t->mm->users != 1)
        return 0;
    // Cleared before writing, so a second fatal signal during the dump finds nothing to dump.
    t->dumpable = 0;
    if (t->rlim[RLIMIT_CORE].rlim_cur < fmt->min_coredump)
        return 0;

    // Opened without O_TRUNC: a file that is not ours alone to overwrite
    // (hard-linked, not a regular file, someone else's) keeps its data.
    filp* file = filp_open("core", O_CREAT | O_RDWR | O_NOFOLLOW, 0600);
    if (IS_ERR(file))
        return 0;
    int written = 0;
    inode* ino = file->f_dentry->d_inode;
    // The tests run on the opened inode and do_truncate comes last, so a file that fails one is
    // neither emptied nor written.
    if (ino->i_nlink <= 1 && S_ISREG(ino->i_mode) && ino->i_uid == t->fsuid && file->f_op &&
        file->f_op->write && !do_truncate(file->f_dentry, 0))
        written = fmt->write_core(signr, frame, file) != 0;
    filp_close(file, nullptr);
    return written;
}

} // extern "C"

SYSCALL_FRAME_HANDLER(sys_execve);
