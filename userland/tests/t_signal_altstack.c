/* The alternate signal stack: its checks (the minimum size, flags, bad
 * records, changes while on it), handlers with SA_ONSTACK running on it and
 * nesting below the current stack pointer once there, the stack record in
 * the real-time frame, the record a handler edits being applied on return,
 * and disabling it. */
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

static char alt[8192] __attribute__((aligned(8)));
static char alt2[4096] __attribute__((aligned(8)));

static int calls;
static unsigned long outer_local, inner_local, plain_local;
static stack_t outer_uc_stack, inner_uc_stack, inside_query;
static long inside_set, inside_errno;

static int on(const void* buf, unsigned size, unsigned long addr)
{
    return addr - (unsigned long)buf < size;
}

static void inner(int sig, siginfo_t* info, struct user_context* uc)
{
    char here;
    inner_local = (unsigned long)&here;
    inner_uc_stack = uc->uc_stack;
    /* Refused on return: the interrupted code runs on the stack. */
    uc->uc_stack.ss_sp = alt2;
    uc->uc_stack.ss_size = sizeof alt2;
}

static void outer(int sig, siginfo_t* info, struct user_context* uc)
{
    char here;
    calls++;
    outer_local = (unsigned long)&here;
    outer_uc_stack = uc->uc_stack;
    sigaltstack(0, (long)&inside_query);
    stack_t ss = {alt2, sizeof alt2, 0};
    errno = 0;
    inside_set = sigaltstack((long)&ss, 0);
    inside_errno = errno;
    raise(SIGUSR2);
    /* Applied on return: the interrupted code was not on the stack. */
    uc->uc_stack.ss_sp = alt2;
    uc->uc_stack.ss_size = sizeof alt2;
    uc->uc_stack.ss_flags = 0;
}

static void plain(int sig)
{
    char here;
    calls++;
    plain_local = (unsigned long)&here;
}

static void checks(void)
{
    stack_t old, ss;
    CHECK_EQ(sigaltstack(0, (long)&old), 0);
    CHECK_EQ(old.ss_flags, SS_DISABLE);
    CHECK_EQ(old.ss_size, 0);

    static const struct {
        unsigned size;
        int flags;
        int err;
    } bad[] = {
        {MINSIGSTKSZ - 1, 0, ENOMEM},
        {0, 0, ENOMEM},
        {8192, 3, EINVAL},
        {8192, -1, EINVAL},
    };
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        ss.ss_sp = alt;
        ss.ss_size = bad[i].size;
        ss.ss_flags = bad[i].flags;
        errno = 0;
        long r = sigaltstack((long)&ss, 0);
        if (r != -1 || errno != bad[i].err)
            printf("case %u: result %ld errno %d, expected errno %d\n", i, r, errno, bad[i].err), test_failures++;
    }
    errno = 0;
    CHECK_EQ(sigaltstack(0x10, 0), -1);
    CHECK_EQ(errno, EFAULT);
    /* Nothing changed on the way. */
    CHECK_EQ(sigaltstack(0, (long)&old), 0);
    CHECK_EQ(old.ss_flags, SS_DISABLE);

    ss.ss_sp = alt;
    ss.ss_size = MINSIGSTKSZ; /* the minimum is enough */
    ss.ss_flags = 0;
    CHECK_EQ(sigaltstack((long)&ss, 0), 0);
    ss.ss_size = sizeof alt;
    CHECK_EQ(sigaltstack((long)&ss, (long)&old), 0);
    CHECK(old.ss_sp == alt && old.ss_size == MINSIGSTKSZ && old.ss_flags == 0);
}

static void delivery(void)
{
    CHECK_EQ(set_handler(SIGUSR1, outer, SA_SIGINFO | SA_ONSTACK), 0);
    CHECK_EQ(set_handler(SIGUSR2, inner, SA_SIGINFO | SA_ONSTACK), 0);
    calls = 0;
    raise(SIGUSR1);
    CHECK_EQ(calls, 1);
    CHECK(on(alt, sizeof alt, outer_local));
    CHECK(outer_local >= (unsigned long)alt + sizeof alt - 2048); /* from the top */
    CHECK(outer_uc_stack.ss_sp == alt && outer_uc_stack.ss_size == sizeof alt);
    CHECK_EQ(outer_uc_stack.ss_flags, 0);
    CHECK_EQ(inside_query.ss_flags, SS_ONSTACK);
    CHECK_EQ(inside_set, -1);
    CHECK_EQ(inside_errno, EPERM);
    /* The nested frame went below the outer handler, still on the stack. */
    CHECK(on(alt, sizeof alt, inner_local));
    CHECK(inner_local < outer_local - 776);
    CHECK_EQ(inner_uc_stack.ss_flags, SS_ONSTACK);

    /* The outer handler's edit of its record took effect. */
    stack_t now;
    CHECK_EQ(sigaltstack(0, (long)&now), 0);
    CHECK(now.ss_sp == alt2 && now.ss_size == sizeof alt2);

    /* Without SA_ONSTACK the handler stays on the normal stack. */
    CHECK_EQ(set_handler(SIGHUP, plain, 0), 0);
    raise(SIGHUP);
    CHECK(!on(alt2, sizeof alt2, plain_local));

    /* Disabled: SA_ONSTACK handlers run on the normal stack too. */
    stack_t off = {0, 0, SS_DISABLE};
    CHECK_EQ(sigaltstack((long)&off, 0), 0);
    CHECK_EQ(sigaltstack(0, (long)&now), 0);
    CHECK(now.ss_flags == SS_DISABLE && now.ss_size == 0 && now.ss_sp == 0);
    CHECK_EQ(set_handler(SIGHUP, plain, SA_ONSTACK), 0);
    calls = 0;
    raise(SIGHUP);
    CHECK_EQ(calls, 1);
    CHECK(!on(alt2, sizeof alt2, plain_local) && !on(alt, sizeof alt, plain_local));
}

int main(void)
{
    checks();
    delivery();
    return test_result();
}
