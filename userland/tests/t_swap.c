/* Swap from a program's side, on the memory disk's scratch unit, which the
 * in-kernel swap tests leave holding the header mkswap made (or, given
 * "DEVICE SLOTS GOAL" in decimal, on that partition, whose mkswap area
 * has SLOTS pages, with GOAL pages to see in swap): swapon and
 * its refusals, the totals of sysinfo, more anonymous memory touched than
 * is free so that pages go out and come back intact (a checksum per
 * page), swapoff bringing every page home, and free swap falling and
 * rising again. */
#include <abi/fcntl.h>
#include <abi/mman.h>
#include <abi/sysinfo.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(x) ((long)(x))
#define PAGE 4096
#define NODE "/tswap"
static long SCRATCH_DEV = 0x3c40; /* memory disk, unit 1 */
static long SWAP_SLOTS = 62;      /* mkswap's 256 KB area: header + 62 pages */
static long SWAP_OUT_GOAL = 40;   /* pages to see in swap */

static long number(const char* s)
{
    long n = 0;
    while (*s >= '0' && *s <= '9')
        n = n * 10 + (*s++ - '0');
    return n;
}

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}
#define CHECK_ERR(call, e) CHECK_EQ(err_of(call), -(e))
#define CHECK_OK(call) CHECK_EQ(err_of(call), 0)

static struct sysinfo info(void)
{
    struct sysinfo s;
    memset(&s, 0, sizeof s);
    CHECK_OK(sysinfo(P(&s)));
    return s;
}

static unsigned long word_of(long page, int word)
{
    return 0x9e3779b9UL * (unsigned long)(page * 1024 + word + 1) ^ 0x5bd1e995UL;
}

static void fill(unsigned long* at, long pages, long first)
{
    for (long p = 0; p < pages; p++)
        for (int w = 0; w < 1024; w++)
            at[p * 1024 + w] = word_of(first + p, w);
}

static long damaged(unsigned long* base, long first, long pages)
{
    long bad = 0;
    for (long p = first; p < first + pages; p++) {
        unsigned long sum = 0, want = 0;
        for (int w = 0; w < 1024; w++) {
            sum += base[p * 1024 + w] * (unsigned long)(w + 1);
            want += word_of(p, w) * (unsigned long)(w + 1);
        }
        bad += sum != want;
    }
    return bad;
}

/* Touches page after page until 40 of them have gone to swap (first the
 * free pages go, then the page cache, then our own oldest pages): the
 * pages touched. */
static long touch_until_swapped(unsigned long* base, long room, unsigned long free_swap)
{
    long pages = 0, out = 0;
    while (pages < room && out < SWAP_OUT_GOAL) {
        fill(base + pages * 1024, 1, pages);
        pages++;
        out = (long)(free_swap - info().freeswap);
    }
    CHECK(out >= SWAP_OUT_GOAL);
    printf("%ld pages touched before %ld were in swap\n", pages, out);
    return pages;
}

static void refusals(void)
{
    CHECK_ERR(swapon(P(NODE), 0), EBUSY);
    CHECK_ERR(swapon(P("/"), 0), EINVAL);
    CHECK_ERR(swapon(P("/no-such-area"), 0), ENOENT);
    CHECK_ERR(swapoff(P("/")), EINVAL);
    long fd = open(P("/tswap-file"), O_CREAT | O_RDWR, 0600);
    CHECK(fd >= 0);
    char junk[PAGE];
    memset(junk, 'j', sizeof junk);
    CHECK_EQ(write(fd, junk, sizeof junk), PAGE);
    close(fd, 0, 0);
    CHECK_ERR(swapon(P("/tswap-file"), 0), EINVAL); /* no header */
    CHECK_ERR(swapoff(P("/tswap-file")), EINVAL);
    CHECK_OK(unlink(P("/tswap-file")));
    /* A good header over a file with a hole: the page swapped there
     * would be lost, so the file is refused. */
    fd = open(P("/tswap-holes"), O_CREAT | O_RDWR, 0600);
    CHECK(fd >= 0);
    memset(junk, 0, sizeof junk);
    ((unsigned int*)(junk + 1024))[0] = 1; /* version */
    ((unsigned int*)(junk + 1024))[1] = 4; /* pages */
    memcpy(junk + PAGE - 10, "SWAPSPACE2", 10);
    CHECK_EQ(write(fd, junk, sizeof junk), PAGE);
    memset(junk, 's', sizeof junk);
    CHECK_EQ(write(fd, junk, sizeof junk), PAGE);
    CHECK_EQ(lseek(fd, 3 * PAGE, 0), 3 * PAGE); /* page 2 a hole */
    CHECK_EQ(write(fd, junk, sizeof junk), PAGE);
    fsync(fd); /* swapon reads the disk, not the page cache */
    close(fd, 0, 0);
    CHECK_ERR(swapon(P("/tswap-holes"), 0), EINVAL);
    CHECK_OK(unlink(P("/tswap-holes")));
    int pid = fork();
    if (pid == 0) {
        if (setuid(1000) != 0)
            _exit(2);
        _exit(err_of(swapoff(P(NODE))) == -EPERM && err_of(swapon(P(NODE), 0)) == -EPERM ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(int argc, char** argv)
{
    if (argc == 4) {
        SCRATCH_DEV = number(argv[1]);
        SWAP_SLOTS = number(argv[2]);
        SWAP_OUT_GOAL = number(argv[3]);
    }
    long r = mknod(P(NODE), S_IFBLK | 0600, SCRATCH_DEV);
    CHECK(r == 0 || errno == EEXIST);
    struct sysinfo s0 = info();
    CHECK_EQ(s0.mem_unit, PAGE);
    CHECK_OK(swapon(P(NODE), 0));
    struct sysinfo s1 = info();
    CHECK_EQ(s1.totalswap - s0.totalswap, SWAP_SLOTS);
    CHECK_EQ(s1.freeswap - s0.freeswap, SWAP_SLOTS);
    refusals();

    long room = (long)s1.totalram;
    unsigned long* base = (unsigned long*)mmap(0, room * PAGE, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if ((long)base == -1) {
        printf("mmap of %ld pages: errno %d\n", room, errno);
        return 1;
    }
    long pages = touch_until_swapped(base, room, s1.freeswap);
    CHECK_EQ(damaged(base, 0, pages), 0);

    /* swapoff reads every page that is still out back in. */
    CHECK_OK(swapoff(P(NODE)));
    CHECK_EQ(info().totalswap, s0.totalswap);
    CHECK_EQ(damaged(base, 0, pages), 0);
    CHECK_OK(munmap(P(base), room * PAGE));

    /* Out again; letting the memory go gives every slot back. */
    CHECK_OK(swapon(P(NODE), 0));
    base = (unsigned long*)mmap(0, room * PAGE, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    CHECK((long)base != -1);
    pages = touch_until_swapped(base, room, s1.freeswap);
    CHECK_EQ(damaged(base, 0, pages), 0);
    unsigned long used = s1.freeswap - info().freeswap;
    CHECK_OK(munmap(P(base), room * PAGE));
    /* Slots of pages still being written go with their swap-cache copy. */
    unsigned long left = s1.freeswap - info().freeswap;
    CHECK(used >= SWAP_OUT_GOAL && left <= used / 4);
    CHECK_OK(swapoff(P(NODE)));
    CHECK_ERR(swapoff(P(NODE)), EINVAL);
    CHECK_OK(unlink(P(NODE)));
    if (!test_failures)
        puts("pages out to swap and back, swapoff brings them home");
    return test_result();
}
