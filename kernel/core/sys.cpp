// Process-wide calls on the caller's identity, priority, limits and
// switches; the system name record; the reboot call and its notifier chain.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/ptrace.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <generated/compile.h>
#include <tamro/board.h>
#include <tamro/capability.h>
#include <tamro/core.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>
#include <tamro/utsname.h>

namespace {
// Serves system calls that mostly read or change fields of the current task; the priority and
// process group calls can also reach other tasks. The setuid, setreuid and setresuid calls save
// the old ids, write the new ones and then hand the old ones to fixup_caps, which compares both
// sets to adjust the capabilities. The host and domain names are shared by the whole system, so
// their readers and writers go through uts_sem. Reboot commands run the notifier chain before they
// call the machine hooks.
constexpr unsigned KEEP = ~0u; // an id argument of -1: leave that id
constexpr unsigned long NR_OPEN_MAX = 1048576;
} // namespace

extern "C" {

// The initialiser goes by position, so its order must match the fields of new_utsname. Both
// "(none)" texts stand until sethostname and setdomainname replace them.
new_utsname system_utsname = {"Tamro", "(none)", TAMRO_RELEASE, "#" TAMRO_BUILD_NUMBER " " TAMRO_BUILD_DATE,
                              "mips", "(none)"};
rw_semaphore uts_sem = RWSEM_INIT(uts_sem);
// Head of a list linked through the entries themselves, kept in falling priority; an entry must
// stay valid for as long as it is registered.
notifier_block* reboot_notifier_list;
// Zero at start, so Ctrl-Alt-Del signals process 1 until the reboot call switches this on.
int ctrl_alt_del_enabled;
unsigned securebits;

// ---- notifier chain ----

int notifier_call_chain(notifier_block** list, unsigned long event, void* data)
{
    // The result is that of the last callback run, not a combination of all; an empty chain gives
    // NOTIFY_DONE. The link is read after the callback returns, so a callback must not free its
    // own entry.
    int ret = NOTIFY_DONE;
    for (notifier_block* n = *list; n; n = n->next) {
        ret = n->notifier_call(n, event, data);
        if (ret & NOTIFY_STOP_MASK)
            break;
    }
    return ret;
}

int notifier_chain_register(notifier_block** list, notifier_block* nb)
{
    // Passing over equal priorities keeps registration order among them: adding priority 5 to a
    // chain of 10, 5, 0 puts it after the existing 5 and before the 0.
    notifier_block** p = list;
    while (*p && (*p)->priority >= nb->priority)
        p = &(*p)->next;
    nb->next = *p;
    *p = nb;
    return 0;
}

int notifier_chain_unregister(notifier_block** list, notifier_block* nb)
{
    // Walking the links and not the entries lets the head be removed in the same way as any later
    // entry.
    for (notifier_block** p = list; *p; p = &(*p)->next)
        if (*p == nb) {
            *p = nb->next;
            return 0;
        }
    return -ENOENT;
}

int register_reboot_notifier(notifier_block* nb)
{
    return notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(notifier_block* nb)
{
    return notifier_chain_unregister(&reboot_notifier_list, nb);
}

// ---- ids ----

int group_member(unsigned gid)
{
    // Looks at the supplementary groups only; in_group_p adds the filesystem group id, which is
    // the one that counts for file access.
    for (int i = 0; i < current->ngroups; i++)
        if (current->groups[i] == gid)
            return 1;
    return 0;
}

int in_group_p(unsigned gid)
{
    return gid == current->fsgid || group_member(gid);
}

} // extern "C"

namespace {

// Capabilities follow the user ids: leaving root drops them, becoming
// effective root again takes back the permitted set.
void cap_emulate_setxuid(uid_t old_ruid, uid_t old_euid, uid_t old_suid)
{
    task_struct* t = current;
    // The permitted set goes only when the last of the three ids leaves 0. With ids 0, 0, 0
    // changed to 0, 1000, 0 it survives, and only the next test clears the effective set. The
    // keep_caps switch saves the permitted set, but not the effective one.
    if ((old_ruid == 0 || old_euid == 0 || old_suid == 0) && t->uid != 0 && t->euid != 0 && t->suid != 0 &&
        !t->keep_caps) {
        t->cap_permitted = 0;
        t->cap_effective = 0;
    }
    if (old_euid == 0 && t->euid != 0)
        t->cap_effective = 0;
    // This copies from the permitted set, so it gives back nothing if that set was cleared
    // earlier.
    if (old_euid != 0 && t->euid == 0)
        t->cap_effective = t->cap_permitted;
}

void fixup_caps(uid_t r, uid_t e, uid_t s)
{
    // Takes the ids from before the change and must run after the new ones are stored, since the
    // callee reads those from the task.
    if (!(securebits & SECURE_NO_SETUID_FIXUP))
        cap_emulate_setxuid(r, e, s);
}

// A new real uid moves the task to another per-uid count.
void set_real_uid(uid_t uid)
{
    // Both count helpers receive only the task, so the old count must be released while uid still
    // holds the old value, and the new one taken after the assignment.
    uid_count_put(current);
    current->uid = uid;
    uid_count_get(current);
}

bool priority_target_matches(task_struct* p, long which, long who)
{
    // A task with pid 0 is not a target, whichever selector is used.
    if (!p->pid)
        return false;
    switch (which) {
    case 0:
        // A who of 0 stands for the caller's own pid, group or real uid, so which 1 with who 0
        // matches each task in the caller's process group.
        return p->pid == (who ? who : current->pid);
    case 1:
        return p->pgrp == (who ? who : current->pgrp);
    case 2:
        return p->uid == (uid_t)(who ? who : current->uid);
    }
    return false;
}

// The whole field is replaced: a fault changes nothing, and a shorter name
// leaves no tail of the longer one before it for uname to copy out.
bool uts_copy_in(char* field, long name, long len)
{
    // The caller must have limited len to UTS_FIELD_LEN - 1; the zero fill then guarantees a
    // terminator. Copying from user space before taking the semaphore keeps a page fault from
    // happening under the write lock.
    char text[UTS_FIELD_LEN] = {};
    if (copy_from_user(text, (const void*)name, (unsigned long)len))
        return false;
    down_write(&uts_sem);
    memcpy(field, text, UTS_FIELD_LEN);
    up_write(&uts_sem);
    return true;
}

} // namespace

extern "C" {

long sys_setuid(long uid_arg)
{
    task_struct* t = current;
    uid_t uid = (uid_t)uid_arg, r = t->uid, e = t->euid, s = t->suid;
    // A capable caller sets all the ids and so cannot return by way of the saved id; any other
    // caller moves only the effective and filesystem ids, and only to its real or saved id.
    if (capable(CAP_SETUID)) {
        if (uid != r)
            set_real_uid(uid);
        t->euid = t->suid = t->fsuid = uid;
    } else if (uid == r || uid == s) {
        t->euid = t->fsuid = uid;
    } else {
        return -EPERM;
    }
    // A changed effective id clears dumpable, here and in the other id calls; a call that leaves
    // the id as it was keeps the flag.
    if (t->euid != e)
        t->dumpable = 0;
    fixup_caps(r, e, s);
    return 0;
}

long sys_setgid(long gid_arg)
{
    task_struct* t = current;
    gid_t gid = (gid_t)gid_arg, e = t->egid;
    if (capable(CAP_SETGID))
        t->gid = t->egid = t->sgid = t->fsgid = gid;
    else if (gid == t->gid || gid == t->sgid)
        t->egid = t->fsgid = gid;
    else
        return -EPERM;
    if (t->egid != e)
        t->dumpable = 0;
    return 0;
}

long sys_setreuid(long ruid_arg, long euid_arg)
{
    task_struct* t = current;
    uid_t ruid = (uid_t)ruid_arg, euid = (uid_t)euid_arg;
    // The new real uid is held in new_r until the euid check has passed too, so a refused call
    // changes neither the ids nor the per-uid counts.
    uid_t old_r = t->uid, old_e = t->euid, old_s = t->suid, new_r = old_r;
    if (ruid != KEEP) {
        if (ruid != old_r && ruid != old_e && !capable(CAP_SETUID))
            return -EPERM;
        new_r = ruid;
    }
    if (euid != KEEP) {
        if (euid != old_r && euid != old_e && euid != old_s && !capable(CAP_SETUID))
            return -EPERM;
        if (euid != old_e)
            t->dumpable = 0;
        t->euid = t->fsuid = euid;
    }
    if (new_r != old_r)
        set_real_uid(new_r);
    // The saved id follows when the real id is given or the effective id becomes something other
    // than the old real id. With ids 1000, 0, 0, setreuid(-1, 1000) leaves the saved id at 0, so
    // the task can switch back later.
    if (ruid != KEEP || (euid != KEEP && euid != old_r))
        t->suid = t->euid;
    // Runs even when both arguments are -1, so a filesystem id set apart by setfsuid is pulled
    // back to the effective id.
    t->fsuid = t->euid;
    fixup_caps(old_r, old_e, old_s);
    return 0;
}

long sys_setregid(long rgid_arg, long egid_arg)
{
    task_struct* t = current;
    gid_t rgid = (gid_t)rgid_arg, egid = (gid_t)egid_arg, old_r = t->gid, old_e = t->egid;
    if (rgid != KEEP) {
        if (rgid != old_r && rgid != old_e && !capable(CAP_SETGID))
            return -EPERM;
        t->gid = rgid;
    }
    if (egid != KEEP) {
        if (egid != old_r && egid != old_e && egid != t->sgid && !capable(CAP_SETGID)) {
            // The real gid was already written above, so it is put back before the refusal.
            t->gid = old_r;
            return -EPERM;
        }
        if (egid != old_e)
            t->dumpable = 0;
        t->egid = egid;
    }
    if (rgid != KEEP || (egid != KEEP && egid != old_r))
        t->sgid = t->egid;
    t->fsgid = t->egid;
    return 0;
}

long sys_setresuid(long r_arg, long e_arg, long s_arg)
{
    task_struct* t = current;
    uid_t r = (uid_t)r_arg, e = (uid_t)e_arg, s = (uid_t)s_arg;
    uid_t old_r = t->uid, old_e = t->euid, old_s = t->suid;
    if (!capable(CAP_SETUID)) {
        // Without the capability each new id must be one of the three current ones, in any
        // arrangement. All three are checked before the first write, so a refusal changes nothing.
        auto known = [&](uid_t v) { return v == KEEP || v == old_r || v == old_e || v == old_s; };
        if (!known(r) || !known(e) || !known(s))
            return -EPERM;
    }
    if (r != KEEP)
        set_real_uid(r);
    if (e != KEEP) {
        if (e != old_e)
            t->dumpable = 0;
        // The filesystem id moves only along with an effective id that is given; with -1 both stay
        // as they are.
        t->euid = t->fsuid = e;
    }
    if (s != KEEP)
        t->suid = s;
    fixup_caps(old_r, old_e, old_s);
    return 0;
}

long sys_setresgid(long r_arg, long e_arg, long s_arg)
{
    task_struct* t = current;
    gid_t r = (gid_t)r_arg, e = (gid_t)e_arg, s = (gid_t)s_arg;
    if (!capable(CAP_SETGID)) {
        auto known = [&](gid_t v) { return v == KEEP || v == t->gid || v == t->egid || v == t->sgid; };
        if (!known(r) || !known(e) || !known(s))
            return -EPERM;
    }
    if (r != KEEP)
        t->gid = r;
    if (e != KEEP) {
        if (e != t->egid)
            t->dumpable = 0;
        t->egid = t->fsgid = e;
    }
    if (s != KEEP)
        t->sgid = s;
    return 0;
}

static long store_three(unsigned a, unsigned b, unsigned c, long pa, long pb, long pc)
{
    // Stops at the first fault, and values stored before it stay in user memory.
    if (put_user(a, (unsigned*)pa) || put_user(b, (unsigned*)pb) || put_user(c, (unsigned*)pc))
        return -EFAULT;
    return 0;
}

long sys_getresuid(long pa, long pb, long pc)
{
    return store_three(current->uid, current->euid, current->suid, pa, pb, pc);
}

long sys_getresgid(long pa, long pb, long pc)
{
    return store_three(current->gid, current->egid, current->sgid, pa, pb, pc);
}

long sys_setfsuid(long uid_arg)
{
    task_struct* t = current;
    uid_t uid = (uid_t)uid_arg, old = t->fsuid;
    // A refused id is not reported as an error: the old filesystem id comes back either way, so a
    // caller learns the outcome only by asking again.
    if (uid == t->uid || uid == t->euid || uid == t->suid || uid == t->fsuid || capable(CAP_SETUID)) {
        if (uid != old)
            t->dumpable = 0;
        t->fsuid = uid;
    }
    if (!(securebits & SECURE_NO_SETUID_FIXUP)) {
        // Only the low five capability bits follow the filesystem id. Leaving 0 clears them, and
        // returning to 0 adds those that are permitted: a permitted set of 0x13 gives back 0x13,
        // not 0x1f.
        if (old == 0 && t->fsuid != 0)
            t->cap_effective &= ~0x1fu;
        if (old != 0 && t->fsuid == 0)
            t->cap_effective |= t->cap_permitted & 0x1fu;
    }
    return old;
}

long sys_setfsgid(long gid_arg)
{
    task_struct* t = current;
    gid_t gid = (gid_t)gid_arg, old = t->fsgid;
    if (gid == t->gid || gid == t->egid || gid == t->sgid || gid == t->fsgid || capable(CAP_SETGID)) {
        if (gid != old)
            t->dumpable = 0;
        t->fsgid = gid;
    }
    return old;
}

long sys_getgroups(long n, long list)
{
    int count = current->ngroups;
    if (n < 0)
        return -EINVAL;
    // A size of 0 asks only for the count, and the list pointer is not used. A size that is too
    // small is refused below, not filled in part.
    if (n == 0)
        return count;
    if (n < count)
        return -EINVAL;
    if (copy_to_user((void*)list, current->groups, count * sizeof(gid_t)))
        return -EFAULT;
    return count;
}

long sys_setgroups(long n, long list)
{
    if (!capable(CAP_SETGID))
        return -EPERM;
    // The unsigned comparison also refuses a negative count, since -1 becomes the largest value.
    if ((unsigned long)n > NGROUPS)
        return -EINVAL;
    if (copy_from_user(current->groups, (const void*)list, n * sizeof(gid_t)))
        return -EFAULT;
    current->ngroups = n;
    return 0;
}

// ---- process groups and sessions ----

long sys_setpgid(long pid, long pgid)
{
    // Zeros are resolved in this order because pgid defaults to the resolved pid: setpgid(0, 0)
    // from pid 120 asks for group 120.
    if (!pid)
        pid = current->pid;
    if (!pgid)
        pgid = pid;
    if (pgid < 0)
        return -EINVAL;
    task_struct* p = find_task_by_pid(pid);
    if (!p)
        return -ESRCH;
    // Another task can be moved only if it is the caller's child, is in the same session and has
    // not yet executed a new program.
    if (p != current) {
        if (p->parent != current && p->birth_parent != current)
            return -ESRCH;
        if (p->session != current->session)
            return -EPERM;
        if (p->has_execed)
            return -EACCES;
    }
    if (p->leader)
        return -EPERM;
    // A group equal to the pid may be new; any other must already have a member in the caller's
    // session, so a task cannot join a group of another session.
    if (pgid != pid) {
        task_struct* q;
        bool found = false;
        for_each_task(q)
            if (q->pgrp == pgid && q->session == current->session) {
                found = true;
                break;
            }
        if (!found)
            return -EPERM;
    }
    p->pgrp = pgid;
    return 0;
}

long sys_getpgid(long pid)
{
    task_struct* p = pid ? find_task_by_pid(pid) : current;
    return p ? p->pgrp : -ESRCH;
}

long sys_getpgrp(void)
{
    return current->pgrp;
}

long sys_getsid(long pid)
{
    task_struct* p = pid ? find_task_by_pid(pid) : current;
    return p ? p->session : -ESRCH;
}

long sys_setsid(void)
{
    task_struct* p;
    // The new session's group takes the caller's pid as its number, so that number must not be in
    // use as a group. This also refuses a caller that already leads its group.
    for_each_task(p)
        if (p->pgrp == current->pid)
            return -EPERM;
    // The leader mark makes setpgid refuse this task from now on.
    current->leader = 1;
    current->session = current->pgrp = current->pid;
    current->tty = nullptr;
    current->old_tty_pgrp = 0;
    return current->pgrp;
}

// ---- priorities ----

long sys_setpriority(long which, long who, long nice)
{
    if ((unsigned long)which > 2)
        return -EINVAL;
    long priority;
    // Turns nice into a priority from 1 to 40, where larger is better: -5 gives 25, 0 gives 20,
    // and 20 would give 0 but is raised to 1. Values beyond 20 either way are clamped.
    if (nice < 0)
        priority = 20 + (nice < -20 ? 20 : -nice);
    else {
        priority = 20 - (nice > 20 ? 20 : nice);
        if (!priority)
            priority = 1;
    }
    // Stays -ESRCH if no task matches. The first permitted match turns it into 0, but an error
    // already noted is kept, and the loop goes on to change the other tasks it may.
    long error = -ESRCH;
    task_struct* p;
    for_each_task(p) {
        if (!priority_target_matches(p, which, who))
            continue;
        if (p->uid != current->euid && p->uid != current->uid && !capable(CAP_SYS_NICE)) {
            error = -EPERM;
            continue;
        }
        if (error == -ESRCH)
            error = 0;
        // Lowering a priority is free; raising one needs the capability.
        if (priority > p->priority && !capable(CAP_SYS_NICE))
            error = -EACCES;
        else
            p->priority = priority;
    }
    return error;
}

long sys_getpriority(long which, long who)
{
    if ((unsigned long)which > 2)
        return -EINVAL;
    // Any real priority beats this negative start, so it remains only when nothing matches. The
    // answer is the stored priority, not the nice value, so nice 0 reads as 20.
    long best = -ESRCH;
    task_struct* p;
    for_each_task(p)
        if (priority_target_matches(p, which, who) && p->priority > best)
            best = p->priority;
    return best;
}

// ---- limits, usage and switches ----

long sys_getrlimit(long resource, long p)
{
    if ((unsigned long)resource >= RLIM_NLIMITS)
        return -EINVAL;
    return copy_to_user((void*)p, &current->rlim[resource], sizeof(rlimit)) ? -EFAULT : 0;
}

long sys_setrlimit(long resource, long p)
{
    if ((unsigned long)resource >= RLIM_NLIMITS)
        return -EINVAL;
    rlimit nl;
    if (copy_from_user(&nl, (const void*)p, sizeof(nl)))
        return -EFAULT;
    if (nl.rlim_cur > nl.rlim_max)
        return -EINVAL;
    rlimit* old = &current->rlim[resource];
    // Without the capability the old maximum bounds both values, so a task that lowers its maximum
    // cannot raise it again.
    if ((nl.rlim_cur > old->rlim_max || nl.rlim_max > old->rlim_max) && !capable(CAP_SYS_RESOURCE))
        return -EPERM;
    // This ceiling holds even for a capable caller; exactly 1048576 is still accepted.
    if (resource == 5 && (nl.rlim_cur > NR_OPEN_MAX || nl.rlim_max > NR_OPEN_MAX))
        return -EPERM;
    *old = nl;
    return 0;
}

// The usage record of getrusage and wait4: who 0 the task itself, -1 its
// reaped children, anything else both summed.
int fill_rusage(task_struct* t, int who, void* user_record)
{
    long utime = t->user_ticks, stime = t->system_ticks;
    unsigned long minflt = t->min_flt, majflt = t->maj_flt, nswap = t->nswap;
    // Clearing the task's own figures first lets the next block add the children's for both -1 and
    // the summed case.
    if (who == -1) {
        utime = stime = 0;
        minflt = majflt = nswap = 0;
    }
    if (who != 0) {
        utime += t->child_user_ticks;
        stime += t->child_system_ticks;
        minflt += t->child_min_flt;
        majflt += t->child_maj_flt;
        nswap += t->child_nswap;
    }
    unsigned long r[18] = {};
    // Ticks are split into whole seconds and a remainder in microseconds: with HZ at 100 and 10000
    // microseconds a tick, 250 ticks give 2 and 500000. Slots not set here stay zero from the
    // initialiser.
    r[0] = utime / HZ;
    r[1] = (utime % HZ) * USEC_PER_TICK;
    r[2] = stime / HZ;
    r[3] = (stime % HZ) * USEC_PER_TICK;
    r[8] = minflt;
    r[9] = majflt;
    r[10] = nswap;
    return copy_to_user(user_record, r, sizeof(r)) ? -EFAULT : 0;
}

long sys_getrusage(long who, long p)
{
    // Narrower than fill_rusage: a request for the summed record is refused here.
    if (who != 0 && who != -1)
        return -EINVAL;
    return fill_rusage(current, (int)who, (void*)p);
}

long sys_times(long p)
{
    // A null pointer is allowed and skips the record; the tick counter is returned all the same.
    if (p) {
        long t[4] = {current->user_ticks, current->system_ticks, current->child_user_ticks,
                     current->child_system_ticks};
        if (copy_to_user((void*)p, t, sizeof(t)))
            return -EFAULT;
    }
    return (long)jiffies;
}

long sys_umask(long mask)
{
    int old = current->fs->umask;
    // Only the permission bits are kept, so 01022 is stored as 022.
    current->fs->umask = mask & 0777;
    return old;
}

long sys_prctl(long option, long arg, long, long, long)
{
    switch (option) {
    case 1:
        // The unsigned cast refuses negative numbers as well; 0 is accepted.
        if ((unsigned long)arg > 128)
            return -EINVAL;
        current->pdeath_signal = arg;
        return 0;
    case 2:
        return put_user((int)current->pdeath_signal, (int*)arg) ? -EFAULT : 0;
    case 3:
        // The two flag queries, options 3 and 7, return the value as the call's result, whereas
        // option 2 stores its value through the pointer.
        return current->dumpable;
    case 4:
        if (arg != 0 && arg != 1)
            return -EINVAL;
        current->dumpable = arg;
        return 0;
    case 7:
        return current->keep_caps;
    case 8:
        if (arg != 0 && arg != 1)
            return -EINVAL;
        current->keep_caps = arg;
        return 0;
    }
    return -EINVAL;
}

// ---- system name ----

long sys_uname(long p)
{
    down_read(&uts_sem);
    // The outcome is kept in a flag so that the semaphore is released on both paths. Holding it
    // for the whole copy means a name change cannot show up half done.
    bool fault = copy_to_user((void*)p, &system_utsname, sizeof(system_utsname)) != 0;
    up_read(&uts_sem);
    return fault ? -EFAULT : 0;
}

long sys_sethostname(long name, long len)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Leaves one byte for the terminator and, being unsigned, refuses negative lengths; a length
    // of 0 sets an empty name.
    if ((unsigned long)len > UTS_FIELD_LEN - 1)
        return -EINVAL;
    return uts_copy_in(system_utsname.nodename, name, len) ? 0 : -EFAULT;
}

long sys_setdomainname(long name, long len)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if ((unsigned long)len > UTS_FIELD_LEN - 1)
        return -EINVAL;
    return uts_copy_in(system_utsname.domainname, name, len) ? 0 : -EFAULT;
}

// ---- reboot ----

// The fourth argument (the restart string) is past the table's count, so
// it is read from the frame.
SYSCALL_FRAME_HANDLER(sys_reboot);
long sys_reboot_frame(trap_frame* frame)
{
    unsigned magic1 = frame->regs[4], magic2 = frame->regs[5], cmd = frame->regs[6];
    const char* arg = (const char*)frame->regs[7];
    // The capability is tested before the magic numbers, so a caller without it gets -EPERM
    // whatever it passed.
    if (!capable(CAP_SYS_BOOT))
        return -EPERM;
    if (magic1 != REBOOT_MAGIC1 ||
        (magic2 != REBOOT_MAGIC2 && magic2 != REBOOT_MAGIC2A && magic2 != REBOOT_MAGIC2B))
        return -EINVAL;

    switch (cmd) {
    case REBOOT_CMD_RESTART:
        notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
        printk("<0>Restarting system.\n");
        machine_restart(nullptr);
    case REBOOT_CMD_HALT:
        notifier_call_chain(&reboot_notifier_list, SYS_HALT, nullptr);
        printk("<0>System halted.\n");
        machine_halt();
        // If the machine hook returns, the calling task exits and does not go back to user space.
        return sys_exit(0);
    case REBOOT_CMD_POWER_OFF:
        notifier_call_chain(&reboot_notifier_list, SYS_POWER_OFF, nullptr);
        printk("<0>Power down.\n");
        machine_power_off();
        return sys_exit(0);
    case REBOOT_CMD_CAD_ON:
        ctrl_alt_del_enabled = 1;
        return 0;
    case REBOOT_CMD_CAD_OFF:
        ctrl_alt_del_enabled = 0;
        return 0;
    case REBOOT_CMD_RESTART2: {
        static char buffer[256];
        // At most 255 bytes are read, so the terminator written at index n still fits in the
        // 256-byte buffer. The copy comes before the notifiers, so a bad pointer fails before
        // anything has been told of a restart.
        long n = strncpy_from_user(buffer, arg, sizeof(buffer) - 1);
        if (n < 0)
            return -EFAULT;
        buffer[n] = 0;
        notifier_call_chain(&reboot_notifier_list, SYS_RESTART, buffer);
        printk("<0>Restarting system with command '%s'.\n", buffer);
        machine_restart(buffer);
    }
    }
    // Reached by a command that the switch does not know.
    return -EINVAL;
}

void handle_ctrl_alt_del(void)
{
    if (ctrl_alt_del_enabled) {
        notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
        machine_restart(nullptr);
    }
    // With the switch off, the key press only sends SIGINT to process 1, which can then decide
    // what to do.
    kill_proc(1, SIGINT, 1);
}

} // extern "C"
