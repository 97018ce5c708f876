/* Signals as a program sees them. The numbers, flags and records are the
 * kernel's user ABI (abi/signal.h, abi/sigcontext.h); this adds the
 * library's names for them and its small helpers. */
#ifndef TAMRO_SIGNAL_H
#define TAMRO_SIGNAL_H
#include <abi/errno.h>
#include <abi/sigcontext.h>
#include <abi/signal.h>
#include <abi/wait.h>
#include <stddef.h>

typedef abi_sighandler_t sighandler_t;
typedef struct signal_set sigset_t;
typedef struct siginfo siginfo_t;
typedef struct signal_stack stack_t;

void sigemptyset(sigset_t* s);
void sigfillset(sigset_t* s);
void sigaddset(sigset_t* s, int sig);
void sigdelset(sigset_t* s, int sig);
int sigismember(const sigset_t* s, int sig);

/* rt_sigaction with a handler, flags and no extra mask; -1 and errno on
 * failure. */
int set_handler(int sig, void* handler, unsigned int flags);
/* The blocked set now (rt_sigprocmask). */
sigset_t blocked_now(void);
/* kill(getpid(), sig). */
int raise(int sig);

#endif
