/* /bin/mv SOURCE TARGET, mv SOURCE... DIR: renames (within one file
 * system; across two it says so). */
#include <abi/stat.h>
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

/* Renames one or more sources, to a new name or into a directory. Whether the last argument is a
   directory is found once, before anything is moved, and decides how destinations are built. A
   source that fails is reported and the others are still tried, with exit status 1. */
int main(int argc, char** argv)
{
    if (argc < 3) {
        dprintf(2, "usage: mv SOURCE TARGET | mv SOURCE... DIR\n");
        return 2;
    }
    const char* target = argv[argc - 1];
    struct stat_record st;
    int into_dir = stat((long)target, (long)&st) == 0 && S_ISDIR(st.st_mode);
    if (argc > 3 && !into_dir) {
        dprintf(2, "mv: %s: not a directory\n", target);
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc - 1; i++) {
        char to[256];
        const char* dest = target;
        if (into_dir) {
            /* With a directory as target, mv a/b dir renames to dir/b. */
            if (join_path(to, sizeof to, target, base_name(argv[i]))) {
                dprintf(2, "mv: %s: %s\n", argv[i], strerror(ENAMETOOLONG));
                status = 1;
                continue;
            }
            dest = to;
        }
        if (rename((long)argv[i], (long)dest) < 0) {
            dprintf(2, "mv: %s: %s%s\n", argv[i], strerror(errno),
                    errno == EXDEV ? " (another file system: cp and rm)" : "");
            status = 1;
        }
    }
    return status;
}
