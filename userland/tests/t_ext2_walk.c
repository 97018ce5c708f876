/* Walks damaged ext2 volumes: the IDE disk of the ext2 corruption runs
 * (tests/boot/make_ext2_mutants.py) holds each volume twice, on logical
 * partitions hdaN (N odd, from 5) and hdaN+1. The first copy is mounted
 * read-only and walked: every directory read to its end, every name
 * lstat'ed, every file read (up to 1 MB), every link read and followed.
 * The second copy is mounted read-write, walked the same way, and then
 * written: three of its files unlinked, one truncated, two written, a
 * directory and a link renamed, an empty directory removed, a new directory with files across the indirect boundary, a
 * rename, links and an unlink, and in every directory the walk saw a file
 * and a directory made and removed again. Whatever the volume holds the
 * program must come to its end; every failure is a return value it prints.
 * check_ext2_mutants.py judges the log lines and the disk afterwards. With
 * no disk the program walks nothing and passes. The walk itself is the
 * test library's (tamro_walk.h). */
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>
#include <tamro_walk.h>

#define P(s) ((long)(s))
#define MNT "/fzm"

static void write_volume(void)
{
    /* first the files whose maps the damage may have hit: their blocks
     * freed, then taken again by the new files */
    static const char* const unlinked[] = {MNT "/five.bin", MNT "/ind.bin", MNT "/big.bin"};
    for (unsigned i = 0; i < sizeof unlinked / sizeof unlinked[0]; i++) {
        walk_doom(unlinked[i]);
        walk_note(walk_err(unlink(P(unlinked[i]))), "unlink", unlinked[i]);
    }
    walk_doom(MNT "/sub/deeper/leaf.txt");
    walk_note(walk_err(truncate(P(MNT "/sub/deeper/leaf.txt"), 100)), "truncate", MNT "/sub/deeper/leaf.txt");
    walk_note(walk_err(rmdir(P(MNT "/sub/deeper/empty"))), "rmdir", MNT "/sub/deeper/empty");
    /* the volume's own files written through their maps: appended to, and
     * one extended past a hole into the double indirect range */
    walk_doom(MNT "/hello.txt");
    long fd = walk_err(open(P(MNT "/hello.txt"), O_WRONLY | O_APPEND, 0));
    walk_note(fd, "open", MNT "/hello.txt");
    if (fd >= 0) {
        memset(walk_buf, 'h', 3000);
        walk_note(walk_err(write(fd, walk_buf, 3000)), "append", MNT "/hello.txt");
        close_fd(fd);
    }
    walk_doom(MNT "/sub/inner.txt");
    fd = walk_err(open(P(MNT "/sub/inner.txt"), O_WRONLY, 0));
    walk_note(fd, "open", MNT "/sub/inner.txt");
    if (fd >= 0) {
        if (walk_err(lseek(fd, 300 * 1024, 0)) == 300 * 1024)
            walk_note(walk_err(write(fd, walk_buf, 2000)), "write", MNT "/sub/inner.txt");
        close_fd(fd);
    }
    /* names moved between damaged directories: a directory's ".." is
     * rewritten */
    walk_note(walk_err(rename(P(MNT "/sub/deeper"), P(MNT "/deeper_moved"))), "rename", MNT "/sub/deeper");
    walk_note(walk_err(rename(P(MNT "/fast"), P(MNT "/many/fast_moved"))), "rename", MNT "/fast");
    walk_note(walk_err(mkdir(P(MNT "/fz_new"), 0755)), "mkdir", MNT "/fz_new");
    walk_write_file(MNT "/fz_new/small", 3000, 1);
    walk_write_file(MNT "/fz_new/indirect", 14 * 1024 + 100, 2);
    walk_write_file(MNT "/fz_new/gone", 6000, 3);
    walk_note(walk_err(rename(P(MNT "/fz_new/indirect"), P(MNT "/fz_new/moved"))), "rename", MNT "/fz_new/indirect");
    walk_note(walk_err(symlink(P("small"), P(MNT "/fz_new/fast"))), "symlink", MNT "/fz_new/fast");
    walk_note(walk_err(link(P(MNT "/fz_new/small"), P(MNT "/fz_new/hard"))), "link", MNT "/fz_new/hard");
    walk_note(walk_err(unlink(P(MNT "/fz_new/gone"))), "unlink", MNT "/fz_new/gone");
}

int main(void)
{
    static const struct walk_type type = {"ext2", "/fzdev", MNT, "fz_e", write_volume};
    return walk_volumes(&type);
}
