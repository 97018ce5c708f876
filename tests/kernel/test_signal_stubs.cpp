// capable and its privilege flag, capget and capset through the system-call
// entry, and the calls and entry points with fixed results.
#include <abi/errno.h>
#include <ktest.h>
#include <ktest_tasks.h>
#include <tamro/capability.h>
#include <tamro/ipc.h>
#include <tamro/sched.h>
#include <tamro/syscalls.h>
#include <tamro/sysctl.h>
#include <tamro/task_memory.h>

namespace {
// The result, or minus the error number.
long call(long nr, long a1 = 0, long a2 = 0, long a3 = 0)
{
    // Cleared first so that an error left by an earlier call cannot be reported. A failing call
    // returns -1 with a positive number here, so EINVAL comes back as -EINVAL.
    kernel_call_error = 0;
    long r = kernel_syscall(nr, a1, a2, a3, 0, 0, 0);
    return r == -1 ? -kernel_call_error : r;
}
} // namespace

KTEST(capable_needs_effective_and_bounding_set_and_marks_use)
{
    task_struct* t = current;
    u32 saved_caps = t->cap_effective, saved_bset = cap_bset;
    unsigned long saved_flags = t->flags;

    t->cap_effective = 1u << CAP_SYS_ADMIN;
    // Cleared so that the checks below can tell whether capable set it.
    t->flags &= ~PF_SUPERPRIV;
    KEXPECT_TRUE(!capable(CAP_SYS_BOOT));
    // The sets are 32 bits wide, so 32 and -1 name no capability and must be refused.
    KEXPECT_TRUE(!capable(32) && !capable(-1));
    KEXPECT_EQ(t->flags & PF_SUPERPRIV, 0ul);
    // The effective bit is still set, so this refusal comes from the bounding set alone.
    cap_bset &= ~(1u << CAP_SYS_ADMIN);
    KEXPECT_TRUE(!capable(CAP_SYS_ADMIN));
    KEXPECT_EQ(t->flags & PF_SUPERPRIV, 0ul);
    cap_bset = saved_bset;
    KEXPECT_TRUE(capable(CAP_SYS_ADMIN));
    KEXPECT_EQ(t->flags & PF_SUPERPRIV, (unsigned long)PF_SUPERPRIV);

    t->cap_effective = saved_caps;
    t->flags = saved_flags;
    // cap_bset was put back from saved_bset above, so this checks the value the test found on
    // entry.
    KEXPECT_EQ(cap_bset, 0xffffffffu); // all ones from boot
}

KTEST(capget_and_capset_through_the_entry)
{
    task_struct* t = current;
    // Version 0 is refused, but the refusal writes the supported version into the header, which
    // the next call then uses. A pid of 0 means the caller.
    cap_user_header h = {0, 0};
    cap_user_data d = {};
    KEXPECT_EQ(call(4204, (long)&h, (long)&d), -EINVAL);
    KEXPECT_EQ(h.version, (u32)CAPABILITY_VERSION);
    KEXPECT_EQ(call(4204, (long)&h, (long)&d), 0L);
    KEXPECT_EQ(d.effective, t->cap_effective);
    KEXPECT_EQ(d.permitted, t->cap_permitted);
    KEXPECT_EQ(d.inheritable, t->cap_inheritable);

    // Another task: read it, and change it only within what is permitted.
    ktest_gate gate;
    int pid = ktest_spawn([](void* g) { ((ktest_gate*)g)->pass(); return 0; }, &gate);
    task_struct* p = find_task_by_pid(pid);
    h.pid = pid;
    // The order is effective, permitted, inheritable.
    cap_user_data want = {0x1, 0x3, 0x0};
    u32 saved = t->cap_effective;
    // Changing another task takes CAP_SETPCAP, so the same request fails without it and succeeds
    // once it is set.
    t->cap_effective &= ~(1u << CAP_SETPCAP);
    KEXPECT_EQ(call(4205, (long)&h, (long)&want), -EPERM);
    t->cap_effective |= 1u << CAP_SETPCAP;
    KEXPECT_EQ(call(4205, (long)&h, (long)&want), 0L);
    KEXPECT_EQ(call(4204, (long)&h, (long)&d), 0L);
    KEXPECT_EQ(d.effective, 0x1u);
    KEXPECT_EQ(d.permitted, 0x3u);
    KEXPECT_EQ(p->cap_inheritable, 0u);
    // Effective 0x7 has bit 0x4, which permitted 0x3 lacks, so the request is refused even with
    // CAP_SETPCAP held.
    cap_user_data wider = {0x7, 0x3, 0x0};
    KEXPECT_EQ(call(4205, (long)&h, (long)&wider), -EPERM);
    t->cap_effective = saved;

    // A negative pid is an invalid argument, while a well-formed one without a task gives ESRCH.
    h.pid = -5;
    KEXPECT_EQ(call(4204, (long)&h, (long)&d), -EINVAL);
    h.pid = 0x7ff0;
    KEXPECT_EQ(call(4204, (long)&h, (long)&d), -ESRCH);
    // Back to the caller, so that the lookup succeeds and the bad data address is what fails.
    h.pid = 0;
    KEXPECT_EQ(call(4204, (long)&h, 0x10), -EFAULT);

    // The gate must open before the wait, or the thread would never finish. The wait must come
    // before the return, because the gate is on this stack.
    gate.open();
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
}

KTEST(stub_calls_answer_enosys)
{
    const long rows[] = {4017, 4029, 4031, 4032, 4035, 4044, 4048, 4053, 4056, 4058, 4082,
                         4098, 4112, 4123, 4137, 4150, 4208, 4209, 4051, 4131, 4153};
    for (long nr : rows) {
        long r = call(nr, 1, 2, 3);
        // Compared by hand so that a failure names the call number as well as its result.
        if (r != -ENOSYS)
            ktest_fail_values(__FILE__, __LINE__, "call", "->", "result", nr, r);
    }
}

KTEST(stub_entries_have_fixed_results)
{
    KEXPECT_EQ(ipc_semop(0, nullptr, 0), -ENOSYS);
    KEXPECT_EQ(ipc_semget(1, 1, 0), -ENOSYS);
    KEXPECT_EQ(ipc_semctl(0, 0, 0, 0), -ENOSYS);
    KEXPECT_EQ(ipc_msgsnd(0, nullptr, 0, 0), -ENOSYS);
    KEXPECT_EQ(ipc_msgrcv(0, nullptr, 0, 0, 0), -ENOSYS);
    KEXPECT_EQ(ipc_msgget(1, 0), -ENOSYS);
    KEXPECT_EQ(ipc_msgctl(0, 0, nullptr), -ENOSYS);
    KEXPECT_EQ(ipc_shmat(0, nullptr, 0, nullptr), -ENOSYS);
    KEXPECT_EQ(ipc_shmdt(nullptr), -ENOSYS);
    KEXPECT_EQ(ipc_shmget(1, 4096, 0), -ENOSYS);
    KEXPECT_EQ(ipc_shmctl(0, 0, nullptr), -ENOSYS);
    // Not an error: 0 reports that nothing was swapped out.
    KEXPECT_EQ(ipc_shm_swap_out(6, 7, nullptr), 0);
    KEXPECT_EQ(ipc_shared_zero_map(nullptr), -EINVAL);
    // These two return nothing, so the check is simply that they come back.
    ipc_sem_exit();
    ipc_shm_unuse(0, nullptr);

    KEXPECT_EQ(sysctl_string(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr), -ENOSYS);
    KEXPECT_EQ(sysctl_intvec(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr), -ENOSYS);
    // The handlers share one signature, so a single loop can check them all.
    int (*const text[])(ctl_table*, int, filp*, void*, size_t*) = {
        proc_dostring, proc_dointvec, proc_dointvec_minmax, proc_dointvec_jiffies, proc_doulongvec_minmax,
        proc_doulongvec_ms_jiffies_minmax};
    for (auto fn : text)
        KEXPECT_EQ(fn(nullptr, 0, nullptr, nullptr, nullptr), -ENOSYS);
    KEXPECT_TRUE(register_sysctl_table(nullptr, 1) == nullptr);
    unregister_sysctl_table(nullptr);

    // No task has user memory yet: nothing to transfer.
    char buf[8];
    // The result counts bytes transferred, so 0 and not an error number is expected here.
    KEXPECT_EQ(access_task_memory(current, 0x400000, buf, sizeof buf, 0), 0);
}
