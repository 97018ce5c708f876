// The system calls that belong to this processor: the indirect call, the
// control call, the cache flush, the two short system-name records and
// the System V IPC multiplexer.
#include <abi/errno.h>
#include <abi/ptrace.h>
#include <abi/utsname.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/ipc.h>
#include <tamro/kernel.h>
#include <tamro/signal.h>
#include <tamro/mm_areas.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/utsname.h>

namespace {

long set_host_name(unsigned long name)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Length with the terminating zero; 0 for a fault, 66 for too long.
    long len = __strnlen_user_asm((const char*)name, UTS_FIELD_LEN);
    if (len < 0)
        return len;
    if (len == 0 || len > UTS_FIELD_LEN - 1)
        return -EINVAL;
    char buf[UTS_FIELD_LEN] = {}; // the tail of a longer old name goes too
    if (copy_from_user(buf, (const void*)name, len))
        return -EFAULT;
    down_write(&uts_sem);
    memcpy(system_utsname.nodename, buf, UTS_FIELD_LEN);
    up_write(&uts_sem);
    return 0;
}

// True when a load and a store at addr in the current space cannot fault:
// the entry is valid and dirty in the hardware's sense. Interrupts are off.
bool word_is_writable_now(unsigned long addr)
{
    mm_struct* mm = current->mm;
    unsigned long* pmd = pgd_entry(mm->pgd, addr);
    if (pmd_none(*pmd) || pmd_bad(*pmd))
        return false;
    unsigned long pte = *pte_offset(pmd, addr);
    return (pte & (PTE_PRESENT | PTE_VALID | PTE_DIRTY)) == (PTE_PRESENT | PTE_VALID | PTE_DIRTY);
}

// Faults the page of addr in for writing, breaking copy-on-write, as a
// store from the task would. 0, or -EFAULT for an address the task may
// not write.
int fault_in_for_write(unsigned long addr)
{
    mm_struct* mm = current->mm;
    down(&mm->mmap_sem);
    vm_area_struct* vma = find_extend_vma(current, addr);
    int err = -EFAULT;
    if (vma && (vma->vm_flags & VM_WRITE))
        err = handle_mm_fault(current, vma, addr, 1) > 0 ? 0 : -EFAULT;
    up(&mm->mmap_sem);
    return err;
}

// The read and the store happen with interrupts off and so cannot be
// split by another task; a page fault there could sleep, so the page is
// made present and writable first, and again if it went away meanwhile.
long atomic_set(unsigned long addr, unsigned long value)
{
    if ((addr & 3) || !access_ok(addr, 4) || !current->mm)
        return -EFAULT;
    for (;;) {
        unsigned long flags = local_irq_save();
        if (word_is_writable_now(addr)) {
            unsigned long* word = (unsigned long*)addr;
            unsigned long old = *word;
            *word = value;
            local_irq_restore(flags);
            return (long)old;
        }
        local_irq_restore(flags);
        int err = fault_in_for_write(addr);
        if (err)
            return err;
    }
}

constexpr unsigned long NR_EXECVE = 4011;

// The first five fields of the name record, each cut to 8 characters in
// a 9-byte field.
struct short_utsname {
    char field[5][9];
};
static_assert(sizeof(short_utsname) == 45);

} // namespace

extern "C" {

// ---- the indirect call ----
//
// syscall(number, a1, a2, a3, a4, a5, a6): the inner call runs on the
// caller's own frame, shifted so that a handler reading the frame sees its
// own arguments where it expects them: a1-a3 and a4 in the a0-a3 slots, a5
// and a6 in the stack-argument slots. While it runs, the register 0 slot
// holds the inner number and the unused register 27 slot the entry's
// return address; afterwards the a0-a3 slots are put back, so that a
// restart of the outer call repeats exactly what the program asked for.

// Checks the number and gathers the arguments into the frame; the handler
// to call, or null with the error in argsave[0].
syscall_handler syscall_stage(trap_frame* f)
{
    unsigned long nr = f->regs[4];
    long err = 0;
    unsigned long stack[4] = {0, 0, 0, 0};
    if (nr >= NR_SYSCALL_LIMIT || !syscall_handlers[nr]) {
        err = -ENOSYS;
    } else if (nr == NR_SYSCALL_BASE) {
        err = -EINVAL;
    } else if (syscall_arg_counts[nr] >= 4) {
        unsigned long usp = f->regs[29];
        if (usp & 3) {
            printk("unaligned usp -EFAULT\n");
            force_sig(SIGSEGV, current);
            err = -EFAULT;
        } else if (copy_from_user(stack, (const void*)(usp + 16), sizeof stack)) {
            err = -EFAULT;
        }
    }
    if (err) {
        f->argsave[0] = (unsigned long)err;
        return nullptr;
    }
    f->regs[0] = nr;
    f->regs[4] = f->regs[5];
    f->regs[5] = f->regs[6];
    f->regs[6] = f->regs[7];
    f->regs[7] = stack[0];
    f->arg5 = stack[1];
    f->arg6 = stack[2];
    if (syscall_arg_counts[nr] == 0) {
        f->argsave[0] = (unsigned long)f;
    } else {
        for (int i = 0; i < 4; i++)
            f->argsave[i] = f->regs[4 + i];
    }
    return syscall_handlers[nr];
}

// Puts the program's a0-a3 back after the inner call; a new program (a
// successful execve) keeps the registers it starts with.
long syscall_unstage(long result, trap_frame* f)
{
    unsigned long nr = f->regs[0];
    f->regs[0] = 0;
    if (nr == NR_EXECVE && result == 0)
        return result;
    f->regs[7] = f->regs[6];
    f->regs[6] = f->regs[5];
    f->regs[5] = f->regs[4];
    f->regs[4] = nr;
    return result;
}

static_assert(offsetof(trap_frame, regs[27]) == 0x84);
__asm__(".pushsection .text\n\t.globl sys_syscall\n\t.type sys_syscall, @function\n"
        "sys_syscall:\n\t.set push\n\t.set noreorder\n"
        "\tsw $31, 0x84($29)\n"
        "\tjal syscall_stage\n\tmove $4, $29\n"
        "\tbeqz $2, 1f\n\tlw $4, 0($29)\n"
        "\tlw $5, 4($29)\n\tlw $6, 8($29)\n"
        "\tjalr $2\n\tlw $7, 12($29)\n"
        "\tmove $4, $2\n"
        "\tjal syscall_unstage\n\tmove $5, $29\n"
        "\tlw $31, 0x84($29)\n\tjr $31\n\tnop\n"
        "1:\tlw $31, 0x84($29)\n\tjr $31\n\tmove $2, $4\n"
        "\t.set pop\n\t.size sys_syscall, . - sys_syscall\n.popsection\n");

// ---- the short name records ----

long sys_uname_short(long buffer)
{
    if (!buffer || !access_ok(buffer, sizeof(short_utsname)))
        return -EFAULT;
    short_utsname out;
    const char* fields[5] = {system_utsname.sysname, system_utsname.nodename, system_utsname.release,
                             system_utsname.version, system_utsname.machine};
    down_read(&uts_sem);
    for (int i = 0; i < 5; i++) {
        memcpy(out.field[i], fields[i], 8);
        out.field[i][8] = 0;
    }
    up_read(&uts_sem);
    return copy_to_user((void*)buffer, &out, sizeof out) ? -EFAULT : 0;
}

long sys_uname_nodomain(long buffer)
{
    constexpr unsigned long FIVE_FIELDS = 5 * UTS_FIELD_LEN;
    static_assert(offsetof(new_utsname, domainname) == FIVE_FIELDS);
    if (!buffer || !access_ok(buffer, FIVE_FIELDS))
        return -EFAULT;
    down_read(&uts_sem);
    bool fault = copy_to_user((void*)buffer, &system_utsname, FIVE_FIELDS) != 0;
    up_read(&uts_sem);
    return fault ? -EFAULT : 0;
}

// ---- System V IPC ----

long sys_ipc(long call, long first, long second, long third, long ptr, long fifth)
{
    int version = (unsigned long)call >> 16;
    switch (call & 0xffff) {
    case 1: return ipc_semop(first, (void*)ptr, second);
    case 2: return ipc_semget(first, second, third);
    case 3: {
        if (!ptr)
            return -EINVAL;
        unsigned long arg;
        if (get_user(arg, (unsigned long*)ptr))
            return -EFAULT;
        return ipc_semctl(first, second, third, arg);
    }
    case 11: return ipc_msgsnd(first, (void*)ptr, second, third);
    case 12: {
        unsigned long msgp = ptr, msgtyp = fifth;
        if (version == 0) {
            if (!ptr)
                return -EINVAL;
            unsigned long kludge[2];
            if (copy_from_user(kludge, (const void*)ptr, sizeof kludge))
                return -EFAULT;
            msgp = kludge[0];
            msgtyp = kludge[1];
        }
        return ipc_msgrcv(first, (void*)msgp, second, (long)msgtyp, third);
    }
    case 13: return ipc_msgget(first, second);
    case 14: return ipc_msgctl(first, second, (void*)ptr);
    case 21: {
        // Version 1 is the kernel's own form, storing straight through
        // the kernel pointer in third.
        if (version == 1) {
            if (get_addr_limit() != KERNEL_ADDR_LIMIT)
                return -EINVAL;
            return ipc_shmat(first, (char*)ptr, second, (unsigned long*)third);
        }
        unsigned long raddr;
        int err = ipc_shmat(first, (char*)ptr, second, &raddr);
        if (err)
            return err;
        return put_user(raddr, (unsigned long*)third);
    }
    case 22: return ipc_shmdt((char*)ptr);
    case 23: return ipc_shmget(first, second, third);
    case 24: return ipc_shmctl(first, second, (void*)ptr);
    default: return -EINVAL;
    }
}

long sys_mips_control(long command, long a1, long a2, long)
{
    switch (command) {
    case MIPS_SETNAME:
        return set_host_name((unsigned long)a1);
    case MIPS_FLUSH_CACHE:
        flush_cache_all();
        return 0;
    case MIPS_FIXADE:
        current->thread.mflags = (current->thread.mflags & ~3UL) | ((unsigned long)a1 & 3);
        return 0;
    case MIPS_RDNVRAM:
        return -EIO;
    case MIPS_ATOMIC_SET:
        return atomic_set((unsigned long)a1, (unsigned long)a2);
    default:
        return -EINVAL;
    }
}

long sys_cacheflush(long, long, long)
{
    flush_cache_all();
    return 0;
}

} // extern "C"
