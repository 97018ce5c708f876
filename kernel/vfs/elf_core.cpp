// ELF core files: the process status, process information, the raw task
// record and the floating-point registers as notes, then the memory of
// every dumpable area, bounded by the core-size limit.
#include <abi/elf.h>
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tamro/binfmt.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/sched.h>
#include <tamro/string.h>

namespace {

// Writes a 32-bit little-endian MIPS core file through the file's own operations. elf_core_dump
// first settles how many areas fit under the limit, then writes the ELF header, one note header,
// one load header per area, the notes and, from a page-aligned offset, the memory itself. The
// headers promise offsets worked out before the data is written, so notesize must agree with
// writenote, and the walks over the areas must make the same choices through maydump and segs.
constexpr unsigned PRSTATUS_SIZE = 256, PRPSINFO_SIZE = 128, TASK_NOTE_SIZE = 1032, FPREGS_SIZE = 264;
constexpr unsigned long VM_IO_FLAG = 0x4000;
constexpr unsigned long VM_GROWSUP_FLAG = 0x200;

struct memelfnote {
    const char* name;
    unsigned type;
    unsigned datasz;
    const void* data;
};

unsigned round4(unsigned n)
{
    return (n + 3) & ~3U;
}

// Twelve bytes of header, then name and data each padded to four: CORE with a 256-byte status
// takes 12 + 4 + 256 = 272. The total goes into the note segment's header before writenote emits a
// byte.
unsigned notesize(const memelfnote& n)
{
    return sizeof(elf32_note) + round4(strlen(n.name)) + round4(n.datasz);
}

bool dump_write(filp* file, const void* addr, unsigned long nr)
{
    return file->f_op->write(file, (const char*)addr, nr, &file->f_pos) == (ssize_t)nr;
}

bool dump_seek(filp* file, loff_t off)
{
    if (file->f_op->llseek)
        return file->f_op->llseek(file, off, 0) == off;
    file->f_pos = off;
    return true;
}

bool writenote(const memelfnote& n, filp* file)
{
    elf32_note en = {(unsigned)strlen(n.name), n.datasz, n.type};
    // The padding follows the file position rather than the lengths. That agrees with notesize
    // because the notes begin after a 52-byte header and 32-byte program headers, a multiple of
    // four.
    return dump_write(file, &en, sizeof en) && dump_write(file, n.name, en.n_namesz) &&
           dump_seek(file, round4((unsigned)file->f_pos)) && dump_write(file, n.data, n.datasz) &&
           dump_seek(file, round4((unsigned)file->f_pos));
}

bool maydump(const vm_area_struct* vma)
{
    unsigned long f = vma->vm_flags;
    if (!(f & (VM_READ | VM_WRITE | VM_EXEC)) || (f & VM_IO_FLAG))
        return false;
    // Writable areas and stacks pass here; program text with VM_READ | VM_EXEC does not, and stays
    // out of the file.
    if (f & (VM_WRITE | VM_GROWSUP_FLAG | VM_GROWSDOWN))
        return true;
    return !(f & (VM_READ | VM_EXEC | VM_SHARED | VM_EXECUTABLE));
}

void put32(unsigned char* p, unsigned long off, u32 v)
{
    memcpy(p + off, &v, 4);
}

void put_time(unsigned char* p, unsigned long off, long ticks)
{
    put32(p, off, (u32)(ticks / HZ));
    // With HZ at 100, 250 ticks become 2 seconds and 50 * 10000 = 500000 microseconds.
    put32(p, off + 4, (u32)((ticks % HZ) * (1000000 / HZ)));
}

void fill_prstatus(unsigned char* s, long signr, const trap_frame* frame, bool fpvalid)
{
    task_struct* t = current;
    memset(s, 0, PRSTATUS_SIZE);
    put32(s, 0, (u32)signr);
    u16 cursig = (u16)signr;
    memcpy(s + 12, &cursig, 2);
    put32(s, 16, t->pending.sig[0]);
    put32(s, 20, t->blocked.sig[0]);
    put32(s, 24, t->pid);
    put32(s, 28, t->parent ? t->parent->pid : 0);
    put32(s, 32, t->pgrp);
    put32(s, 36, t->session);
    put_time(s, 40, t->user_ticks);
    put_time(s, 48, t->system_ticks);
    put_time(s, 56, t->child_user_ticks);
    put_time(s, 64, t->child_system_ticks);
    // Copied to offset 72, a 176-byte frame ends at 248, clear of the flag at 252 that closes the
    // 256-byte record.
    static_assert(sizeof(trap_frame) == 176);
    // The frame keeps a bad address only for address errors; a page fault
    // leaves it in the thread state, and nothing else may reach the file.
    trap_frame regs = *frame;
    // Bits 2 to 6 of the MIPS cause register hold the exception code; 4 and 5 are the address
    // errors on load and store.
    unsigned long code = (frame->cause >> 2) & 0x1f;
    if (code != 4 && code != 5)
        regs.badvaddr = t->thread.cp0_badvaddr;
    memcpy(s + 72, &regs, sizeof regs);
    put32(s, 252, fpvalid);
}

void fill_prpsinfo(unsigned char* s)
{
    task_struct* t = current;
    memset(s, 0, PRPSINFO_SIZE);
    int state = 0;
    // State 0 stays R; otherwise the lowest set bit picks the letter, so state 2 has bit 1, gives
    // 2 and shows as D.
    if (t->state)
        state = 1 + __builtin_ctzl((unsigned long)t->state);
    s[0] = (unsigned char)state;
    s[1] = state < 6 ? "RSDZTD"[state] : '.';
    s[2] = s[1] == 'Z';
    s[3] = (unsigned char)(t->priority - 15);
    put32(s, 4, (u32)t->flags);
    put32(s, 8, t->uid);
    put32(s, 12, t->gid);
    put32(s, 16, t->pid);
    put32(s, 20, t->parent ? t->parent->pid : 0);
    put32(s, 24, t->pgrp);
    put32(s, 28, t->session);
    memcpy(s + 32, t->comm, 16);
    mm_struct* mm = t->mm;
    unsigned long len = mm->arg_end - mm->arg_start;
    // The text starts at 48 in a 128-byte record, which leaves 79 characters and the closing zero.
    if (len > 79)
        len = 79;
    char* args = (char*)s + 48;
    if (len && copy_from_user(args, (const char*)mm->arg_start, len))
        len = 0;
    for (unsigned long i = 0; i < len; i++)
        if (!args[i])
            args[i] = ' ';
    args[len] = 0;
}

} // namespace

extern "C" int elf_core_dump(long signr, trap_frame* frame, filp* file)
{
    task_struct* t = current;
    mm_struct* mm = t->mm;
    unsigned long limit = t->rlim[RLIMIT_CORE].rlim_cur;

    int segs = 0;
    unsigned long size = 0;
    for (vm_area_struct* v = mm->mmap; v; v = v->vm_next) {
        if (maydump(v)) {
            unsigned long sz = v->vm_end - v->vm_start;
            // The count stops before the area that would reach the limit: under 100 KB, areas of
            // 60 and 40 KB keep just the first. Areas not dumped add nothing to size but still
            // count in segs, since they get a header too.
            if (size + sz >= limit)
                break;
            size += sz;
        }
        segs++;
    }

    elf32_header eh;
    memset(&eh, 0, sizeof eh);
    memcpy(eh.e_ident, ELF_MAGIC, 4);
    eh.e_ident[4] = ELFCLASS32;
    eh.e_ident[5] = ELFDATA2LSB;
    eh.e_ident[6] = EV_CURRENT;
    eh.e_type = ET_CORE;
    eh.e_machine = EM_MIPS;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(elf32_phdr);
    eh.e_phnum = (unsigned short)(segs + 1);

    unsigned long saved_limit = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    t->flags |= PF_DUMPCORE;

    static unsigned char prstatus[PRSTATUS_SIZE], prpsinfo[PRPSINFO_SIZE], fpregs[FPREGS_SIZE];
    memelfnote notes[4];
    int numnote = 3;
    unsigned long offset;
    loff_t dataoff;
    if (!dump_write(file, &eh, sizeof eh))
        goto end;

    memset(fpregs, 0, sizeof fpregs);
    {
        bool fpvalid = dump_fpu_regs(frame, fpregs) != 0;
        fill_prstatus(prstatus, signr, frame, fpvalid);
        // fill_prpsinfo copies the arguments from user space, so the user limit must be back for
        // it; under the kernel limit a kernel address in arg_start would pass the range check.
        set_addr_limit(saved_limit);
        fill_prpsinfo(prpsinfo);
        set_addr_limit(KERNEL_ADDR_LIMIT);
        notes[0] = {"CORE", NT_PRSTATUS, PRSTATUS_SIZE, prstatus};
        notes[1] = {"CORE", NT_PRPSINFO, PRPSINFO_SIZE, prpsinfo};
        notes[2] = {"CORE", NT_TASKSTRUCT, TASK_NOTE_SIZE, t};
        if (fpvalid)
            notes[numnote++] = {"CORE", NT_PRFPREG, FPREGS_SIZE, fpregs};
    }

    offset = sizeof eh + (segs + 1) * sizeof(elf32_phdr);
    {
        unsigned long sz = 0;
        for (int i = 0; i < numnote; i++)
            sz += notesize(notes[i]);
        elf32_phdr phdr = {PT_NOTE, (unsigned)offset, 0, 0, (unsigned)sz, 0, 0, 0};
        offset += sz;
        if (!dump_write(file, &phdr, sizeof phdr))
            goto end;
    }
    offset = PAGE_ALIGN(offset);
    // offset goes on to collect the segment sizes, so dataoff keeps where the memory starts.
    dataoff = offset;
    {
        int i = 0;
        for (vm_area_struct* v = mm->mmap; v && i < segs; v = v->vm_next, i++) {
            unsigned long sz = v->vm_end - v->vm_start;
            elf32_phdr phdr = {PT_LOAD, (unsigned)offset, (unsigned)v->vm_start, 0, maydump(v) ? (unsigned)sz : 0,
                               (unsigned)sz, 0, PAGE_SIZE};
            // An area left out has p_filesz 0 but its full p_memsz, so the next one gets the same
            // file offset.
            offset += phdr.p_filesz;
            phdr.p_flags = (v->vm_flags & VM_READ ? PF_R : 0) | (v->vm_flags & VM_WRITE ? PF_W : 0) |
                           (v->vm_flags & VM_EXEC ? PF_X : 0);
            if (!dump_write(file, &phdr, sizeof phdr))
                goto end;
        }
    }
    for (int i = 0; i < numnote; i++)
        if (!writenote(notes[i], file))
            goto end;
    if (!dump_seek(file, dataoff))
        goto end;
    {
        int i = 0;
        for (vm_area_struct* v = mm->mmap; v && i < segs; v = v->vm_next, i++) {
            if (!maydump(v))
                continue;
            if (!dump_write(file, (const void*)v->vm_start, v->vm_end - v->vm_start))
                goto end;
        }
    }
    if ((unsigned long)file->f_pos != offset)
        printk("elf_core_dump: file->f_pos (%ld) != offset (%ld)\n", (long)file->f_pos, (long)offset);
end:
    set_addr_limit(saved_limit);
    return 1;
}
