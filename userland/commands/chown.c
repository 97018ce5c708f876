/* /bin/chown USER[:GROUP] FILE...: numbers, or "root" (there is no user
 * list); an empty USER keeps the owner. */
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

/* Turns the first n characters of s into a number: -1 for an empty part, -2 for a bad one. The
   copy into buf is needed because USER may end at a colon and not at a NUL. */
static long id_of(const char* s, size_t n)
{
    char buf[16];
    if (!n)
        return -1; /* kept */
    if (n >= sizeof buf)
        return -2;
    memcpy(buf, s, n);
    buf[n] = 0;
    if (!strcmp(buf, "root"))
        return 0;
    long v = parse_unsigned(buf);
    return v < 0 || v > 65535 ? -2 : v;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        dprintf(2, "usage: chown USER[:GROUP] FILE...\n");
        return 2;
    }
    const char* colon = strchr(argv[1], ':');
    size_t ulen = colon ? (size_t)(colon - argv[1]) : strlen(argv[1]);
    long uid = id_of(argv[1], ulen);
    long gid = colon ? id_of(colon + 1, strlen(colon + 1)) : -1;
    /* "root:" passes with uid 0 and gid -1, and ":5" with uid -1; ":" alone would change nothing
       and is refused. */
    if (uid == -2 || gid == -2 || (uid == -1 && gid == -1)) {
        dprintf(2, "chown: bad owner: %s\n", argv[1]);
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; i++)
        if (chown((long)argv[i], uid, gid) < 0) {
            dprintf(2, "chown: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    return status;
}
