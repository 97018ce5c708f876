// The N_TTY suite's fakes of the terminal layer around the discipline.
#include <cstring>

#include "n_tty_host.h"

extern "C" {
void tty_start_output(tty_struct* tty)
{
    nt.starts++;
    tty->stopped = 0;
}
void tty_stop_output(tty_struct* tty)
{
    nt.stops++;
    tty->stopped = 1;
}
int tty_check_change(tty_struct*)
{
    return 0;
}
char* tty_line_name(tty_struct*, char* buf)
{
    memcpy(buf, "ttyT", 5);
    return buf;
}
int tty_hung_up_p(filp*)
{
    return 0;
}
}
