/* mount, umount and umount2 from a program on the test file system: the
 * magic word that makes the flags count, read-only mounts and remounts,
 * no-device mounts, busy unmounts, and every error a caller can reach,
 * including a caller without the administrator capability. Works in /tm. */
#include <abi/mman.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define MGC 0xC0ED0000L
#define RDONLY 1
#define NOSUID 2
#define NODEV 4
#define NOEXEC 8
#define REMOUNT 32

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

#define CHECK_ERR(call, e) CHECK_EQ(err_of(call), -(e))
#define CHECK_OK(call) CHECK_EQ(err_of(call), 0)

static long mnt(const char* dir, long flags, const char* options)
{
    return err_of(mount(P("none"), P(dir), P("testfs"), flags, P(options)));
}

static long make_file(const char* path)
{
    long fd = open(P(path), O_CREAT | O_WRONLY, 0644);
    if (fd < 0)
        return -errno;
    close_fd(fd);
    return 0;
}

static unsigned long dev_of(const char* path)
{
    unsigned long st[36];
    if (stat(P(path), P(st)) != 0)
        return ~0ul;
    return st[0];
}

static void not_root(void)
{
    CHECK_ERR(mnt("/tm/a", MGC, 0), EPERM);
    CHECK_ERR(umount(P("/tm/a")), EPERM);
    CHECK_ERR(umount2(P("/tm/a"), 1), EPERM);
    CHECK_ERR(mnt("/tm/a", MGC | REMOUNT | RDONLY, 0), EPERM);
}

int main(void)
{
    CHECK_OK(mkdir(P("/tm"), 0777));
    CHECK_OK(mkdir(P("/tm/a"), 0777));
    CHECK_OK(mkdir(P("/tm/b"), 0777));
    CHECK_OK(make_file("/tm/file"));
    unsigned long root_dev = dev_of("/tm");

    /* Without the magic word the flags are ignored: flag 1 mounts read-write. */
    CHECK_OK(mnt("/tm/a", RDONLY, 0));
    unsigned long a_dev = dev_of("/tm/a");
    CHECK(a_dev != root_dev && a_dev != ~0ul);
    CHECK_OK(make_file("/tm/a/f"));
    CHECK_OK(unlink(P("/tm/a/f")));
    CHECK_ERR(mnt("/tm/a", 0, 0), EBUSY);  /* on a mounted root */
    CHECK_OK(umount(P("/tm/a")));
    CHECK_EQ(dev_of("/tm/a"), root_dev);

    /* With it, bit 1 mounts read-only. */
    CHECK_OK(mnt("/tm/a", MGC | RDONLY, 0));
    CHECK_ERR(make_file("/tm/a/f"), EROFS);
    CHECK_ERR(mkdir(P("/tm/a/d"), 0755), EROFS);
    /* Remount read-write, then back while a file is open for writing. */
    CHECK_OK(mnt("/tm/a", MGC | REMOUNT, 0));
    long fd = open(P("/tm/a/f"), O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    CHECK_ERR(mnt("/tm/a", MGC | REMOUNT | RDONLY, 0), EBUSY);
    CHECK_ERR(umount(P("/tm/a")), EBUSY);  /* the open file */
    close_fd(fd);
    CHECK_OK(mnt("/tm/a", MGC | REMOUNT | RDONLY, 0));
    CHECK_ERR(unlink(P("/tm/a/f")), EROFS);
    CHECK_ERR(mnt("/tm/a", MGC | REMOUNT, "refuse"), EINVAL); /* the file system says no */
    CHECK_ERR(make_file("/tm/a/g"), EROFS);
    CHECK_OK(mnt("/tm/a", MGC | REMOUNT, "fine"));
    CHECK_OK(unlink(P("/tm/a/f")));
    CHECK_ERR(mnt("/tm", MGC | REMOUNT, 0), EINVAL);  /* not a mounted root */
    CHECK_ERR(mnt("/tm/none", MGC | REMOUNT, 0), ENOENT);

    /* A busy working directory; then the no-device flag. */
    CHECK_OK(chdir(P("/tm/a")));
    CHECK_ERR(umount(P("/tm/a")), EBUSY);
    CHECK_ERR(umount2(P("/tm/a"), 1), EBUSY); /* forcing does not take it away */
    CHECK_OK(chdir(P("/")));
    CHECK_OK(umount2(P("/tm/a"), 0));
    CHECK_OK(mnt("/tm/a", MGC | NODEV | NOSUID | NOEXEC, 0));
    CHECK_OK(mknod(P("/tm/a/null"), S_IFCHR | 0666, 0x0103));
    CHECK_ERR(open(P("/tm/a/null"), O_RDONLY, 0), EACCES);
    CHECK_OK(make_file("/tm/a/f")); /* regular files are fine */
    CHECK_OK(unlink(P("/tm/a/f")));
    CHECK_OK(unlink(P("/tm/a/null")));
    CHECK_OK(umount(P("/tm/a")));

    /* Options reach the file system; a refused mount leaves nothing. */
    CHECK_ERR(mnt("/tm/a", MGC, "fail"), EINVAL);
    CHECK_EQ(dev_of("/tm/a"), root_dev);

    /* The other errors. */
    CHECK_ERR(mnt("/tm/file", MGC, 0), ENOTDIR);
    CHECK_ERR(mnt("/tm/none", MGC, 0), ENOENT);
    CHECK_ERR(mnt("/tm/file/x", MGC, 0), ENOTDIR);
    CHECK_ERR(mount(P("none"), P("/tm/a"), P("nosuchfs"), MGC, 0), ENODEV);
    CHECK_ERR(mount(P("none"), P("/tm/a"), 0, MGC, 0), EINVAL);
    CHECK_ERR(mount(P("none"), P("/tm/a"), 0x10, MGC, 0), EFAULT);
    CHECK_ERR(mount(P("none"), P("/tm/a"), 0x80000000, MGC, 0), EFAULT);
    CHECK_ERR(mount(P("none"), P("/tm/a"), P("testfs"), MGC, 0x10), EFAULT);
    CHECK_ERR(mount(P("none"), 0x10, P("testfs"), MGC, 0), EFAULT);
    /* The type and options are taken up to the end of their area: a type
     * name that runs into an unmapped page ends there, and a page of text
     * without a NUL is cut, never read past. */
    long area = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(area != -1);
    if (area != -1) {
        CHECK_OK(munmap(area + 4096, 4096));
        char* end = (char*)area + 4096;
        const char* name = "testfs";
        for (int i = 0; i < 6; i++)
            end[i - 6] = name[i];
        CHECK_OK(mount(P("none"), P("/tm/a"), P(end - 6), MGC, P(end - 4)));
        CHECK_OK(umount(P("/tm/a")));
        for (int i = 0; i < 4096; i++)
            ((char*)area)[i] = 'x';
        CHECK_ERR(mount(P("none"), P("/tm/a"), area, MGC, 0), ENODEV);
        CHECK_OK(mount(P("none"), P("/tm/a"), P("testfs"), MGC, area));
        CHECK_OK(umount(P("/tm/a")));
        munmap(area, 4096);
    }

    /* The same at the top of the stack, where the argument strings lie:
     * the area ends at the top of user space and the copy still succeeds. */
    {
        static const char tail[] = "testfs\0ro";
        char* top = (char*)0x80000000UL - sizeof tail;
        char saved[sizeof tail];
        for (unsigned i = 0; i < sizeof tail; i++) {
            saved[i] = top[i];
            top[i] = tail[i];
        }
        long r = err_of(mount(P("none"), P("/tm/a"), P(top), MGC, P(top + 7)));
        for (unsigned i = 0; i < sizeof tail; i++)
            top[i] = saved[i];
        CHECK_EQ(r, 0);
        if (r == 0)
            CHECK_OK(umount(P("/tm/a")));
    }

    /* A type on a device: the device must be a block node. */
    CHECK_ERR(mount(P("/tm/file"), P("/tm/a"), P("testdevfs"), MGC, 0), ENOTBLK);
    CHECK_ERR(mount(P("/tm"), P("/tm/a"), P("testdevfs"), MGC, 0), ENOTBLK);
    CHECK_ERR(mount(P("/tm/nodisk"), P("/tm/a"), P("testdevfs"), MGC, 0), ENOENT);
    /* The memory disk's scratch unit (60:64): mounted once, busy after that. */
    CHECK_OK(mknod(P("/tm/disk"), S_IFBLK | 0600, 0x3c40));
    CHECK_OK(mount(P("/tm/disk"), P("/tm/a"), P("testdevfs"), MGC | RDONLY, 0));
    CHECK_EQ(dev_of("/tm/a"), 0x3c40);
    CHECK_ERR(make_file("/tm/a/f"), EROFS);
    CHECK_ERR(mount(P("/tm/disk"), P("/tm/b"), P("testdevfs"), MGC, 0), EBUSY);
    CHECK_EQ(dev_of("/tm/b"), root_dev);
    CHECK_OK(umount(P("/tm/disk")));
    CHECK_ERR(umount(P("/tm/disk")), ENOENT);
    CHECK_OK(mount(P("/tm/disk"), P("/tm/b"), P("testdevfs"), MGC, 0));
    CHECK_OK(umount(P("/tm/b")));
    CHECK_OK(unlink(P("/tm/disk")));
    CHECK_OK(mnt("/tm/b", MGC | NODEV, 0));
    CHECK_OK(mknod(P("/tm/b/disk"), S_IFBLK | 0600, 0x0300));
    CHECK_ERR(mount(P("/tm/b/disk"), P("/tm/a"), P("testdevfs"), MGC, 0), EACCES);
    CHECK_ERR(umount(P("/tm/b/disk")), EACCES);
    CHECK_OK(unlink(P("/tm/b/disk")));
    CHECK_OK(umount(P("/tm/b")));

    /* A block node's device is what umount looks for; majors from 255 up do not exist. */
    CHECK_OK(mknod(P("/tm/big"), S_IFBLK | 0600, 0xff00));
    CHECK_ERR(umount(P("/tm/big")), ENXIO);
    CHECK_OK(unlink(P("/tm/big")));
    CHECK_OK(mknod(P("/tm/unmounted"), S_IFBLK | 0600, 0x0307));
    CHECK_ERR(umount(P("/tm/unmounted")), ENOENT);
    CHECK_OK(unlink(P("/tm/unmounted")));

    CHECK_ERR(umount(P("/tm/none")), ENOENT);
    CHECK_ERR(umount(P("/tm/a")), EINVAL);   /* not mounted */
    CHECK_ERR(umount(P("/tm/file")), EINVAL);
    CHECK_ERR(umount(0x10), EFAULT);

    CHECK_OK(mnt("/tm/a", MGC, 0));
    run_as_user(not_root);
    CHECK_OK(umount(P("/tm/a")));

    /* The same directory mounted on twice in a row stacks nothing. */
    CHECK_OK(mnt("/tm/b", MGC, 0));
    CHECK_ERR(mnt("/tm/b", MGC, 0), EBUSY);
    CHECK_OK(umount(P("/tm/b")));
    CHECK_ERR(umount(P("/tm/b")), EINVAL);

    /* Speed: a mount and unmount pair of an empty instance. */
    unsigned long best = ~0ul;
    for (int r = 0; r < 5; r++) {
        unsigned long t = test_clock();
        mnt("/tm/a", MGC, 0);
        umount(P("/tm/a"));
        unsigned long d = test_clock_since(t);
        if (d < best)
            best = d;
    }
    CHECK_EQ(dev_of("/tm/a"), root_dev);
    printf("speed: mount and umount of an empty testfs %lu instructions\n", best);

    CHECK_OK(rmdir(P("/tm/a")));
    CHECK_OK(rmdir(P("/tm/b")));
    CHECK_OK(unlink(P("/tm/file")));
    CHECK_OK(rmdir(P("/tm")));
    return test_result();
}
