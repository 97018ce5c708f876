/* Misaligned halfword and word loads and stores: the kernel carries them
 * out for the program, which sees what a processor allowing them would
 * give, also for a load in the delay slot of a taken branch. (The kernel's
 * count of emulated accesses is checked by the in-kernel trap tests.) */
#include <tamro_test.h>

static unsigned char buf[32] __attribute__((aligned(8)));

static unsigned long lw_at(const void* p)
{
    unsigned long v;
    __asm__ __volatile__("lw %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
    return v;
}

static long lh_at(const void* p)
{
    long v;
    __asm__ __volatile__("lh %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
    return v;
}

static unsigned long lhu_at(const void* p)
{
    unsigned long v;
    __asm__ __volatile__("lhu %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
    return v;
}

static void sw_at(void* p, unsigned long v)
{
    __asm__ __volatile__("sw %0, 0(%1)" : : "r"(v), "r"(p) : "memory");
}

static void sh_at(void* p, unsigned long v)
{
    __asm__ __volatile__("sh %0, 0(%1)" : : "r"(v), "r"(p) : "memory");
}

/* lw in the delay slot of a taken bltz: the next instruction must be
 * skipped, so v keeps the loaded word. */
static unsigned long lw_in_slot(const void* p)
{
    unsigned long v;
    long minus = -1;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "bltz %2, 1f\n\t"
                         " lw %0, 0(%1)\n\t"
                         "li %0, 0xbad\n"
                         "1:\n\tnop\n\t.set pop"
                         : "=&r"(v)
                         : "r"(p), "r"(minus)
                         : "memory");
    return v;
}

static unsigned long bytes_at(int off, int n)
{
    unsigned long v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | buf[off + i];
    return v;
}

int main(void)
{
    for (int i = 0; i < 32; i++)
        buf[i] = (unsigned char)(0x70 + 9 * i); /* bytes above 0x7f too */

    for (int off = 1; off < 4; off++) {
        CHECK_EQ(lw_at(buf + 4 + off), bytes_at(4 + off, 4));
        CHECK_EQ(lw_in_slot(buf + 8 + off), bytes_at(8 + off, 4));
    }
    CHECK_EQ(lhu_at(buf + 3), bytes_at(3, 2));
    CHECK_EQ(lh_at(buf + 9), (long)(short)bytes_at(9, 2)); /* high byte 0xca: negative */
    CHECK(lh_at(buf + 9) < 0);

    sw_at(buf + 17, 0xa1b2c3d4UL);
    CHECK_EQ(bytes_at(17, 4), 0xa1b2c3d4UL);
    CHECK_EQ(buf[16], (unsigned char)(0x70 + 9 * 16));
    CHECK_EQ(buf[21], (unsigned char)(0x70 + 9 * 21));
    sh_at(buf + 25, 0x12345678UL);
    CHECK_EQ(bytes_at(25, 2), 0x5678);
    CHECK_EQ(buf[27], (unsigned char)(0x70 + 9 * 27));

    if (!test_failures)
        puts("misaligned loads and stores emulated");
    return test_result();
}
