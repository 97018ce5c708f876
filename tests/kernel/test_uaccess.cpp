// User-memory routines on the real fault path: copies, clears and moves of
// every alignment against byte loops, and faults on user pages that a test
// maps itself with wired TLB entries, so each fault goes through the
// exception vectors and the exception table to the routine's fix-up.
#include <abi/errno.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_mmu.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/string.h>

namespace {

// ---- A two-page user window ----

// Virtual pair 0x00400000 (even page) / 0x00401000 (odd page), and the pair
// ending at 0x80000000 for strings that run into kernel space.
constexpr unsigned long UPAGE0 = 0x00400000UL;
// One TLB entry maps an even and an odd page together, so UPAGE0 and UPAGE1 share a slot and can
// still have different rights. That lets an access run from a good page straight into a faulting
// one.
constexpr unsigned long UPAGE1 = 0x00401000UL;
constexpr unsigned long UTOP_PAIR = 0x7fffe000UL;
constexpr unsigned long UTOP_PAGE = 0x7ffff000UL;

// UPAGE1 and UTOP_PAGE both map the second of these pages, so a write through one is visible
// through the other. kview() turns the address into its kseg1 alias by arithmetic, which holds for
// an object linked in kseg0.
unsigned char backing[2 * PAGE_SIZE] __aligned(2 * PAGE_SIZE);

// State of UPAGE1 in the window: invalid faults on loads and stores, read_only faults on stores
// alone, and writable takes no fault.
enum class Odd { invalid, read_only, writable };

// Maps UPAGE0 writable onto backing page 0 and UPAGE1 as asked, plus
// UTOP_PAGE onto backing page 1, in two wired TLB slots; runs with the
// user address limit. The destructor undoes all of it.
struct UserWindow {
    // Here slot is the first of the two wired slots the window takes. It equals the old wired
    // count, so entries that were wired before stay untouched.
    unsigned long saved_limit, saved_wired, saved_pagemask, slot;

    // Interrupts stay off while EntryHi, PageMask and the two slots change, because a handler that
    // ran in between could take a TLB miss and overwrite those registers. The address limit
    // changes last, once the mapping is in place.
    explicit UserWindow(Odd odd)
    {
        unsigned long flags = read_c0_status();
        write_c0_status(flags & ~ST0_IE);
        // EntryHi also holds the current address space number, and writing a TLB entry replaces
        // it. It is put back below so that later lookups still match the running task.
        unsigned long hi = read_c0_entryhi();
        saved_pagemask = read_c0_pagemask();
        saved_wired = read_c0_wired();
        slot = saved_wired;
        // Wired goes up before the entries are written. Random replacement skips slots below
        // Wired, so a refill cannot evict the window in the middle of a test.
        write_c0_wired(slot + 2);
        unsigned long lo1 = 0;
        // The invalid half still carries the global bit. The hardware treats an entry as global
        // when both halves have it, so leaving it out would tie the UPAGE0 half to one address
        // space number.
        if (odd != Odd::invalid)
            lo1 = entrylo_for(backing + PAGE_SIZE, odd == Odd::writable);
        else
            lo1 = ENTRYLO_G;
        tlb_write_indexed(slot, UPAGE0, entrylo_for(backing, true), lo1);
        // The even half, 0x7fffe000, stays invalid. The odd half is the last user page, directly
        // below 0x80000000.
        tlb_write_indexed(slot + 1, UTOP_PAIR, ENTRYLO_G, entrylo_for(backing + PAGE_SIZE, true));
        write_c0_pagemask(saved_pagemask);
        write_c0_entryhi(hi);
        write_c0_status(flags);
        saved_limit = get_addr_limit();
        set_addr_limit(USER_ADDR_LIMIT);
    }

    // The old address limit returns first, then both slots are overwritten while they are still
    // wired, and then Wired drops. Lowering Wired first would leave live window entries among the
    // replaceable slots.
    ~UserWindow()
    {
        set_addr_limit(saved_limit);
        unsigned long flags = read_c0_status();
        write_c0_status(flags & ~ST0_IE);
        unsigned long hi = read_c0_entryhi();
        // Unmatchable kseg0 tags, one per slot.
        tlb_write_indexed(slot, KSEG0 + slot * 2 * PAGE_SIZE, 0, 0);
        // Two slots with the same tag would be a duplicate TLB entry, so the tags advance by one
        // page pair per slot. With 4 KB pages, slot 3 gets KSEG0 + 0x6000 and slot 4 gets KSEG0 +
        // 0x8000.
        tlb_write_indexed(slot + 1, KSEG0 + (slot + 1) * 2 * PAGE_SIZE, 0, 0);
        write_c0_wired(saved_wired);
        write_c0_pagemask(saved_pagemask);
        write_c0_entryhi(hi);
        write_c0_status(flags);
    }
};

// The kernel's view of a user address in the window (uncached, like the mapping).
unsigned char* kview(unsigned long uaddr)
{
    // Offsets below 0x1000 fall in the first backing page and the rest in the second: 0x7ffffffe
    // gives 0x1000 + 0xffe = 0x1ffe. The result does not depend on the TLB, so a test can inspect
    // bytes behind a page that is invalid or read-only for the user address.
    unsigned long off;
    if (uaddr >= UTOP_PAGE)
        off = PAGE_SIZE + (uaddr - UTOP_PAGE);
    else
        off = uaddr - UPAGE0;
    return (unsigned char*)((unsigned long)backing - KSEG0 + KSEG1 + off);
}

unsigned char* uptr(unsigned long uaddr) { return (unsigned char*)uaddr; }

// ---- Patterns and reference loops ----

unsigned char pattern_byte(unsigned long i, unsigned seed)
{
    // The arithmetic is unsigned and may wrap. The byte depends on nothing but i and seed, so a
    // test can recompute an expected byte later instead of keeping a copy of the buffer.
    unsigned long x = (i + 1) * 2654435761UL + seed * 40503UL;
    return (unsigned char)((x >> 13) ^ (x >> 5) ^ 0x5a);
}

// The index counts from p, not from an aligned address. A check on a single byte must therefore
// pass its distance from the start of the fill to pattern_byte().
void fill_pattern(unsigned char* p, unsigned long n, unsigned seed)
{
    for (unsigned long i = 0; i < n; i++)
        p[i] = pattern_byte(i, seed);
}

// Index of the first difference, or n.
unsigned long first_diff(const unsigned char* a, const unsigned char* b, unsigned long n)
{
    // Callers test for equality by comparing the result with n. A length of 0 returns 0 and so
    // counts as equal, which the cases with no bytes before the fault rely on.
    for (unsigned long i = 0; i < n; i++)
        if (a[i] != b[i])
            return i;
    return n;
}

// Reference copies stay independent of the routines under test.
void byte_copy(void* d, const void* s, unsigned long n)
{
    // The volatile destination keeps the compiler from recognising the loop and replacing it with
    // a call to memcpy, which is one of the routines being tested.
    volatile unsigned char* dp = (unsigned char*)d;
    const unsigned char* sp = (const unsigned char*)s;
    for (unsigned long i = 0; i < n; i++)
        dp[i] = sp[i];
}

void byte_fill(void* d, unsigned char v, unsigned long n)
{
    volatile unsigned char* dp = (unsigned char*)d;
    for (unsigned long i = 0; i < n; i++)
        dp[i] = v;
}

// An empty range counts as a match, so a case in which nothing was cleared passes this part of its
// check.
bool all_bytes(const unsigned char* p, unsigned long n, unsigned char v)
{
    for (unsigned long i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

constexpr unsigned long GUARD = 16;
// The longest copy is 4096 + 63 bytes. Its span in copy_case() is 16 + 8 + 4159 + 16 = 4199 bytes,
// and the buffers hold 4160 + 8 + 32 = 4200.
constexpr unsigned long BIG = 4096 + 64;
unsigned char src_buf[BIG + 8 + 2 * GUARD] __aligned(64);
unsigned char dst_buf[BIG + 8 + 2 * GUARD] __aligned(64);
unsigned char ref_buf[BIG + 8 + 2 * GUARD] __aligned(64);

// One copy of n bytes from src offset so to dst offset d0 through fn;
// everything around the destination must stay as it was.
template <typename Fn> bool copy_case(unsigned long so, unsigned long d0, unsigned long n, Fn fn)
{
    // With d0 at most 7 the destination starts no later than byte 23 and ends at 23 + n. The span
    // of 40 + n therefore covers at least 16 untouched bytes in front and 17 behind.
    unsigned long span = GUARD + 8 + n + GUARD;
    // The seed changes from one case to the next, so bytes left in place by the previous copy do
    // not pass for a correct result.
    fill_pattern(src_buf, span, (unsigned)(so * 131 + d0 * 7 + n));
    fill_pattern(dst_buf, span, 99);
    byte_copy(ref_buf, dst_buf, span);
    for (unsigned long i = 0; i < n; i++)
        ref_buf[GUARD + d0 + i] = src_buf[GUARD + so + i];
    if (!fn(dst_buf + GUARD + d0, src_buf + GUARD + so, n))
        return false;
    return first_diff(dst_buf, ref_buf, span) == span;
}

// Number of failures reported so far in the running test, which sets it back to 0 at its start.
int report_limit;

void report(const char* what, unsigned long a, unsigned long b, unsigned long c)
{
    // The first eight failures are printed and later ones are silent. The caller's own count of
    // bad cases still includes them, so the test fails either way.
    if (report_limit++ < 8)
        printk("  %s: %lu %lu %lu\n", what, a, b, c);
}

} // namespace

// ---- Kernel-to-kernel copies ----

KTEST(uaccess_memcpy_every_alignment)
{
    report_limit = 0;
    int bad = 0;
    // The buffers are 64-byte aligned and GUARD is 16, so the offsets 0 to 7 are the real
    // alignments modulo 8. Together with the lengths 0 to 70 this makes 8 * 8 * 71 = 4544 copies.
    for (unsigned long so = 0; so < 8; so++)
        for (unsigned long d0 = 0; d0 < 8; d0++)
            for (unsigned long n = 0; n <= 70; n++) {
                bool ok = copy_case(so, d0, n, [](unsigned char* d, const unsigned char* s, unsigned long len) {
                    return memcpy(d, s, len) == d;
                });
                if (!ok) {
                    bad++;
                    report("memcpy src/dst/len", so, d0, n);
                }
            }
    KEXPECT_EQ(bad, 0);
}

KTEST(uaccess_copy_user_large_blocks)
{
    // Lengths that end inside and on the 128/64/32-byte block steps.
    static const unsigned long lengths[] = {55, 56, 57, 63, 64, 95, 127, 128, 129, 159, 191, 200,
                                            255, 256, 257, 300, 1000, 1023, 4096, 4096 + 63};
    report_limit = 0;
    int bad = 0;
    // The destination offsets are 0, 3 and 6, which are 0, 3 and 2 modulo 4. That gives 20 * 8 * 3
    // = 480 copies.
    for (unsigned long n : lengths)
        for (unsigned long so = 0; so < 8; so++)
            for (unsigned long d0 = 0; d0 < 8; d0 += 3) {
                bool ok = copy_case(so, d0, n, [](unsigned char* d, const unsigned char* s, unsigned long len) {
                    // The routine returns the number of bytes it did not copy, so 0 means complete
                    // success.
                    return __copy_to_user(d, s, len) == 0;
                });
                if (!ok) {
                    bad++;
                    report("__copy_user src/dst/len", so, d0, n);
                }
            }
    KEXPECT_EQ(bad, 0);
}

KTEST(uaccess_memset_every_alignment)
{
    report_limit = 0;
    int bad = 0;
    // memset uses the low byte of its value alone, so 0x1ff must fill with 0xff. A routine that
    // spread the whole value over a word without masking it would fail here.
    static const int fills[] = {0, 0xa5, 0x1ff};
    for (int c : fills)
        for (unsigned long d0 = 0; d0 < 8; d0++)
            for (unsigned long n = 0; n <= 140; n++) {
                unsigned long span = GUARD + 8 + n + GUARD;
                fill_pattern(dst_buf, span, 3);
                byte_copy(ref_buf, dst_buf, span);
                for (unsigned long i = 0; i < n; i++)
                    ref_buf[GUARD + d0 + i] = (unsigned char)c;
                void* r = memset(dst_buf + GUARD + d0, c, n);
                if (r != dst_buf + GUARD + d0 || first_diff(dst_buf, ref_buf, span) != span) {
                    bad++;
                    report("memset fill/dst/len", (unsigned long)c, d0, n);
                }
            }
    KEXPECT_EQ(bad, 0);
}

KTEST(uaccess_memmove_overlaps)
{
    report_limit = 0;
    int bad = 0;
    // Distance of the destination from the source, both directions.
    for (long dist = -20; dist <= 20; dist++)
        for (unsigned long n = 0; n <= 80; n += (n < 20 ? 1 : 7)) {
            // The source starts at byte 56. A distance of -20 puts the destination at 36, and the
            // lengths run 0 to 20, then 27, 34 and so on to 76. The furthest byte written is thus
            // below 56 + 20 + 76 = 152, inside the span of 172.
            unsigned long base = GUARD + 40;
            unsigned long span = base + 20 + 80 + GUARD;
            fill_pattern(dst_buf, span, (unsigned)(dist + 50));
            byte_copy(ref_buf, dst_buf, span);
            // The expected result is staged through tmp. Copying forward inside ref_buf would
            // overwrite source bytes before they were read whenever 0 < dist < n.
            unsigned char tmp[80];
            for (unsigned long i = 0; i < n; i++)
                tmp[i] = ref_buf[base + i];
            // A negative dist is converted to unsigned and the sum wraps back to the right index:
            // 56 plus -20 gives 36.
            for (unsigned long i = 0; i < n; i++)
                ref_buf[base + dist + i] = tmp[i];
            void* r = memmove(dst_buf + base + dist, dst_buf + base, n);
            if (r != dst_buf + base + dist || first_diff(dst_buf, ref_buf, span) != span) {
                bad++;
                report("memmove dist/len", (unsigned long)dist, n, 0);
            }
        }
    KEXPECT_EQ(bad, 0);
}

// ---- The address limit ----

KTEST(uaccess_access_ok_limits)
{
    struct Case {
        unsigned long addr, size;
        bool user_ok;
    };
    // The sum alone does not decide. 0x10 + 0xfffffff0 wraps to 0 and 0xfffffff0 + 0x20 wraps to
    // 0x10, both of which look like user addresses, so bit 31 of the address and of the size has
    // to count as well.
    static const Case cases[] = {
        // The end (address + size) must have bit 31 clear too, so an area
        // may not reach 0x80000000 itself.
        {0x00000000, 0, true},          {0x00400000, 4096, true},       {0x7ffffffe, 1, true},
        {0x7fffffff, 0, true},          {0x7fffffff, 1, false},         {0x7ffffffe, 2, false},
        {0x80000000, 0, false},         {0x80001000, 4, false},         {0x00000010, 0x80000000, false},
        {0x00000010, 0xfffffff0, false}, {0xfffffff0, 0x20, false},      {0x40000000, 0x40000000, false},
    };
    unsigned long saved = get_addr_limit();
    for (const Case& c : cases) {
        set_addr_limit(USER_ADDR_LIMIT);
        KEXPECT_EQ(access_ok(c.addr, c.size), c.user_ok);
        // Under the kernel limit the same areas must all pass, including those whose end wraps.
        set_addr_limit(KERNEL_ADDR_LIMIT);
        KEXPECT_TRUE(access_ok(c.addr, c.size));
    }
    set_addr_limit(saved);
}

KTEST(uaccess_kernel_pointer_refused_under_user_limit)
{
    static unsigned char kbuf[32];
    static char kstr[] = "kernel";
    unsigned char local[32];
    fill_pattern(kbuf, sizeof kbuf, 5);
    fill_pattern(local, sizeof local, 6);
    unsigned char before[32];
    byte_copy(before, kbuf, sizeof kbuf);

    // The results are collected in variables and checked after the old limit is back, so the test
    // framework does not run under the user limit.
    unsigned long saved = get_addr_limit();
    set_addr_limit(USER_ADDR_LIMIT);
    unsigned long from = copy_from_user(local, kbuf, 20);
    unsigned long to = copy_to_user(kbuf, local, 20);
    unsigned long cleared = clear_user(kbuf, 20);
    long sc = strncpy_from_user((char*)local, kstr, 10);
    long sl = strlen_user(kstr);
    long snl = strnlen_user(kstr, 10);
    // The nonzero start value shows that a refused get_user stores 0 in its target instead of
    // leaving it alone. g64v does the same for the 64-bit form.
    int gv = 77;
    long g = get_user(gv, (int*)kbuf);
    long p = put_user(0x12345678, (int*)kbuf);
    unsigned long long g64v = 1;
    long g64 = get_user(g64v, (unsigned long long*)kbuf);
    set_addr_limit(saved);

    KEXPECT_EQ(from, 20UL);
    KEXPECT_EQ(to, 20UL);
    KEXPECT_EQ(cleared, 20UL);
    KEXPECT_EQ(sc, -EFAULT);
    // The length routines report a fault as 0. That is unambiguous because they count the NUL, so
    // even an empty string gives 1.
    KEXPECT_EQ(sl, 0L);
    KEXPECT_EQ(snl, 0L);
    KEXPECT_EQ(g, -EFAULT);
    KEXPECT_EQ(gv, 0);
    KEXPECT_EQ(p, -EFAULT);
    KEXPECT_EQ(g64, -EFAULT);
    KEXPECT_EQ(g64v, 0ULL);
    // The refused copy_to_user, clear_user and put_user must not have changed a byte of the kernel
    // buffer.
    KEXPECT_EQ(first_diff(kbuf, before, sizeof kbuf), sizeof kbuf);
}

KTEST(uaccess_kernel_limit_passes_kseg0)
{
    static char kstr[] = "abc";
    static char six[] = "abcdef";
    char out[8];
    unsigned long saved = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    KEXPECT_EQ(strlen_user(kstr), 4L);
    // With no NUL within the limit the result is the limit plus one: 2 gives 3. A caller
    // recognises an overlong string by a result greater than its limit.
    KEXPECT_EQ(strnlen_user(kstr, 2), 3L);
    KEXPECT_EQ(strnlen_user(kstr, 10), 4L);
    byte_fill(out, 'x', sizeof out);
    // When the count runs out first, no NUL is added, so out[3] keeps its filler and the caller
    // has to handle the missing terminator.
    KEXPECT_EQ(strncpy_from_user(out, six, 3), 3L);
    KEXPECT_TRUE(out[0] == 'a' && out[1] == 'b' && out[2] == 'c' && out[3] == 'x');
    byte_fill(out, 'x', sizeof out);
    // Here the NUL is copied but not counted. The rest of the buffer is not padded, unlike with
    // strncpy, so out[3] is still 'x'.
    KEXPECT_EQ(strncpy_from_user(out, "ab", 5), 2L);
    KEXPECT_STREQ(out, "ab");
    KEXPECT_EQ(out[3], 'x');
    int v = 0;
    int w = 1234;
    KEXPECT_EQ(get_user(v, &w), 0L);
    KEXPECT_EQ(v, 1234);
    KEXPECT_EQ(put_user(-9, &w), 0L);
    KEXPECT_EQ(w, -9);
    unsigned char a[16], b[16];
    fill_pattern(a, 16, 1);
    byte_fill(b, 0, 16);
    KEXPECT_EQ(copy_from_user(b, a, 16), 0UL);
    KEXPECT_EQ(first_diff(a, b, 16), 16UL);
    KEXPECT_EQ(clear_user(a, 16), 0UL);
    KEXPECT_TRUE(all_bytes(a, 16, 0));
    set_addr_limit(saved);
}

// ---- Faults on user pages ----

KTEST(uaccess_user_window_round_trip)
{
    UserWindow w(Odd::writable);
    unsigned char k[300], back[300];
    fill_pattern(k, sizeof k, 11);
    // The area is half on UPAGE0 and half on UPAGE1. The two backing pages are adjacent, so its
    // kernel view is one continuous range as well.
    byte_fill(kview(UPAGE1 - 150), 0, 300);
    KEXPECT_EQ(copy_to_user(uptr(UPAGE1 - 150), k, 300), 0UL);
    KEXPECT_EQ(first_diff(kview(UPAGE1 - 150), k, 300), 300UL);
    KEXPECT_EQ(copy_from_user(back, uptr(UPAGE1 - 150), 300), 0UL);
    KEXPECT_EQ(first_diff(back, k, 300), 300UL);
}

// A load fault: the bytes from the fault on are counted and cleared, the
// ones before it are all copied.
KTEST(uaccess_copy_from_user_load_fault_counts)
{
    UserWindow w(Odd::invalid);
    report_limit = 0;
    int bad = 0;
    unsigned char out[200 + 2 * GUARD];
    fill_pattern(kview(UPAGE0), PAGE_SIZE, 21);
    // Sources that end 1..140 bytes past the boundary; every mutual alignment.
    static const unsigned long before_boundary[] = {0, 1, 2, 3, 5, 7, 8, 9, 31, 60, 63, 64, 65, 129};
    static const unsigned long lengths[] = {1, 2, 3, 7, 8, 9, 40, 57, 100, 140};
    for (unsigned long pre : before_boundary)
        for (unsigned long n : lengths)
            for (unsigned long d0 = 0; d0 < 4; d0++) {
                // A copy that ends at or before the boundary takes no fault, so it has nothing to
                // show here.
                if (n <= pre)
                    continue;
                unsigned long src = UPAGE1 - pre;
                fill_pattern(out, sizeof out, 77);
                // Cleared before each copy so that an address recorded by the previous case cannot
                // satisfy the check.
                current->thread.cp0_baduaddr = 0;
                unsigned long left = copy_from_user(out + GUARD + d0, uptr(src), n);
                // An unaligned load may fault on any byte of the first unmapped word, so the low
                // two bits are dropped: 0x00401003 counts as 0x00401000.
                unsigned long recorded = current->thread.cp0_baduaddr & ~3UL;
                // With pre 5 and n 8, left must be 3, the first five bytes must match the source
                // and the next three must be 0. The bytes directly before and after the
                // destination must keep their old pattern.
                bool ok = left == n - pre && recorded == UPAGE1 && first_diff(out + GUARD + d0, kview(src), pre) == pre &&
                          all_bytes(out + GUARD + d0 + pre, n - pre, 0) &&
                          out[GUARD + d0 - 1] == pattern_byte(GUARD + d0 - 1, 77) &&
                          out[GUARD + d0 + n] == pattern_byte(GUARD + d0 + n, 77);
                if (!ok) {
                    bad++;
                    report("copy_from_user pre/len/left", pre, n, left);
                }
            }
    KEXPECT_EQ(bad, 0);

    // 100 bytes whose last 40 are unmapped.
    unsigned char d[100];
    // The filler is nonzero, so the zeros expected in the last 40 bytes have to come from
    // copy_from_user itself.
    byte_fill(d, 0xee, sizeof d);
    KEXPECT_EQ(copy_from_user(d, uptr(UPAGE1 - 60), 100), 40UL);
    KEXPECT_EQ(first_diff(d, kview(UPAGE1 - 60), 60), 60UL);
    KEXPECT_TRUE(all_bytes(d + 60, 40, 0));
}

// No TLB entry at all: the refill finds no page table entry, the retried
// access takes the TLB-load exception and the fix-up.
KTEST(uaccess_copy_from_unmapped_low_page)
{
    unsigned long saved = get_addr_limit();
    set_addr_limit(USER_ADDR_LIMIT);
    unsigned char d[64];
    byte_fill(d, 0xee, sizeof d);
    unsigned long left = copy_from_user(d, uptr(0x00001000), 64);
    // Read straight after the copy, before the two calls below fault as well and can record an
    // address of their own.
    unsigned long recorded = current->thread.cp0_baduaddr;
    long sl = strnlen_user((const char*)0x00001000, 10);
    int v = 5;
    long g = get_user(v, (int*)0x00001000);
    set_addr_limit(saved);
    KEXPECT_EQ(left, 64UL);
    KEXPECT_TRUE(all_bytes(d, 64, 0));
    // The fix-up saw the user address, not one the refill itself touched.
    KEXPECT_EQ(recorded, 0x00001000UL);
    KEXPECT_EQ(sl, 0L);
    KEXPECT_EQ(g, -EFAULT);
    KEXPECT_EQ(v, 0);
}

// A store fault returns at least what did not arrive, never 0, and what it
// claims as done did arrive.
void store_fault_cases(Odd odd)
{
    UserWindow w(odd);
    report_limit = 0;
    int bad = 0;
    // The largest read is so + n = 3 + 300 bytes, which fits in 320.
    unsigned char k[320];
    fill_pattern(k, sizeof k, 31);
    static const unsigned long before_boundary[] = {0, 1, 3, 4, 7, 8, 9, 33, 64, 100, 150};
    static const unsigned long lengths[] = {1, 5, 8, 12, 56, 100, 200, 300};
    for (unsigned long pre : before_boundary)
        for (unsigned long n : lengths)
            for (unsigned long so = 0; so < 4; so++) {
                if (n <= pre)
                    continue;
                unsigned long dst = UPAGE1 - pre;
                // The mapped part is zeroed first, so bytes from an earlier case cannot pass as
                // delivered by this one.
                byte_fill(kview(dst), 0, pre);
                unsigned long left = copy_to_user(uptr(dst), k + so, n);
                unsigned long done = n - left;
                // With pre 9 and n 12 at least 3 bytes are missing, but any result from 3 to 12 is
                // accepted, since a store fault need not be pinned to the exact byte. A result of
                // 5 claims 7 bytes as done, and those 7 are compared.
                bool ok = left >= n - pre && left <= n && left > 0 && first_diff(kview(dst), k + so, done) == done;
                if (!ok) {
                    bad++;
                    report("copy_to_user pre/len/left", pre, n, left);
                }
            }
    KEXPECT_EQ(bad, 0);
}

KTEST(uaccess_copy_to_user_unmapped_page) { store_fault_cases(Odd::invalid); }

KTEST(uaccess_copy_to_user_read_only_page)
{
    store_fault_cases(Odd::read_only);
    // The window inside store_fault_cases() is already gone at this point. Two live windows would
    // enter the same virtual pages in the TLB twice.
    UserWindow w(Odd::read_only);
    // The read-only page reads fine.
    unsigned char d[16];
    KEXPECT_EQ(copy_from_user(d, uptr(UPAGE1), 16), 0UL);
    KEXPECT_EQ(first_diff(d, kview(UPAGE1), 16), 16UL);
}

KTEST(uaccess_clear_user_partial)
{
    UserWindow w(Odd::invalid);
    report_limit = 0;
    int bad = 0;
    for (unsigned long pre = 0; pre <= 9; pre++)
        for (unsigned long n = 0; n <= 90; n++) {
            unsigned long start = UPAGE1 - pre;
            fill_pattern(kview(UPAGE1 - 16), 16, 41);
            // Unlike copy_to_user, clear_user has to give the exact count: pre 3 and n 10 must
            // leave 7.
            unsigned long expect = n > pre ? n - pre : 0;
            unsigned long left = clear_user(uptr(start), n);
            unsigned long done = n - left;
            // The byte in front of the area must survive. For pre 3 it lies 4 bytes below the
            // boundary, which is index 16 - 3 - 1 = 12 of the 16 pattern bytes.
            bool ok = left == expect && all_bytes(kview(start), done, 0) &&
                      (pre == 16 || *kview(start - 1) == pattern_byte(16 - pre - 1, 41));
            if (!ok) {
                bad++;
                report("clear_user pre/len/left", pre, n, left);
            }
        }
    KEXPECT_EQ(bad, 0);
    KEXPECT_EQ(clear_user(uptr(UPAGE1 - 1), 20), 19UL);
    KEXPECT_EQ(clear_user(uptr(UPAGE1), 2), 2UL);
    KEXPECT_EQ(clear_user(uptr(UPAGE1 + 100), 200), 200UL);
    // Far from the boundary the whole area clears.
    fill_pattern(kview(UPAGE0 + 8), 200, 3);
    KEXPECT_EQ(clear_user(uptr(UPAGE0 + 9), 190), 0UL);
    KEXPECT_TRUE(all_bytes(kview(UPAGE0 + 9), 190, 0));
    // The pattern starts at offset 8 and the cleared area covers offsets 9 to 198, so the
    // neighbours are pattern index 0 at offset 8 and index 191 at offset 199.
    KEXPECT_TRUE(*kview(UPAGE0 + 8) == pattern_byte(0, 3) && *kview(UPAGE0 + 199) == pattern_byte(191, 3));
}

KTEST(uaccess_user_strings_at_fault_boundary)
{
    UserWindow w(Odd::invalid);
    char out[32];
    // "abcdef" with no NUL before the unmapped page.
    byte_copy(kview(UPAGE1 - 6), "abcdef", 6);
    const char* s = (const char*)(UPAGE1 - 6);
    KEXPECT_EQ(strlen_user(s), 0L);
    KEXPECT_EQ(strnlen_user(s, 20), 0L);
    // A limit of 6 ends on the last mapped byte, so the unmapped page must not be touched and the
    // result is 6 + 1. With a limit of 20 the same string faults and gives 0.
    KEXPECT_EQ(strnlen_user(s, 6), 7L);
    KEXPECT_EQ(strnlen_user(s, 3), 4L);
    KEXPECT_EQ(strncpy_from_user(out, s, 20), -EFAULT);
    byte_fill(out, 'x', sizeof out);
    KEXPECT_EQ(strncpy_from_user(out, s, 6), 6L);
    KEXPECT_TRUE(out[0] == 'a' && out[5] == 'f' && out[6] == 'x');

    // The NUL is the last mapped byte.
    byte_copy(kview(UPAGE1 - 4), "xyz", 4);
    s = (const char*)(UPAGE1 - 4);
    // The routines have to stop at the NUL without reading the next byte, which would fault. The
    // length counts the NUL and gives 4, while strncpy_from_user below returns 3.
    KEXPECT_EQ(strlen_user(s), 4L);
    KEXPECT_EQ(strnlen_user(s, 20), 4L);
    byte_fill(out, 'q', sizeof out);
    KEXPECT_EQ(strncpy_from_user(out, s, 20), 3L);
    KEXPECT_STREQ(out, "xyz");

    // Starting on the unmapped page.
    KEXPECT_EQ(strlen_user((const char*)UPAGE1), 0L);
    KEXPECT_EQ(strncpy_from_user(out, (const char*)UPAGE1, 4), -EFAULT);

    // A string that runs from the top user page into kernel space.
    unsigned char* top = kview(0x7ffffffeUL);
    top[0] = 'a';
    top[1] = 'b';
    KEXPECT_EQ(strncpy_from_user(out, (const char*)0x7ffffffeUL, 10), -EFAULT);
    // One byte ends at 0x7fffffff, still in user space, so this succeeds although the next byte
    // would be refused.
    KEXPECT_EQ(strncpy_from_user(out, (const char*)0x7ffffffeUL, 1), 1L);
    // Ending exactly at 0x80000000 counts as running into kernel space.
    KEXPECT_EQ(strncpy_from_user(out, (const char*)0x7ffffffeUL, 2), -EFAULT);
    top[1] = 0;
    // The NUL in the last user byte ends the copy first, so a count that reaches beyond 0x80000000
    // is not an error in itself.
    KEXPECT_EQ(strncpy_from_user(out, (const char*)0x7ffffffeUL, 10), 1L);
}

KTEST(uaccess_single_values)
{
    UserWindow w(Odd::invalid);
    unsigned long base = UPAGE1 - 16;
    KEXPECT_EQ(put_user((signed char)-5, (signed char*)uptr(base)), 0L);
    KEXPECT_EQ(put_user((short)-300, (short*)uptr(base + 2)), 0L);
    KEXPECT_EQ(put_user(0xdeadbeefUL, (unsigned long*)uptr(base + 4)), 0L);
    KEXPECT_EQ(put_user(0x1122334455667788ULL, (unsigned long long*)uptr(base + 8)), 0L);
    KEXPECT_EQ(*kview(base), 0xfbU);
    // The machine is little-endian, so the low byte 0x88 comes first in memory and 0x11 last.
    KEXPECT_EQ(kview(base + 8)[0], 0x88U);
    KEXPECT_EQ(kview(base + 8)[7], 0x11U);

    int i = 0;
    // The type of the user pointer decides the extension, not that of the target: the byte 0xfb
    // reads as -5 through signed char and as 251 through unsigned char.
    KEXPECT_EQ(get_user(i, (signed char*)uptr(base)), 0L);
    KEXPECT_EQ(i, -5);
    KEXPECT_EQ(get_user(i, (unsigned char*)uptr(base)), 0L);
    KEXPECT_EQ(i, 251);
    KEXPECT_EQ(get_user(i, (short*)uptr(base + 2)), 0L);
    KEXPECT_EQ(i, -300);
    unsigned long ul = 0;
    KEXPECT_EQ(get_user(ul, (unsigned long*)uptr(base + 4)), 0L);
    KEXPECT_EQ(ul, 0xdeadbeefUL);
    unsigned long long ull = 0;
    KEXPECT_EQ(get_user(ull, (unsigned long long*)uptr(base + 8)), 0L);
    KEXPECT_EQ(ull, 0x1122334455667788ULL);
    char* pp = nullptr;
    KEXPECT_EQ(put_user((char*)0x1234, (char**)uptr(base + 4)), 0L);
    KEXPECT_EQ(get_user(pp, (char**)uptr(base + 4)), 0L);
    KEXPECT_EQ((unsigned long)pp, 0x1234UL);

    // On the unmapped page, and a 64-bit value whose second word is there.
    i = 7;
    KEXPECT_EQ(get_user(i, (int*)uptr(UPAGE1)), -EFAULT);
    KEXPECT_EQ(i, 0);
    KEXPECT_EQ(put_user(1, (int*)uptr(UPAGE1 + 8)), -EFAULT);
    KEXPECT_EQ(put_user((char)1, (char*)uptr(UPAGE1 + 1)), -EFAULT);
    ull = 5;
    KEXPECT_EQ(get_user(ull, (unsigned long long*)uptr(UPAGE1 - 4)), -EFAULT);
    // The first word was readable, but the value must be 0 as a whole and not half of the data.
    KEXPECT_EQ(ull, 0ULL);
    KEXPECT_EQ(put_user(0x99ULL, (unsigned long long*)uptr(UPAGE1 - 4)), -EFAULT);
    // The low word was stored before the second one faulted. A failed 64-bit put_user can
    // therefore leave half of the value in user memory.
    KEXPECT_EQ(kview(UPAGE1 - 4)[0], 0x99U);
    unsigned short us = 3;
    KEXPECT_EQ(__get_user(us, (unsigned short*)uptr(UPAGE1 + 2)), -EFAULT);
    KEXPECT_EQ(us, 0U);
    KEXPECT_EQ(__put_user((unsigned short)2, (unsigned short*)uptr(UPAGE1 + 2)), -EFAULT);
}

// ---- The exception table ----

extern "C" {
extern ex_table_entry __start___ex_table[], __stop___ex_table[];
extern char _text[], _etext[];
}

KTEST(uaccess_exception_table_sorted_and_searched)
{
    KEXPECT_EQ(ex_table_search(0), 0UL);
    const ex_table_entry* first = __start___ex_table;
    const ex_table_entry* last = __stop___ex_table;
    // Guards against an empty table, for which the loop below would check nothing and pass.
    KEXPECT_TRUE(last - first > 100);
    int unsorted = 0, outside = 0, missed = 0;
    for (const ex_table_entry* e = first; e < last; e++) {
        if (e + 1 < last && e[1].insn < e->insn)
            unsorted++;
        if (e->fixup < (unsigned long)_text || e->fixup >= (unsigned long)_etext)
            outside++;
        if (ex_table_search(e->insn) != e->fixup)
            missed++;
        // Instructions are 4 bytes long, so an address 2 bytes in cannot have an entry. The search
        // has to match exactly and not settle for the nearest one.
        if (ex_table_search(e->insn + 2) != 0)
            missed++;
    }
    KEXPECT_EQ(unsorted, 0);
    KEXPECT_EQ(outside, 0);
    KEXPECT_EQ(missed, 0);
}

KTEST(uaccess_fixup_exception_moves_epc_and_records_address)
{
    trap_frame frame;
    byte_fill(&frame, 0, sizeof frame);
    unsigned long saved = current->thread.cp0_baduaddr;

    frame.epc = (unsigned long)_text; // the image entry: no fix-up
    // Without a table entry the result is 0, and neither the saved program counter nor the
    // recorded address may change.
    KEXPECT_EQ(fixup_exception_at(&frame, 0x1234), 0);
    KEXPECT_EQ(frame.epc, (unsigned long)_text);
    KEXPECT_EQ(current->thread.cp0_baduaddr, saved);

    const ex_table_entry* e = __start___ex_table + (__stop___ex_table - __start___ex_table) / 2;
    frame.epc = e->insn;
    KEXPECT_EQ(fixup_exception_at(&frame, 0x00401234), 1);
    KEXPECT_EQ(frame.epc, e->fixup);
    KEXPECT_EQ(current->thread.cp0_baduaddr, 0x00401234UL);
    current->thread.cp0_baduaddr = saved;
}
