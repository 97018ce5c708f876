/* Byte streams written to a console, each after a reset, and the screen
 * they leave as /dev/vcsa shows it: printed to the log as "vtdump" lines
 * (the stream, then the cursor and every row in hex) for a judge that
 * feeds the same streams to a host terminal model and compares. */
#include <abi/errno.h>
#include <abi/ioctls.h>
#include <abi/termios.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define DEV(ma, mi) (((ma) << 8) | (mi))

static const char* const streams[] = {
    /* Cursor motion. */
    "ab\rc\n\tx\tyz\x08\x08Q\033[3;10HM\033[2AN\033[5BO\033[3CP\033[12DQ\033[HR",
    "\033[10;70H0123456789abcdefghij\033[1;78Hwrap past the edge",
    /* Erasing. */
    "line one\r\nline two\r\nline three\033[2;5H\033[K\033[1;3H\033[1K\033[3;2H\033[2K"
    "\033[5;1Hfive\033[6;1Hsix\033[5;3H\033[J",
    "0123456789\033[1;4H\033[3X\033[2;1Habcdef\033[2;3H\033[1J",
    /* Inserting and deleting. */
    "abcdefgh\033[1;3H\033[2@\033[1;1H\033[1P\r\n1\r\n2\r\n3\r\n4\033[2;1H\033[2L\033[4;1H\033[1M",
    "\033[4habc\033[1;1HXY\033[4lZ",
    /* Scrolling regions. */
    "\033[3;6r\033[6;1Hone\ntwo\nthree\nfour\033[3;1H\033Mup\033[r\033[20;1Hafter reset",
    "\033[1;1Htop\033[25;1H\n\n\033Dafter\033[1;1H\033M\033[1;1Hnew top",
    /* Renditions and colours. */
    "plain \033[1mbold\033[0m \033[7mrev\033[27m \033[31mred\033[44mon blue\033[39mdflt\033[49m "
    "\033[1;32mgreen bold\033[m \033[4munder\033[24m \033[35;47mmag\033[0m",
    "\033[33;41mfilled\033[0m\033[5;5H\033[36;45mcyan\033[0m\033[K",
    /* Autowrap on and off. */
    "\033[?7l\033[1;75Habcdefghij\033[?7h\033[2;75Habcdefghij",
    /* UTF-8 that code page 437 can show. */
    "\033%G\xc3\xa9t\xc3\xa9 \xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90 \xc3\xbc\xc3\x9f \xe2\x96\x88",
    /* Saving and restoring the cursor. */
    "\033[5;5H\033[1;31msave\0337\033[0m\033[10;10Hmoved\0338here",
};

/* Log lines stay short: a row or a stream goes out in pieces of 32 bytes. */
static void hex_lines(const char* tag, int n, int row, const unsigned char* p, long len)
{
    static const char digits[] = "0123456789abcdef";
    char out[2 * 32 + 1];
    for (long at = 0, piece = 0; at < len; at += 32, piece++) {
        long k = 0;
        for (long i = at; i < len && i < at + 32; i++) {
            out[k++] = digits[p[i] >> 4];
            out[k++] = digits[p[i] & 15];
        }
        out[k] = 0;
        printf("vtdump %d %s %d %ld %s\n", n, tag, row, piece, out);
    }
}

int main(void)
{
    long r = mknod(P("/vt_screens_tty"), S_IFCHR | 0600, DEV(4, 6));
    CHECK(r == 0 || errno == EEXIST);
    r = mknod(P("/vt_screens_vcsa"), S_IFCHR | 0600, DEV(7, 128 + 6));
    CHECK(r == 0 || errno == EEXIST);
    long tty = open(P("/vt_screens_tty"), O_RDWR | O_NOCTTY, 0);
    CHECK(tty >= 0);
    /* The bytes reach the console as they are. */
    struct termios t;
    CHECK_EQ(ioctl(tty, TCGETS, P(&t)), 0);
    t.c_oflag &= ~OPOST;
    CHECK_EQ(ioctl(tty, TCSETS, P(&t)), 0);
    long vcsa = open(P("/vt_screens_vcsa"), O_RDONLY, 0);
    CHECK(vcsa >= 0);
    static unsigned char screen[4 + 2 * 80 * 60];
    for (unsigned n = 0; n < sizeof streams / sizeof streams[0]; n++) {
        const char* s = streams[n];
        long len = (long)strlen(s);
        CHECK_EQ(write(tty, "\033c", 2), 2);
        CHECK_EQ(write(tty, s, (size_t)len), len);
        CHECK_EQ(lseek(vcsa, 0, 0), 0);
        long got = read(vcsa, screen, sizeof screen);
        CHECK(got >= 4 && got == 4 + 2 * screen[0] * screen[1]);
        hex_lines("stream", (int)n, 0, (const unsigned char*)s, len);
        printf("vtdump %d size %d %d cursor %d %d\n", (int)n, screen[0], screen[1], screen[2],
               screen[3]);
        for (int row = 0; row < screen[0]; row++)
            hex_lines("row", (int)n, row, screen + 4 + 2 * 80 * row, 2 * 80);
    }
    printf("vtdump end %d\n", (int)(sizeof streams / sizeof streams[0]));
    close_fd(vcsa);
    close_fd(tty);
    CHECK_EQ(unlink(P("/vt_screens_tty")), 0);
    CHECK_EQ(unlink(P("/vt_screens_vcsa")), 0);
    return test_result();
}
