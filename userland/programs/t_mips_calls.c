/* The MIPS control call and the cache flush: the atomic swap (on a
 * present word, on a page never touched, on a copy-on-write page after a
 * fork, on read-only, unmapped, kernel and unaligned addresses), the
 * host name, the unaligned-access mode, the cache flush before running
 * freshly written code, and the refused commands. */
#include <abi/mman.h>
#include <abi/ptrace.h>
#include <abi/utsname.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(x) ((long)(x))
#define PAGE 4096

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}
#define CHECK_ERR(call, e) CHECK_EQ(err_of(call), -(e))
#define CHECK_OK(call) CHECK_EQ(err_of(call), 0)

static volatile unsigned long shared_word = 0x600d;

static long map(long prot)
{
    return mmap(0, PAGE, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

static int child_status(int pid)
{
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    return status;
}

static void atomic_swap(void)
{
    CHECK_EQ(mips_control(MIPS_ATOMIC_SET, P(&shared_word), 0xabcd, 0), 0x600d);
    CHECK_EQ(shared_word, 0xabcd);

    /* A page never touched is made present first. */
    long fresh = map(PROT_READ | PROT_WRITE);
    CHECK(fresh > 0);
    CHECK_EQ(mips_control(MIPS_ATOMIC_SET, fresh + 8, 77, 0), 0);
    CHECK_EQ(((volatile unsigned long*)fresh)[2], 77);

    /* After a fork the child's swap copies the page for itself. */
    shared_word = 1;
    int pid = fork();
    if (pid == 0)
        _exit(mips_control(MIPS_ATOMIC_SET, P(&shared_word), 2, 0) == 1 && shared_word == 2 ? 0 : 1);
    int status = child_status(pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_EQ(shared_word, 1);

    long ro = map(PROT_READ);
    CHECK(ro > 0);
    CHECK_ERR(mips_control(MIPS_ATOMIC_SET, ro, 1, 0), EFAULT);
    CHECK_EQ(*(volatile unsigned long*)ro, 0);
    CHECK_ERR(mips_control(MIPS_ATOMIC_SET, 0, 1, 0), EFAULT);
    CHECK_ERR(mips_control(MIPS_ATOMIC_SET, 0x80001000L, 1, 0), EFAULT);
    CHECK_ERR(mips_control(MIPS_ATOMIC_SET, P(&shared_word) + 1, 1, 0), EFAULT);
    CHECK_EQ(shared_word, 1);
}

static const char* node_name(void)
{
    static struct new_utsname u;
    CHECK_OK(uname(P(&u)));
    return u.nodename;
}

static void host_name(void)
{
    CHECK_OK(mips_control(MIPS_SETNAME, P("quelt"), 0, 0));
    CHECK_EQ(strcmp(node_name(), "quelt"), 0);
    static char longest[UTS_FIELD_LEN];
    memset(longest, 'n', UTS_FIELD_LEN - 2);
    CHECK_OK(mips_control(MIPS_SETNAME, P(longest), 0, 0)); /* 63 characters */
    CHECK_EQ(strlen(node_name()), UTS_FIELD_LEN - 2);
    static char too_long[UTS_FIELD_LEN + 1];
    memset(too_long, 'x', UTS_FIELD_LEN - 1);
    CHECK_ERR(mips_control(MIPS_SETNAME, P(too_long), 0, 0), EINVAL);
    CHECK_ERR(mips_control(MIPS_SETNAME, 0, 0, 0), EINVAL);
    CHECK_EQ(strlen(node_name()), UTS_FIELD_LEN - 2);

    int pid = fork();
    if (pid == 0) {
        if (setuid(1000) != 0)
            _exit(2);
        _exit(err_of(mips_control(MIPS_SETNAME, P("user"), 0, 0)) == -EPERM ? 0 : 1);
    }
    int status = child_status(pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_OK(mips_control(MIPS_SETNAME, P("(none)"), 0, 0));
}

static volatile unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

static unsigned long unaligned_load(void)
{
    unsigned long v;
    __asm__ __volatile__("lw %0, 0(%1)" : "=r"(v) : "r"(bytes + 1) : "memory");
    return v;
}

/* With emulation off an unaligned load is a bus error. */
static void unaligned_mode(void)
{
    CHECK_EQ(unaligned_load(), 0x05040302);
    int pid = fork();
    if (pid == 0) {
        mips_control(MIPS_FIXADE, 0, 0, 0);
        unaligned_load();
        _exit(0);
    }
    int status = child_status(pid);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
    CHECK_OK(mips_control(MIPS_FIXADE, 1 | 4, 0, 0)); /* only the low two bits count */
    CHECK_EQ(unaligned_load(), 0x05040302);
}

/* Code written into a fresh page runs once the caches are flushed. */
static void flush_and_run(void)
{
    long code = map(PROT_READ | PROT_WRITE | PROT_EXEC);
    CHECK(code > 0);
    volatile unsigned long* w = (volatile unsigned long*)code;
    w[0] = 0x03e00008; /* jr ra */
    w[1] = 0x24020063; /* addiu v0, zero, 99 */
    CHECK_OK(cacheflush(code, 8, 3));
    CHECK_EQ(((int (*)(void))code)(), 99);
    w[1] = 0x24020064; /* 100 */
    CHECK_OK(mips_control(MIPS_FLUSH_CACHE, 0, 0, 0));
    CHECK_EQ(((int (*)(void))code)(), 100);
    CHECK_OK(cacheflush(0, -1, 12345)); /* arguments are not looked at */
}

int main(void)
{
    atomic_swap();
    host_name();
    unaligned_mode();
    flush_and_run();
    CHECK_ERR(mips_control(MIPS_RDNVRAM, 0, 0, 0), EIO);
    CHECK_ERR(mips_control(12345, 0, 0, 0), EINVAL);
    CHECK_ERR(mips_control(-1, 0, 0, 0), EINVAL);
    if (!test_failures)
        puts("atomic swap, host name, unaligned mode and cache flush");
    return test_result();
}
