// The capability test and the capget and capset calls.
//
// capset changes other tasks' fields without any lock: there is one
// processor and nothing in the kernel preempts a system call.
#include <tamro/capability.h>
#include <tamro/sched.h>
#ifndef TAMRO_HOST_TEST
#include <asm/uaccess.h>
#include <tamro/syscalls.h>
#endif

namespace {
enum : int { E_PERM = 1, E_SRCH = 3, E_FAULT = 14, E_INVAL = 22 };
}

extern "C" {

u32 cap_bset = 0xffffffff;

bool capable(int cap)
{
    if (cap < 0 || cap > 31)
        return false;
    if (!(current->cap_effective & cap_bset & (1u << cap)))
        return false;
    current->flags |= PF_SUPERPRIV;
    return true;
}

} // extern "C"

// A header of another version is answered with ours.
static long check_version(cap_user_header* header)
{
    u32 version;
    if (get_user(version, &header->version))
        return -E_FAULT;
    if (version != CAPABILITY_VERSION) {
        if (put_user((u32)CAPABILITY_VERSION, &header->version))
            return -E_FAULT;
        return -E_INVAL;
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
        return -E_FAULT;
    if (pid < 0)
        return -E_INVAL;
    task_struct* target = current;
    if (pid && pid != current->pid) {
        target = find_task_by_pid(pid);
        if (!target)
            return -E_SRCH;
    }
    cap_user_data d = {target->cap_effective, target->cap_permitted, target->cap_inheritable};
    return copy_to_user((void*)udata, &d, sizeof d) ? -E_FAULT : 0;
}

long sys_capset(long uheader, long udata)
{
    auto* header = (cap_user_header*)uheader;
    auto* data = (cap_user_data*)udata;
    if (long err = check_version(header))
        return err;
    int pid;
    if (get_user(pid, &header->pid))
        return -E_FAULT;
    if (pid && !capable(CAP_SETPCAP))
        return -E_PERM;

    cap_user_data d;
    if (get_user(d.effective, &data->effective) || get_user(d.inheritable, &data->inheritable) ||
        get_user(d.permitted, &data->permitted))
        return -E_FAULT;

    task_struct* target = current;
    if (pid > 0 && pid != current->pid) {
        target = find_task_by_pid(pid);
        if (!target)
            return -E_SRCH;
    }

    // Nothing may be gained beyond what the caller is permitted.
    if (d.inheritable & ~(current->cap_permitted | target->cap_inheritable))
        return -E_PERM;
    if (d.permitted & ~(current->cap_permitted | target->cap_permitted))
        return -E_PERM;
    if (d.effective & ~d.permitted)
        return -E_PERM;

    if (pid >= 0)
        set_caps(target, d);
    else if (pid == -1)
        set_all_capabilities(d);
    else
        set_group_capabilities((pid_t)(0u - (unsigned)pid), d);
    return 0;
}

} // extern "C"
