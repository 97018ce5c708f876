// Character major 1: physical and kernel memory, null, zero and full, and
// the random devices. The open picks a minor's operations; physical
// address p is reached at p + KSEG0, so directly mapped RAM ends at
// high_memory.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/current.h>
#include <asm/mmu.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/chardevs.h>
#include <tamro/devices.h>
#include <tamro/fs.h>
#include <tamro/blkdev.h>
#include <tamro/init.h>
#include <tamro/ipc.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/pgtable.h>
#include <tamro/random.h>
#include <tamro/tty.h>
#include <tamro/sound.h>
#include <tamro/sched.h>
#include <tamro/terminal.h>
#include <tamro/vmalloc.h>

#ifndef VM_IO
#define VM_IO 0x4000
#endif

namespace {

inline unsigned long phys_end()
{
    return (unsigned long)high_memory - KSEG0;
}

// How much of count fits below limit from p; 0 at or past it.
inline size_t within(loff_t p, size_t count, unsigned long limit)
{
    // The sign is tested before the unsigned comparison, and p is below limit afterwards, so the
    // subtraction can't wrap. With p 0x1FF0, count 0x40 and limit 0x2000 the result is 0x10.
    if (p < 0 || (unsigned long long)p >= limit)
        return 0;
    unsigned long room = limit - (unsigned long)p;
    return count < room ? count : room;
}

ssize_t mem_read(filp*, char* buf, size_t count, loff_t* pos)
{
    // A read that crosses the end of RAM is shortened, and one that starts past it returns 0,
    // which the reader sees as end of file. On a fault the position does not move.
    size_t n = within(*pos, count, phys_end());
    if (n && copy_to_user(buf, (const void*)((unsigned long)*pos + KSEG0), n))
        return -EFAULT;
    *pos += n;
    return (ssize_t)n;
}

ssize_t mem_write(filp*, const char* buf, size_t count, loff_t* pos)
{
    size_t n = within(*pos, count, phys_end());
    if (n && copy_from_user((void*)((unsigned long)*pos + KSEG0), buf, n))
        return -EFAULT;
    *pos += n;
    return (ssize_t)n;
}

// Here the position is a kernel virtual address. A read can span two regions: the directly mapped
// part is copied straight, and the rest goes through vread.
ssize_t kmem_read(filp*, char* buf, size_t count, loff_t* pos)
{
    // Checked before the narrowing below, so a position of 4 GiB or more is not cut down to a low
    // address.
    if (*pos < 0 || (unsigned long long)*pos >= 0x100000000ULL)
        return 0;
    unsigned long p = (unsigned long)*pos;
    ssize_t total = 0;
    if (p < (unsigned long)high_memory) {
        size_t n = within(p, count, (unsigned long)high_memory);
        if (copy_to_user(buf, (const void*)p, n))
            return -EFAULT;
        // Starting 0x10 bytes below high_memory with count 0x40, this part copies 0x10 and leaves
        // p at high_memory with 0x30 for vread. The file position moves only after both parts
        // succeed.
        p += n, buf += n, count -= n, total += (ssize_t)n;
    }
    if (count) {
        long v = vread(buf, (char*)p, count);
        if (v < 0)
            return v;
        total += v;
    }
    *pos += total;
    return total;
}

ssize_t kmem_write(filp*, const char* buf, size_t count, loff_t* pos)
{
    // Writes reach directly mapped memory only; a position at or above high_memory writes nothing
    // and returns 0.
    size_t n = within(*pos, count, (unsigned long)high_memory);
    if (n && copy_from_user((void*)(unsigned long)*pos, buf, n))
        return -EFAULT;
    *pos += n;
    return (ssize_t)n;
}

// Serves both mem and kmem, so the offset is a physical address for either one.
int mem_mmap(filp* file, vm_area_struct* area)
{
    unsigned long offset = area->vm_pgoff << PAGE_SHIFT;
    // Addresses past RAM, and mappings of files opened with O_SYNC, bypass the cache, so that
    // accesses go to the device or memory itself.
    if (offset >= phys_end() || (file->f_flags & O_SYNC)) {
        area->vm_page_prot = (area->vm_page_prot & ~PTE_CACHE_MASK) | PTE_UNCACHED;
        area->vm_flags |= VM_IO;
    }
    if (remap_page_range(area->vm_start, offset, area->vm_end - area->vm_start, area->vm_page_prot))
        return -EAGAIN;
    return 0;
}

int mem_open_privileged(inode*, filp*)
{
    // Asked for on top of the file mode, so permission on the device node alone does not open mem
    // or kmem.
    return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

loff_t memory_seek(filp* file, loff_t offset, int whence)
{
    switch (whence) {
    case 0:
        file->f_pos = offset;
        break;
    case 1:
        file->f_pos += offset;
        break;
    // Seeking from the end is refused. The other forms accept any offset, and a negative position
    // later reads as 0 bytes.
    default:
        return -EINVAL;
    }
    return file->f_pos;
}

loff_t null_seek(filp* file, loff_t, int)
{
    return file->f_pos = 0;
}

ssize_t null_read(filp*, char*, size_t, loff_t*)
{
    return 0;
}

ssize_t null_write(filp*, const char*, size_t count, loff_t*)
{
    return (ssize_t)count;
}

ssize_t full_write(filp*, const char*, size_t, loff_t*)
{
    return -ENOSPC;
}

// Maps the shared zero page copy-on-write over the private writable areas
// of [addr, end) and returns where the mapping stopped: at end, at a
// shared area (the caller clears the rest), or at a gap or read-only area
// (*stop set: the read ends there).
unsigned long zero_map_private(unsigned long addr, unsigned long end, bool* stop)
{
    mm_struct* mm = current->mm;
    // Held across the whole walk so that the list of areas can't change between one step and the
    // next.
    down(&mm->mmap_sem);
    for (vm_area_struct* a = find_vma(mm, addr); addr < end; a = a->vm_next) {
        if (!a || a->vm_start > addr || !(a->vm_flags & VM_WRITE)) {
            *stop = true;
            break;
        }
        if (a->vm_flags & VM_SHARED)
            break;
        unsigned long to = a->vm_end < end ? a->vm_end : end;
        // The order matters: the cache is flushed while the old mappings still exist, the old
        // pages are dropped, zero pages are mapped, and stale translations are flushed last.
        flush_cache_range(mm, addr, to);
        zap_page_range(mm, addr, to - addr);
        int err = zeromap_page_range(addr, to - addr, a->vm_page_prot);
        flush_tlb_range(mm, addr, to);
        if (err) {
            *stop = true; // what was zapped reads as zeros on its next fault
            break;
        }
        addr = to;
    }
    up(&mm->mmap_sem);
    return addr;
}

// Shorter reads are simply cleared, as remapping pays off only over several whole pages.
constexpr size_t ZERO_MAP_MIN = 4 * PAGE_SIZE;

ssize_t zero_read(filp*, char* buf, size_t count, loff_t*)
{
    if (!count)
        return 0;
    if (!access_ok(buf, count))
        return -EFAULT;
    size_t done = 0;
    // Clears n more bytes; false when the clear faulted part way.
    auto clear = [&](size_t n) {
        unsigned long missed = __clear_user(buf + done, n);
        done += n - missed;
        return missed == 0;
    };
    if (count >= ZERO_MAP_MIN) {
        unsigned long start = (unsigned long)buf;
        // Clears up to the first page boundary, since only whole pages can be remapped. With 4 KiB
        // pages, a buffer at 0x10100 and count 0x5000, this clears 0xF00, the middle covers 0x4000
        // and the tail is 0x100.
        if (!clear(PAGE_ALIGN(start) - start))
            goto out;
        unsigned long whole = (count - done) & PAGE_MASK;
        bool stop = false;
        unsigned long at = zero_map_private(start + done, start + done + whole, &stop);
        unsigned long mapped_end = start + done + whole;
        // The returned address is absolute, so this count includes the head cleared above as well
        // as the mapped pages.
        done = at - start;
        if (stop)
            goto out;
        // Reached with work left when the mapping met a shared area, whose pages must be written
        // in place for other users to see the zeros. From there on everything is cleared, with a
        // chance to reschedule after each page.
        while (start + done < mapped_end) {
            if (!clear(PAGE_SIZE))
                goto out;
            if (current->need_resched)
                schedule();
        }
    }
    clear(count - done);
out:
    // A fault part way reports the bytes already done; -EFAULT is returned only when nothing was.
    return done ? (ssize_t)done : -EFAULT;
}

int zero_mmap(filp*, vm_area_struct* area)
{
    // Shared mappings need pages that their users have in common, so they get an object of their
    // own. Private ones start on the zero page and are copied when written.
    if (area->vm_flags & VM_SHARED)
        return ipc_shared_zero_map(area);
    if (zeromap_page_range(area->vm_start, area->vm_end - area->vm_start, area->vm_page_prot))
        return -EAGAIN;
    return 0;
}

file_operations mem_fops = {
    .llseek = memory_seek,
    .read = mem_read,
    .write = mem_write,
    .mmap = mem_mmap,
    .open = mem_open_privileged,
};

file_operations kmem_fops = {
    .llseek = memory_seek,
    .read = kmem_read,
    .write = kmem_write,
    .mmap = mem_mmap,
    .open = mem_open_privileged,
};

file_operations null_fops = {
    .llseek = null_seek,
    .read = null_read,
    .write = null_write,
};

file_operations zero_fops = {
    .llseek = null_seek,
    .read = zero_read,
    .write = null_write,
    .mmap = zero_mmap,
};

file_operations full_fops = {
    .llseek = null_seek,
    .read = zero_read,
    .write = full_write,
};

struct memdev {
    unsigned int minor;
    const char* name;
    unsigned short mode;
    file_operations* fops;
};

const memdev memdevs[] = {
    {1, "mem", 0640, &mem_fops},         {2, "kmem", 0640, &kmem_fops}, {3, "null", 0666, &null_fops},
    {5, "zero", 0666, &zero_fops},       {7, "full", 0666, &full_fops}, {8, "random", 0644, &random_fops},
    {9, "urandom", 0644, &urandom_fops},
};

int memory_open(inode* ino, filp* file)
{
    for (const memdev& d : memdevs) {
        if (d.minor == MINOR(ino->i_rdev)) {
            // Replacing f_op sends later calls on this file straight to the device's own
            // operations. The device's open runs here because the generic open has already called
            // this one; a minor not in the table gets -ENXIO.
            file->f_op = d.fops;
            return d.fops->open ? d.fops->open(ino, file) : 0;
        }
    }
    return -ENXIO;
}

file_operations memory_fops = {
    .open = memory_open,
};

} // namespace

extern "C" {

__init int char_devices_init(void)
{
    // A failed registration is only logged, and the other character devices are still set up.
    if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
        printk("unable to get major %d for memory devs\n", MEM_MAJOR);
    random_init();
    raw_devices_init();
    fb_devices_init();
    tty_init();
    misc_init();
    soundcore_init();
    dmasound_init();
    return 0;
}

} // extern "C"
