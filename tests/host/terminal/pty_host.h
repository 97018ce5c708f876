// What the pseudo-terminal suite runs against: the real terminal layer
// (tty_io.cpp, n_tty.cpp, pty.cpp) over the terminal suites' kernel fakes
// (kernel_fakes.cpp) and the few fakes of pty_fakes.cpp.
#ifndef PTY_HOST_H
#define PTY_HOST_H

#include "n_tty_host.h"

// The operations each character major was registered with.
extern file_operations* chrdev_ops[256];

#endif
