/* Helpers of the everyday commands (tamro_cmd.h). */
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>

#define P(x) ((long)(x))

void prepare_shutdown(const char* who)
{
    /* /proc/mounts lists in mount order: unmount from the end. */
    static char text[2048];
    char* points[32];
    const char* root_type = "ext2";
    int n = 0;
    long fd = open(P("/proc/mounts"), O_RDONLY, 0);
    long len = fd >= 0 ? read((int)fd, text, sizeof text - 1) : 0;
    if (fd >= 0)
        close_fd(fd);
    text[len > 0 ? len : 0] = 0;
    for (char* line = text; *line && n < 32;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        char* dir = strchr(line, ' ');
        char* type = dir ? strchr(++dir, ' ') : 0;
        if (type) {
            *type++ = 0;
            char* space = strchr(type, ' ');
            if (space)
                *space = 0;
            if (strcmp(dir, "/"))
                points[n++] = dir;
            else
                root_type = type; /* the call wants one, even to remount */
        }
        if (!end)
            break;
        line = end + 1;
    }
    sync();
    while (n--)
        if (umount(P(points[n])) < 0)
            dprintf(2, "%s: umount %s: %s\n", who, points[n], strerror(errno));
    sync();
    if (mount(P("/dev/root"), P("/"), P(root_type), MS_MGC_VAL | MS_REMOUNT | MS_RDONLY, 0) < 0)
        dprintf(2, "%s: remount / read-only: %s (written back, not clean)\n", who, strerror(errno));
    sync(); /* the super block the remount marked clean */
}

void mode_text(unsigned mode, char* out)
{
    static const char kinds[] = "?pc?d?b?-?l?s???";
    out[0] = kinds[(mode >> 12) & 15];
    static const char rwx[] = "rwxrwxrwx";
    for (int i = 0; i < 9; i++)
        out[1 + i] = mode & (0400u >> i) ? rwx[i] : '-';
    if (mode & S_ISUID)
        out[3] = mode & 0100 ? 's' : 'S';
    if (mode & S_ISGID)
        out[6] = mode & 0010 ? 's' : 'S';
    if (mode & S_ISVTX)
        out[9] = mode & 0001 ? 't' : 'T';
    out[10] = 0;
}

static void two(char* out, long v)
{
    out[0] = (char)('0' + v / 10 % 10);
    out[1] = (char)('0' + v % 10);
}

void date_text(long seconds, char* out)
{
    unsigned long t = (unsigned long)seconds;
    long days = (long)(t / 86400), rest = (long)(t % 86400);
    /* Days to a civil date, years counted from 1 March 0000. */
    long z = days + 719468, era = z / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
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
    if (*s < '0' || *s > '9')
        return -1;
    long v = strtol10(s, &end);
    return *end ? -1 : v;
}

const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash && slash[1] ? slash + 1 : path;
}

int join_path(char* out, size_t size, const char* dir, const char* name)
{
    size_t dl = strlen(dir), nl = strlen(name);
    int slash = dl && dir[dl - 1] != '/';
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
