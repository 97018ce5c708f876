// The keyboard suite's fakes: one console terminal whose flip buffer the
// driver fills, the board's hooks, and the console parts the handlers call,
// reduced to what the tests look at.
#include "keyboard_host.h"

#include <tamro/kiu.h>
#include <tamro/random.h>
#include <tamro/scheduler.h>
#include <tamro/signal.h>
#include <tamro/sysinfo.h>
#include <tamro/utsname.h>

kb_world kw;

namespace {
task_struct kb_task;
// Its constructor runs during static initialization, so a current task is set before any test
// starts.
struct machine_at_start {
    machine_at_start() { seam::current_task = &kb_task; }
} at_start;
} // namespace

extern "C" {
softirq_state_record softirq_state;
tasklet_head tasklet_vec, tasklet_hi_vec;
unsigned int local_irq_count, local_bh_count;
int fg_console;
vt_console* vc_table[MAX_NR_CONSOLES];
tty_struct* vc_tty_table[MAX_NR_CONSOLES];
// The driver's table is the same array the fixture fills, so a terminal put into vc_tty_table is
// also found through the driver.
tty_driver vc_tty_driver = [] {
    tty_driver d{};
    d.table = vc_tty_table;
    return d;
}();
tasklet vc_tasklet;
task_queue vc_work_queue;
int requested_console = -1;
int previous_console;
int poke_request;

bool vc_is_allocated(unsigned int n)
{
    return n < MAX_NR_CONSOLES && vc_table[n];
}
void vc_view_back(int lines)
{
    // A request for 0 lines counts as 100, so that a default scroll still moves view_shift. Back
    // is negative, forward positive.
    kw.view_shift -= lines ? lines : 100;
}
void vc_view_forward(int lines)
{
    kw.view_shift += lines ? lines : 100;
}
void vt_reset(unsigned int n)
{
    // Each call is kept, so a test can check both the console number and how many resets were
    // made.
    kw.resets.push_back((int)n);
}
void do_SAK(tty_struct*)
{
    kw.saks++;
}
void tty_start_output(tty_struct* tty)
{
    tty->stopped = 0;
}
void tty_stop_output(tty_struct* tty)
{
    tty->stopped = 1;
}
void show_mem(void) {}
void print_task_states(void) {}
void handle_ctrl_alt_del(void)
{
    kw.reboots++;
}
int kill_proc(pid_t, int, int)
{
    return 0;
}
void add_keyboard_randomness(unsigned char) {}
void __wake_up(wait_queue_head*, unsigned int) {}
void sleep_on(wait_queue_head*) {}

void vr41xx_kiu_init(void) {}
void vr41xx_kiu_leds(unsigned char leds)
{
    kw.leds.push_back(leds);
}
int vr41xx_kiu_setkeycode(unsigned int, unsigned int)
{
    return -22;
}
int vr41xx_kiu_getkeycode(unsigned int)
{
    return -22;
}
// Scancodes map to themselves with a success result, which lets the tests' scripts name keys
// directly by keycode.
int vr41xx_kiu_translate(unsigned char scancode, unsigned char* keycode, char)
{
    *keycode = scancode;
    return 1;
}
// A release without a press ends up here; the count is what the test looks at.
unsigned char vr41xx_kiu_unexpected_up(unsigned char)
{
    kw.unexpected_ups++;
    return 0x80;
}
}
