/* An init for the power-switch boot test that only waits, with the button
 * device closed: the press must halt the machine. */
#include <tamro_syscalls.h>
#include <tamro_user.h>

int main(int argc, char** argv)
{
    for (;;) {
        long ts[2] = {100, 0};
        nanosleep((long)ts, 0);
    }
}
