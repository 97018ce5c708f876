/* Helpers of the everyday commands (tamro_cmd.h). */
#include <abi/utsname.h>
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>

/* The system call wrappers take pointers as long. */
#define P(x) ((long)(x))

/* Returns the number of entries, or -1 when the table cannot be read. The strings in the entries
   point into the static text, so the next call overwrites them; the caller provides room for
   MAX_MOUNTS entries. */
int read_mounts(struct mount_entry* entries)
{
    static char text[2048];
    long fd = open(P("/proc/mounts"), O_RDONLY, 0);
    if (fd < 0)
        return -1;
    long len = read((int)fd, text, sizeof text - 1);
    close_fd(fd);
    if (len < 0)
        return -1;
    text[len] = 0;
    /* DEVICE DIR TYPE OPTIONS 0 0 */
    int n = 0;
    for (char* line = text; *line && n < MAX_MOUNTS;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        /* Each blank found is turned into a null that ends the field before it. "/dev/root / ext2
           rw 0 0" gives four fields, and f[4] holds "0 0"; that fifth split is what ends the
           options. A line with fewer than four fields is passed over. */
        char* f[5] = {line, 0, 0, 0, 0};
        for (int i = 1; i < 5 && f[i - 1]; i++)
            if ((f[i] = strchr(f[i - 1], ' ')))
                *f[i]++ = 0;
        if (f[3]) {
            struct mount_entry e = {f[0], f[1], f[2], f[3]};
            entries[n++] = e;
        }
        if (!end)
            break;
        line = end + 1;
    }
    return n;
}

/* Leaves the volumes ready for the machine to stop. A failed umount is reported and the rest go
   on. When the mount table cannot be read, n is -1, so nothing is unmounted and the root is
   remounted as ext2. */
void prepare_shutdown(const char* who)
{
    struct mount_entry m[MAX_MOUNTS];
    int n = read_mounts(m);
    const char* root_type = "ext2";
    for (int i = 0; i < n; i++)
        if (!strcmp(m[i].dir, "/"))
            root_type = m[i].type; /* the call wants one, even to remount */
    /* Written out before the unmounting, so that the data is on its way to disk even where an
       umount then fails. */
    sync();
    /* Newest first; the root stays, to be remounted. */
    while (n-- > 0)
        if (strcmp(m[n].dir, "/") && umount(P(m[n].dir)) < 0)
            dprintf(2, "%s: umount %s: %s\n", who, m[n].dir, strerror(errno));
    sync();
    if (mount(P("/dev/root"), P("/"), P(root_type), MS_MGC_VAL | MS_REMOUNT | MS_RDONLY, 0) < 0)
        dprintf(2, "%s: remount / read-only: %s (written back, not clean)\n", who, strerror(errno));
    sync(); /* the super block the remount marked clean */
}

/* Returns only on failure: 2 for wrong usage, 1 when reboot came back. With -f the volumes are
   neither synced nor unmounted first. */
int stop_machine(int argc, char** argv, const char* who, unsigned command)
{
    if (argc > 2 || (argc == 2 && strcmp(argv[1], "-f"))) {
        dprintf(2, "usage: %s [-f]\n", who);
        return 2;
    }
    if (argc == 1)
        prepare_shutdown(who);
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, command);
    dprintf(2, "%s: %s\n", who, strerror(errno));
    return 1;
}

/* Takes "-n 20" or "-20" at argv[*i] and moves *i past it; without either the count is 10. The
   result is -1 for a malformed number or when another option follows. A lone "-" is left as an
   operand. */
long line_count_option(int argc, char** argv, int* i)
{
    const char* n = 0;
    if (*i < argc && !strcmp(argv[*i], "-n") && *i + 1 < argc) {
        n = argv[*i + 1];
        *i += 2;
    } else if (*i < argc && argv[*i][0] == '-' && argv[*i][1] >= '0' && argv[*i][1] <= '9') {
        n = argv[(*i)++] + 1;
    }
    long lines = n ? parse_unsigned(n) : 10;
    if (*i < argc && argv[*i][0] == '-' && argv[*i][1])
        return -1; /* another option */
    return lines;
}

void mode_text(unsigned mode, char* out)
{
    static const char kinds[] = "?pc?d?b?-?l?s???";
    /* The file type is the top four bits: 0100644 >> 12 is 8, the '-' of a regular file, and
       040755 gives 4, 'd'. out needs 11 bytes. */
    out[0] = kinds[(mode >> 12) & 15];
    static const char rwx[] = "rwxrwxrwx";
    for (int i = 0; i < 9; i++)
        out[1 + i] = mode & (0400u >> i) ? rwx[i] : '-';
    /* The special bits share the place of the execute bits, so the letter's case tells whether
       execute is set too: 04755 reads "rwsr-xr-x", 04644 reads "rwSr--r--". */
    if (mode & S_ISUID)
        out[3] = mode & 0100 ? 's' : 'S';
    if (mode & S_ISGID)
        out[6] = mode & 0010 ? 's' : 'S';
    if (mode & S_ISVTX)
        out[9] = mode & 0001 ? 't' : 'T';
    out[10] = 0;
}

/* Writes the last two digits only, which lets date_text pass the whole year for its second half:
   1970 gives "70". */
static void two(char* out, long v)
{
    out[0] = (char)('0' + v / 10 % 10);
    out[1] = (char)('0' + v % 10);
}

/* Writes "YYYY-MM-DD HH:MM:SS" in UTC, 20 bytes with the null. */
void date_text(long seconds, char* out)
{
    unsigned long t = (unsigned long)seconds;
    long days = (long)(t / 86400), rest = (long)(t % 86400);
    /* Days to a civil date, years counted from 1 March 0000. */
    long z = days + 719468, era = z / 146097;
    /* An era is 400 years, 146097 days. For day 0 of the clock z is 719468, era 4 and doe 135080;
       that leads to yoe 369 and doy 306, mp 10 and day 1, which is 1 January 1970. */
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    /* Months count from March as 0, which puts the leap day at the end of the year. January and
       February are thus 10 and 11 and belong to the next civil year, hence the 1 added to year
       below. */
    long mp = (5 * doy + 2) / 153;
    long day = doy - (153 * mp + 2) / 5 + 1;
    long month = mp < 10 ? mp + 3 : mp - 9;
    long year = yoe + era * 400 + (month <= 2);
    two(out, year / 100);
    two(out + 2, year);
    out[4] = '-';
    two(out + 5, month);
    out[7] = '-';
    two(out + 8, day);
    out[10] = ' ';
    two(out + 11, rest / 3600);
    out[13] = ':';
    two(out + 14, rest / 60 % 60);
    out[16] = ':';
    two(out + 17, rest % 60);
    out[19] = 0;
}

long parse_unsigned(const char* s)
{
    const char* end;
    /* Refuses the empty string and also a sign, which strtol10 would accept. */
    if (*s < '0' || *s > '9')
        return -1;
    long v = strtol10(s, &end);
    return *end ? -1 : v;
}

/* A path that ends in a slash comes back whole, so "/" stays "/". The result points into path. */
const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash && slash[1] ? slash + 1 : path;
}

int join_path(char* out, size_t size, const char* dir, const char* name)
{
    size_t dl = strlen(dir), nl = strlen(name);
    int slash = dl && dir[dl - 1] != '/';
    /* The 1 is for the terminator. The test precedes any copying, so out is untouched on -1. "/"
       and "etc" give "/etc" without a second slash, and an empty dir gives the bare name. */
    if (dl + slash + nl + 1 > size)
        return -1;
    memcpy(out, dir, dl);
    if (slash)
        out[dl++] = '/';
    memcpy(out + dl, name, nl + 1);
    return 0;
}

char* strrchr(const char* s, int c)
{
    const char* last = 0;
    for (;; s++) {
        if (*s == (char)c)
            last = s;
        if (!*s)
            return (char*)last;
    }
}
