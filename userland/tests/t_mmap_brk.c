/* brk: the break starts at the end of the program's data, grows with
 * zeroed pages, shrinks (the pages above it go), never goes below the code,
 * and never grows into the page just below another mapping. */
#include <abi/mman.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define PAGE 4096L

extern char _end[];
static volatile int faults, last_code;

static void on_segv(int sig, siginfo_t* info, struct user_context* uc)
{
    faults++;
    last_code = info->si_code;
    uc->uc_mcontext.sc_pc += 4;
}

static int load(long a, unsigned long* v)
{
    int before = faults;
    unsigned long x = 0;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tlw %0, 0(%1)\n\tnop\n\t.set pop"
                         : "+r"(x)
                         : "r"(a)
                         : "memory");
    *v = x;
    return faults == before ? 0 : last_code;
}

int main(void)
{
    CHECK_EQ(set_handler(SIGSEGV, (void*)on_segv, SA_SIGINFO), 0);
    /* The loader leaves the break at the end of the bss; moving it up to
     * the page boundary maps nothing. */
    CHECK_EQ(brk(0), (long)_end);
    long b0 = ((long)_end + PAGE - 1) & -PAGE;
    CHECK_EQ(brk(b0), b0);
    unsigned long v;
    CHECK_EQ(load(b0, &v), SEGV_MAPERR);

    /* Grow: zeroed pages, usable to the last byte below the break. */
    long top = b0 + 3 * PAGE + 100;
    CHECK_EQ(brk(top), top);
    volatile unsigned char* heap = (volatile unsigned char*)b0;
    int zero = 1;
    for (long i = 0; i < top - b0; i += 64)
        zero &= heap[i] == 0;
    CHECK(zero);
    for (long i = 0; i < top - b0; i++)
        heap[i] = (unsigned char)i;
    CHECK_EQ(heap[top - b0 - 1], (unsigned char)(top - b0 - 1));
    CHECK_EQ(brk(top + 200), top + 200); /* within the same page */

    /* Shrink: the pages above go; what stays keeps its data. */
    CHECK_EQ(brk(b0 + PAGE), b0 + PAGE);
    CHECK_EQ(load(b0 + PAGE, &v), SEGV_MAPERR);
    CHECK_EQ(load(b0 + 3 * PAGE, &v), SEGV_MAPERR);
    CHECK_EQ(heap[PAGE - 1], (unsigned char)(PAGE - 1));
    /* Growing again brings zeroed pages back. */
    CHECK_EQ(brk(b0 + 2 * PAGE), b0 + 2 * PAGE);
    CHECK_EQ(heap[PAGE + 5], 0);

    /* Another mapping above: the heap keeps one free page below it. */
    const long other = b0 + 8 * PAGE;
    CHECK_EQ(mmap(other, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0), other);
    CHECK_EQ(brk(other - PAGE + 1), b0 + 2 * PAGE);
    CHECK_EQ(brk(other - PAGE), other - PAGE);
    heap[other - PAGE - b0 - 1] = 7;

    CHECK_EQ(brk(0x1000), other - PAGE); /* below the code: no change */
    CHECK_EQ(brk(b0), b0);
    CHECK_EQ(load(b0, &v), SEGV_MAPERR);
    CHECK_EQ(load(other, &v), 0);
    return test_result();
}
