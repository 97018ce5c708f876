/* Run by t_exec through execve: checks the initial stack it was started
 * with (argument count, the two vectors, the auxiliary vector and the
 * strings above them, as the ELF loader lays them out for a static
 * program), then writes what it got to /probe.out:
 *   argc N / argv[i] TEXT / envp[i] TEXT / ids UID EUID GID EGID
 * A layout fault prints "FAIL ..." and makes the exit status 1. */
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define ARG_TOP 0x7ffffffcUL

static char out[8192];
static int len;

static void add(const char* s)
{
    while (*s && len < (int)sizeof out - 1)
        out[len++] = *s++;
}

static void add_num(unsigned long v)
{
    char b[12];
    int n = 0;
    do
        b[n++] = (char)('0' + v % 10);
    while ((v /= 10) && n < 11);
    while (n)
        out[len < (int)sizeof out - 1 ? len++ : len] = b[--n];
}

int main(int argc, char** argv, char** envp)
{
    unsigned long* sp = (unsigned long*)argv - 1;
    CHECK_EQ((unsigned long)sp % 16, 0);
    CHECK_EQ(sp[0], argc);
    CHECK(envp == argv + argc + 1);
    CHECK(argv[argc] == 0);
    int envc = 0;
    while (envp[envc])
        envc++;
    /* A static program: AT_HWCAP 0 and AT_NULL, nothing else. */
    unsigned long* aux = (unsigned long*)(envp + envc + 1);
    CHECK_EQ(aux[0], 16);
    CHECK_EQ(aux[1], 0);
    CHECK_EQ(aux[2], 0);
    CHECK_EQ(aux[3], 0);

    /* The strings follow in order, each right after the one before, the
     * first 16 to 31 bytes above the vectors; the exec path ends the area. */
    char* p = argc ? argv[0] : envc ? envp[0] : 0;
    if (!p) /* only the exec path: the first byte that is not padding */
        for (p = (char*)(aux + 4); !*p;)
            p++;
    unsigned long gap = (unsigned long)p - (unsigned long)(aux + 4);
    CHECK(gap >= 16 && gap < 48);
    for (int i = 0; i < argc; i++) {
        CHECK(argv[i] == p);
        p += strlen(p) + 1;
    }
    for (int i = 0; i < envc; i++) {
        CHECK(envp[i] == p);
        p += strlen(p) + 1;
    }
    CHECK_EQ((unsigned long)p + strlen(p) + 1, ARG_TOP);
    CHECK_EQ(*(unsigned long*)ARG_TOP, 0);

    add("argc ");
    add_num(argc);
    add("\n");
    for (int i = 0; i < argc; i++) {
        add("argv ");
        add(argv[i]);
        add("\n");
    }
    for (int i = 0; i < envc; i++) {
        add("envp ");
        add(envp[i]);
        add("\n");
    }
    add("path ");
    add(p);
    add("\nids ");
    add_num(getuid());
    add(" ");
    add_num(geteuid());
    add(" ");
    add_num(getgid());
    add(" ");
    add_num(getegid());
    add("\n");
    long fd = open((long)"/probe.out", O_CREAT | O_TRUNC | O_WRONLY, 0666);
    CHECK(fd >= 0);
    CHECK_EQ(write(fd, out, len), len);
    close_fd(fd);
    return test_result();
}
