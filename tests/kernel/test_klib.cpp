// The library on the real processor: argument slots of the formatter under
// the MIPS calling convention, the 64-bit helpers as the compiler calls
// them, the checksum on this machine's memory, and the checksum copy from a
// user page whose neighbour is unmapped (a fault through the exception table).
#include <abi/errno.h>
#include <asm/checksum.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_mmu.h>
#include <tamro/string.h>

namespace {

KTEST(klib_sprintf_argument_slots)
{
    char buf[96];
    // A 64-bit argument after one int sits in an 8-byte-aligned slot.
    KEXPECT_EQ(sprintf(buf, "%d %Ld %d", 1, 1LL << 32, 2), 14);
    KEXPECT_STREQ(buf, "1 4294967296 2");
    sprintf(buf, "%Lx|%Ld", 0x123456789abcdef0ULL, -9223372036854775807LL - 1);
    KEXPECT_STREQ(buf, "123456789abcdef0|-9223372036854775808");
    const char* sizes = "%lx %ld %hd %Zu"; // %Z is the kernel's own size qualifier
    sprintf(buf, sizes, -1L, -5L, 0x18000, (size_t)7);
    KEXPECT_STREQ(buf, "ffffffff -5 -32768 7");
    sprintf(buf, "%p %s %c", (void*)0x80001000UL, (const char*)nullptr, 'z');
    KEXPECT_STREQ(buf, "80001000 <NULL> z");
    KEXPECT_EQ(snprintf(buf, 6, "%08x", 0xabcU), 8);
    KEXPECT_STREQ(buf, "00000");
}

KTEST(klib_memcmp_unsigned_difference)
{
    const unsigned char a[] = {0x01}, b[] = {0xff};
    KEXPECT_EQ(memcmp(a, b, 1), -254);
    KEXPECT_EQ(memcmp(b, a, 1), 254);
}

// Volatile operands make the compiler call the helpers rather than fold.
KTEST(klib_compiler_64bit_helpers)
{
    volatile unsigned long long un = 0xfedcba9876543210ULL, ud = 0x12345ULL, ubig = 0x100000001ULL;
    volatile long long sn = -1000000000000LL, sd = 7;
    KEXPECT_EQ(un / ud, 0xe0004fa01c4dULL);
    KEXPECT_EQ(un % ud, 0x10a4fULL);
    KEXPECT_EQ(un / ubig, 0xfedcba97ULL);
    KEXPECT_EQ(un % ubig, 0x77777779ULL);
    KEXPECT_EQ(sn / sd, -142857142857LL);
    KEXPECT_EQ(sn % sd, -1LL);
    volatile unsigned long long zero = 0;
    KEXPECT_EQ(un / zero, ~0ULL); // no trap
    volatile int sh = 40;
    KEXPECT_EQ(un >> sh, 0xfedcbaULL);
    KEXPECT_EQ(un << sh, 0x5432100000000000ULL);
    KEXPECT_EQ(sn >> sh, -1LL);
    KEXPECT_EQ(un * ud, 0x999999999999ae50ULL);
}

unsigned fold(unsigned s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return s;
}

unsigned reference_sum(const unsigned char* p, int len)
{
    unsigned s = 0;
    for (int i = 0; i + 1 < len; i += 2)
        s += p[i] | p[i + 1] << 8;
    if (len & 1)
        s += p[len - 1];
    return fold(s);
}

unsigned char data[1600 + 16] __aligned(32);

void fill(unsigned char* p, int n, unsigned seed)
{
    for (int i = 0; i < n; i++) {
        unsigned x = (i + 1) * 2654435761U + seed * 40503U;
        p[i] = (unsigned char)((x >> 13) ^ (x >> 5));
    }
}

KTEST(klib_csum_partial_alignments)
{
    fill(data, sizeof data, 1);
    static const int lengths[] = {0, 1, 3, 4, 7, 8, 9, 20, 55, 56, 57, 63, 64, 127, 128, 129, 576, 1500};
    for (int off = 0; off < 8; off++)
        for (int len : lengths)
            if (fold(csum_partial(data + off, len, 0)) != reference_sum(data + off, len)) {
                KEXPECT_EQ(off, -1);
                KEXPECT_EQ(len, -1);
            }
    const unsigned char four[] = {1, 2, 3, 4};
    memcpy(data + 1, four, 4);
    KEXPECT_EQ(fold(csum_partial(data + 1, 4, 0)), 0x0604u);
    KEXPECT_EQ(csum_partial(data, 0, 0xabcdef01u), 0xabcdef01u);
}

// ---- One user page, its odd neighbour unmapped ----

constexpr unsigned long UPAGE0 = 0x00600000UL;
unsigned char backing[PAGE_SIZE] __aligned(PAGE_SIZE);

// Maps UPAGE0 onto backing (uncached) in one wired slot, leaves the next page
// invalid, and runs with the user address limit until destroyed.
struct UserPage {
    unsigned long saved_limit, saved_wired;

    UserPage()
    {
        unsigned long flags = read_c0_status();
        write_c0_status(flags & ~ST0_IE);
        unsigned long hi = read_c0_entryhi();
        saved_wired = read_c0_wired();
        write_c0_wired(saved_wired + 1);
        tlb_write_indexed(saved_wired, UPAGE0, entrylo_for(backing, true), ENTRYLO_G);
        write_c0_entryhi(hi);
        write_c0_status(flags);
        saved_limit = get_addr_limit();
        set_addr_limit(USER_ADDR_LIMIT);
    }

    ~UserPage()
    {
        set_addr_limit(saved_limit);
        unsigned long flags = read_c0_status();
        write_c0_status(flags & ~ST0_IE);
        unsigned long hi = read_c0_entryhi();
        tlb_write_indexed(saved_wired, KSEG0 + saved_wired * 2 * PAGE_SIZE, 0, 0);
        write_c0_wired(saved_wired);
        write_c0_entryhi(hi);
        write_c0_status(flags);
    }

    // The kernel's uncached view of a user address on the page.
    static unsigned char* kview(unsigned long uaddr)
    {
        return (unsigned char*)((unsigned long)backing - KSEG0 + KSEG1 + (uaddr - UPAGE0));
    }
};

KTEST(klib_csum_copy_from_user_fault_zeroes_tail)
{
    constexpr int len = 100;
    unsigned char dst[len + 4], expect[len];
    unsigned long src = UPAGE0 + PAGE_SIZE - (len - 10); // last 10 bytes unmapped
    UserPage page;
    fill(UserPage::kview(src), len - 10, 2);
    for (int i = 0; i < len - 10; i++)
        expect[i] = UserPage::kview(src)[i];
    for (int i = len - 10; i < len; i++)
        expect[i] = 0;
    memset(dst, 0x5a, sizeof dst);
    int err = 0;
    unsigned sum = csum_partial_copy_from_user((const void*)src, dst, len, 0, &err);
    KEXPECT_EQ(err, -EFAULT);
    KEXPECT_EQ(memcmp(dst, expect, len), 0);
    KEXPECT_EQ(dst[len], 0x5a);
    KEXPECT_EQ(fold(sum), reference_sum(expect, len));

    // Wholly on the mapped page: copied and summed, err untouched.
    err = 0;
    src = UPAGE0 + 3;
    fill(UserPage::kview(src), len, 3);
    sum = csum_partial_copy_from_user((const void*)src, dst, len, 0x10000, &err);
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(memcmp(dst, UserPage::kview(src), len), 0);
    KEXPECT_EQ(fold(sum), fold(reference_sum(dst, len) + 1));

    // A kernel address under the user limit is refused before any access.
    err = 0;
    sum = csum_partial_copy_from_user(data, dst, 16, 0x1234, &err);
    KEXPECT_EQ(err, -EFAULT);
    KEXPECT_EQ(sum, 0x1234u);
    KEXPECT_EQ(dst[0], 0);
    KEXPECT_EQ(dst[15], 0);
}

} // namespace
