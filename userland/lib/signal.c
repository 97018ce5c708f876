/* Signal sets and the small wrappers the test programs use. */
#include <tamro_signal.h>
#include <tamro_syscalls.h>

void sigemptyset(sigset_t* s)
{
    for (int i = 0; i < 4; i++)
        s->sig[i] = 0;
}

void sigfillset(sigset_t* s)
{
    for (int i = 0; i < 4; i++)
        s->sig[i] = ~0u;
}

/* Signals count from 1, so signal 33 is bit 0 of word 1. sig must lie in 1 to 128, the four words'
   range. */
void sigaddset(sigset_t* s, int sig)
{
    s->sig[(sig - 1) >> 5] |= 1u << ((sig - 1) & 31);
}

void sigdelset(sigset_t* s, int sig)
{
    s->sig[(sig - 1) >> 5] &= ~(1u << ((sig - 1) & 31));
}

int sigismember(const sigset_t* s, int sig)
{
    return (s->sig[(sig - 1) >> 5] >> ((sig - 1) & 31)) & 1;
}

/* The mask is empty, so the handler's run blocks no further signals beyond what flags imply. */
int set_handler(int sig, void* handler, unsigned int flags)
{
    struct signal_action sa;
    sa.sa_flags = flags;
    sa.sa_handler = (sighandler_t)handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_restorer = 0;
    sa.sa_reserved = 0;
    return (int)rt_sigaction(sig, (long)&sa, 0, sizeof(sigset_t));
}

sigset_t blocked_now(void)
{
    sigset_t s;
    sigemptyset(&s);
    /* With a null new set nothing is blocked; the call only reports the current mask. */
    rt_sigprocmask(SIG_BLOCK, 0, (long)&s, sizeof s);
    return s;
}

int raise(int sig)
{
    return (int)kill(getpid(), sig);
}
