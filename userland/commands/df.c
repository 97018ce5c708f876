/* /bin/df [DIR...]: blocks (of 1 KB) and use of each mounted file system,
 * or of those holding DIR. */
#include <abi/statfs.h>
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

/* Prints one line of the table, or an error and status 1. main passes "-" as device when the user
   named the directory, since no mount entry was looked up. */
static int show(const char* device, const char* dir)
{
    struct statfs_record s;
    if (statfs((long)dir, (long)&s) < 0) {
        dprintf(2, "df: %s: %s\n", dir, strerror(errno));
        return 1;
    }
    /* Counts in half-KB units first, so 512-byte blocks do not round to 0: with them k is 1 and
       1000 blocks make 500 KB; with 4096, k is 8 and they make 4000. */
    unsigned long k = (unsigned long)s.f_bsize / 512;
    unsigned long total = (unsigned long)s.f_blocks * k / 2, free = (unsigned long)s.f_bfree * k / 2;
    unsigned long avail = (unsigned long)s.f_bavail * k / 2, used = total - free;
    unsigned long part = used + avail;
    /* The share is rounded up, so 1 used of 1000 shows 1%; an empty file system shows 0 without
       dividing by it. */
    printf("%-16s %9lu %9lu %9lu %3lu%% %s\n", device, total, used, avail,
           part ? (used * 100 + part - 1) / part : 0, dir);
    return 0;
}

int main(int argc, char** argv)
{
    printf("Filesystem       1K-blocks      Used Available Use%% Mounted on\n");
    int status = 0;
    if (argc > 1) {
        for (int i = 1; i < argc; i++)
            status |= show("-", argv[i]);
        return status;
    }
    struct mount_entry m[MAX_MOUNTS];
    int n = read_mounts(m);
    if (n < 0) {
        dprintf(2, "df: /proc/mounts: %s\n", strerror(errno));
        return 1;
    }
    for (int k = 0; k < n; k++)
        if (strcmp(m[k].type, "proc")) /* only what holds blocks */
            status |= show(m[k].device, m[k].dir);
    return status;
}
