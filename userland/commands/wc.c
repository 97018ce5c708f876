/* /bin/wc: the lines, words and bytes of standard input, or with -l the
 * lines only. */
#include <tamro_syscalls.h>
#include <tamro_user.h>

/* Reads standard input in blocks until read returns 0, keeping running totals and one flag,
   in_word, that outlives each block so that a word cut by a block's end counts once. */
int main(int argc, char** argv)
{
    int lines_only = argc > 1 && !strcmp(argv[1], "-l");
    static char buf[1024];
    unsigned long lines = 0, words = 0, bytes = 0;
    int in_word = 0;
    for (;;) {
        long n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            dprintf(2, "wc: %s\n", strerror(errno));
            return 1;
        }
        if (n == 0)
            break;
        bytes += n;
        for (long i = 0; i < n; i++) {
            char c = buf[i];
            int space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
            lines += c == '\n';
            /* Counts a word at its first byte: "a b\n" gives 1 line, 2 words and 4 bytes. */
            words += !space && !in_word;
            in_word = !space;
        }
    }
    if (lines_only)
        printf("%lu\n", lines);
    else
        printf("%lu %lu %lu\n", lines, words, bytes);
    return 0;
}
