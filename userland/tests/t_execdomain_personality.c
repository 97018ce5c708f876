/* The personality call from user mode: -1 only asks, any value with a
 * domain for its low byte is taken and the old one comes back. */
#include <tamro_syscalls.h>
#include <tamro_test.h>

int main(void)
{
    CHECK_EQ(personality(-1), 0);
    CHECK_EQ(personality(-1), 0);
    CHECK_EQ(personality(0x4000001), 0);
    CHECK_EQ(personality(-1), 0x4000001);
    CHECK_EQ(personality(0x1ff), 0x4000001);
    CHECK_EQ(personality(0), 0x1ff);
    CHECK_EQ(personality(-1), 0);
    return test_result();
}
