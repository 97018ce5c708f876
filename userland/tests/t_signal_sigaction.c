/* The old sigaction call: one word of the mask in, one word and three zero
 * words out, flags, handler and restorer both ways; bad records give
 * EFAULT and SIGKILL, SIGSTOP or a bad number EINVAL. */
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

static void handler(int sig) {}
static void restorer(void) {}

int main(void)
{
    struct signal_action sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_flags = SA_RESTART | SA_RESTORER;
    sa.sa_handler = handler;
    sa.sa_mask.sig[0] = 0x5;
    sa.sa_mask.sig[1] = 0x77; /* not seen by the old call */
    sa.sa_restorer = restorer;
    CHECK_EQ(sigaction(SIGUSR1, (long)&sa, 0), 0);

    memset(&old, 0xee, sizeof old);
    CHECK_EQ(sigaction(SIGUSR1, 0, (long)&old), 0);
    CHECK_EQ(old.sa_flags, SA_RESTART | SA_RESTORER);
    CHECK(old.sa_handler == handler);
    CHECK_EQ(old.sa_mask.sig[0], 0x5);
    CHECK(old.sa_mask.sig[1] == 0 && old.sa_mask.sig[2] == 0 && old.sa_mask.sig[3] == 0);
    CHECK(old.sa_restorer == restorer);
    CHECK_EQ(old.sa_reserved, 0xeeeeeeeeu); /* left alone */

    /* The new record's other mask words never reach the kernel. */
    struct signal_action rt;
    CHECK_EQ(rt_sigaction(SIGUSR1, 0, (long)&rt, 16), 0);
    CHECK_EQ(rt.sa_mask.sig[1], 0);

    /* SIGKILL and SIGSTOP stay out of any mask. */
    sa.sa_mask.sig[0] = 1u << (SIGKILL - 1) | 1u << (SIGSTOP - 1) | 1u;
    CHECK_EQ(sigaction(SIGUSR2, (long)&sa, (long)&old), 0);
    CHECK_EQ(sigaction(SIGUSR2, 0, (long)&old), 0);
    CHECK_EQ(old.sa_mask.sig[0], 1u);

    static const struct {
        long sig, act, oact;
        int err;
    } bad[] = {
        {SIGUSR1, 0x10, 0, EFAULT},
        {SIGUSR1, 0x7ffffff0, 0, EFAULT}, /* runs past the user range */
        {SIGUSR1, 0, 0x80000000, EFAULT},
        {SIGKILL, 1, 0, EINVAL},
        {SIGSTOP, 1, 0, EINVAL},
        {0, 1, 0, EINVAL},
        {129, 1, 0, EINVAL},
    };
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        long act = bad[i].act == 1 ? (long)&sa : bad[i].act;
        errno = 0;
        long r = sigaction(bad[i].sig, act, bad[i].oact);
        if (r != -1 || errno != bad[i].err)
            printf("case %u: result %ld errno %d, expected errno %d\n", i, r, errno, bad[i].err), test_failures++;
    }
    /* SIGKILL's action can be read, though not set. */
    CHECK_EQ(sigaction(SIGKILL, 0, (long)&old), 0);
    CHECK(old.sa_handler == SIG_DFL);
    return test_result();
}
