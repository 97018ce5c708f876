// STAND-INS for the terminals and consoles of later work: each keeps its
// final name and signature and does only what the start-up sequence needs
// now. The comment on each says what the real one will do.
#include <tamro/init.h>
#include <tamro/terminal.h>

extern "C" {

char* video_setup_text;

// Real: line disciplines, the standard terminal settings and the virtual
// consoles, which register the "tty" console. Now: no console; the kernel
// log is read from its ring.
__init void tty_early_init(void) {}

// Real: also records the frame-buffer settings of its sub-words. Never
// consumes the word, so it reaches the init program's environment too.
__init int video_option(char* rest)
{
    video_setup_text = rest;
    return 0;
}

} // extern "C"

__setup("video=", video_option);
