// What the kernel calls of the terminals and consoles, which are not built
// yet. Each stand-in keeps its final name and signature; its tag says what
// the real one does (`make standins` lists them).
#include <tamro/bug.h>
#include <tamro/init.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/terminal.h>

extern "C" {

// STANDIN video_setup_text: the frame-buffer settings of "video=".
char* video_setup_text;

// STANDIN dummy_console_switch: the dummy console's operations (its start-up reports "dummy
// device"). Now: only its address is used.
struct console_switch {
    const char* (*con_startup)(void);
};
const console_switch dummy_console_switch = {nullptr};
const console_switch* default_console_switch;

// STANDIN tty_early_init: line disciplines, the standard terminal settings and the virtual
// consoles, which register the "tty" console. Now: no console; the kernel
// log is read from its ring.
__init void tty_early_init(void) {}

// STANDIN video_option: also records the frame-buffer settings of its sub-words. Never
// consumes the word, so it reaches the init program's environment too.
__init int video_option(char* rest)
{
    video_setup_text = rest;
    return 0;
}

// STANDIN tty_hangup_now: runs the terminal's hang-up routine on the
// calling task. No terminal exists yet, and a null one does nothing.
void tty_hangup_now(tty_struct* tty)
{
    BUG_ON(tty);
}

// STANDIN disassociate_ctty: also hangs up and detaches a controlling terminal. No terminal
// exists yet, so only the remembered foreground group can be told.
void disassociate_ctty(int on_exit)
{
    BUG_ON(current->tty);
    int pgrp = current->old_tty_pgrp;
    if (pgrp > 0) {
        kill_pg(pgrp, SIGHUP, on_exit);
        kill_pg(pgrp, SIGCONT, on_exit);
    }
}

} // extern "C"

__setup("video=", video_option);
