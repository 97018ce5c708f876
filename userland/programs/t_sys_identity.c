/* The system-wide calls from a user program: the name record, priorities,
 * limits, and the reboot call's refusals (its fourth argument travels in
 * a3); then giving up root takes the privileged calls away. */
#include <tamro_syscalls.h>
#include <tamro_test.h>

static char uts[6][65];

static int same(const char* a, const char* b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

#define MAGIC1 0x7a3c19e5L
#define MAGIC2 0x0da7e1a1L
#define CMD_RESTART2 0xa1b2c3d4L

int main(void)
{
    CHECK_EQ(uname((long)uts), 0);
    CHECK(same(uts[0], "Tamro"));
    CHECK(same(uts[4], "mips"));
    CHECK_EQ(uname(0x10), -1);
    CHECK_EQ(errno, EFAULT);

    CHECK_EQ(setpriority(0, 0, 19), 0);
    CHECK_EQ(getpriority(0, 0), 1);

    long lim[2];
    CHECK_EQ(getrlimit(10, (long)lim), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(getrlimit(3, 0x10), -1);
    CHECK_EQ(errno, EFAULT);

    CHECK_EQ(reboot(MAGIC1, 0x1234, 0x4321fedcL), -1);
    CHECK_EQ(errno, EINVAL);
    /* The restart string is copied before anything else happens. */
    CHECK_EQ(__syscall(SYS_reboot, MAGIC1, MAGIC2, CMD_RESTART2, 0x10, 0, 0), -1);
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
    CHECK_EQ(reboot(MAGIC1, MAGIC2, 0x89abcdefL), -1);
    CHECK_EQ(errno, EPERM);
    return test_result();
}
