/* munmap, mprotect, mlock and mremap split areas and merge them again.
 * What a program can see of it: accesses fault where pages are gone
 * (SIGSEGV code 1) or forbidden (code 2) and work elsewhere with the data
 * kept, and mremap, which only grows a range that lies in one area, fails
 * on a split range with EFAULT and works once the parts are one again. */
#include <abi/mman.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define PAGE 4096L
#define RW (PROT_READ | PROT_WRITE)
#define R PROT_READ
#define MAP_FIXED_ANON (MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS)

static volatile int faults, last_code;

static void on_segv(int sig, siginfo_t* info, struct user_context* uc)
{
    faults++;
    last_code = info->si_code;
    uc->uc_mcontext.sc_pc += 4; /* step over the lone load or store */
}

/* 0 when the access went through, else the fault's code. */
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

static int store(long a, unsigned long v)
{
    int before = faults;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tsw %1, 0(%0)\n\tnop\n\t.set pop"
                         :
                         : "r"(a), "r"(v)
                         : "memory");
    return faults == before ? 0 : last_code;
}

/* Each page of [a, a + n pages) holds tag + its index. */
static void tag(long a, int n, unsigned long t)
{
    for (int i = 0; i < n; i++)
        CHECK_EQ(store(a + i * PAGE + 64, t + i), 0);
}

static int tagged(long a, int n, unsigned long t)
{
    for (int i = 0; i < n; i++) {
        unsigned long v;
        if (load(a + i * PAGE + 64, &v) || v != t + i)
            return 0;
    }
    return 1;
}

static long mremap5(long a, long old_len, long new_len, long flags, long new_addr)
{
    return __syscall(SYS_mremap, a, old_len, new_len, flags, new_addr, 0);
}

int main(void)
{
    CHECK_EQ(set_handler(SIGSEGV, (void*)on_segv, SA_SIGINFO), 0);
    const long A = 0x50000000;
    unsigned long v;

    /* munmap of a middle page: a hole, two areas. */
    CHECK_EQ(mmap(A, 4 * PAGE, RW, MAP_FIXED_ANON, -1, 0), A);
    tag(A, 4, 0x100);
    CHECK_EQ(munmap(A + PAGE, PAGE), 0);
    CHECK_EQ(load(A + PAGE + 64, &v), SEGV_MAPERR);
    CHECK(tagged(A, 1, 0x100) && tagged(A + 2 * PAGE, 2, 0x102));
    errno = 0;
    CHECK_EQ(mremap(A, 2 * PAGE, 3 * PAGE, 0), -1); /* [A, A + 2 pages) is not one area */
    CHECK_EQ(errno, EFAULT);
    /* Filling the hole makes one area again. */
    CHECK_EQ(mmap(A + PAGE, PAGE, RW, MAP_FIXED_ANON, -1, 0), A + PAGE);
    CHECK_EQ(load(A + PAGE + 64, &v), 0);
    CHECK_EQ(v, 0ul);
    CHECK_EQ(mremap(A, 4 * PAGE, 5 * PAGE, 0), A);
    CHECK(tagged(A + 2 * PAGE, 2, 0x102));

    /* mprotect of a middle page: writes there fault, the data stays. */
    CHECK_EQ(store(A + PAGE + 64, 0x101), 0);
    CHECK_EQ(mprotect(A + PAGE, PAGE, R), 0);
    CHECK_EQ(store(A + PAGE + 64, 0xbad), SEGV_ACCERR);
    CHECK_EQ(store(A + 64, 0x100), 0);
    CHECK_EQ(store(A + 2 * PAGE + 64, 0x102), 0);
    CHECK(tagged(A, 3, 0x100));
    CHECK_EQ(mremap(A, 5 * PAGE, 6 * PAGE, 0), -1);
    CHECK_EQ(mprotect(A + PAGE, PAGE, RW), 0); /* alike again: merged */
    CHECK_EQ(mremap(A, 5 * PAGE, 6 * PAGE, 0), A);
    CHECK_EQ(store(A + PAGE + 64, 0x101), 0);

    /* mprotect across a hole changes what lies before it, then EFAULT. */
    CHECK_EQ(munmap(A + 4 * PAGE, PAGE), 0);
    errno = 0;
    CHECK_EQ(mprotect(A + 2 * PAGE, 4 * PAGE, R), -1);
    CHECK_EQ(errno, EFAULT);
    CHECK_EQ(store(A + 3 * PAGE + 64, 1), SEGV_ACCERR);
    CHECK_EQ(store(A + 5 * PAGE + 64, 1), 0);
    CHECK_EQ(mprotect(A, 4 * PAGE, RW), 0);
    CHECK_EQ(munmap(A + 4 * PAGE, 2 * PAGE), 0);

    /* mlock splits and munlock merges back. */
    CHECK_EQ(mlock(A + PAGE, PAGE), 0);
    CHECK_EQ(mremap(A, 4 * PAGE, 5 * PAGE, 0), -1);
    CHECK_EQ(munlock(A, 4 * PAGE), 0);
    CHECK_EQ(mremap(A, 4 * PAGE, 5 * PAGE, 0), A);

    /* A range that is not user space never "shrinks" or stays as it is. */
    static const unsigned long kernel_ranges[][3] = {
        {0x80000000, PAGE, 8}, {0x80000000, 2 * PAGE, PAGE}, {0xfffff000, 4, PAGE}, {0x7ffff000, 2 * PAGE, PAGE},
    };
    for (unsigned i = 0; i < sizeof kernel_ranges / sizeof kernel_ranges[0]; i++) {
        errno = 0;
        CHECK_EQ(mremap(kernel_ranges[i][0], kernel_ranges[i][1], kernel_ranges[i][2], 0), -1);
        CHECK_EQ(errno, EINVAL);
    }

    /* mremap: shrinking unmaps the tail. */
    CHECK_EQ(mremap(A, 5 * PAGE, 2 * PAGE, 0), A);
    CHECK_EQ(load(A + 2 * PAGE + 64, &v), SEGV_MAPERR);
    CHECK(tagged(A, 2, 0x100));
    /* Growing into another mapping needs may-move, and then moves. */
    CHECK_EQ(mmap(A + 3 * PAGE, PAGE, R, MAP_FIXED_ANON, -1, 0), A + 3 * PAGE);
    errno = 0;
    CHECK_EQ(mremap(A, 2 * PAGE, 4 * PAGE, 0), -1);
    CHECK_EQ(errno, ENOMEM);
    long n = mremap(A, 2 * PAGE, 4 * PAGE, MREMAP_MAYMOVE);
    CHECK(n != -1 && n != A);
    CHECK(tagged(n, 2, 0x100));
    CHECK_EQ(load(n + 3 * PAGE + 64, &v), 0);
    CHECK_EQ(v, 0ul);
    CHECK_EQ(load(A + 64, &v), SEGV_MAPERR);
    CHECK_EQ(load(A + 3 * PAGE + 64, &v), 0); /* the other mapping stays */
    /* A fixed move takes the new address from the fifth argument. */
    const long B = 0x52000000;
    CHECK_EQ(mremap5(n, 4 * PAGE, 4 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, B), B);
    CHECK(tagged(B, 2, 0x100));
    CHECK_EQ(load(n + 64, &v), SEGV_MAPERR);
    errno = 0;
    CHECK_EQ(mremap5(B, 4 * PAGE, 4 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, B + PAGE), -1); /* overlaps */
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(mremap(B, PAGE, PAGE, 4), -1);
    CHECK_EQ(mremap(B + 8, PAGE, PAGE, 0), -1);
    CHECK_EQ(faults, 6);
    return test_result();
}
