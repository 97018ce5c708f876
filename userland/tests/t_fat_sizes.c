/* FAT against sizes it cannot store and writes that fail part way, on a
 * FAT12 volume of a RAM disk: a write past 4 GB - 1 is EFBIG and takes no
 * cluster; a write far past the end of a small volume fills what there is
 * and fails with ENOSPC, after which the file keeps its size and every
 * cluster comes back; a write whose source faults past the end leaves the
 * file and the free count as they were. */
#include <abi/mman.h>
#include <abi/stat.h>
#include <abi/statfs.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define PAGE 4096

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static long free_clusters(void)
{
    struct statfs_record sf;
    CHECK_EQ(statfs(P("/t_fat_sizes"), P(&sf)), 0);
    return sf.f_bfree;
}

static long long size_of(const char* path)
{
    struct stat64_record st;
    memset(&st, 0, sizeof st);
    CHECK_EQ(stat64(P(path), P(&st), 0), 0);
    return st.st_size;
}

static long seek64(long fd, long long pos)
{
    long long res = 0;
    return err_of(llseek(fd, (long)(pos >> 32), (long)(pos & 0xffffffff), P(&res), 0));
}

int main(void)
{
    for (long d; (d = open(P("/"), O_RDONLY, 0)) >= 0 && d < 2;)
        ;
    long dev = fat12_ram_mount("/t_fat_sizes_ram12", 12, "/t_fat_sizes", 0);

    const char* path = "/t_fat_sizes/file.bin";
    long fd = open(P(path), O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(write(fd, "start", 5), 5);
    long before = free_clusters();
    CHECK_EQ(seek64(fd, 5LL << 30), 0);
    CHECK_EQ(err_of(write(fd, "x", 1)), -EFBIG);
    CHECK_EQ(seek64(fd, 0xFFFFFFFFLL), 0);
    CHECK_EQ(err_of(write(fd, "x", 1)), -EFBIG);
    CHECK_EQ(free_clusters(), before);
    CHECK(size_of(path) == 5);

    CHECK_EQ(seek64(fd, 3000000), 0);
    CHECK_EQ(err_of(write(fd, "x", 1)), -ENOSPC);
    CHECK(size_of(path) == 5);
    CHECK_EQ(free_clusters(), before);

    char* page = (char*)mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ(munmap(P(page + PAGE), PAGE), 0);
    CHECK_EQ(seek64(fd, 5), 0);
    CHECK_EQ(err_of(write(fd, page + PAGE - 100, 3000)), -EFAULT);
    CHECK(size_of(path) == 5);
    CHECK_EQ(free_clusters(), before);
    close_fd(fd);

    fat12_ram_release(dev, "/t_fat_sizes_ram12", "/t_fat_sizes");
    return test_result();
}
