/* The system-wide calls from a user program: the name record, priorities,
 * limits, and the reboot call's refusals (its fourth argument travels in
 * a3); then giving up root takes the privileged calls away. */
#include <abi/sched.h>
#include <abi/utsname.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

static struct new_utsname uts;

static int same(const char* a, const char* b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

int main(void)
{
    CHECK_EQ(uname((long)&uts), 0);
    CHECK(same(uts.sysname, "Tamro"));
    CHECK(same(uts.machine, "mips"));
    CHECK_EQ(uname(0x10), -1);
    CHECK_EQ(errno, EFAULT);

    CHECK_EQ(setpriority(0, 0, 19), 0);
    CHECK_EQ(getpriority(0, 0), 1);

    struct rlimit lim;
    CHECK_EQ(getrlimit(RLIM_NLIMITS, (long)&lim), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(getrlimit(RLIMIT_STACK, 0x10), -1);
    CHECK_EQ(errno, EFAULT);

    CHECK_EQ(reboot(REBOOT_MAGIC1, 0x1234, REBOOT_CMD_POWER_OFF), -1);
    CHECK_EQ(errno, EINVAL);
    /* The restart string is copied before anything else happens. */
    CHECK_EQ(__syscall(SYS_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART2, 0x10, 0, 0), -1);
    CHECK_EQ(errno, EFAULT);

    CHECK_EQ(setuid(1000), 0);
    unsigned r, e, s;
    CHECK_EQ(getresuid((long)&r, (long)&e, (long)&s), 0);
    CHECK_EQ(r, 1000);
    CHECK_EQ(s, 1000);
    CHECK_EQ(setuid(0), -1);
    CHECK_EQ(errno, EPERM);
    CHECK_EQ(sethostname((long)"x", 1), -1);
    CHECK_EQ(errno, EPERM);
    CHECK_EQ(reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_ON), -1);
    CHECK_EQ(errno, EPERM);
    return test_result();
}
