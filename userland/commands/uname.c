/* /bin/uname [-asnrvm]: the system's name (-s, the default), host name
 * (-n), release (-r), version (-v) and machine (-m); -a all of them. */
#include <abi/utsname.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

/* Asks the kernel once for all its names, turns the option letters into a bit mask, and prints the
   chosen fields in a fixed order, whatever order the options came in. */
int main(int argc, char** argv)
{
    struct new_utsname u;
    if (uname((long)&u) < 0) {
        dprintf(2, "uname: %s\n", strerror(errno));
        return 1;
    }
    /* Index i here pairs with letters[i] and bit i of want: for -r, at - letters is 2, so bit 4
       selects u.release. */
    const char* fields[] = {u.sysname, u.nodename, u.release, u.version, u.machine};
    const char letters[] = "snrvm";
    unsigned want = 0;
    for (int i = 1; i < argc; i++) {
        for (const char* o = argv[i][0] == '-' ? argv[i] + 1 : ""; *o; o++) {
            const char* at = strchr(letters, *o);
            if (*o == 'a')
                want = 31;
            else if (at)
                want |= 1u << (at - letters);
            else
                want = 64;
        }
        if (argv[i][0] != '-' || !argv[i][1] || want & 64) {
            dprintf(2, "usage: uname [-asnrvm]\n");
            return 2;
        }
    }
    if (!want)
        want = 1;
    /* Empty before the first field only, so no blank leads or trails the line. */
    const char* sep = "";
    for (int i = 0; i < 5; i++)
        if (want & (1u << i)) {
            printf("%s%s", sep, fields[i]);
            sep = " ";
        }
    printf("\n");
    return 0;
}
