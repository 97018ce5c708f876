// The capability test and the capget and capset calls.
//
// capset changes other tasks' fields without any lock: there is one
// processor and nothing in the kernel preempts a system call.
#include <abi/errno.h>
#include <tamro/capability.h>
#include <tamro/sched.h>
#include <asm/uaccess.h>
#include <tamro/syscalls.h>

extern "C" {

// Answers whether the current task holds a capability, and lets programs read and replace the
// three capability sets of tasks. Both calls settle the header version first, then read the pid
// that picks the target. sys_capget copies the sets out, while sys_capset tests the requested sets
// before set_caps stores any of them. cap_bset masks every test made by capable.
u32 cap_bset = 0xffffffff;

bool capable(int cap)
{
    // Shifting a 32-bit value by more than 31 would be undefined, so such numbers count as not
    // held.
    if (cap < 0 || cap > 31)
        return false;
    if (!(current->cap_effective & cap_bset & (1u << cap)))
        return false;
    // Only a successful test leaves this mark.
    current->flags |= PF_SUPERPRIV;
    return true;
}

} // extern "C"

// A header of another version is answered with ours.
static long check_version(cap_user_header* header)
{
    u32 version;
    if (get_user(version, &header->version))
        return -EFAULT;
    if (version != CAPABILITY_VERSION) {
        if (put_user((u32)CAPABILITY_VERSION, &header->version))
            return -EFAULT;
        return -EINVAL;
    }
    return 0;
}

static void set_caps(task_struct* p, const cap_user_data& d)
{
    p->cap_effective = d.effective;
    p->cap_inheritable = d.inheritable;
    p->cap_permitted = d.permitted;
}

// Everyone but the caller and process 1.
static void set_all_capabilities(const cap_user_data& d)
{
    task_struct* p;
    for_each_task(p)
        if (p != current && p->pid != 1)
            set_caps(p, d);
}

static void set_group_capabilities(pid_t pgrp, const cap_user_data& d)
{
    task_struct* p;
    for_each_task(p)
        if (p->pgrp == pgrp)
            set_caps(p, d);
}

extern "C" {

long sys_capget(long uheader, long udata)
{
    auto* header = (cap_user_header*)uheader;
    if (long err = check_version(header))
        return err;
    int pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;
    task_struct* target = current;
    if (pid && pid != current->pid) {
        target = find_task_by_pid(pid);
        if (!target)
            return -ESRCH;
    }
    // The initializer is positional, so its order must follow the fields of cap_user_data.
    cap_user_data d = {target->cap_effective, target->cap_permitted, target->cap_inheritable};
    return copy_to_user((void*)udata, &d, sizeof d) ? -EFAULT : 0;
}

long sys_capset(long uheader, long udata)
{
    auto* header = (cap_user_header*)uheader;
    auto* data = (cap_user_data*)udata;
    if (long err = check_version(header))
        return err;
    int pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    // Naming even one's own pid needs CAP_SETPCAP; only pid 0 goes without it.
    if (pid && !capable(CAP_SETPCAP))
        return -EPERM;

    cap_user_data d;
    if (get_user(d.effective, &data->effective) || get_user(d.inheritable, &data->inheritable) ||
        get_user(d.permitted, &data->permitted))
        return -EFAULT;

    task_struct* target = current;
    if (pid > 0 && pid != current->pid) {
        target = find_task_by_pid(pid);
        if (!target)
            return -ESRCH;
    }

    // Nothing may be gained beyond what the caller is permitted.
    if (d.inheritable & ~(current->cap_permitted | target->cap_inheritable))
        return -EPERM;
    if (d.permitted & ~(current->cap_permitted | target->cap_permitted))
        return -EPERM;
    // With permitted 0x3 and effective 0x5, bit 0x4 is left over and the call fails.
    if (d.effective & ~d.permitted)
        return -EPERM;

    // A pid of -5 selects process group 5. The negation is done unsigned because negating the
    // smallest int would overflow.
    if (pid >= 0)
        set_caps(target, d);
    else if (pid == -1)
        set_all_capabilities(d);
    else
        set_group_capabilities((pid_t)(0u - (unsigned)pid), d);
    return 0;
}

} // extern "C"
