/* /bin/mount: the mounted file systems; mount [-r] [-t TYPE] [-o OPTIONS]
 * DEVICE DIR mounts one (TYPE by default ext2; OPTIONS joined by ',': ro,
 * rw, remount, nosuid, nodev, noexec, sync, and the rest passed to the
 * file system); mount -o remount[,ro|rw] DIR changes one (the call wants
 * a type then too, which it does not look at). */
#include <tamro_cmd.h>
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
    struct mount_entry m[MAX_MOUNTS];
    int n = read_mounts(m);
    if (n < 0) {
        dprintf(2, "mount: /proc/mounts: %s\n", strerror(errno));
        return 1;
    }
    for (int k = 0; k < n; k++)
        printf("%s on %s type %s (%s)\n", m[k].device, m[k].dir, m[k].type, m[k].options);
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
