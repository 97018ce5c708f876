// Program execution seen from inside: the format list's registration
// rules, the task name a program gets, and the privilege a set-user-id
// program needs when the caller shares its descriptor table. (Its user-mode
// side is userland/tests/t_exec.c.)
#include <abi/errno.h>
#include <abi/wait.h>
#include <asm/current.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <embedded_programs.h>
#include <ktest.h>
#include <testfs.h>
#include <tamro/binfmt.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>

namespace {

const embedded_program* program(const char* name)
{
    for (unsigned long i = 0; i < embedded_program_count; i++)
        if (!strcmp(embedded_programs[i].name, name))
            return &embedded_programs[i];
    return nullptr;
}

int exec_child(void* path)
{
    const char* argv[] = {"x", nullptr};
    const char* envp[] = {nullptr};
    trap_frame frame;
    memset(&frame, 0, sizeof frame);
    frame.status = read_c0_status();
    if (do_execve((const char*)path, argv, envp, &frame) < 0)
        return 99;
    return_through_trap_return(&frame);
}

} // namespace

KTEST(exec_format_registration)
{
    binfmt f = {};
    KEXPECT_EQ(register_binfmt(nullptr), -EINVAL);
    KEXPECT_EQ(unregister_binfmt(&f), -EINVAL);
    KEXPECT_EQ(register_binfmt(&f), 0);
    KEXPECT_TRUE(formats == &f);
    KEXPECT_EQ(register_binfmt(&f), -EBUSY);
    binfmt linked = {};
    linked.next = &f;
    KEXPECT_EQ(register_binfmt(&linked), -EBUSY);
    KEXPECT_EQ(unregister_binfmt(&f), 0);
    KEXPECT_EQ(unregister_binfmt(&f), -EINVAL);
    // What is left: ELF first, then "#!".
    KEXPECT_TRUE(formats && formats->write_core && formats->min_coredump == 4096);
    KEXPECT_TRUE(formats && formats->next && !formats->next->write_core && !formats->next->next);
}

KTEST(exec_task_name_is_the_last_component_cut_to_15)
{
    const embedded_program* p = program("exec_exit");
    KEXPECT_TRUE(p != nullptr);
    if (!p)
        return;
    static const char path[] = "/abcdefghijklmnopqrst"; // 20 characters
    KEXPECT_EQ(testfs_write_file(path, p->start, p->end - p->start, 0755), 0);
    int pid = kernel_thread(exec_child, (void*)path, SIGCHLD);
    KEXPECT_TRUE(pid > 0);
    task_struct* t = find_task_by_pid(pid);
    KEXPECT_TRUE(t != nullptr);
    for (int i = 0; t && t->state != TASK_ZOMBIE && i < 10 * HZ; i++) {
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(1);
    }
    if (t)
        KEXPECT_STREQ(t->comm, "abcdefghijklmno");
    int status = -1;
    KEXPECT_EQ(sys_wait4(pid, (long)&status, 0, 0), pid);
    KEXPECT_EQ(status, 0);
    sys_unlink((long)path);
}

KTEST(exec_set_user_id_with_a_shared_descriptor_table_needs_the_capability)
{
    const embedded_program* p = program("exec_exit");
    KEXPECT_TRUE(p != nullptr);
    if (!p)
        return;
    static const char path[] = "/exec-sid";
    KEXPECT_EQ(testfs_write_file(path, p->start, p->end - p->start, 0755), 0);
    KEXPECT_EQ(sys_chown((long)path, 5, 5), 0);
    KEXPECT_EQ(sys_chmod((long)path, 04755), 0);
    const char* argv[] = {"x", nullptr};
    const char* envp[] = {nullptr};
    trap_frame frame;
    memset(&frame, 0, sizeof frame);

    task_struct* t = current;
    uid_t uid = t->uid, euid = t->euid;
    u32 caps = t->cap_effective;
    t->uid = t->euid = 1000;
    t->files->count++;
    t->cap_effective = 0;
    int shared_err = do_execve(path, argv, envp, &frame);
    t->files->count--;
    t->cap_effective = caps;
    t->uid = uid;
    t->euid = euid;
    KEXPECT_EQ(shared_err, -EPERM);
    KEXPECT_EQ(t->euid, euid); // the caller is untouched
    sys_unlink((long)path);
}

namespace {

// As exec_child, with an address-space limit the program cannot load in.
int exec_child_without_room(void* path)
{
    current->rlim[RLIMIT_AS].rlim_cur = PAGE_SIZE;
    return exec_child(path);
}

} // namespace

// Past the point of no return a failing load kills the caller, and a
// kernel thread that called execve does not return into its old context
// (it used to resume at address 0 in kernel mode).
KTEST(exec_failing_after_the_old_program_is_gone_kills_the_caller)
{
    const embedded_program* p = program("exec_exit");
    KEXPECT_TRUE(p != nullptr);
    if (!p)
        return;
    static const char path[] = "/exec_no_room";
    KEXPECT_EQ(testfs_write_file(path, p->start, p->end - p->start, 0755), 0);
    int pid = kernel_thread(exec_child_without_room, (void*)path, SIGCHLD);
    KEXPECT_TRUE(pid > 0);
    int status = -1;
    KEXPECT_EQ(sys_wait4(pid, (long)&status, 0, 0), pid);
    KEXPECT_EQ(status, SIGKILL);
    sys_unlink((long)path);
}
