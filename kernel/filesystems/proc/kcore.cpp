// /proc/kcore: kernel memory as an ELF core file. A header area (the ELF
// header, one program header per region, three notes) is made afresh on
// every read; behind it file offset x shows kernel address 0x80000000 + x.
#include <abi/capability.h>
#include <abi/elf.h>
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/current.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/proc_fs.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/vmalloc.h>
#include "proc_internal.h"

namespace {

// Presents kernel memory as an ELF core file that a debugger can open. For each read, kcore_size
// measures the file from the end of direct memory and the areas on vmlist; build_header then fills
// a temporary buffer if the request touches the header area, and copy_memory supplies what lies
// behind it. File offset buflen corresponds to KCORE_BASE, so the program headers and the address
// computed in read_kcore have to use the same buflen, which is why one kcore_layout is passed
// through the whole read.
constexpr unsigned long KCORE_BASE = 0x80000000UL;
constexpr unsigned PRSTATUS_SIZE = 256, PRPSINFO_SIZE = 128, TASK_NOTE_SIZE = 1032;
constexpr unsigned NOTE_HEADER = sizeof(elf32_note) + 4; // and the name "CORE", unterminated
constexpr unsigned NOTES_SIZE = 3 * NOTE_HEADER + PRSTATUS_SIZE + PRPSINFO_SIZE + TASK_NOTE_SIZE;
// put_note adds no padding, and the next note has to start on a 4-byte boundary, so a size such as
// 1030 would misplace whatever follows it.
static_assert(PRSTATUS_SIZE % 4 == 0 && PRPSINFO_SIZE % 4 == 0 && TASK_NOTE_SIZE % 4 == 0);

proc_entry* proc_root_kcore;

unsigned long direct_end()
{
    return (unsigned long)high_memory;
}

// Both kcore_size and build_header filter through this, so the headers reserved and the headers
// written agree. I/O mappings get no program header and do not lengthen the file.
bool counted(const vm_struct* v)
{
    return !(v->flags & VM_IOREMAP);
}

struct kcore_layout {
    unsigned n;              // counted virtual areas
    unsigned long buflen;    // the header area
    unsigned long size;      // the file
};

// The header area holds everything it describes: with many areas the
// program headers and notes may pass one page.
kcore_layout kcore_size()
{
    // Without virtual areas the ELF header, two program headers and the notes take 52 + 64 + 1464
    // = 1580 bytes, so one page is enough.
    kcore_layout l = {0, PAGE_SIZE, direct_end() - KCORE_BASE + PAGE_SIZE};
    if (!vmlist)
        return l;
    unsigned long end = 0;
    for (vm_struct* v = vmlist; v; v = v->next) {
        if (!counted(v))
            continue;
        l.n++;
        unsigned long e = (unsigned long)v->addr + v->size;
        if (e > end)
            end = e;
    }
    // The two extra headers are for the notes and direct memory. With 4096-byte pages, 78 areas
    // need 1580 + 78 * 32 = 4076 bytes and still fit one page; a 79th makes it two.
    l.buflen = PAGE_ALIGN(sizeof(elf32_header) + (l.n + 2) * sizeof(elf32_phdr) + NOTES_SIZE);
    // end stays 0 if the list holds nothing but I/O mappings, and the size set for direct memory
    // then stands.
    unsigned long size = end ? end - KCORE_BASE + l.buflen : 0;
    if (size > l.size)
        l.size = size;
    return l;
}

char* put_note(char* p, unsigned type, const void* data, unsigned size)
{
    elf32_note n = {4, size, type};
    memcpy(p, &n, sizeof n);
    memcpy(p + sizeof n, "CORE", 4);
    p += NOTE_HEADER;
    memcpy(p, data, size);
    return p + size;
}

// n program headers of areas are wanted; the list may have changed since
// it was counted, so no more are written than that.
void build_header(char* buf, const kcore_layout& l)
{
    elf32_header* h = (elf32_header*)buf;
    memcpy(h->e_ident, ELF_MAGIC, 4);
    h->e_ident[4] = ELFCLASS32;
    h->e_ident[5] = ELFDATA2LSB;
    h->e_ident[6] = EV_CURRENT;
    h->e_type = ET_CORE;
    h->e_machine = EM_MIPS;
    h->e_version = EV_CURRENT;
    h->e_phoff = sizeof(elf32_header);
    h->e_ehsize = sizeof(elf32_header);
    h->e_phentsize = sizeof(elf32_phdr);
    h->e_phnum = (unsigned short)(l.n + 2);

    elf32_phdr* ph = (elf32_phdr*)(buf + sizeof(elf32_header));
    unsigned long notes_at = sizeof(elf32_header) + (l.n + 2) * sizeof(elf32_phdr);
    ph[0].p_type = PT_NOTE;
    ph[0].p_offset = notes_at;
    ph[0].p_filesz = NOTES_SIZE;
    ph[1] = {PT_LOAD, (unsigned)l.buflen, KCORE_BASE, 0, (unsigned)(direct_end() - KCORE_BASE),
             (unsigned)(direct_end() - KCORE_BASE), PF_R | PF_W | PF_X, PAGE_SIZE};
    // If the list has shrunk since the count, the leftover headers stay zero, which ELF readers
    // skip as PT_NULL. This relies on the caller having cleared the buffer.
    unsigned i = 2;
    for (vm_struct* v = vmlist; v && i < l.n + 2; v = v->next) {
        if (!counted(v))
            continue;
        unsigned long a = (unsigned long)v->addr;
        ph[i++] = {PT_LOAD, (unsigned)(a - KCORE_BASE + l.buflen), (unsigned)a, (unsigned)(a - KCORE_BASE),
                   (unsigned)v->size, (unsigned)v->size, PF_R | PF_W | PF_X, PAGE_SIZE};
    }

    char* p = buf + notes_at;
    unsigned char status[PRSTATUS_SIZE] = {};
    p = put_note(p, NT_PRSTATUS, status, sizeof status);
    unsigned char info[PRPSINFO_SIZE] = {};
    info[1] = 'R';
    memcpy(info + 32, "vmtamro", 7);
    // The 80 bytes end exactly at PRPSINFO_SIZE (48 + 80 = 128); a longer boot line is cut there
    // without a terminator.
    strncpy((char*)info + 48, saved_boot_line, 80);
    p = put_note(p, NT_PRPSINFO, info, sizeof info);
    (void)put_note(p, NT_TASKSTRUCT, current, TASK_NOTE_SIZE);
}

// Direct memory as it is; the virtual areas through their page tables,
// holes as zeros; nothing else (uncached and I/O space) is touched.
unsigned long copy_memory(char* buf, unsigned long addr, unsigned long count)
{
    // A pass serves one kind of address and cuts n at its end, so a request crossing from direct
    // memory into the gap behind it takes two passes. A fault gives ~0UL, not the part already
    // copied.
    unsigned long done = 0;
    while (done < count) {
        unsigned long a = addr + done, n = count - done;
        if (a >= KCORE_BASE && a < direct_end()) {
            if (n > direct_end() - a)
                n = direct_end() - a;
            if (copy_to_user(buf + done, (const void*)a, n))
                return ~0UL;
        } else if (a >= VMALLOC_START && a < VMALLOC_END) {
            if (n > VMALLOC_END - a)
                n = VMALLOC_END - a;
            if (!access_ok(buf + done, n) || vread(buf + done, (char*)a, n) != (long)n)
                return ~0UL;
        } else {
            // Below the virtual areas the zeros stop where those begin; above them next is 0 and
            // the rest of the request is cleared.
            unsigned long next = a < VMALLOC_START ? VMALLOC_START : 0;
            if (next && n > next - a)
                n = next - a;
            if (clear_user(buf + done, n))
                return ~0UL;
        }
        done += n;
    }
    return done;
}

ssize_t read_kcore(filp* file, char* buf, size_t count, loff_t* ppos)
{
    kcore_layout l = kcore_size();
    proc_root_kcore->size = l.size;
    file->f_dentry->d_inode->i_size = l.size;
    if (!count || *ppos < 0 || (unsigned long long)*ppos >= l.size)
        return 0;
    // With buflen 4096, a read of 5000 bytes at 4000 takes 96 from the header area and 4904 from
    // KCORE_BASE onwards.
    unsigned long pos = (unsigned long)*ppos;
    if (count > l.size - pos)
        count = l.size - pos;
    ssize_t acc = 0;
    if (pos < l.buflen) {
        unsigned long n = l.buflen - pos;
        if (n > count)
            n = count;
        char* header = (char*)kmalloc(l.buflen, ALLOC_ATOMIC);
        if (!header)
            return -ENOMEM;
        memset(header, 0, l.buflen);
        build_header(header, l);
        bool fault = copy_to_user(buf, header + pos, n) != 0;
        kfree(header);
        if (fault)
            return -EFAULT;
        buf += n;
        count -= n;
        pos += n;
        acc += n;
    }
    if (count) {
        if (copy_memory(buf, KCORE_BASE + (pos - l.buflen), count) == ~0UL) {
            *ppos = pos;
            // A fault after the header part still reports those bytes, with the position moved
            // past them; -EFAULT is for a read that delivered nothing.
            return acc ? acc : -EFAULT;
        }
        pos += count;
        acc += count;
    }
    *ppos = pos;
    return acc;
}

// The capability is tested at open and not again by read_kcore.
int open_kcore(inode*, filp*)
{
    return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

file_operations proc_kcore_operations = {
    .read = read_kcore,
    .open = open_kcore,
};

} // namespace

__init void proc_kcore_init(void)
{
    proc_root_kcore = create_proc_entry("kcore", S_IFREG | 0400, nullptr);
    if (proc_root_kcore) {
        proc_root_kcore->fops = &proc_kcore_operations;
        proc_root_kcore->size = direct_end() - KCORE_BASE + PAGE_SIZE;
    }
}
