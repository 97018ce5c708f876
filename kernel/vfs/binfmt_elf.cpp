// The ELF program format: 32-bit little-endian MIPS executables and shared
// objects, their program interpreters (ELF or a.out), the initial stack
// with the argument, environment and auxiliary vectors, and shared
// libraries for uselib.
//
// Everything a file can get wrong is checked before the point of no return,
// so a malformed file leaves its caller running with an error. After it,
// a mapping that fails kills the task: it never runs half loaded.
#include <abi/elf.h>
#include <abi/errno.h>
#include <abi/mman.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <tamro/binfmt.h>
#include <tamro/core.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/module.h>
#include <tamro/personality.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

constexpr unsigned long MAX_PHDR_BYTES = 65536;
constexpr unsigned long INTERP_PHDR_BYTES = 4096;
constexpr unsigned long MAP_EXEC_FLAGS = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;

enum interp_kind { INTERP_NONE = 0, INTERP_AOUT = 1, INTERP_ELF = 2 };

unsigned long page_down(unsigned long a) { return a & PAGE_MASK; }
unsigned long page_up(unsigned long a) { return (a + PAGE_SIZE - 1) & PAGE_MASK; }
unsigned long page_offset(unsigned long a) { return a & ~PAGE_MASK; }

bool elf_ident_ok(const elf32_header* h)
{
    return !memcmp(h->e_ident, ELF_MAGIC, 4);
}

bool machine_ok(unsigned machine)
{
    return machine == EM_MIPS || machine == EM_MIPS_RS3_LE;
}

bool can_mmap(filp* file)
{
    return file->f_op && file->f_op->mmap;
}

unsigned long segment_prot(unsigned flags)
{
    return (flags & PF_R ? PROT_READ : 0) | (flags & PF_W ? PROT_WRITE : 0) | (flags & PF_X ? PROT_EXEC : 0);
}

// Maps the file part of a segment; its address or a negative error.
long elf_map(filp* file, unsigned long addr, const elf32_phdr* ph, unsigned long prot, unsigned long type)
{
    unsigned long in_page = page_offset(ph->p_vaddr);
    unsigned long off = ph->p_offset - in_page;
    unsigned long len = ph->p_filesz + in_page;
    addr = page_down(addr);
    if (page_offset(off) || addr + len < addr || len < ph->p_filesz)
        return -EINVAL;
    mm_struct* mm = current->mm;
    down(&mm->mmap_sem);
    long r = do_mmap_pgoff(file, addr, len, prot, type, off >> PAGE_SHIFT);
    up(&mm->mmap_sem);
    return r;
}

bool map_failed(long r)
{
    return (unsigned long)r > (unsigned long)-1024L;
}

int set_brk(unsigned long start, unsigned long end)
{
    start = page_up(start);
    end = page_up(end);
    if (end <= start)
        return 0;
    mm_struct* mm = current->mm;
    down(&mm->mmap_sem);
    long r = do_brk(start, end - start);
    up(&mm->mmap_sem);
    return map_failed(r) ? (int)r : 0;
}

void padzero(unsigned long addr)
{
    if (unsigned long in_page = page_offset(addr))
        (void)clear_user((void*)addr, PAGE_SIZE - in_page);
}

// Reads the whole program-header table or fails: a short table is a
// malformed file, never zeros taken for headers.
int read_phdrs(filp* file, const elf32_header* h, elf32_phdr** out, unsigned long limit)
{
    unsigned long size = (unsigned long)h->e_phentsize * h->e_phnum;
    if (size > limit)
        return -ENOMEM;
    if (h->e_phentsize != sizeof(elf32_phdr) || !h->e_phnum)
        return -ENOEXEC;
    auto* ph = (elf32_phdr*)kmalloc(size, ALLOC_KERNEL);
    if (!ph)
        return -ENOMEM;
    long r = kernel_read(file, h->e_phoff, (char*)ph, size);
    if (r != (long)size) {
        kfree(ph);
        return r < 0 ? (int)r : -ENOEXEC;
    }
    *out = ph;
    return 0;
}

// The checks that keep a malformed program from passing the point of no
// return: every loadable segment inside its file and below the kernel, none
// overlapping another, and the entry point inside one of them.
int check_segments(const elf32_header* h, const elf32_phdr* ph, loff_t file_size)
{
    bool entry_ok = false;
    for (int i = 0; i < h->e_phnum; i++) {
        const elf32_phdr& s = ph[i];
        if (s.p_type != PT_LOAD)
            continue;
        if (s.p_filesz > s.p_memsz)
            return -EINVAL;
        if ((loff_t)s.p_offset + s.p_filesz > file_size)
            return -ENOEXEC;
        // Below the argument area, which is in place before the segments.
        if (s.p_vaddr >= STACK_BASE || STACK_BASE - s.p_vaddr < s.p_memsz)
            return -EINVAL;
        if (page_offset(s.p_vaddr) != page_offset(s.p_offset))
            return -EINVAL;
        for (int j = 0; j < i; j++) {
            const elf32_phdr& o = ph[j];
            if (o.p_type == PT_LOAD && s.p_vaddr < o.p_vaddr + o.p_memsz && o.p_vaddr < s.p_vaddr + s.p_memsz)
                return -EINVAL;
        }
        if (h->e_entry >= s.p_vaddr && h->e_entry - s.p_vaddr < s.p_memsz)
            entry_ok = true;
    }
    return entry_ok ? 0 : -ENOEXEC;
}

unsigned long load_elf_interp(const elf32_header* h, filp* file, unsigned long* interp_load_addr)
{
    if ((h->e_type != ET_EXEC && h->e_type != ET_DYN) || !machine_ok(h->e_machine) || !can_mmap(file))
        return ~0UL;
    elf32_phdr* ph;
    if (h->e_phentsize != sizeof(elf32_phdr) || (unsigned long)h->e_phnum * sizeof(elf32_phdr) > INTERP_PHDR_BYTES)
        return ~0UL;
    int err = read_phdrs(file, h, &ph, INTERP_PHDR_BYTES);
    if (err)
        return (unsigned long)err;
    unsigned long load_addr = 0, last_bss = 0, elf_bss = 0, result = 0;
    bool load_addr_set = false;
    for (int i = 0; i < h->e_phnum; i++) {
        const elf32_phdr& s = ph[i];
        if (s.p_type != PT_LOAD)
            continue;
        unsigned long type = MAP_PRIVATE | MAP_DENYWRITE;
        if (h->e_type == ET_EXEC || load_addr_set)
            type |= MAP_FIXED;
        long map = elf_map(file, load_addr + page_down(s.p_vaddr), &s, segment_prot(s.p_flags), type);
        if (map_failed(map)) {
            result = (unsigned long)map;
            goto out;
        }
        if (!load_addr_set && h->e_type == ET_DYN) {
            load_addr = map - page_down(s.p_vaddr);
            load_addr_set = true;
        }
        unsigned long k = load_addr + s.p_vaddr + s.p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        k = load_addr + s.p_vaddr + s.p_memsz;
        if (k > last_bss)
            last_bss = k;
    }
    padzero(elf_bss);
    elf_bss = page_up(elf_bss);
    if (last_bss > elf_bss) {
        mm_struct* mm = current->mm;
        down(&mm->mmap_sem);
        (void)do_brk(elf_bss, last_bss - elf_bss);
        up(&mm->mmap_sem);
    }
    *interp_load_addr = load_addr;
    result = h->e_entry + load_addr;
out:
    kfree(ph);
    return result;
}

struct aout_header {
    unsigned int a_info, a_text, a_data, a_bss, a_syms, a_entry, a_trsize, a_drsize;
};

unsigned long load_aout_interp(const aout_header* h, filp* file)
{
    mm_struct* mm = current->mm;
    mm->end_code = h->a_text;
    mm->end_data = h->a_text + h->a_data;
    mm->brk = mm->end_data + h->a_bss;
    unsigned long offset, addr;
    switch (h->a_info & 0xffff) {
    case 0x107: offset = 32, addr = 0; break;
    case 0x10b: offset = 1024, addr = 0; break;
    case 0xcc: offset = 0, addr = 0x1000; break;
    default: return ~0UL;
    }
    down(&mm->mmap_sem);
    (void)do_brk(0, h->a_text + h->a_data);
    up(&mm->mmap_sem);
    if (!file->f_op || !file->f_op->read)
        return ~0UL;
    loff_t pos = offset;
    if (file->f_op->read(file, (char*)addr, h->a_text + h->a_data, &pos) < 0)
        return ~0UL;
    flush_cache_all();
    down(&mm->mmap_sem);
    (void)do_brk(page_up(mm->end_data), h->a_bss);
    up(&mm->mmap_sem);
    return h->a_entry;
}

// The initial stack below p, from the top down: the auxiliary vector, the
// environment and argument vectors and the argument count.
unsigned long create_elf_tables(unsigned long p, int argc, int envc, const elf32_header* exec,
                                unsigned long load_addr, unsigned long load_bias, unsigned long interp_load_addr,
                                bool no_vector_pointers)
{
    mm_struct* mm = current->mm;
    unsigned long sp = (p & ~15UL) - 16;
    unsigned long aux_words = exec ? 26 : 4;
    unsigned long words = aux_words + (envc + 1) + (argc + 1) + (no_vector_pointers ? 0 : 2) + 1;
    sp = (sp - words * 4) & ~15UL;

    u32* csp = (u32*)sp;
    u32* argv = csp + 1 + (no_vector_pointers ? 0 : 2);
    u32* envp = argv + argc + 1;
    u32* aux = envp + envc + 1;
    auto put = [](u32* at, unsigned long v) { (void)put_user((u32)v, at); };

    if (exec) {
        task_struct* t = current;
        const unsigned long pairs[][2] = {
            {AT_PHDR, load_addr + exec->e_phoff},
            {AT_PHENT, sizeof(elf32_phdr)},
            {AT_PHNUM, exec->e_phnum},
            {AT_PAGESZ, PAGE_SIZE},
            {AT_BASE, interp_load_addr},
            {AT_FLAGS, 0},
            {AT_ENTRY, load_bias + exec->e_entry},
            {AT_UID, t->uid},
            {AT_EUID, t->euid},
            {AT_GID, t->gid},
            {AT_EGID, t->egid},
        };
        for (const auto& pr : pairs) {
            put(aux++, pr[0]);
            put(aux++, pr[1]);
        }
    }
    put(aux++, AT_HWCAP);
    put(aux++, 0);
    put(aux++, AT_NULL);
    put(aux++, 0);

    put(csp, argc);
    if (!no_vector_pointers) {
        put(csp + 1, (unsigned long)argv);
        put(csp + 2, (unsigned long)envp);
    }
    mm->arg_start = p;
    for (int i = 0; i < argc; i++) {
        put(argv + i, p);
        p += strnlen_user((const char*)p, PAGE_SIZE * MAX_ARG_PAGES);
    }
    put(argv + argc, 0);
    mm->arg_end = mm->env_start = p;
    for (int i = 0; i < envc; i++) {
        put(envp + i, p);
        p += strnlen_user((const char*)p, PAGE_SIZE * MAX_ARG_PAGES);
    }
    put(envp + envc, 0);
    mm->env_end = p;
    return sp;
}

int load_elf_binary(binprm* bprm, trap_frame* frame);
int load_elf_library(filp* file);

binfmt elf_format = {
    .next = nullptr,
    .owner = nullptr,
    .load_program = load_elf_binary,
    .load_library = load_elf_library,
    .write_core = elf_core_dump,
    .min_coredump = PAGE_SIZE,
};

// A task that cannot become its new program any more. Its frame goes to
// user mode, where the signal is taken on the way out: a kernel thread
// that called execve must not return into its old kernel context with
// the new program's registers half made.
int kill_half_loaded(trap_frame* frame, int sig = SIGKILL)
{
    force_sig(sig, current);
    start_thread(frame, 0, 0);
    return 0;
}

int load_elf_binary(binprm* bprm, trap_frame* frame)
{
    elf32_header h;
    memcpy(&h, bprm->buf, sizeof h);
    if (!elf_ident_ok(&h) || (h.e_type != ET_EXEC && h.e_type != ET_DYN) || !machine_ok(h.e_machine) ||
        (h.e_flags & EF_MIPS_ARCH) || !can_mmap(bprm->file))
        return -ENOEXEC;

    elf32_phdr* ph;
    int retval = read_phdrs(bprm->file, &h, &ph, MAX_PHDR_BYTES);
    if (retval)
        return retval;
    retval = check_segments(&h, ph, bprm->file->f_dentry->d_inode->i_size);
    if (retval) {
        kfree(ph);
        return retval;
    }

    task_struct* t = current;
    filp* file = bprm->file;
    int fd = get_unused_fd();
    if (fd < 0) {
        kfree(ph);
        return fd;
    }
    get_file(file);
    fd_install(fd, file);

    char* interp_name = nullptr;
    filp* interp = nullptr;
    elf32_header interp_elf;
    aout_header interp_aout;
    unsigned long personality = 0;
    int kind = INTERP_NONE;
    for (int i = 0; i < h.e_phnum; i++) {
        const elf32_phdr& s = ph[i];
        if (s.p_type != PT_INTERP)
            continue;
        retval = -EINVAL;
        if (interp_name || !s.p_filesz || s.p_filesz > PAGE_SIZE)
            goto out_free;
        retval = -ENOMEM;
        interp_name = (char*)kmalloc(s.p_filesz + 1, ALLOC_KERNEL);
        if (!interp_name)
            goto out_free;
        long r = kernel_read(file, s.p_offset, interp_name, s.p_filesz);
        retval = r < 0 ? (int)r : -ENOEXEC;
        if (r != (long)s.p_filesz)
            goto out_free;
        interp_name[s.p_filesz] = 0;
        if (!strcmp(interp_name, "/usr/lib/libc.so.1") || !strcmp(interp_name, "/usr/lib/ld.so.1"))
            personality = PER_SVR4;
        interp = open_exec(interp_name);
        retval = (int)PTR_ERR(interp);
        if (IS_ERR(interp)) {
            interp = nullptr;
            goto out_free;
        }
        // A short interpreter must not be judged by the program's own
        // header left in the buffer.
        memset(bprm->buf, 0, BINPRM_BUF_SIZE);
        r = kernel_read(interp, 0, bprm->buf, BINPRM_BUF_SIZE);
        retval = (int)r;
        if (r < 0)
            goto out_free;
        memcpy(&interp_aout, bprm->buf, sizeof interp_aout);
        memcpy(&interp_elf, bprm->buf, sizeof interp_elf);
    }
    if (interp) {
        unsigned magic = interp_aout.a_info & 0xffff;
        bool aout = magic == 0x107 || magic == 0x10b || magic == 0xcc;
        bool elf = elf_ident_ok(&interp_elf);
        if (!aout && !elf) {
            retval = -ELIBBAD;
            goto out_free;
        }
        if (aout && elf)
            printk("<4>ELF: Ambiguous type, using ELF\n");
        kind = elf ? INTERP_ELF : INTERP_AOUT;
    }
    if (kind == INTERP_AOUT && !bprm->script_depth) {
        char num[12];
        snprintf(num, sizeof num, "%d", fd);
        const char* args[] = {num};
        retval = copy_strings_kernel(1, args, bprm);
        if (retval < 0)
            goto out_free;
        bprm->argc++;
    }

    retval = flush_old_exec(bprm);
    if (retval)
        goto out_free;

    // From here on the old program is gone.
    {
        mm_struct* mm = t->mm;
        mm->end_data = mm->end_code = mm->start_code = mm->start_data = 0;
        t->flags &= ~PF_FORKNOEXEC;
        t->personality = personality;
        mm->rss = 0;
        if (setup_arg_pages(bprm) < 0) {
            retval = kill_half_loaded(frame);
            goto out_free;
        }
        mm->start_stack = bprm->p;

        unsigned long load_addr = 0, load_bias = 0, elf_bss = 0, elf_brk = 0;
        unsigned long start_code = ~0UL, end_code = 0, start_data = 0, end_data = 0;
        bool load_addr_set = false;
        unsigned long saved_limit = get_addr_limit();
        set_addr_limit(KERNEL_ADDR_LIMIT);
        for (int i = 0; i < h.e_phnum; i++) {
            const elf32_phdr& s = ph[i];
            if (s.p_type != PT_LOAD)
                continue;
            unsigned long type = MAP_EXEC_FLAGS;
            if (h.e_type == ET_EXEC || load_addr_set)
                type |= MAP_FIXED;
            long map = elf_map(file, load_bias + s.p_vaddr, &s, segment_prot(s.p_flags), type);
            if (map_failed(map)) {
                set_addr_limit(saved_limit);
                retval = kill_half_loaded(frame);
                goto out_free;
            }
            if (!load_addr_set) {
                load_addr_set = true;
                load_addr = s.p_vaddr - s.p_offset;
                if (h.e_type == ET_DYN) {
                    load_bias = map - page_down(load_bias + s.p_vaddr);
                    load_addr += load_bias;
                }
            }
            unsigned long k = s.p_vaddr;
            if (k < start_code)
                start_code = k;
            if (k > start_data)
                start_data = k;
            k = s.p_vaddr + s.p_filesz;
            if (k > elf_bss)
                elf_bss = k;
            if ((s.p_flags & PF_X) && k > end_code)
                end_code = k;
            if (k > end_data)
                end_data = k;
            k = s.p_vaddr + s.p_memsz;
            if (k > elf_brk)
                elf_brk = k;
        }
        set_addr_limit(saved_limit);
        unsigned long entry = h.e_entry + load_bias;
        elf_bss += load_bias;
        elf_brk += load_bias;
        start_code += load_bias;
        end_code += load_bias;
        start_data += load_bias;
        end_data += load_bias;

        unsigned long interp_load_addr = 0;
        if (interp) {
            unsigned long e = kind == INTERP_AOUT ? load_aout_interp(&interp_aout, interp)
                                                  : load_elf_interp(&interp_elf, interp, &interp_load_addr);
            fput(interp);
            interp = nullptr;
            kfree(interp_name);
            interp_name = nullptr;
            if (e == ~0UL || map_failed((long)e)) {
                printk("<3>Unable to load interpreter\n");
                kfree(ph);
                return kill_half_loaded(frame, SIGSEGV);
            }
            entry = e;
        }
        kfree(ph);
        ph = nullptr;
        if (kind != INTERP_AOUT)
            do_close(fd, 1);

        module_put(t->exec_domain ? t->exec_domain->owner : nullptr);
        module_put(t->binfmt ? t->binfmt->owner : nullptr);
        t->exec_domain = lookup_exec_domain(t->personality);
        t->binfmt = &elf_format;
        (void)module_try_get(elf_format.owner);

        compute_creds(bprm);
        t->flags &= ~PF_FORKNOEXEC;
        bprm->p = create_elf_tables(bprm->p, bprm->argc, bprm->envc, kind == INTERP_ELF ? &h : nullptr, load_addr,
                                    load_bias, interp_load_addr, kind != INTERP_AOUT);
        if (kind == INTERP_AOUT)
            mm->arg_start += strnlen_user((const char*)mm->arg_start, PAGE_SIZE);

        mm->start_brk = mm->brk = elf_brk;
        mm->start_code = start_code;
        mm->end_code = end_code;
        mm->start_data = start_data;
        mm->end_data = end_data;
        mm->start_stack = bprm->p;
        if (set_brk(elf_bss, elf_brk)) {
            kill_half_loaded(frame);
            return 0;
        }
        padzero(elf_bss);

        if (t->personality == PER_SVR4) {
            down(&mm->mmap_sem);
            (void)do_mmap_pgoff(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
            up(&mm->mmap_sem);
        }
        start_thread(frame, entry, bprm->p);
        if (t->flags & PF_TRACED)
            send_sig(SIGTRAP, t, 0);
        return 0;
    }

out_free:
    if (interp)
        fput(interp);
    kfree(interp_name);
    kfree(ph);
    do_close(fd, 1);
    return retval;
}

int load_elf_library(filp* file)
{
    elf32_header h;
    long r = kernel_read(file, 0, (char*)&h, sizeof h);
    if (r != (long)sizeof h)
        return -ENOEXEC;
    if (!elf_ident_ok(&h) || h.e_type != ET_EXEC || h.e_phnum > 2 || !machine_ok(h.e_machine) || !can_mmap(file) ||
        h.e_phentsize != sizeof(elf32_phdr))
        return -ENOEXEC;
    elf32_phdr* ph;
    int err = read_phdrs(file, &h, &ph, INTERP_PHDR_BYTES);
    if (err)
        return err;
    const elf32_phdr* load = nullptr;
    int loads = 0;
    for (int i = 0; i < h.e_phnum; i++)
        if (ph[i].p_type == PT_LOAD) {
            load = &ph[i];
            loads++;
        }
    int retval = -ENOEXEC;
    if (loads == 1) {
        unsigned long want = page_down(load->p_vaddr);
        long map = elf_map(file, want, load, PROT_READ | PROT_WRITE | PROT_EXEC,
                           MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE);
        retval = (int)map;
        if ((unsigned long)map == want) {
            padzero(load->p_vaddr + load->p_filesz);
            unsigned long len = page_up(load->p_filesz + page_offset(load->p_vaddr)) + want;
            unsigned long bss = load->p_memsz + load->p_vaddr;
            if (bss > len) {
                mm_struct* mm = current->mm;
                down(&mm->mmap_sem);
                (void)do_brk(len, bss - len);
                up(&mm->mmap_sem);
            }
            retval = 0;
        }
    }
    kfree(ph);
    return retval;
}

} // namespace

extern "C" {

__init int init_elf_binfmt(void)
{
    return register_binfmt(&elf_format);
}

} // extern "C"

__initcall(init_elf_binfmt);
