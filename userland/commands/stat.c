/* /bin/stat FILE...: what lstat says of each file. */
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

/* Prints a block of lines for each argument from one lstat record, with kind() naming the file
   type. A name that fails is reported on standard error and makes the final status 1, but the
   remaining names are still handled. */
static const char* kind(unsigned mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "regular file";
    case S_IFDIR:
        return "directory";
    case S_IFLNK:
        return "symbolic link";
    case S_IFCHR:
        return "character device";
    case S_IFBLK:
        return "block device";
    case S_IFIFO:
        return "fifo";
    case S_IFSOCK:
        return "socket";
    }
    return "unknown";
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        dprintf(2, "usage: stat FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        struct stat_record st;
        /* A symbolic link is described itself, not its target. */
        if (lstat((long)argv[i], (long)&st) < 0) {
            dprintf(2, "stat: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        char mode[11], date[20];
        mode_text(st.st_mode, mode);
        printf("  File: %s\n  Size: %u  Blocks: %u  IO Block: %u  %s\n", argv[i], st.st_size, st.st_blocks,
               st.st_blksize, kind(st.st_mode));
        /* Device numbers keep the minor in the low 8 bits: 0x801 prints as 8,1. */
        printf("Device: %u,%u  Inode: %u  Links: %u", st.st_dev >> 8, st.st_dev & 0xff, st.st_ino, st.st_nlink);
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            printf("  Device type: %u,%u", st.st_rdev >> 8, st.st_rdev & 0xff);
        /* The mask drops the type bits but keeps setuid, setgid and sticky: 0100644 prints as
           0644. */
        printf("\nAccess: (%04o/%s)  Uid: %u  Gid: %u\n", st.st_mode & 07777, mode, st.st_uid, st.st_gid);
        date_text(st.st_atime, date);
        printf("Access: %s\n", date);
        date_text(st.st_mtime, date);
        printf("Modify: %s\n", date);
        date_text(st.st_ctime, date);
        printf("Change: %s\n", date);
    }
    return status;
}
