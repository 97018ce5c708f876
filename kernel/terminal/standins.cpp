// What the kernel calls of the terminals and consoles, which are not built
// yet. Each stand-in keeps its final name and signature; its tag says what
// the real one does (`make standins` lists them).
#include <tamro/bug.h>
#include <tamro/init.h>
#include <tamro/kiu.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/terminal.h>
#include <tamro/vt.h>

extern "C" {

// STANDIN video_setup_text: the frame-buffer settings of "video=".
char* video_setup_text;

// STANDIN video_option: also records the frame-buffer settings of its sub-words. Never
// consumes the word, so it reaches the init program's environment too.
__init int video_option(char* rest)
{
    video_setup_text = rest;
    return 0;
}

// STANDIN fb_devices_init: the frame-buffer major 29 and the board's frame buffer. Now:
// no frame buffer.
void fb_devices_init(void) {}

} // extern "C"

__setup("video=", video_option);
