/* Anonymous mappings: the first one without a hint lands at the default
 * base 0x2aaab000, later ones follow it, hints are honoured when the room
 * is free, and bad arguments are refused with the error the calls define
 * (a length of 0 gives the hint back; protection bits outside read, write
 * and execute are ignored by mmap and refused by mprotect). */
#include <abi/mman.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define PAGE 4096L
#define ANON (MAP_PRIVATE | MAP_ANONYMOUS)

static long anon(long addr, long len, long prot, long flags)
{
    return mmap(addr, len, prot, flags, -1, 0);
}

int main(void)
{
    const long rw = PROT_READ | PROT_WRITE;
    long a = anon(0, 3 * PAGE, rw, ANON);
    CHECK_EQ(a, 0x2aaab000);
    volatile int* p = (volatile int*)a;
    CHECK_EQ(p[0], 0);
    CHECK_EQ(p[3 * PAGE / 4 - 1], 0);
    p[0] = 11;
    p[3 * PAGE / 4 - 1] = 12;
    CHECK_EQ(p[0] + p[3 * PAGE / 4 - 1], 23);

    CHECK_EQ(anon(0, PAGE, rw, ANON), a + 3 * PAGE);
    CHECK_EQ(anon(0x30000000, PAGE, PROT_READ, ANON), 0x30000000);
    CHECK_EQ(anon(a + PAGE, PAGE, rw, ANON), a + 4 * PAGE); /* taken: the next room above */
    CHECK_EQ(mmap2(0x30010000, PAGE, rw, ANON | MAP_FIXED, -1, 5), 0x30010000);

    static const struct {
        const char* what;
        long addr, len, prot, flags;
        int error;
    } bad[] = {
        {"length beyond user space", 0, 0x80001000, PROT_READ, ANON, EINVAL},
        {"length that would round past 0", 0, 0xfffff001, PROT_READ, ANON, EINVAL},
        {"end beyond user space", 0x7ffff000, 2 * PAGE, PROT_READ, ANON | MAP_FIXED, EINVAL},
        {"unaligned fixed address", 0x40000010, PAGE, PROT_READ, ANON | MAP_FIXED, EINVAL},
        {"shared anonymous", 0, PAGE, PROT_READ, MAP_SHARED | MAP_ANONYMOUS, EINVAL},
        {"no map type", 0, PAGE, PROT_READ, MAP_ANONYMOUS, EINVAL},
        {"no such descriptor", 0, PAGE, PROT_READ, MAP_PRIVATE, EBADF},
    };
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        errno = 0;
        long r = mmap(bad[i].addr, bad[i].len, bad[i].prot, bad[i].flags, 5, 0);
        if (r != -1 || errno != bad[i].error) {
            printf("FAIL %s: %ld, errno %d\n", bad[i].what, r, errno);
            test_failures++;
        }
    }
    CHECK_EQ(anon(0x12345000, 0, PROT_READ, ANON), 0x12345000); /* length 0: the hint back */

    /* Protection bits beyond read, write and execute. */
    long q = anon(0x31000000, PAGE, 0x10 | PROT_READ, ANON | MAP_FIXED);
    CHECK_EQ(q, 0x31000000);
    CHECK_EQ(*(volatile int*)q, 0);
    errno = 0;
    CHECK_EQ(mprotect(q, PAGE, 0x10 | PROT_READ), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(mprotect(q + 4, PAGE, PROT_READ), -1);
    CHECK_EQ(mprotect(q, PAGE, rw), 0);
    *(volatile int*)q = 5;

    /* munmap's own checks. */
    errno = 0;
    CHECK_EQ(munmap(a, 0), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(munmap(a + 8, PAGE), -1);
    CHECK_EQ(munmap(0x7ffff000, 2 * PAGE), -1);
    CHECK_EQ(munmap(0x40000000, PAGE), 0); /* nothing there: fine */
    CHECK_EQ(munmap(a, 5 * PAGE), 0);
    CHECK_EQ(anon(0, PAGE, rw, ANON), a); /* the base is free again */
    return test_result();
}
