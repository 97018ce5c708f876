/* Without a handler, break ends the program with SIGTRAP. */
#include <tamro_signal.h>
#include <tamro_test.h>

int main(void)
{
    expect_signal(SIGTRAP);
    __asm__ __volatile__("break" : : : "memory");
    puts("FAIL: the program went on after break");
    return 1;
}
