/* /bin/mkdir [-p] DIR...: makes each directory (-p: with its parents,
 * and no complaint when it is there). */
#include <abi/stat.h>
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

/* Creates directories, working from the full path towards the root when parents are wanted. The
   path itself is tried first; when a parent is missing, the function calls itself on the path
   without its last component and then tries again. The parent is shorter at each step, so the
   recursion ends. */
static int make(const char* path, int parents)
{
    if (mkdir((long)path, 0777) == 0 || (parents && errno == EEXIST))
        return 0;
    if (parents && errno == ENOENT) {
        char parent[256];
        size_t n = strlen(path);
        /* Trailing slashes go first, then the last name: a/b/ becomes a/b, then a/, and the copy
           below drops that slash to leave a. */
        while (n > 1 && path[n - 1] == '/')
            n--;
        while (n > 0 && path[n - 1] != '/')
            n--;
        if (n > 1 && n < sizeof parent) {
            memcpy(parent, path, n - 1);
            parent[n - 1] = 0;
            if (make(parent, 1) == 0 && (mkdir((long)path, 0777) == 0 || errno == EEXIST))
                return 0;
        }
    }
    dprintf(2, "mkdir: %s: %s\n", path, strerror(errno));
    return 1;
}

int main(int argc, char** argv)
{
    int i = 1, parents = 0, status = 0;
    if (i < argc && !strcmp(argv[i], "-p")) {
        parents = 1;
        i++;
    }
    if (i == argc) {
        dprintf(2, "usage: mkdir [-p] DIR...\n");
        return 2;
    }
    for (; i < argc; i++)
        status |= make(argv[i], parents);
    return status;
}
