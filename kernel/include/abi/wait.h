/* wait4 and waitpid: options and the status word. Shared by the kernel
 * (C++, assembly) and the user library (C). */
#ifndef _ABI_WAIT_H
#define _ABI_WAIT_H

#define WNOHANG 0x1         /* return 0 at once when no child has changed */
#define WUNTRACED 0x2       /* also report stopped children */
#define WAIT_ALL 0x40000000 /* every child, whatever signal it reports with */
#define WAIT_CLONE 0x80000000 /* only children reporting other than SIGCHLD */

/* Status: exit code << 8; a signal number; stop signal << 8 | 0x7f. */
#define WIFEXITED(s) (((s) & 0x7f) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFSIGNALED(s) (((s) & 0x7f) != 0 && ((s) & 0x7f) != 0x7f)
#define WTERMSIG(s) ((s) & 0x7f)
#define WIFSTOPPED(s) (((s) & 0xff) == 0x7f)
#define WSTOPSIG(s) (((s) >> 8) & 0xff)

#endif
