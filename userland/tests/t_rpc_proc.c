/* /proc/net/rpc from a program: the directory and the NFS client's file
 * in it, its text line by line ("net" with 4 counters, "rpc" with 3, and
 * for each version "procN COUNT" followed by COUNT counters, version 2 of
 * NFS with its 18 procedures), the same text through reads of 1, 7 and 100
 * bytes, and nothing past its end. */
#include <tamro_fcntl.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))
#define MGC 0xC0ED0000L

/* Counts the decimal numbers after the line's first word, to its end. */
static int numbers(const char* line, int len, long* first)
{
    int i = 0, n = 0;
    while (i < len && line[i] != ' ')
        i++;
    while (i < len) {
        if (line[i++] != ' ')
            return -1;
        long v = 0;
        int digits = 0;
        while (i < len && line[i] >= '0' && line[i] <= '9') {
            v = v * 10 + (line[i++] - '0');
            digits++;
        }
        if (!digits)
            return -1;
        if (n == 0 && first)
            *first = v;
        n++;
    }
    return n;
}

static int line_ok(const char* line, int len)
{
    long count = -1;
    int n = numbers(line, len, &count);
    if (starts_with(line, "net "))
        return n == 4;
    if (starts_with(line, "rpc "))
        return n == 3;
    if (starts_with(line, "proc"))
        return n >= 1 && n == count + 1;
    return 0;
}

int main(void)
{
    CHECK_EQ(err_of(mount(P("proc"), P("/proc"), P("proc"), MGC, 0)), 0);
    struct stat_record d = st_of("/proc/net/rpc", 1);
    CHECK_EQ((long)(d.st_mode & 0170000), 0040000L);
    struct stat_record f = st_of("/proc/net/rpc/nfs", 1);
    CHECK_EQ((long)(f.st_mode & 0170000), 0100000L);

    long n = read_text("/proc/net/rpc/nfs");
    CHECK(n > 0);
    CHECK(starts_with(text, "net "));
    CHECK(lines_ok(text, line_ok));
    CHECK(has_line(text, "proc2 18 "));

    static char whole[TEXT_MAX], piece[TEXT_MAX];
    memcpy(whole, text, (unsigned long)n + 1);
    static const long steps[] = {1, 7, 100};
    for (int i = 0; i < 3; i++) {
        CHECK_EQ(read_in_steps("/proc/net/rpc/nfs", piece, steps[i]), n);
        CHECK(!strcmp(piece, whole));
    }

    long fd = open(P("/proc/net/rpc/nfs"), O_RDONLY, 0);
    CHECK(fd >= 0);
    CHECK_EQ(lseek(fd, n, 0), n);
    char c;
    CHECK_EQ(read(fd, &c, 1), 0L);
    close(fd, 0, 0);
    CHECK_EQ(umount(P("/proc")), 0);
    return test_result();
}
