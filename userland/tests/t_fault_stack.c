/* The stack area starts small and grows down on demand: deep recursion and
 * a large local array work and keep their contents. */
#include <tamro_test.h>

static int depth_sum(int n)
{
    volatile char pad[512]; /* about 0.5 KB of stack per level */
    pad[0] = (char)n;
    pad[511] = (char)(n >> 8);
    int below = n ? depth_sum(n - 1) : 0;
    return below + (unsigned char)pad[0] + ((unsigned char)pad[511] << 8);
}

static int big_frame(void)
{
    volatile unsigned int words[48 * 1024 / 4]; /* 48 KB in one frame */
    unsigned int n = sizeof words / sizeof words[0];
    for (unsigned int i = 0; i < n; i++) /* from the far end: the lowest page first */
        words[i] = i * 2654435761u;
    int ok = 1;
    for (unsigned int i = 0; i < n; i++)
        ok &= words[i] == i * 2654435761u;
    return ok;
}

int main(void)
{
    unsigned long sp;
    __asm__("move %0, $29" : "=r"(sp));
    CHECK(sp > 0x7fff0000ul); /* starts near the top of the user range */

    CHECK(big_frame());
    /* 200 levels of 0.5 KB: about 100 KB below the starting stack. */
    int want = 0;
    for (int i = 0; i <= 200; i++)
        want += i;
    CHECK_EQ(depth_sum(200), want);
    /* The grown stack stays: the same depth again, and the frame. */
    CHECK_EQ(depth_sum(200), want);
    CHECK(big_frame());
    return test_result();
}
