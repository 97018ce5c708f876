/* Path lookup and the name calls through the real VFS on the test image's
 * in-memory file system: every call's result and error, symbolic links up
 * to and past the nesting limit, the length limits, rename's cases, ".."
 * at roots, mount crossing, and bad paths. Works in /tn. */
#include <abi/mman.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_test.h>

#define P(s) ((long)(s))

/* The result of a call that must fail, as a negative error number. */
static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

#define CHECK_ERR(call, e) CHECK_EQ(err_of(call), -(e))
#define CHECK_OK(call) CHECK_EQ(err_of(call), 0)

/* 0 when path opens with flags (the descriptor is closed again), else
 * the negative error. */
static long try_open(const char* path, long flags)
{
    long fd = open(P(path), flags, 0644);
    if (fd < 0)
        return -errno;
    close_fd(fd);
    return 0;
}

static int exists(const char* path)
{
    return access(P(path), 0) == 0;
}

static void make_file(const char* path, int mode)
{
    long fd = open(P(path), O_CREAT | O_WRONLY, mode);
    CHECK(fd >= 0);
    if (fd >= 0)
        CHECK_OK(close_fd(fd));
}

static int same(const char* a, const char* b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

static char cwd[256];
static const char* getcwd_text(void)
{
    if (getcwd(P(cwd), sizeof cwd) < 0)
        return "(getcwd failed)";
    return cwd;
}

static void basic_errors(void)
{
    CHECK_OK(mkdir(P("a"), 0755));
    CHECK_ERR(mkdir(P("a"), 0755), 17);             /* EEXIST */
    CHECK_OK(mkdir(P("b/"), 0755));                 /* a missing name with "/" */
    make_file("f", 0644);
    CHECK_ERR(mkdir(P("f/x"), 0755), 20);           /* ENOTDIR */
    CHECK_ERR(open(P("f/"), O_RDONLY, 0), 20);      /* a trailing slash wants a directory */
    CHECK_ERR(open(P("a"), O_WRONLY, 0), 21);       /* EISDIR */
    CHECK_ERR(open(P("a"), O_RDWR, 0), 21);
    long fd = open(P("a"), O_RDONLY, 0);
    CHECK(fd >= 0);
    close_fd(fd);
    CHECK_ERR(open(P("nope/x"), O_RDONLY, 0), 2);   /* ENOENT */
    CHECK_ERR(open(P("nope"), O_RDONLY, 0), 2);
    CHECK_ERR(open(P(""), O_RDONLY, 0), 2);         /* the empty path */
    CHECK_EQ(try_open("a", O_RDONLY | O_DIRECTORY), 0);
    CHECK_ERR(open(P("f"), O_RDONLY | O_DIRECTORY, 0), 20);
    CHECK_ERR(open(P("f"), O_CREAT | O_EXCL | O_WRONLY, 0644), 17);
    CHECK_ERR(unlink(P("a")), 21);                  /* EISDIR */
    CHECK_ERR(rmdir(P("f")), 20);                   /* ENOTDIR */
    CHECK_ERR(unlink(P("nope")), 2);
    CHECK_ERR(rmdir(P("nope")), 2);
    CHECK_ERR(rmdir(P("/")), 2);                    /* a root is nobody's child */

    /* Empty components and "." collapse. */
    CHECK_OK(access(P("a//.//"), 0));
    CHECK_OK(access(P("./a/../f"), 0));
    CHECK_ERR(access(P("f/."), 0), 20);

    /* mknod: types, and a directory mode refused. */
    CHECK_OK(mknod(P("fifo"), S_IFIFO | 0644, 0));
    CHECK_OK(mknod(P("cdev"), S_IFCHR | 0644, 0x0101));
    CHECK_OK(mknod(P("reg"), 0644, 0));
    CHECK_ERR(mknod(P("d2"), S_IFDIR | 0755, 0), 1);
    CHECK_ERR(mknod(P("odd"), 0x3000 | 0644, 0), 22);
    CHECK_ERR(mknod(P("fifo"), S_IFIFO | 0644, 0), 17);

    /* link: a second name, refusals. */
    CHECK_OK(link(P("f"), P("g")));
    CHECK_ERR(link(P("f"), P("g")), 17);
    CHECK_ERR(link(P("a"), P("h")), 1);             /* directories get no links */
    CHECK_ERR(link(P("nope"), P("h")), 2);
    CHECK_ERR(link(P("f"), P("/mnt/f")), 18);       /* EXDEV */
    CHECK_ERR(rename(P("f"), P("/mnt/f")), 18);
    CHECK_OK(unlink(P("g")));
    CHECK(!exists("g") && exists("f"));
}

static void symlinks(void)
{
    CHECK_OK(symlink(P("f"), P("s")));
    CHECK_ERR(symlink(P("f"), P("s")), 17);
    long fd = open(P("s"), O_RDONLY, 0);
    CHECK(fd >= 0);
    close_fd(fd);
    CHECK_ERR(open(P("s"), O_RDONLY | O_NOFOLLOW, 0), 90);     /* ELOOP */
    CHECK_ERR(open(P("s"), O_CREAT | O_EXCL | O_WRONLY, 0644), 17); /* the link is not followed */

    /* A dangling link: ENOENT, and O_CREAT creates its target. */
    CHECK_OK(symlink(P("target"), P("dl")));
    CHECK_ERR(open(P("dl"), O_RDONLY, 0), 2);
    CHECK_ERR(access(P("dl"), 0), 2);
    fd = open(P("dl"), O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    close_fd(fd);
    CHECK(exists("target"));

    /* A link to a directory in the middle of a path. */
    CHECK_OK(symlink(P("a"), P("sa")));
    make_file("a/in", 0644);
    CHECK(exists("sa/in"));
    CHECK(exists("sa/"));
    CHECK_ERR(access(P("s/"), 0), 20);              /* a link to a file is no directory */

    /* Absolute links resolve from the root, relative ones from the link's
     * directory. */
    CHECK_OK(symlink(P("/tn/f"), P("a/abs")));
    CHECK_OK(symlink(P("../f"), P("a/rel")));
    CHECK(exists("a/abs") && exists("a/rel"));

    /* Chains: link k names link k-1, link 1 names "f". 32 nested links
     * resolve; the 33rd is met at nesting depth 32. */
    char name[8], prev[8];
    for (int k = 1; k <= 34; k++) {
        name[0] = 'L';
        name[1] = '0' + k / 10;
        name[2] = '0' + k % 10;
        name[3] = 0;
        const char* to = "f";
        if (k > 1) {
            prev[0] = 'L';
            prev[1] = '0' + (k - 1) / 10;
            prev[2] = '0' + (k - 1) % 10;
            prev[3] = 0;
            to = prev;
        }
        CHECK_OK(symlink(P(to), P(name)));
    }
    CHECK_OK(access(P("L31"), 0));
    CHECK_OK(access(P("L32"), 0));
    CHECK_ERR(access(P("L33"), 0), 90);
    CHECK_ERR(open(P("L34"), O_RDONLY, 0), 90);
    CHECK_OK(symlink(P("loop"), P("loop")));
    CHECK_ERR(access(P("loop"), 0), 90);
    /* Links are counted by nesting, not in total: "sa" and then 32 nested
     * ones pass. */
    CHECK_OK(symlink(P("../L31"), P("a/via")));
    CHECK_OK(access(P("sa/via"), 0));
    /* unlink removes the link, not its target. */
    CHECK_OK(unlink(P("s")));
    CHECK(exists("f") && !exists("s"));
}

static char longpath[4200];

static void length_limits(void)
{
    /* "./" 2047 times then "f": 4095 characters, the most a path holds. */
    int n = 0;
    for (int i = 0; i < 2047; i++) {
        longpath[n++] = '.';
        longpath[n++] = '/';
    }
    longpath[n++] = 'f';
    longpath[n] = 0;
    CHECK_EQ(n, 4095);
    CHECK_OK(access(P(longpath), 0));
    /* One more character: no NUL within the page. */
    longpath[n++] = 'x';
    longpath[n] = 0;
    CHECK_ERR(access(P(longpath), 0), 78);          /* ENAMETOOLONG */
    CHECK_ERR(mkdir(P(longpath), 0755), 78);

    /* A component at and past the file system's name limit (255). */
    for (int i = 0; i < 256; i++)
        longpath[i] = 'n';
    longpath[255] = 0;
    CHECK_OK(mkdir(P(longpath), 0755));
    CHECK(exists(longpath));
    longpath[255] = 'n';
    longpath[256] = 0;
    CHECK_ERR(mkdir(P(longpath), 0755), 78);
    CHECK_ERR(access(P(longpath), 0), 78);
}

static void bad_paths(void)
{
    CHECK_ERR(mkdir(0x10, 0755), 14);               /* EFAULT */
    CHECK_ERR(mkdir(0x80001000L, 0755), 14);        /* kernel memory */
    CHECK_ERR(open(0, O_RDONLY, 0), 14);
    CHECK_ERR(rename(P("f"), 0x10), 14);
    CHECK(exists("f"));

    /* A name running into an unmapped page: EFAULT, and nothing made. */
    long a = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(a != -1);
    if (a == -1)
        return;
    CHECK_OK(munmap(a + 4096, 4096));
    char* end = (char*)a + 4096;
    end[-3] = 'x';
    end[-2] = 'y';
    end[-1] = 'z';
    CHECK_ERR(mkdir(P(end - 3), 0755), 14);
    CHECK_ERR(open(P(end - 3), O_CREAT | O_WRONLY, 0644), 14);
    CHECK_ERR(symlink(P("f"), P(end - 3)), 14);
    CHECK_ERR(symlink(P(end - 3), P("xyz")), 14);
    CHECK(!exists("xyz"));
    end[-1] = 0;                                    /* now it ends in time */
    CHECK_OK(mkdir(P(end - 3), 0755));
    CHECK(exists("xy"));
    munmap(a, 4096);

    /* A name at the very end of user space: without a NUL before
     * 0x80000000 it runs into kernel space (a bad address); with one it
     * is an ordinary name. */
    char* top = (char*)0x7ffffffdL;
    char saved[3] = {top[0], top[1], top[2]};
    top[0] = 'q';
    top[1] = 'r';
    top[2] = 's';
    CHECK_ERR(mkdir(P(top), 0755), 14);
    CHECK(!exists("qrs"));
    top[2] = 0;
    CHECK_OK(mkdir(P(top), 0755));
    CHECK(exists("qr"));
    top[0] = saved[0];
    top[1] = saved[1];
    top[2] = saved[2];
}

static void renames(void)
{
    /* Over an existing file: the old name goes, the new one stays. */
    make_file("r1", 0644);
    make_file("r2", 0600);
    CHECK_OK(rename(P("r1"), P("r2")));
    CHECK(!exists("r1") && exists("r2"));
    /* Onto itself (another name of the same inode): nothing changes. */
    CHECK_OK(link(P("r2"), P("r3")));
    CHECK_OK(rename(P("r2"), P("r3")));
    CHECK(exists("r2") && exists("r3"));
    /* A directory over an empty directory. */
    CHECK_OK(mkdir(P("d1"), 0755));
    make_file("d1/x", 0644);
    CHECK_OK(mkdir(P("d2"), 0755));
    CHECK_OK(rename(P("d1"), P("d2")));
    CHECK(!exists("d1") && exists("d2/x"));
    /* Over a non-empty one, into its own subtree, across types. */
    CHECK_OK(mkdir(P("d3"), 0755));
    CHECK_ERR(rename(P("d3"), P("d2")), 93);        /* ENOTEMPTY */
    CHECK_ERR(rename(P("d2"), P("d2/sub")), 22);    /* EINVAL */
    CHECK_ERR(rename(P("d2"), P("d2/x/y")), 20);
    CHECK_ERR(rename(P("d3"), P("r2")), 20);        /* a directory onto a file */
    CHECK_ERR(rename(P("r2"), P("d3")), 21);        /* a file onto a directory */
    CHECK_ERR(rename(P("missing"), P("m2")), 2);
    /* A child onto its own parent names that directory twice. */
    CHECK_OK(mkdir(P("d2/e"), 0755));
    CHECK_ERR(rename(P("d2/e"), P("d2")), 93);
    /* A directory moves with its contents; ".." follows it. */
    CHECK_OK(rename(P("d2"), P("a/d2moved/")));
    CHECK(exists("a/d2moved/x") && !exists("d2"));
    CHECK_OK(chdir(P("a/d2moved/e")));
    CHECK_OK(access(P("../../../f"), 0));
    CHECK_OK(chdir(P("/tn")));
    /* rmdir: only empty directories. */
    CHECK_ERR(rmdir(P("a/d2moved")), 93);
    CHECK_OK(rmdir(P("d3")));
    CHECK(!exists("d3"));
}

static void dots_and_mounts(void)
{
    CHECK_OK(chdir(P("/")));
    CHECK_OK(chdir(P("..")));                       /* ".." at the root stays */
    CHECK(same(getcwd_text(), "/"));
    CHECK_OK(access(P("../../tn/f"), 0));
    /* ".." at a mounted root leads to the mount point's directory. */
    CHECK_OK(chdir(P("/mnt")));
    make_file("onmnt", 0644);
    CHECK(exists("/mnt/onmnt"));
    CHECK_OK(chdir(P("..")));
    CHECK(same(getcwd_text(), "/"));
    CHECK(exists("tn/f"));
    CHECK_OK(unlink(P("/mnt/onmnt")));
    CHECK_OK(chdir(P("/tn")));

    /* chroot: "/" and ".." stop at the new root (in a child, whose
     * directories are its own). */
    int pid = fork();
    if (pid == 0) {
        if (chroot(P("a")) != 0)
            _exit(2);
        if (chdir(P("/")) != 0 || chdir(P("..")) != 0 || chdir(P("../..")) != 0)
            _exit(3);
        if (!same(getcwd_text(), "/"))
            _exit(4);
        if (access(P("/in"), 0) != 0 || access(P("/../in"), 0) != 0)
            _exit(5);
        if (access(P("/tn"), 0) == 0)
            _exit(6);
        /* An absolute link now resolves inside the new root. */
        if (access(P("/abs"), 0) == 0)
            _exit(7);
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);
    CHECK(exists("/tn/f"));                          /* the parent's root is unchanged */
}

static void user_rights(void)
{
    /* Owner bits for the owner, group bits for the group, the rest for
     * everyone else; the first class that matches decides. */
    CHECK_EQ(try_open("p/own_r", O_RDONLY), 0);
    CHECK_ERR(open(P("p/own_r"), O_WRONLY, 0), 13);
    CHECK_ERR(open(P("p/grp_w"), O_RDONLY, 0), 13);
    CHECK_EQ(try_open("p/grp_w", O_WRONLY), 0);
    CHECK_EQ(try_open("p/oth_r", O_RDONLY), 0);
    CHECK_ERR(open(P("p/oth_r"), O_WRONLY, 0), 13);
    CHECK_ERR(open(P("p/own_none"), O_RDONLY, 0), 13); /* owner bits 0 though others may */
    CHECK_ERR(open(P("p/none"), O_RDONLY, 0), 13);
    CHECK_ERR(access(P("p/shut/x"), 0), 13);        /* no search right */
    CHECK_ERR(mkdir(P("p/ro_dir/x"), 0755), 13);    /* no write right */
    CHECK_ERR(open(P("p/ro_dir/new"), O_CREAT | O_WRONLY, 0644), 13);
    CHECK_ERR(open(P("p/none"), O_RDWR | O_WRONLY, 0), 13); /* mode 3 needs both */
    /* Sticky directory: only one's own names (or in one's own directory). */
    CHECK_ERR(unlink(P("st/rootfile")), 1);         /* EPERM */
    CHECK_ERR(rename(P("st/rootfile"), P("st/mine")), 1);
    make_file("st/userfile", 0644);
    CHECK_OK(rename(P("st/userfile"), P("st/userfile2")));
    CHECK_OK(unlink(P("st/userfile2")));
    CHECK(exists("st/rootfile"));
    CHECK_OK(unlink(P("own_st/rootfile")));         /* but all in one's own */
    /* Privileged calls. */
    CHECK_ERR(chroot(P("a")), 1);
    CHECK_ERR(mknod(P("st/cdev2"), S_IFCHR | 0644, 0x0101), 1);
    CHECK_OK(mknod(P("st/fifo2"), S_IFIFO | 0644, 0));
}

static void read_search_only(void)
{
    /* Capability 2 alone: reading any file and searching any directory. */
    CHECK_EQ(try_open("p/none", O_RDONLY), 0);
    CHECK_ERR(open(P("p/none"), O_WRONLY, 0), 13);
    CHECK_OK(access(P("p/shut/x"), 0));
    CHECK_ERR(mkdir(P("p/ro_dir/x"), 0755), 13);
}

static void rights(void)
{
    CHECK_OK(mkdir(P("p"), 0777));
    make_file("p/own_r", 0400);
    make_file("p/grp_w", 0020);
    make_file("p/oth_r", 0004);
    make_file("p/own_none", 0077);
    make_file("p/none", 0000);
    CHECK_OK(mkdir(P("p/shut"), 0700));
    make_file("p/shut/x", 0644);
    CHECK_OK(mkdir(P("p/ro_dir"), 0555));
    CHECK_OK(chown(P("p/own_r"), 1000, 0));
    CHECK_OK(chown(P("p/grp_w"), 0, 100));
    CHECK_OK(chown(P("p/own_none"), 1000, 100));
    CHECK_OK(mkdir(P("st"), 01777));
    make_file("st/rootfile", 0666);
    CHECK_OK(mkdir(P("own_st"), 01777));
    CHECK_OK(chown(P("own_st"), 1000, 100));
    make_file("own_st/rootfile", 0644);

    /* Root overrides the mode bits (capability 1), but not a read-only
     * mount. */
    long fd = open(P("p/none"), O_RDWR, 0);
    CHECK(fd >= 0);
    close_fd(fd);
    CHECK_OK(access(P("p/shut/x"), 0));
    run_as_user(user_rights);

    /* Only capability 2 in the effective set. */
    int pid = fork();
    if (pid == 0) {
        unsigned long hdr[2] = {0x19980330, 0};
        unsigned long data[3] = {1u << 2, 1u << 2, 0};
        /* Leaving fsuid 0 drops the file capabilities; then take back
         * capability 2 only. */
        if (setfsuid(1000) < 0 || capset(P(hdr), P(data)) != 0)
            _exit(2);
        test_failures = 0;
        read_search_only();
        _exit(test_failures ? 1 : 0);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void descriptor_calls(void)
{
    long statbuf[17];
    long bad[] = {-1, 5000, 0x7fffffffL};
    for (int i = 0; i < 3; i++) {
        CHECK_ERR(fchdir(bad[i]), 9);               /* EBADF */
        CHECK_ERR(fchmod(bad[i], 0644), 9);
        CHECK_ERR(fchown(bad[i], 0, 0), 9);
        CHECK_ERR(fstatfs(bad[i], P(statbuf)), 9);
        CHECK_ERR(ftruncate(bad[i], 0), 9);
    }
    long dir = open(P("/tn/a"), O_RDONLY, 0);
    long file = open(P("/tn/f"), O_RDONLY, 0);
    CHECK(dir >= 0 && file >= 0);
    CHECK_ERR(fchdir(file), 20);
    CHECK_OK(fchdir(dir));
    CHECK(exists("in"));                             /* now in /tn/a */
    CHECK_OK(fstatfs(file, P(statbuf)));
    CHECK_EQ(statbuf[0], 0x7e57f5);
    CHECK_ERR(fstatfs(file, 0x10), 14);
    CHECK_ERR(statfs(P("/nostat"), P(statbuf)), 89); /* ENOSYS */
    CHECK_ERR(ftruncate(file, 0), 13);               /* not open for writing */
    CHECK_OK(fchmod(file, 0600));
    CHECK_OK(fchown(file, 0, 0));
    close_fd(dir);
    close_fd(file);
    CHECK_OK(chdir(P("/tn")));
}

static void read_only_mount(void)
{
    long fd = open(P("/ro/f"), O_RDONLY, 0);
    CHECK(fd >= 0);
    close_fd(fd);
    CHECK_ERR(open(P("/ro/f"), O_WRONLY, 0), 30);   /* EROFS, even for root */
    CHECK_ERR(open(P("/ro/f"), O_RDONLY | O_TRUNC, 0), 30);
    CHECK_ERR(open(P("/ro/new"), O_CREAT | O_WRONLY, 0644), 30);
    CHECK_ERR(mkdir(P("/ro/d/x"), 0755), 30);
    CHECK_ERR(unlink(P("/ro/f")), 30);
    CHECK_ERR(rename(P("/ro/f"), P("/ro/g")), 30);
    CHECK_ERR(access(P("/ro/f"), 2), 30);
    CHECK_OK(access(P("/ro/f"), 4));
    CHECK_ERR(chmod(P("/ro/f"), 0600), 30);
    CHECK_ERR(chown(P("/ro/f"), 1, 1), 30);
    CHECK_ERR(truncate(P("/ro/f"), 0), 30);
    CHECK_ERR(utime(P("/ro/f"), 0), 30);
    CHECK(exists("/ro/f"));
}

int main(void)
{
    umask(0);
    CHECK_OK(mkdir(P("/tn"), 0777));
    CHECK_OK(chdir(P("/tn")));
    basic_errors();
    symlinks();
    length_limits();
    bad_paths();
    renames();
    dots_and_mounts();
    rights();
    descriptor_calls();
    read_only_mount();
    return test_result();
}
