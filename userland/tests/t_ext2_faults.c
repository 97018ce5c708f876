/* ext2 against calls that once left a damaged volume, a hung caller or a
 * jump to address 0, each in its smallest form, on the test image's
 * volumes (/e2a: 1 KB blocks, /e2b: 4 KB) or the directories given. It
 * leaves its files in DIR/faults, where check_ext2_dump.py has e2fsck -fn
 * find the volume clean and debugfs read their sizes:
 * - truncate and ftruncate (32 and 64 bits) of a character and a block
 *   device node and a FIFO are refused, their size stays 0, and opening
 *   them with O_TRUNC still works;
 * - madvise(MADV_WILLNEED) on a private mapping of a zero-device node
 *   returns (the device has no page reading);
 * - sizes past 2 GB make the volume say it holds large files; past what
 *   the block tree can map, truncate and write are refused (EFBIG);
 * - a write and a writev whose source faults leave no block past the size
 *   they report;
 * - a write and a writev whose source is a mapping of the very page they
 *   write return (they used to wait for ever on the page's own lock);
 * - a write whose source faults into a hole leaves zeros in the blocks it
 *   took, and one into a page whose blocks its mapping's write-back made
 *   leaves the mapped data;
 * - a RAM-disk node opened, closed and removed frees its inode;
 * - eight children at once write, writev (from good, faulting and mapped
 *   sources), truncate across the indirect ranges, write through shared
 *   mappings and msync, on four shared files of faults/stress; e2fsck must
 *   find every block map sound afterwards. */
#include <abi/mman.h>
#include <abi/stat.h>
#include <abi/statfs.h>
#include <abi/uio.h>
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define PAGE 4096

static char path_buf[4][200];

static const char* at(const char* dir, const char* name)
{
    static int next;
    char* p = path_buf[next++ & 3];
    unsigned long n = strlen(dir);
    memcpy(p, dir, n);
    memcpy(p + n, "/faults/", 8);
    memcpy(p + n + 8, name, strlen(name) + 1);
    return p;
}

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static struct stat64_record stat_of(const char* path)
{
    struct stat64_record st;
    memset(&st, 0, sizeof st);
    CHECK_EQ(stat64(P(path), P(&st), 0), 0);
    return st;
}

static long truncate64_to(const char* path, long long size)
{
    return err_of(truncate64(P(path), 0, (long)(size & 0xffffffff), (long)(size >> 32)));
}

static long ftruncate64_to(long fd, long long size)
{
    return err_of(ftruncate64(fd, 0, (long)(size & 0xffffffff), (long)(size >> 32)));
}

static long seek64(long fd, long long pos)
{
    long long res = 0;
    return err_of(llseek(fd, (long)(pos >> 32), (long)(pos & 0xffffffff), P(&res), 0));
}

/* The blocks a file of size bytes needs at most, in 512-byte sectors,
 * with no holes (indirect blocks not counted: the files here are small). */
static unsigned long sectors_for(unsigned long size, unsigned long bs)
{
    return (size + bs - 1) / bs * (bs / 512);
}

static void special_files(const char* dir)
{
    static const struct {
        const char* name;
        long mode, dev;
    } nodes[] = {
        {"null", S_IFCHR | 0666, (1 << 8) | 3},
        {"zero", S_IFCHR | 0666, (1 << 8) | 5},
        {"ram15", S_IFBLK | 0600, (1 << 8) | 15},
        {"fifo", S_IFIFO | 0666, 0},
    };
    for (unsigned i = 0; i < sizeof nodes / sizeof nodes[0]; i++) {
        int before = test_failures;
        const char* path = at(dir, nodes[i].name);
        CHECK_EQ(mknod(P(path), nodes[i].mode, nodes[i].dev), 0);
        CHECK_EQ(err_of(truncate(P(path), 4096)), -EINVAL);
        CHECK_EQ(truncate64_to(path, 4096), -EINVAL);
        if ((nodes[i].mode & S_IFMT) != S_IFBLK) {
            long fd = open(P(path), O_RDWR | O_NONBLOCK | O_TRUNC, 0);
            CHECK(fd >= 0);
            CHECK_EQ(err_of(ftruncate(fd, 4096)), -EINVAL);
            CHECK_EQ(ftruncate64_to(fd, 1LL << 33), -EINVAL);
            close_fd(fd);
        }
        CHECK_EQ(stat_of(path).st_size, 0);
        if (test_failures != before)
            printf("  %s\n", path);
    }
    /* the zero device's private mapping has a file but no pages to read */
    long fd = open(P(at(dir, "zero")), O_RDONLY, 0);
    CHECK(fd >= 0);
    long m = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    CHECK(m != -1);
    CHECK_EQ(err_of(madvise(m, 2 * PAGE, MADV_WILLNEED)), -EBADF);
    CHECK_EQ(*(volatile char*)m, 0);
    CHECK_EQ(munmap(m, 2 * PAGE), 0);
    close_fd(fd);
}

static void sizes(const char* dir, unsigned long bs)
{
    /* the last byte offset the block tree maps */
    long long max = bs == 1024 ? 17247252479LL : 4402345721855LL;
    const char* path = at(dir, "large");
    long fd = open(P(path), O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(ftruncate64_to(fd, max + 2), -EFBIG);
    CHECK_EQ(truncate64_to(path, max + 2), -EFBIG);
    CHECK_EQ(ftruncate64_to(fd, 25769807872LL), bs == 1024 ? -EFBIG : 0);
    CHECK_EQ(ftruncate64_to(fd, 6LL << 30), 0);
    CHECK(stat_of(path).st_size == 6LL << 30);
    close_fd(fd);
    CHECK_EQ(err_of(open(P(path), O_RDONLY, 0)), -EFBIG); /* past 4 GB without O_LARGEFILE */
    /* the 32-bit call takes its length unsigned: 3 GB */
    path = at(dir, "large32");
    close_fd(open(P(path), O_WRONLY | O_CREAT, 0644));
    CHECK_EQ(err_of(truncate(P(path), (long)0xC0000000UL)), 0);
    CHECK(stat_of(path).st_size == 0xC0000000LL);
    /* writes: one byte at 5 GB, and none past the end of the tree */
    path = at(dir, "far");
    fd = open(P(path), O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(seek64(fd, 5LL << 30), 0);
    CHECK_EQ(write(fd, "far", 3), 3);
    CHECK(stat_of(path).st_size == (5LL << 30) + 3);
    CHECK_EQ(stat_of(path).st_blocks, (unsigned)(bs == 1024 ? 4 * 2 : 4 * 8)); /* data and three indirect */
    /* two bytes from the last one the tree maps: that one goes in */
    CHECK_EQ(seek64(fd, max), 0);
    CHECK_EQ(write(fd, "yy", 2), 1);
    CHECK_EQ(err_of(write(fd, "y", 1)), -EFBIG);
    CHECK_EQ(seek64(fd, max + 1), -EINVAL);
    close_fd(fd);
    CHECK(stat_of(path).st_size == max + 1);
}

static void faulting_sources(const char* dir, unsigned long bs)
{
    /* a page followed by an unmapped one */
    char* page = (char*)mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(page != (char*)-1);
    CHECK_EQ(munmap(P(page + PAGE), PAGE), 0);
    memset(page, 'a', PAGE);

    const char* path = at(dir, "write_fault");
    long fd = open(P(path), O_RDWR | O_CREAT, 0644);
    CHECK_EQ(err_of(write(fd, page + PAGE - 947, 2048)), -EFAULT);
    close_fd(fd);
    CHECK_EQ(stat_of(path).st_size, 0);
    CHECK_EQ(stat_of(path).st_blocks, 0);

    path = at(dir, "writev_fault");
    fd = open(P(path), O_RDWR | O_CREAT, 0644);
    struct iovec v[2] = {{page, 947}, {page + PAGE - 100, 1101}};
    CHECK_EQ(writev(fd, P(v), 2), 947);
    close_fd(fd);
    CHECK_EQ(stat_of(path).st_size, 947);
    CHECK_EQ(stat_of(path).st_blocks, sectors_for(947, bs));

    /* the same at the end of a file of several blocks, across a page */
    path = at(dir, "append_fault");
    fd = open(P(path), O_RDWR | O_CREAT, 0644);
    CHECK_EQ(write(fd, page, 3000), 3000);
    struct iovec w[2] = {{page, 1000}, {page + PAGE - 10, 5000}};
    CHECK_EQ(writev(fd, P(w), 2), 1000);
    close_fd(fd);
    CHECK_EQ(stat_of(path).st_size, 4000);
    CHECK_EQ(stat_of(path).st_blocks, sectors_for(4000, bs));
    CHECK_EQ(munmap(P(page), PAGE), 0);
}

/* A hole filled by a write whose source faults: the blocks the write
 * allocated must not show what they held for a file removed before. */
static void faulting_hole_fill(const char* dir)
{
    static char block[8192];
    char* page = (char*)mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ(munmap(P(page + PAGE), PAGE), 0);
    memset(page, 'h', PAGE);
    memset(block, 'Z', sizeof block);
    const char* old = at(dir, "old");
    long fd = open(P(old), O_RDWR | O_CREAT, 0644);
    for (int i = 0; i < 8; i++)
        CHECK_EQ(write(fd, block, sizeof block), (long)sizeof block);
    CHECK_EQ(fsync(fd), 0);
    close_fd(fd);
    CHECK_EQ(unlink(P(old)), 0);
    const char* path = at(dir, "hole_fault");
    fd = open(P(path), O_RDWR | O_CREAT, 0644);
    CHECK_EQ(ftruncate(fd, 8 * PAGE), 0);
    CHECK_EQ(seek64(fd, 3 * PAGE), 0);
    CHECK_EQ(err_of(write(fd, page + PAGE - 100, 2000)), -EFAULT);
    CHECK_EQ(seek64(fd, 0), 0);
    long zeros = 0, r;
    while ((r = read(fd, block, sizeof block)) > 0)
        for (long i = 0; i < r; i++)
            zeros += !block[i];
    CHECK_EQ(zeros, 8 * PAGE);
    close_fd(fd);
    CHECK_EQ(munmap(P(page), PAGE), 0);
}

/* A page written through a shared mapping and synced (its blocks made by
 * the page's write-back), then a write into it whose source faults: the
 * mapped data stays. */
static void mapped_then_faulting(const char* dir)
{
    char* page = (char*)mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ(munmap(P(page + PAGE), PAGE), 0);
    const char* path = at(dir, "mapped_fault");
    long fd = open(P(path), O_RDWR | O_CREAT, 0644);
    CHECK_EQ(ftruncate(fd, 2 * PAGE), 0);
    char* m = (char*)mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(m != (char*)-1);
    memset(m, 'm', PAGE);
    CHECK_EQ(msync(P(m), 2 * PAGE, 4 /* MS_SYNC */), 0);
    CHECK_EQ(munmap(P(m), 2 * PAGE), 0);
    CHECK_EQ(seek64(fd, 100), 0);
    CHECK_EQ(err_of(write(fd, page + PAGE - 10, 500)), -EFAULT);
    static char back[PAGE];
    CHECK_EQ(seek64(fd, 0), 0);
    CHECK_EQ(read(fd, back, PAGE), PAGE);
    long kept = 0;
    for (int i = 0; i < PAGE; i++)
        kept += back[i] == 'm';
    CHECK_EQ(kept, PAGE);
    close_fd(fd);
    CHECK_EQ(munmap(P(page), PAGE), 0);
}

/* A file whose pages are not in the cache yet (a hole), written from a
 * mapping of the same page: shared and private, write and writev. */
static void mapped_sources(const char* dir)
{
    static const char* names[] = {"map_shared", "map_private", "mapv_shared", "mapv_private"};
    for (int i = 0; i < 4; i++) {
        const char* path = at(dir, names[i]);
        long fd = open(P(path), O_RDWR | O_CREAT, 0644);
        CHECK(fd >= 0);
        CHECK_EQ(ftruncate(fd, 2 * PAGE), 0);
        long flags = i & 1 ? MAP_PRIVATE : MAP_SHARED;
        char* m = (char*)mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, flags, fd, 0);
        CHECK(m != (char*)-1);
        long r;
        if (i < 2) {
            r = write(fd, m + 100, 300);
        } else {
            struct iovec v[2] = {{m + 100, 200}, {m + PAGE + 5, 100}};
            r = writev(fd, P(v), 2);
        }
        CHECK_EQ(r, 300);
        CHECK_EQ(munmap(P(m), 2 * PAGE), 0);
        close_fd(fd);
        CHECK_EQ(stat_of(path).st_size, 2 * PAGE);
    }
}

static long free_inodes(const char* dir)
{
    struct statfs_record sf;
    CHECK_EQ(statfs(P(dir), P(&sf)), 0);
    return sf.f_ffree;
}

static void ramdisk_node(const char* dir)
{
    long before = free_inodes(dir);
    const char* path = at(dir, "ram14");
    CHECK_EQ(mknod(P(path), S_IFBLK | 0600, (1 << 8) | 14), 0);
    long fd = open(P(path), O_RDONLY, 0);
    CHECK(fd >= 0);
    close_fd(fd);
    CHECK_EQ(unlink(P(path)), 0);
    CHECK_EQ(free_inodes(dir), before);
}

/* One child's share of the stress: a fixed sequence from its seed. */
static void stress_child(const char* dir, unsigned seed)
{
    static const char* files[] = {"stress/a", "stress/b", "stress/c", "stress/d"};
    char* src = (char*)mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ(munmap(P(src + PAGE), PAGE), 0);
    memset(src, (int)('A' + seed), PAGE);
    for (int op = 0; op < 60; op++) {
        seed = seed * 1103515245 + 12345;
        unsigned r = seed >> 8;
        long fd = open(P(at(dir, files[r & 3])), O_RDWR | O_CREAT, 0644);
        if (fd < 0)
            continue;
        /* offsets reach the single and double indirect ranges of 1 KB blocks */
        unsigned long off = (r >> 2) % (300 * 1024);
        unsigned long len = 1 + (r >> 5) % 3000;
        switch ((r >> 12) % 6) {
        case 0:
            (void)seek64(fd, off);
            (void)write(fd, src + (len < PAGE ? PAGE - len : 0), len);
            break;
        case 1: { /* the source runs into the unmapped page part way */
            (void)seek64(fd, off);
            struct iovec v[2] = {{src, 700}, {src + PAGE - 300, len}};
            (void)writev(fd, P(v), 2);
            break;
        }
        case 2:
            (void)ftruncate(fd, (long)off);
            break;
        case 3: {
            char* m = (char*)mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m != (char*)-1) {
                struct stat64_record st;
                if (fstat64(fd, P(&st), 0) == 0 && st.st_size >= 2 * PAGE)
                    memset(m + (off % PAGE), (int)r, 64);
                (void)msync(P(m), 2 * PAGE, 4 /* MS_SYNC */);
                (void)munmap(P(m), 2 * PAGE);
            }
            break;
        }
        case 4: { /* from a mapping of the file itself */
            char* m = (char*)mmap(0, PAGE, PROT_READ, MAP_SHARED, fd, 0);
            if (m != (char*)-1) {
                (void)seek64(fd, off % (2 * PAGE));
                (void)write(fd, m + 10, 200);
                (void)munmap(P(m), PAGE);
            }
            break;
        }
        default:
            (void)fsync(fd);
            break;
        }
        close_fd(fd);
    }
}

static void stress(const char* dir)
{
    CHECK_EQ(mkdir(P(at(dir, "stress")), 0755), 0);
    long pids[8];
    for (int i = 0; i < 8; i++) {
        pids[i] = fork();
        if (pids[i] == 0) {
            test_failures = 0;
            stress_child(dir, 17u * (unsigned)i + 5u);
            _exit(test_failures ? 1 : 0);
        }
    }
    for (int i = 0; i < 8; i++) {
        int status = -1;
        CHECK_EQ(waitpid(pids[i], P(&status), 0), pids[i]);
        CHECK_EQ(status, 0);
    }
}

static void volume(const char* dir, unsigned long bs)
{
    static char top[200];
    unsigned long n = strlen(dir);
    memcpy(top, dir, n);
    memcpy(top + n, "/faults", 8);
    CHECK_EQ(mkdir(P(top), 0755), 0);
    int before = test_failures;
    special_files(dir);
    sizes(dir, bs);
    faulting_sources(dir, bs);
    mapped_sources(dir);
    faulting_hole_fill(dir);
    mapped_then_faulting(dir);
    ramdisk_node(dir);
    stress(dir);
    sync();
    if (test_failures != before)
        printf("  on %s\n", dir);
}

int main(int argc, char** argv)
{
    /* descriptors 0-2 taken, so that no file becomes one whose writes the
     * launcher takes as output */
    for (long d; (d = open(P("/"), O_RDONLY, 0)) >= 0 && d < 2;)
        ;
    if (argc < 2) {
        volume("/e2a", 1024);
        volume("/e2b", 4096);
        return test_result();
    }
    for (int i = 1; i < argc; i++) {
        struct statfs_record sf;
        CHECK_EQ(statfs(P(argv[i]), P(&sf)), 0);
        volume(argv[i], (unsigned long)sf.f_bsize);
    }
    return test_result();
}
