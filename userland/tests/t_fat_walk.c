/* Walks damaged FAT volumes: the IDE disk of the FAT corruption runs
 * (tests/boot/make_fat_mutants.py) holds each volume twice, on logical
 * partitions hdaN (N odd, from 5) and hdaN+1. The first copy is mounted
 * "vfat" read-only and walked: every directory read to its end, every name
 * lstat'ed, every file read (up to 1 MB). The second copy is mounted
 * read-write, walked the same way, and then written: two of its files
 * unlinked, one truncated, one appended to, a directory and a file renamed
 * under long names, an empty directory removed, a new directory with files
 * of several clusters, a rename and an unlink, and in every directory the
 * walk saw a file and a directory made and removed again. Whatever the
 * volume holds the program must come to its end; every failure is a return
 * value it prints. check_fat_mutants.py judges the log lines and the disk
 * afterwards. With no disk the program walks nothing and passes. The walk
 * itself is the test library's (tamro_walk.h). */
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>
#include <tamro_walk.h>

#define P(s) ((long)(s))
#define MNT "/ffm"

static void append(const char* path, long n, int at_end)
{
    walk_doom(path);
    long fd = walk_err(open(P(path), O_WRONLY | (at_end ? O_APPEND : 0), 0));
    walk_note(fd, "open", path);
    if (fd < 0)
        return;
    memset(walk_buf, 'a', sizeof walk_buf);
    /* past the end through a seek: the gap is filled with zeros */
    if (!at_end && walk_err(lseek(fd, 20000, 0)) != 20000)
        walk_note(-1000, "lseek", path);
    walk_note(walk_err(write(fd, walk_buf, n)), "write", path);
    walk_note(walk_err(close_fd(fd)), "close", path);
}

static void write_volume(void)
{
    /* first the files whose chains the damage may have hit: their
     * clusters freed, then taken again by the new files */
    static const char* const unlinked[] = {MNT "/readme.txt", MNT "/big.bin"};
    for (unsigned i = 0; i < sizeof unlinked / sizeof unlinked[0]; i++) {
        walk_doom(unlinked[i]);
        walk_note(walk_err(unlink(P(unlinked[i]))), "unlink", unlinked[i]);
    }
    walk_doom(MNT "/Long File Name.text");
    walk_note(walk_err(truncate(P(MNT "/Long File Name.text"), 700)), "truncate", MNT "/Long File Name.text");
    walk_note(walk_err(rmdir(P(MNT "/dir1/empty dir"))), "rmdir", MNT "/dir1/empty dir");
    append(MNT "/dir1/sub dir/deep file with a long name.bin", 3000, 1);
    append(MNT "/MixedCase.Txt", 1500, 0);
    /* names moved between damaged directories: a directory's ".." is
     * rewritten */
    walk_note(walk_err(rename(P(MNT "/dir1/sub dir"), P(MNT "/Moved Sub Directory"))), "rename",
              MNT "/dir1/sub dir");
    walk_note(walk_err(rename(P(MNT "/UPPER.TXT"), P(MNT "/Many Files/a longer name for upper.txt"))), "rename",
              MNT "/UPPER.TXT");
    walk_note(walk_err(mkdir(P(MNT "/fz new dir"), 0755)), "mkdir", MNT "/fz new dir");
    walk_write_file(MNT "/fz new dir/small", 3000, 1);
    walk_write_file(MNT "/fz new dir/several clusters with a long name.dat", 14 * 1024 + 100, 2);
    walk_write_file(MNT "/fz new dir/gone", 6000, 3);
    walk_note(walk_err(rename(P(MNT "/fz new dir/several clusters with a long name.dat"),
                              P(MNT "/fz new dir/MOVED.DAT"))),
              "rename", MNT "/fz new dir/several clusters with a long name.dat");
    walk_note(walk_err(unlink(P(MNT "/fz new dir/gone"))), "unlink", MNT "/fz new dir/gone");
}

int main(void)
{
    static const struct walk_type type = {"vfat", "/ffdev", MNT, "fz entry with a long name", write_volume};
    return walk_volumes(&type);
}
