/* /bin/od [-b | -c | -d | -x] [FILE]: the bytes of the file or of
 * standard input, 16 a line after the octal offset: as octal 2-byte
 * words (the default), octal bytes (-b), characters (-c), decimal words
 * (-d) or hexadecimal words (-x); words are little-endian. */
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

/* Dumps bytes in lines of up to sixteen. The main function fills a line buffer from the input,
   prints the octal offset and hands the buffer over to be formatted by the chosen letter, where o,
   the default, falls to the last case of the word formats. */
static void show_line(const unsigned char* b, int n, char format)
{
    for (int i = 0; i < n; i++) {
        if (format == 'c') {
            static const char names[] = "\0\\0\a\\a\b\\b\f\\f\n\\n\r\\r\t\\t\v\\v";
            unsigned char c = b[i];
            const char* named = 0;
            for (int k = 0; k < 16; k += 3)
                if (names[k] == (char)c)
                    named = names + k + 1;
            if (named)
                printf("  %c%c", named[0], named[1]);
            else if (c >= ' ' && c < 0x7f)
                printf("   %c", c);
            else
                printf(" %03o", c);
        } else if (format == 'b') {
            printf(" %03o", b[i]);
        } else if (i % 2 == 0) {
            /* The second byte is the high one: 0x41 0x42 prints as 4241 in hexadecimal. A lone
               last byte is paired with zero, giving 0041. */
            unsigned w = b[i] | (i + 1 < n ? b[i + 1] << 8 : 0);
            if (format == 'x')
                printf(" %04x", w);
            else if (format == 'd')
                printf(" %5u", w);
            else
                printf(" %06o", w);
        }
    }
    printf("\n");
}

int main(int argc, char** argv)
{
    char format = 'o';
    int i = 1;
    /* The letter must be checked first, because strchr also finds the terminating zero. */
    if (i < argc && argv[i][0] == '-' && argv[i][1] && !argv[i][2] && strchr("bcdx", argv[i][1]))
        format = argv[i++][1];
    if (argc - i > 1 || (i < argc && argv[i][0] == '-')) {
        dprintf(2, "usage: od [-b | -c | -d | -x] [FILE]\n");
        return 2;
    }
    long fd = 0;
    if (i < argc && (fd = open((long)argv[i], O_RDONLY, 0)) < 0) {
        dprintf(2, "od: %s: %s\n", argv[i], strerror(errno));
        return 1;
    }
    unsigned char line[16];
    unsigned long offset = 0;
    int n = 0;
    for (;;) {
        /* A pipe may deliver less than asked for, so reads of 10 and 6 bytes are gathered into one
           line; a short line appears only at the end. */
        long r = read((int)fd, line + n, sizeof line - n);
        if (r < 0) {
            dprintf(2, "od: %s\n", strerror(errno));
            return 1;
        }
        n += (int)r;
        if (n == 16 || (r == 0 && n)) {
            printf("%07lo", offset);
            show_line(line, n, format);
            offset += (unsigned long)n;
            n = 0;
        }
        if (r == 0)
            break;
    }
    /* The closing offset is the total length: 20 bytes end with 0000024. */
    printf("%07lo\n", offset);
    return 0;
}
