/* Cost of page faults as a program sees them, in emulated instructions,
 * over 32 pages each (the clock is read through the launcher):
 *   a load from a present page whose TLB entry must be refilled,
 *   a zero-page minor fault (first load of untouched memory),
 *   a cleared page for the first store to untouched memory,
 *   copy-on-write of a page shared with the parent after fork.
 * Printed as "speed: ..." lines; the program fails only if a case cannot
 * be measured at all. */
#include <abi/mman.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define PAGE 4096
#define N 32
#define STRIDE (2 * PAGE) /* one page per TLB pair: every access refills */

/* Fresh anonymous memory: every page untouched. */
static char* fresh(long len)
{
    long a = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return a == -1 ? 0 : (char*)a;
}

static unsigned long time_loads(char* p, unsigned long stride)
{
    unsigned long t = test_clock();
    for (int i = 0; i < N; i++)
        (void)*(volatile char*)(p + i * stride);
    return test_clock_since(t);
}

static unsigned long time_stores(char* p, unsigned long stride)
{
    unsigned long t = test_clock();
    for (int i = 0; i < N; i++)
        *(volatile char*)(p + i * stride) = 1;
    return test_clock_since(t);
}

static unsigned long each(unsigned long t, unsigned long base)
{
    return t > base ? (t - base) / N : 0;
}

int main(void)
{
    char* area = fresh(2 * N * PAGE + PAGE);
    char* shared = fresh(N * PAGE);
    CHECK(area && shared);
    if (!area || !shared)
        return test_result();
    /* The loop and clock cost with the page present and in the TLB. */
    area[0] = 0;
    unsigned long empty = time_loads(area, 0);
    empty = time_loads(area, 0);

    unsigned long zero = each(time_loads(area + PAGE, STRIDE), empty);
    /* A fresh address space identifier empties our TLB entries: fork does
     * that (a child sharing nothing is made and waited for). */
    int pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, 0, 0);
    unsigned long refill = each(time_loads(area + PAGE, STRIDE), empty);
    unsigned long cleared = each(time_stores(area + 2 * PAGE, STRIDE), empty);

    for (int i = 0; i < N; i++)
        shared[i * PAGE] = (char)i;
    pid = fork();
    if (pid == 0) {
        /* The parent waits without running, so the copies are the child's. */
        (void)time_loads(shared, PAGE);
        unsigned long cow = each(time_stores(shared, PAGE), empty);
        printf("speed: copy-on-write of a shared page: %lu instructions\n", cow);
        _exit(cow ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, (long)&status, 0);
    printf("speed: TLB refill of a present page from user mode: %lu instructions\n", refill);
    printf("speed: zero-page minor fault (first load): %lu instructions\n", zero);
    printf("speed: first store to untouched memory (cleared page): %lu instructions\n", cleared);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(zero > 0 && cleared > 0);
    return test_result();
}
