/* Without a handler, a load from an unmapped address ends the program with
 * SIGSEGV. */
#include <tamro_signal.h>
#include <tamro_test.h>

int main(void)
{
    expect_signal(SIGSEGV);
    volatile int* p = (volatile int*)0x40000000;
    (void)*p;
    puts("FAIL: the load went through");
    return 1;
}
