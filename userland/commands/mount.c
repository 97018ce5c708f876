/* /bin/mount: the mounted file systems; mount [-r] [-t TYPE] [-o OPTIONS]
 * DEVICE DIR mounts one (TYPE by default ext2; OPTIONS joined by ',': ro,
 * rw, remount, nosuid, nodev, noexec, sync, and the rest passed to the
 * file system); mount -o remount[,ro|rw] DIR changes one (the call wants
 * a type then too, which it does not look at). */
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>

static const struct {
    const char* name;
    unsigned set, clear;
} flag_words[] = {
    {"ro", MS_RDONLY, 0},         {"rw", 0, MS_RDONLY},     {"remount", MS_REMOUNT, 0},
    {"nosuid", MS_NOSUID, 0},     {"nodev", MS_NODEV, 0},   {"noexec", MS_NOEXEC, 0},
    {"sync", MS_SYNCHRONOUS, 0},  {"defaults", 0, 0},
};

static int list(void)
{
    static char text[2048];
    long fd = open((long)"/proc/mounts", O_RDONLY, 0);
    if (fd < 0) {
        dprintf(2, "mount: /proc/mounts: %s\n", strerror(errno));
        return 1;
    }
    long n = read((int)fd, text, sizeof text - 1);
    close_fd(fd);
    text[n > 0 ? n : 0] = 0;
    /* DEVICE DIR TYPE OPTIONS 0 0 -> DEVICE on DIR type TYPE (OPTIONS) */
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        char* f[4] = {line, 0, 0, 0};
        for (int i = 1; i < 4 && f[i - 1]; i++)
            if ((f[i] = strchr(f[i - 1], ' ')))
                *f[i]++ = 0;
        if (f[3]) {
            char* tail = strchr(f[3], ' ');
            if (tail)
                *tail = 0;
            printf("%s on %s type %s (%s)\n", f[0], f[1], f[2], f[3]);
        }
        if (!end)
            break;
        line = end + 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 1)
        return list();
    const char* type = "ext2";
    unsigned flags = 0;
    static char data[256];
    size_t data_len = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-r")) {
            flags |= MS_RDONLY;
        } else if ((!strcmp(argv[i], "-t") || !strcmp(argv[i], "-o")) && i + 1 < argc) {
            if (argv[i++][1] == 't') {
                type = argv[i];
                continue;
            }
            for (char* w = argv[i]; w && *w;) {
                char* comma = strchr(w, ',');
                if (comma)
                    *comma = 0;
                unsigned k = 0, known = sizeof flag_words / sizeof flag_words[0];
                while (k < known && strcmp(w, flag_words[k].name))
                    k++;
                if (k < known) {
                    flags = (flags | flag_words[k].set) & ~flag_words[k].clear;
                } else if (data_len + strlen(w) + 2 < sizeof data) {
                    if (data_len)
                        data[data_len++] = ',';
                    memcpy(data + data_len, w, strlen(w) + 1);
                    data_len += strlen(w);
                }
                w = comma ? comma + 1 : 0;
            }
        } else {
            break;
        }
    }
    const char *device, *dir;
    if ((flags & MS_REMOUNT) && argc - i == 1) {
        device = "none";
        dir = argv[i];
    } else if (argc - i == 2) {
        device = argv[i];
        dir = argv[i + 1];
    } else {
        dprintf(2, "usage: mount [-r] [-t TYPE] [-o OPTIONS] DEVICE DIR | mount -o remount[,ro|,rw] DIR\n");
        return 2;
    }
    if (mount((long)device, (long)dir, (long)type, MS_MGC_VAL | flags,
              data_len ? (long)data : 0) < 0) {
        dprintf(2, "mount: %s on %s: %s\n", device, dir, strerror(errno));
        return 1;
    }
    return 0;
}
