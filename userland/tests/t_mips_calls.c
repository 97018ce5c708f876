/* The MIPS control call and the cache flush: the atomic swap (on a
 * present word, on a page never touched, on a copy-on-write page after a
 * fork, on read-only, unmapped, kernel and unaligned addresses), the
 * host name, the unaligned-access mode, the cache flush before running
 * freshly written code, and the refused commands. The indirect call with
 * register and stack arguments, frame handlers behind it and a bad stack;
 * the two short name records; the IPC multiplexer's own checks. */
#include <abi/fcntl.h>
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

    /* A short name after the long one: nothing of the long one follows it. */
    CHECK_OK(mips_control(MIPS_SETNAME, P("q"), 0, 0));
    const char* now = node_name();
    for (int i = 1; i < UTS_FIELD_LEN; i++)
        CHECK_EQ(now[i], 0);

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

/* indirect(number, a1, ..., a6) is call 4000 with the arguments exactly
 * where a program puts them: the number in a0, a1-a3 in a1-a3, a4-a6 on
 * the stack at 16, 20 and 24. */
extern long indirect(long nr, long a1, long a2, long a3, long a4, long a5, long a6);
extern long indirect_misaligned(long nr);
__asm__(".text\n.set push\n.set noreorder\n"
        ".globl indirect\n.type indirect, @function\nindirect:\n"
        "\taddiu $29, $29, -32\n\tsw $31, 28($29)\n"
        "\tlw $8, 48($29)\n\tlw $9, 52($29)\n\tlw $10, 56($29)\n"
        "\tsw $8, 16($29)\n\tsw $9, 20($29)\n\tsw $10, 24($29)\n"
        "\tli $2, 4000\n\tsyscall\n"
        "\tbeqz $7, 1f\n\tnop\n\tla $8, errno\n\tsw $2, 0($8)\n\tli $2, -1\n"
        "1:\tlw $31, 28($29)\n\tjr $31\n\taddiu $29, $29, 32\n"
        /* The same with the stack pointer two bytes off. */
        ".globl indirect_misaligned\n.type indirect_misaligned, @function\nindirect_misaligned:\n"
        "\taddiu $29, $29, -8\n\tsw $16, 0($29)\n\tmove $16, $29\n\taddiu $29, $29, -34\n"
        "\tli $2, 4000\n\tsyscall\n"
        "\tmove $29, $16\n\tlw $16, 0($29)\n\tjr $31\n\taddiu $29, $29, 8\n"
        ".set pop\n");

static long err_no(void)
{
    return errno;
}

static void indirect_call(void)
{
    CHECK_EQ(indirect(SYS_getpid, 0, 0, 0, 0, 0, 0), getpid());
    CHECK_EQ(indirect(SYS_umask, 022, 0, 0, 0, 0, 0), umask(022)); /* register argument */
    CHECK_EQ(umask(0), 022);
    /* Arguments 4 and 5 from the stack (llseek: fd, high, low, result, whence). */
    long long pos = -1;
    CHECK_ERR(indirect(SYS_llseek, 1000, 0, 0, P(&pos), 0, 0), EBADF);
    /* A six-argument call and its sixth argument: page 1 of a file. */
    static long page1[PAGE / 4];
    page1[0] = 0x5eed;
    long fd = open(P("/tmips-map"), O_CREAT | O_RDWR, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(pwrite(fd, P(page1), PAGE, 0, PAGE, 0), PAGE);
    long m = indirect(SYS_mmap, 0, PAGE, PROT_READ, MAP_PRIVATE, fd, PAGE);
    CHECK(m > 0 && m < 0x7f000000L);
    if (m > 0 && m < 0x7f000000L) {
        CHECK_EQ(*(volatile long*)m, 0x5eed);
        CHECK_OK(munmap(m, PAGE));
    }
    close(fd, 0, 0);
    CHECK_OK(unlink(P("/tmips-map")));
    /* A frame handler behind it: fork's child returns 0 in its own task. */
    int pid = indirect(SYS_fork, 0, 0, 0, 0, 0, 0);
    if (pid == 0)
        _exit(7);
    CHECK(pid > 0);
    int status = child_status(pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    CHECK_ERR(indirect(4000, SYS_getpid, 0, 0, 0, 0, 0), EINVAL);
    CHECK_ERR(indirect(3999, 0, 0, 0, 0, 0, 0), ENOSYS);
    CHECK_ERR(indirect(4219, 0, 0, 0, 0, 0, 0), ENOSYS);
    CHECK_ERR(indirect(-1, 0, 0, 0, 0, 0, 0), ENOSYS);
    (void)err_no;

    /* A call that takes stack arguments refuses an unaligned stack with
     * SIGSEGV; one that takes none does not look at it. */
    CHECK_EQ(indirect_misaligned(SYS_getpid), getpid());
    pid = fork();
    if (pid == 0) {
        indirect_misaligned(SYS_llseek);
        _exit(0);
    }
    status = child_status(pid);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
}

static void short_names(void)
{
    static struct new_utsname full;
    CHECK_OK(uname(P(&full)));
    char s[45];
    memset(s, 0x55, sizeof s);
    CHECK_OK(uname_short(P(s)));
    CHECK_EQ(memcmp(s, "Tamro\0", 6), 0);
    const char* fields[5] = {full.sysname, full.nodename, full.release, full.version, full.machine};
    for (int i = 0; i < 5; i++) {
        CHECK_EQ(s[9 * i + 8], 0);
        CHECK_EQ(strlen(s + 9 * i) <= 8, 1);
        CHECK_EQ(memcmp(s + 9 * i, fields[i], strlen(s + 9 * i)), 0);
    }
    CHECK(strlen(full.version) > 8 && strlen(s + 27) == 8); /* cut */
    CHECK_ERR(uname_short(0), EFAULT);
    CHECK_ERR(uname_short(0x80000000L - 44), EFAULT);

    static char five[5 * UTS_FIELD_LEN + 4];
    memset(five, 0x55, sizeof five);
    CHECK_OK(uname_nodomain(P(five)));
    CHECK_EQ(memcmp(five, &full, 5 * UTS_FIELD_LEN), 0);
    CHECK_EQ(five[5 * UTS_FIELD_LEN], 0x55); /* no domain */
    CHECK_ERR(uname_nodomain(0), EFAULT);
    CHECK_ERR(uname_nodomain(0x80000000L - 100), EFAULT);
}

/* No IPC facility is built: the entries say ENOSYS, after the
 * multiplexer's own checks of its pointers and sub-calls. */
static void ipc_checks(void)
{
    long arg = 0;
    CHECK_ERR(ipc(2, 1, 1, 0, 0, 0), ENOSYS);       /* semget */
    CHECK_ERR(ipc(3, 1, 0, 0, 0, 0), EINVAL);       /* semctl without its argument */
    CHECK_ERR(ipc(3, 1, 0, 0, 0x80000000L, 0), EFAULT);
    CHECK_ERR(ipc(3, 1, 0, 0, P(&arg), 0), ENOSYS);
    CHECK_ERR(ipc(12, 1, 8, 0, 0, 0), EINVAL);      /* msgrcv, version 0, no record */
    CHECK_ERR(ipc(12, 1, 8, 0, 4, 0), EFAULT);
    CHECK_ERR(ipc(12 | (1 << 16), 1, 8, 0, 0, 0), ENOSYS);
    CHECK_ERR(ipc(21 | (1 << 16), 1, 0, 0, 0, 0), EINVAL); /* the kernel's shmat */
    CHECK_ERR(ipc(21, 1, 0, P(&arg), 0, 0), ENOSYS);
    CHECK_ERR(ipc(4, 0, 0, 0, 0, 0), EINVAL);
    CHECK_ERR(ipc(25, 0, 0, 0, 0, 0), EINVAL);
}

int main(void)
{
    indirect_call();
    short_names();
    ipc_checks();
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
