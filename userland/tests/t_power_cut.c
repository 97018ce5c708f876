/* The writer of the power-cut runs (tests/boot/check_power_cut.py): on the
 * IDE disk's ext2 volume (hda1) and FAT volume (hda2) it makes the next
 * round's directory rN and then, alternating between the volumes, writes
 * files of three kinds: "s" files written, fsynced, their directory
 * fsynced, and then named on a line "synced VOL PATH SIZE"; "u" files
 * written and closed, never synced, some unlinked again two steps later; and
 * one "grow" file appended to at every step and never synced. The judge
 * cuts the power (the emulator's instruction limit) somewhere in the
 * middle: a file named on a "synced" line must hold exactly its bytes
 * afterwards. The lines "round N start CLOCK" and "round N end CLOCK" give
 * the emulated instruction counts between which the writing happens. With
 * no disk (the test image's own run) nothing is written and it passes. */
#include <abi/stat.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define STEPS 12

static const struct volume {
    const char* tag;
    const char* node;
    const char* mnt;
    const char* type;
    int minor;
} volumes[] = {
    {"e", "/pc_hda1", "/pce", "ext2", 1},
    {"f", "/pc_hda2", "/pcf", "vfat", 2},
};
#define NVOL 2

/* Sizes through one block, several, the first indirect block and clusters
 * of either volume. */
static const unsigned long sizes[] = {300, 1024, 4000, 13000, 700, 30000, 2048, 17000};

static unsigned char buf[4096];
static char path[128];
static long grow_fd[NVOL];

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

/* Byte k of file number id of round r on volume v; check_power_cut.py
 * makes the same. */
static unsigned char pat(unsigned long k, int r, int id, int v)
{
    return (unsigned char)(k * 31 + (k >> 8) + r * 16 + id * 5 + v * 7);
}

static char* put(char* p, const char* s)
{
    while (*s)
        *p++ = *s++;
    *p = 0;
    return p;
}

static char* put_number(char* p, unsigned n, int digits)
{
    char t[12];
    int k = 0;
    do {
        t[k++] = (char)('0' + n % 10);
        n /= 10;
    } while (n || k < digits);
    while (k)
        *p++ = t[--k];
    *p = 0;
    return p;
}

/* path = MNT/rR, or MNT/rR/NAME when name is given */
static void round_path(const struct volume* vol, int r, const char* name)
{
    char* p = put_number(put(put(path, vol->mnt), "/r"), (unsigned)r, 1);
    if (name)
        put(put(p, "/"), name);
}

/* path = MNT/rR/KINDnn */
static void name(const struct volume* vol, int r, const char* kind, int id)
{
    round_path(vol, r, kind);
    put_number(path + strlen(path), (unsigned)id, 2);
}

static long fsync_path(const char* p)
{
    long fd = err_of(open(P(p), O_RDONLY, 0));
    if (fd < 0)
        return fd;
    long r = err_of(fsync(fd));
    close_fd(fd);
    return r;
}

/* n bytes of the file's pattern in pieces of up to 1500 bytes. */
static long fill(long fd, unsigned long n, int r, int id, int v)
{
    for (unsigned long off = 0; off < n;) {
        unsigned long k = n - off < 1500 ? n - off : 1500;
        for (unsigned long i = 0; i < k; i++)
            buf[i] = pat(off + i, r, id, v);
        long w = err_of(write(fd, buf, k));
        if (w != (long)k)
            return w < 0 ? w : -1000;
        off += k;
    }
    return 0;
}

static void file(int v, int r, const char* kind, int id, unsigned long size, int synced)
{
    const struct volume* vol = &volumes[v];
    name(vol, r, kind, id);
    long fd = err_of(open(P(path), O_RDWR | O_CREAT | O_TRUNC, 0644));
    CHECK_EQ(fd >= 0 ? 0 : fd, 0);
    if (fd < 0)
        return;
    CHECK_EQ(fill(fd, size, r, id, v), 0);
    if (synced) {
        CHECK_EQ(err_of(fsync(fd)), 0);
        close_fd(fd);
        round_path(vol, r, 0);
        long d = fsync_path(path);
        CHECK_EQ(d, 0);
        if (d == 0) {
            name(vol, r, kind, id);
            printf("synced %s %s %lu\n", vol->tag, path + strlen(vol->mnt), size);
        }
        return;
    }
    close_fd(fd);
}

static int mounted(const struct volume* vol)
{
    long r = err_of(mknod(P(vol->node), S_IFBLK | 0600, (3 << 8) | vol->minor));
    long fd = r == 0 ? err_of(open(P(vol->node), O_RDONLY, 0)) : -1;
    long n = fd < 0 ? 0 : err_of(read(fd, buf, 512));
    if (fd >= 0)
        close_fd(fd);
    if (n != 512)
        return 0;
    CHECK_EQ(err_of(mkdir(P(vol->mnt), 0755)), 0);
    r = err_of(mount(P(vol->node), P(vol->mnt), P(vol->type), 0xC0ED0000L, 0));
    printf("vol %s mount %ld\n", vol->tag, r);
    CHECK_EQ(r, 0);
    return r == 0;
}

int main(void)
{
    /* fds 0-2 taken, so that no file of the volumes becomes fd 1 or 2,
     * whose writes are the program's lines */
    long low;
    do
        low = err_of(open(P("/"), O_RDONLY, 0));
    while (low >= 0 && low < 2);
    int have = 0;
    for (int v = 0; v < NVOL; v++)
        have += mounted(&volumes[v]);
    if (have != NVOL) {
        printf("no disk: nothing written\n");
        return test_result();
    }
    /* the next round is the first whose directory is missing */
    int r = 0;
    struct stat_record st;
    for (; r < 100; r++) {
        round_path(&volumes[0], r, 0);
        if (err_of(stat(P(path), P(&st))) < 0)
            break;
    }
    for (int v = 0; v < NVOL; v++) {
        round_path(&volumes[v], r, 0);
        CHECK_EQ(err_of(mkdir(P(path), 0755)), 0);
        CHECK_EQ(fsync_path(path), 0);
        CHECK_EQ(fsync_path(volumes[v].mnt), 0);
        round_path(&volumes[v], r, "grow");
        grow_fd[v] = err_of(open(P(path), O_WRONLY | O_CREAT | O_APPEND, 0644));
        CHECK(grow_fd[v] >= 0);
    }
    printf("round %d start %lu\n", r, test_clock());
    for (int i = 0; i < STEPS; i++) {
        for (int v = 0; v < NVOL; v++) {
            unsigned long size = sizes[(r * 3 + i + v) % (sizeof sizes / sizeof sizes[0])];
            file(v, r, i % 3 == 0 ? "s" : "u", i, size, i % 3 == 0);
            /* a file kept unsynced two steps, then freed for the next ones */
            if (i >= 2 && i % 3 == 2) {
                name(&volumes[v], r, "u", i - 1);
                CHECK_EQ(err_of(unlink(P(path))), 0);
            }
            CHECK_EQ(fill(grow_fd[v], 700 + i * 100, r, 99, v), 0);
        }
    }
    printf("round %d end %lu\n", r, test_clock());
    for (int v = 0; v < NVOL; v++) {
        close_fd(grow_fd[v]);
        long u = err_of(umount(P(volumes[v].mnt)));
        printf("vol %s umount %ld\n", volumes[v].tag, u);
        CHECK_EQ(u, 0);
    }
    return test_result();
}
