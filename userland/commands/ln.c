/* /bin/ln [-s] TARGET LINK: a hard link (-s: a symbolic one) named LINK,
 * or TARGET's name inside LINK when that is a directory. */
#include <abi/stat.h>
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

int main(int argc, char** argv)
{
    int i = 1, symbolic = 0;
    if (i < argc && !strcmp(argv[i], "-s")) {
        symbolic = 1;
        i++;
    }
    if (argc - i != 2) {
        dprintf(2, "usage: ln [-s] TARGET LINK\n");
        return 2;
    }
    const char* target = argv[i];
    const char* name = argv[i + 1];
    char path[256];
    struct stat_record st;
    if (stat((long)name, (long)&st) == 0 && S_ISDIR(st.st_mode)) {
        if (join_path(path, sizeof path, name, base_name(target))) {
            dprintf(2, "ln: %s: %s\n", name, strerror(ENAMETOOLONG));
            return 1;
        }
        name = path;
    }
    if ((symbolic ? symlink((long)target, (long)name) : link((long)target, (long)name)) < 0) {
        dprintf(2, "ln: %s: %s\n", name, strerror(errno));
        return 1;
    }
    return 0;
}
