// Identity, priority, limit and name calls, the reboot notifier chain and
// the reboot call's argument checks. Each case puts the test task's own
// identity back when it is done.
#include <abi/errno.h>
#include <asm/current.h>
#include <ktest.h>
#include <ktest_tasks.h>
#include <tamro/board.h>
#include <tamro/capability.h>
#include <tamro/core.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/utsname.h>

namespace {

// Saves what the cases change on the current task and restores it.
struct saved_identity {
    // Each field mirrors one on the task. A case may also read them while it runs, as the host
    // name case does with eff to get its capabilities back early.
    uid_t uid, euid, suid, fsuid;
    gid_t gid, egid, sgid, fsgid;
    u32 eff, inh, perm;
    unsigned keep, dump;
    long priority;
    int ngroups;
    gid_t groups[NGROUPS];
    rlimit rlim[RLIM_NLIMITS];
    // Constructor and destructor both look up current, so the object has to be created and
    // destroyed on the same task, and before the case changes anything.
    saved_identity()
    {
        task_struct* t = current;
        uid = t->uid, euid = t->euid, suid = t->suid, fsuid = t->fsuid;
        gid = t->gid, egid = t->egid, sgid = t->sgid, fsgid = t->fsgid;
        eff = t->cap_effective, inh = t->cap_inheritable, perm = t->cap_permitted;
        keep = t->keep_caps, dump = t->dumpable, priority = t->priority, ngroups = t->ngroups;
        memcpy(groups, t->groups, sizeof(groups));
        memcpy(rlim, t->rlim, sizeof(rlim));
    }
    // Writes the fields directly instead of going through the set calls, so the restore works even
    // after a case has dropped its capabilities. State outside these fields, such as securebits,
    // the umask and pdeath_signal, has to be put back by the case itself.
    ~saved_identity()
    {
        task_struct* t = current;
        t->uid = uid, t->euid = euid, t->suid = suid, t->fsuid = fsuid;
        t->gid = gid, t->egid = egid, t->sgid = sgid, t->fsgid = fsgid;
        t->cap_effective = eff, t->cap_inheritable = inh, t->cap_permitted = perm;
        t->keep_caps = keep, t->dumpable = dump, t->priority = priority, t->ngroups = ngroups;
        memcpy(t->groups, groups, sizeof(groups));
        memcpy(t->rlim, rlim, sizeof(rlim));
    }
};

// An unprivileged identity without touching the per-uid counts.
void become_user(uid_t r, uid_t e, uid_t s)
{
    // The filesystem id follows the effective one, as it does in the real calls. Only the
    // effective set is cleared; a case that depends on the permitted set fills it in itself.
    current->uid = r, current->euid = e, current->suid = s, current->fsuid = e;
    current->cap_effective = 0;
}

// Parks a child until the test opens the gate, so its task_struct stays there to be inspected and
// changed.
int wait_at_gate(void* arg)
{
    ((ktest_gate*)arg)->pass();
    return 0;
}

// setsid makes a new session once; the leader can neither repeat it nor
// move to another group.
int setsid_twice(void*)
{
    // Runs in a spawned child because a new session would stick to the test task. The -1 is the
    // raw -EPERM, and exit status 0 means that all four conditions held.
    long first = sys_setsid();
    long second = sys_setsid();
    long move = sys_setpgid(0, 0);
    return (first == current->pid && current->session == current->pid && second == -1 && move == -1) ? 0 : 1;
}

} // namespace

// The rows follow priority = 20 - nice, with nice first clamped to -20..19. So -25 becomes -20 and
// gives 40, while 100 becomes 19 and gives 1. sys_getpriority answers this 1..40 value rather than
// the nice value, which keeps results apart from negative error codes.
KTEST(sys_setpriority_maps_nice_values)
{
    saved_identity keep;
    static const struct {
        long nice, priority;
    } cases[] = {{20, 1}, {19, 1}, {18, 2}, {0, 20}, {-1, 21}, {-20, 40}, {-25, 40}, {100, 1}};
    for (auto& c : cases) {
        // No row expects 10, so a call that changed nothing would show up.
        current->priority = 10;
        KEXPECT_EQ(sys_setpriority(0, 0, c.nice), 0L);
        KEXPECT_EQ(current->priority, c.priority);
        KEXPECT_EQ(sys_getpriority(0, current->pid), c.priority);
    }
    KEXPECT_EQ(sys_setpriority(3, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_getpriority(3, 0), -EINVAL);
    KEXPECT_EQ(sys_getpriority(2, 54321), -ESRCH);
    KEXPECT_EQ(sys_setpriority(2, 54321, 0), -ESRCH);
}

KTEST(sys_setpriority_raise_needs_nice_capability)
{
    saved_identity keep;
    // Priority 20 is nice 0. Nice -5 asks for 25, which is a raise and needs the capability; nice
    // 10 asks for 10, which does not.
    current->priority = 20;
    current->cap_effective &= ~(1u << CAP_SYS_NICE);
    KEXPECT_EQ(sys_setpriority(0, 0, -5), -EACCES); // would raise
    KEXPECT_EQ(current->priority, 20L);
    KEXPECT_EQ(sys_setpriority(0, 0, 10), 0L); // lowering is free
    KEXPECT_EQ(current->priority, 10L);
}

KTEST(sys_setpriority_refuses_another_users_task)
{
    // The gate lives on this stack and the child uses it, so the case must wait for the child
    // before it returns.
    ktest_gate gate;
    int pid = ktest_spawn(wait_at_gate, &gate);
    KEXPECT_TRUE(pid > 0);
    task_struct* child = find_task_by_pid(pid);
    uid_t child_uid = child->uid;
    long child_priority = child->priority;
    {
        // The inner scope ends before the gate opens, so the test task has its own identity again
        // when it reaps the child. The child's uid is not covered by the saved copy and is put
        // back by hand while the child is still parked.
        saved_identity keep;
        child->uid = 4321;
        become_user(1000, 1000, 1000);
        // Nice 19 would only lower the priority, so the refusal comes from the differing owner,
        // 1000 against 4321, and is EPERM rather than the EACCES of a refused raise.
        KEXPECT_EQ(sys_setpriority(0, pid, 19), -EPERM);
        KEXPECT_EQ(child->priority, child_priority);
        child->uid = child_uid;
    }
    gate.open();
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
}

KTEST(sys_setuid_back_to_saved_root_restores_capabilities)
{
    saved_identity keep;
    // With no effective capabilities, setuid may only pick the real or the saved id. 0 matches the
    // saved one, so only euid and fsuid move. The step of euid from 1000 to 0 copies the permitted
    // set into the effective one. 0x1234 does not include the right to take any id, so 777 is
    // still refused.
    become_user(1000, 1000, 0);
    current->cap_permitted = 0x1234;
    KEXPECT_EQ(sys_setuid(0), 0L);
    KEXPECT_EQ(current->uid, 1000u);
    KEXPECT_EQ(current->euid, 0u);
    KEXPECT_EQ(current->fsuid, 0u);
    KEXPECT_EQ(current->suid, 0u);
    KEXPECT_EQ(current->cap_effective, 0x1234u);
    KEXPECT_EQ(sys_setuid(777), -EPERM); // neither real nor saved
    // Dropping effective root clears the effective set again.
    KEXPECT_EQ(sys_setuid(1000), 0L);
    KEXPECT_EQ(current->cap_effective, 0u);
    KEXPECT_EQ(current->cap_permitted, 0x1234u); // saved id is still 0
}

KTEST(sys_setuid_fixup_off_with_securebits)
{
    saved_identity keep;
    // securebits is global to the kernel, so it is saved and restored by hand. With the bit set,
    // the same move to euid 0 leaves the effective set as become_user left it, at 0 instead of
    // 0x1234.
    unsigned old_bits = securebits;
    securebits = SECURE_NO_SETUID_FIXUP;
    become_user(1000, 1000, 0);
    current->cap_permitted = 0x1234;
    KEXPECT_EQ(sys_setuid(0), 0L);
    KEXPECT_EQ(current->cap_effective, 0u);
    securebits = old_bits;
}

KTEST(sys_resuid_checks_and_reports)
{
    saved_identity keep;
    // Three different ids show which one permits a change: 1002 is allowed because it is the saved
    // id, while 5 matches none. An argument of -1 leaves that id alone.
    become_user(1000, 1001, 1002);
    KEXPECT_EQ(sys_setresuid(-1, 1002, -1), 0L);
    KEXPECT_EQ(current->euid, 1002u);
    KEXPECT_EQ(current->fsuid, 1002u);
    KEXPECT_EQ(sys_setresuid(-1, 5, -1), -EPERM);
    KEXPECT_EQ(sys_setreuid(-1, 5), -EPERM);
    unsigned r = 0, e = 0, s = 0;
    KEXPECT_EQ(sys_getresuid((long)&r, (long)&e, (long)&s), 0L);
    KEXPECT_EQ(r, 1000u);
    KEXPECT_EQ(e, 1002u);
    KEXPECT_EQ(s, 1002u);
    // setfsuid answers the previous id even when it refuses.
    KEXPECT_EQ(sys_setfsuid(9), 1002L);
    KEXPECT_EQ(current->fsuid, 1002u);
    KEXPECT_EQ(sys_setfsuid(1000), 1002L);
    KEXPECT_EQ(current->fsuid, 1000u);
}

KTEST(sys_groups_count_and_limits)
{
    saved_identity keep;
    gid_t list[3] = {5, 6, 7};
    KEXPECT_EQ(sys_setgroups(3, (long)list), 0L);
    KEXPECT_EQ(sys_getgroups(0, 0x10), 3L); // no user memory touched
    // Room for two cannot hold three groups, and the call fails rather than cutting the list
    // short.
    KEXPECT_EQ(sys_getgroups(2, (long)list), -EINVAL);
    KEXPECT_EQ(sys_getgroups(-1, (long)list), -EINVAL);
    gid_t back[4] = {};
    KEXPECT_EQ(sys_getgroups(4, (long)back), 3L);
    KEXPECT_EQ(back[2], 7u);
    KEXPECT_TRUE(in_group_p(6));
    KEXPECT_TRUE(!in_group_p(8));
    KEXPECT_EQ(sys_setgroups(33, (long)list), -EINVAL);
    current->cap_effective = 0;
    KEXPECT_EQ(sys_setgroups(1, (long)list), -EPERM);
}

KTEST(sys_rlimits)
{
    saved_identity keep;
    rlimit r;
    KEXPECT_EQ(sys_getrlimit(10, (long)&r), -EINVAL);
    rlimit big = {2000000, 2000000};
    KEXPECT_EQ(sys_setrlimit(5, (long)&big), -EPERM); // even with capability 24
    rlimit low = {50, 100};
    KEXPECT_EQ(sys_setrlimit(3, (long)&low), 0L);
    KEXPECT_EQ(sys_getrlimit(3, (long)&r), 0L);
    KEXPECT_EQ(r.rlim_cur, 50ul);
    KEXPECT_EQ(r.rlim_max, 100ul);
    // Without the capability a hard limit can go down but not up: 101 over the present 100 is
    // refused even though the soft limit stays at 50.
    current->cap_effective &= ~(1u << CAP_SYS_RESOURCE);
    rlimit higher = {50, 101};
    KEXPECT_EQ(sys_setrlimit(3, (long)&higher), -EPERM);
    // A soft limit above its own hard limit would be a limit nobody keeps.
    rlimit cur_over_max = {90, 80};
    KEXPECT_EQ(sys_setrlimit(3, (long)&cur_over_max), (long)-EINVAL);
    // The refused calls must leave the earlier pair, 50 and 100, untouched.
    KEXPECT_EQ(current->rlim[3].rlim_cur, 50ul);
    KEXPECT_EQ(current->rlim[3].rlim_max, 100ul);
    rlimit equal = {80, 80};
    KEXPECT_EQ(sys_setrlimit(3, (long)&equal), 0L);
    KEXPECT_EQ(current->rlim[3].rlim_cur, 80ul);
}

KTEST(sys_usage_times_umask_prctl)
{
    saved_identity keep;
    KEXPECT_EQ(sys_getrusage(1, 0), -EINVAL);
    unsigned long ru[18];
    KEXPECT_EQ(sys_getrusage(0, (long)ru), 0L);
    // Word 0 is whole seconds at 100 ticks each, so 250 ticks would read as 2.
    KEXPECT_EQ(ru[0], (unsigned long)current->user_ticks / 100);
    long t[4];
    long now = sys_times((long)t);
    // jiffies is read after the call and can only have moved on. Testing the signed difference
    // keeps this right when the counter wraps.
    KEXPECT_TRUE(now - (long)jiffies <= 0);
    KEXPECT_EQ(t[0], current->user_ticks);

    int old_mask = current->fs->umask;
    // Only the low nine bits are kept: 01777 is stored as 0777, which the next call returns while
    // it puts the old mask back.
    KEXPECT_EQ(sys_umask(01777), (long)old_mask);
    KEXPECT_EQ(sys_umask(old_mask), 0777L);

    int sig = -1, old_pdeath = current->pdeath_signal;
    // Option 1 sets the parent-death signal and option 2 reads it back; 129 is out of range.
    KEXPECT_EQ(sys_prctl(1, 129, 0, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_prctl(1, 9, 0, 0, 0), 0L);
    KEXPECT_EQ(sys_prctl(2, (long)&sig, 0, 0, 0), 0L);
    KEXPECT_EQ(sig, 9);
    current->pdeath_signal = old_pdeath;
    // Options 4 and 3 set and read dumpable, 8 and 7 keep_caps. Both fields are restored by the
    // saved identity.
    KEXPECT_EQ(sys_prctl(4, 2, 0, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_prctl(4, 0, 0, 0, 0), 0L);
    KEXPECT_EQ(sys_prctl(3, 0, 0, 0, 0), 0L);
    KEXPECT_EQ(sys_prctl(8, 1, 0, 0, 0), 0L);
    KEXPECT_EQ(sys_prctl(7, 0, 0, 0, 0), 1L);
    KEXPECT_EQ(sys_prctl(99, 0, 0, 0, 0), -EINVAL);
}

KTEST(sys_uname_and_host_name)
{
    saved_identity keep;
    static new_utsname u;
    KEXPECT_EQ(sys_uname((long)&u), 0L);
    KEXPECT_STREQ(u.sysname, "Tamro");
    KEXPECT_STREQ(u.release, "2.3.99-pre3");
    KEXPECT_STREQ(u.machine, "mips");
    KEXPECT_EQ(u.version[0], '#');

    char name[70];
    // The buffer holds no zero byte, so a length of exactly 64 shows that the kernel's copy is
    // terminated independently of the source.
    memset(name, 'h', sizeof(name));
    KEXPECT_EQ(sys_sethostname((long)name, 65), -EINVAL);
    KEXPECT_EQ(sys_sethostname((long)name, -1), -EINVAL);
    KEXPECT_EQ(sys_sethostname((long)name, 64), 0L);
    KEXPECT_EQ(strlen(system_utsname.nodename), 64ul);
    KEXPECT_EQ(sys_setdomainname((long)"lan", 3), 0L);
    KEXPECT_EQ(sys_uname((long)&u), 0L);
    KEXPECT_STREQ(u.domainname, "lan");
    current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
    KEXPECT_EQ(sys_sethostname((long)"x", 1), -EPERM);
    // Setting the names back needs the capability just dropped. The names are global, so they are
    // reset here to the fixed text "(none)".
    current->cap_effective = keep.eff;
    KEXPECT_EQ(sys_sethostname((long)"(none)", 6), 0L);
    KEXPECT_EQ(sys_setdomainname((long)"(none)", 6), 0L);
    KEXPECT_STREQ(system_utsname.nodename, "(none)");
}

KTEST(sys_sessions_and_groups)
{
    int pid = ktest_spawn(setsid_twice, nullptr);
    KEXPECT_TRUE(pid > 0);
    int status = -1;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(status, 0);
    KEXPECT_EQ(sys_getpgid(0), (long)current->pgrp);
    KEXPECT_EQ(sys_getpgrp(), (long)current->pgrp);
    KEXPECT_EQ(sys_getsid(0), (long)current->session);
    KEXPECT_EQ(sys_getsid(54321), -ESRCH);
    KEXPECT_EQ(sys_setpgid(0, -1), -EINVAL);
    KEXPECT_EQ(sys_setpgid(54321, 0), -ESRCH);
}

namespace {
// One slot for each recorder. calls must be zeroed before every walk, or a second walk of three
// would write past the four slots.
int order[4], calls;
int record_a(notifier_block*, unsigned long, void*) { order[calls++] = 1; return NOTIFY_OK; }
int record_b(notifier_block*, unsigned long, void*) { order[calls++] = 2; return NOTIFY_OK; }
int record_c(notifier_block*, unsigned long, void*) { order[calls++] = 3; return NOTIFY_STOP_MASK; }
int record_d(notifier_block*, unsigned long, void*) { order[calls++] = 4; return NOTIFY_OK; }
} // namespace

KTEST(sys_reboot_notifiers_by_priority_and_stop)
{
    // The real chain is set aside so that the walks reach only the blocks below. Putting the old
    // head back also drops a, b and d, which live on this stack.
    notifier_block* old = reboot_notifier_list;
    reboot_notifier_list = nullptr;
    // The fields are callback, next and priority. Higher priority goes first, so the chain becomes
    // b (10), a (5), c (5), d (-1).
    notifier_block a = {record_a, nullptr, 5}, b = {record_b, nullptr, 10}, c = {record_c, nullptr, 5},
                   d = {record_d, nullptr, -1};
    register_reboot_notifier(&a);
    register_reboot_notifier(&d);
    register_reboot_notifier(&b);
    register_reboot_notifier(&c); // after a: equal priority goes behind
    calls = 0;
    notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
    KEXPECT_EQ(calls, 3); // c stops the walk before d
    KEXPECT_EQ(order[0], 2);
    KEXPECT_EQ(order[1], 1);
    KEXPECT_EQ(order[2], 3);
    KEXPECT_EQ(unregister_reboot_notifier(&c), 0);
    KEXPECT_EQ(unregister_reboot_notifier(&c), -ENOENT);
    calls = 0;
    notifier_call_chain(&reboot_notifier_list, SYS_HALT, nullptr);
    // With c gone the walk reaches the end: b, a, d, recorded as 2, 1, 4.
    KEXPECT_EQ(calls, 3);
    KEXPECT_EQ(order[2], 4);
    reboot_notifier_list = old;
}

KTEST(sys_reboot_checks_before_commands)
{
    saved_identity keep;
    // This flag is global and is restored by hand. The power and halt hooks are not replaced in
    // this case, so each power-off below must be refused by a check.
    int old_cad = ctrl_alt_del_enabled;
    // Through the entry, so the frame shim is what reads the arguments.
    KEXPECT_EQ(kernel_syscall(4088, REBOOT_MAGIC1, 0x12345678, REBOOT_CMD_POWER_OFF, 0, 0, 0), -1L);
    KEXPECT_EQ(kernel_call_error, 22L);
    KEXPECT_EQ(kernel_syscall(4088, 0x1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0, 0, 0), -1L);
    KEXPECT_EQ(kernel_call_error, 22L);
    // Both magic values are valid here, so the refusal comes from the unknown command.
    KEXPECT_EQ(kernel_syscall(4088, REBOOT_MAGIC1, REBOOT_MAGIC2A, 0x5555, 0, 0, 0), -1L);
    KEXPECT_EQ(kernel_call_error, 22L);
    KEXPECT_EQ(kernel_syscall(4088, REBOOT_MAGIC1, REBOOT_MAGIC2B, REBOOT_CMD_CAD_ON, 0, 0, 0), 0L);
    KEXPECT_EQ(ctrl_alt_del_enabled, 1);
    KEXPECT_EQ(kernel_syscall(4088, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, 0, 0, 0), 0L);
    KEXPECT_EQ(ctrl_alt_del_enabled, 0);
    current->cap_effective &= ~(1u << CAP_SYS_BOOT);
    KEXPECT_EQ(kernel_syscall(4088, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0, 0, 0), -1L);
    KEXPECT_EQ(kernel_call_error, 1L);
    ctrl_alt_del_enabled = old_cad;
}

namespace {
unsigned long power_events;
int powered_off, halted;
int note_event(notifier_block*, unsigned long event, void*)
{
    // Appends the event as a decimal digit, so one number records both order and count: 0 becomes
    // 3, then 3 * 10 + 2 = 32.
    power_events = power_events * 10 + event;
    return NOTIFY_OK;
}
// Returns to its caller, which lets the reboot call go on to end the task.
void fake_power_off(void) { powered_off++; }
void fake_halt(void) { halted++; }

// Runs one reboot command; the caller exits with 0 when the board returns.
int reboot_child(void* cmd)
{
    kernel_syscall(4088, REBOOT_MAGIC1, REBOOT_MAGIC2, (long)cmd, 0, 0, 0);
    return 7; // only if the call came back
}
} // namespace

KTEST(sys_reboot_power_off_and_halt_tell_the_chain_then_exit)
{
    void (*old_power)(void) = power_off_hook;
    void (*old_halt)(void) = halt_hook;
    power_off_hook = fake_power_off;
    halt_hook = fake_halt;
    // This block joins the live chain from the stack, so it must be unregistered before the case
    // returns.
    notifier_block n = {note_event, nullptr, 0};
    register_reboot_notifier(&n);
    power_events = 0;
    powered_off = halted = 0;

    static const unsigned long cmds[] = {REBOOT_CMD_POWER_OFF, REBOOT_CMD_HALT};
    for (unsigned long cmd : cmds) {
        int pid = ktest_spawn(reboot_child, (void*)cmd);
        KEXPECT_TRUE(pid > 0);
        int status = -1;
        // Waiting inside the loop finishes one command before the next starts, which fixes the
        // order of the digits in power_events. Status 0 means the call ended the child; 7 would
        // mean it returned.
        KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
        KEXPECT_EQ(status, 0);
    }
    KEXPECT_EQ(power_events, 32ul); // power off (3), then halt (2)
    KEXPECT_EQ(powered_off, 1);
    KEXPECT_EQ(halted, 1);

    unregister_reboot_notifier(&n);
    power_off_hook = old_power;
    halt_hook = old_halt;
}
