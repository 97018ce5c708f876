/* The virtual consoles from user mode: /dev/console, the kernel log on
 * console 1 read through /dev/vcs1 and /dev/vcsa1, in-place writes of
 * cells, the keyboard-table, mode and font requests with their errors,
 * switching by request and by escape sequence, process-controlled
 * switching with its signals, the selection with paste, and what an
 * unprivileged process may not change. */
#include <abi/errno.h>
#include <abi/ioctls.h>
#include <abi/kd.h>
#include <abi/poll.h>
#include <abi/termios.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define DEV(ma, mi) (((ma) << 8) | (mi))
#define CHECK_ERR(call, e) CHECK_EQ(err_of(call), -(e))

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static char text[8192];

static void sleep_ticks(long n)
{
    struct {
        long s, ns;
    } t = {0, n * 10000000};
    nanosleep(P(&t), 0);
}

static void copy_string(char* d, const char* s)
{
    while ((*d++ = *s++))
        ;
}

static void node(const char* path, unsigned dev)
{
    long r = err_of(mknod(P(path), S_IFCHR | 0666, dev));
    CHECK(r == 0 || r == -EEXIST);
    CHECK_EQ(chmod(P(path), 0666), 0);
}

static long contains(const char* hay, long n, const char* needle)
{
    long k = (long)strlen(needle);
    for (long i = 0; i + k <= n; i++)
        if (!memcmp(hay + i, needle, (unsigned long)k))
            return i;
    return -1;
}

static long read_at(long fd, long pos, void* buf, long n)
{
    CHECK_EQ(lseek(fd, pos, 0), pos);
    return read(fd, (buf), n);
}

/* The terminal of console 2 in raw mode: what is pasted comes back as is. */
static void raw_mode(long fd)
{
    struct termios t;
    CHECK_EQ(ioctl(fd, TCGETS, P(&t)), 0);
    t.c_lflag &= ~(ICANON | ECHO | ISIG);
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    CHECK_EQ(ioctl(fd, TCSETS, P(&t)), 0);
}

static void set_log_console(long tty, char n)
{
    char arg[2] = {TAMRO_SETLOGCONSOLE, n};
    CHECK_EQ(ioctl(tty, TIOCTAMRO, P(arg)), 0);
}

static void the_log_on_console_one(void)
{
    long con = open(P("/vt_console"), O_RDWR, 0);
    CHECK(con >= 0);
    close_fd(con);
    long t1 = open(P("/vt_console"), O_RDWR | O_NOCTTY, 0);
    CHECK(t1 >= 0);
    set_log_console(t1, 0); /* the test image keeps its log elsewhere: here, the shown console */
    printf("marker on the log console 4242\n");
    long vcs = open(P("/vt_vcs1"), O_RDONLY, 0);
    long vcsa = open(P("/vt_vcsa1"), O_RDONLY, 0);
    CHECK(vcs >= 0 && vcsa >= 0);
    CHECK_EQ(lseek(vcs, 0, 2), 80 * 30);
    CHECK_EQ(lseek(vcsa, 0, 2), 4 + 2 * 80 * 30);
    CHECK_ERR(lseek(vcsa, 4805, 0), EINVAL);
    CHECK_ERR(lseek(vcs, -1, 0), EINVAL);
    CHECK_ERR(lseek(vcs, 0, 3), EINVAL);
    CHECK_EQ(read_at(vcs, 0, text, sizeof text), 2400);
    long at = contains(text, 2400, "t_console: marker on the log console 4242");
    CHECK(at >= 0);
    CHECK_EQ(read_at(vcs, 2400, text, 10), 0);

    unsigned char h[8];
    CHECK_EQ(read_at(vcsa, 0, h, 4), 4);
    CHECK_EQ(h[0], 30);
    CHECK_EQ(h[1], 80);
    CHECK_EQ(h[2], 0); /* the log console leaves the cursor at a line start */
    CHECK_EQ(read_at(vcsa, 2, h, 4), 4); /* x, y, then cell 0 */
    CHECK_EQ(h[0], 0);
    CHECK_EQ(read_at(vcsa, 4 + 2 * at, h, 4), 4);
    CHECK_EQ(h[0], 't');
    CHECK_EQ(h[1], 0x07); /* the log's plain attribute */
    CHECK_EQ(h[2], '_');
    CHECK_EQ(read_at(vcsa, 5 + 2 * at, h, 2), 2); /* an odd offset starts with the attribute */
    CHECK_EQ(h[0], 0x07);
    CHECK_EQ(h[1], '_');
    CHECK_ERR(read_at(vcs, 0, (void*)16, 100), EFAULT);
    close_fd(vcs);
    close_fd(vcsa);
    set_log_console(t1, 63); /* where the test image keeps it */
    close_fd(t1);
}

static void screen_memory_of_console_two(long tty)
{
    long vcs = open(P("/vt_vcs2"), O_RDWR, 0);
    long vcsa = open(P("/vt_vcsa2"), O_RDWR, 0);
    CHECK(vcs >= 0 && vcsa >= 0);
    const char clear[] = "\033[H\033[2Jhello";
    CHECK_EQ(write(tty, (clear), sizeof clear - 1), sizeof clear - 1);
    CHECK_EQ(read_at(vcs, 0, text, 5), 5);
    CHECK(!memcmp(text, "hello", 5));
    unsigned char h[4];
    CHECK_EQ(read_at(vcsa, 0, h, 4), 4);
    CHECK_EQ(h[2], 5);
    CHECK_EQ(h[3], 0);

    /* A text write keeps the attribute, a cell write sets both. */
    CHECK_EQ(lseek(vcs, 1, 0), 1);
    CHECK_EQ(write(vcs, ("E"), 1), 1);
    unsigned char cell[2] = {'X', 0x1F};
    CHECK_EQ(lseek(vcsa, 4 + 2 * 4, 0), 12);
    CHECK_EQ(write(vcsa, (cell), 2), 2);
    CHECK_EQ(read_at(vcs, 0, text, 5), 5);
    CHECK(!memcmp(text, "hEllX", 5));
    unsigned char c[10];
    CHECK_EQ(read_at(vcsa, 4, c, 10), 10);
    CHECK_EQ(c[3], 0x07);
    CHECK_EQ(c[8], 'X');
    CHECK_EQ(c[9], 0x1F);
    /* An odd position writes one attribute byte; a lone last byte a glyph. */
    CHECK_EQ(lseek(vcsa, 5, 0), 5);
    CHECK_EQ(write(vcsa, ("\x4e" "Z"), 2), 2);
    CHECK_EQ(read_at(vcsa, 4, c, 4), 4);
    CHECK_EQ(c[0], 'h');
    CHECK_EQ(c[1], 0x4E);
    CHECK_EQ(c[2], 'Z');
    CHECK_EQ(c[3], 0x07);

    /* The header moves the cursor of a named console, never of minor 128. */
    unsigned char move[4] = {0, 0, 7, 3};
    CHECK_EQ(lseek(vcsa, 0, 0), 0);
    CHECK_EQ(write(vcsa, (move), 4), 4);
    CHECK_EQ(read_at(vcsa, 0, h, 4), 4);
    CHECK_EQ(h[2], 7);
    CHECK_EQ(h[3], 3);
    /* At the end nothing more is written. */
    CHECK_EQ(lseek(vcs, 2399, 0), 2399);
    CHECK_EQ(write(vcs, ("ab"), 2), 1);
    CHECK_EQ(write(vcs, ("ab"), 2), 0);
    CHECK_EQ(lseek(vcs, 0, 0), 0);
    CHECK_ERR(write(vcs, (void*)16, 2), EFAULT);
    close_fd(vcs);
    close_fd(vcsa);
    long missing = open(P("/vt_vcs10"), O_RDONLY, 0);
    CHECK_EQ(err_of(missing), -ENXIO);
    long shown = open(P("/vt_vcs0"), O_RDONLY, 0); /* the shown console always opens */
    CHECK(shown >= 0);
    close_fd(shown);
}

static void keyboard_tables(long tty)
{
    long mode = -1;
    CHECK_EQ(ioctl(tty, KDGKBMODE, P(&mode)), 0);
    CHECK_EQ(mode, K_XLATE);
    CHECK_EQ(ioctl(tty, KDSKBMODE, K_MEDIUMRAW), 0);
    CHECK_EQ(ioctl(tty, KDGKBMODE, P(&mode)), 0);
    CHECK_EQ(mode, K_MEDIUMRAW);
    CHECK_ERR(ioctl(tty, KDSKBMODE, 4), EINVAL);
    CHECK_EQ(ioctl(tty, KDSKBMODE, K_XLATE), 0);

    struct kbentry e = {0, 11, 0};
    CHECK_EQ(ioctl(tty, KDGKBENT, P(&e)), 0);
    CHECK_EQ(e.kb_value, K_ENTRY(KT_LETTER, 'a'));
    e.kb_table = 1;
    CHECK_EQ(ioctl(tty, KDGKBENT, P(&e)), 0);
    CHECK_EQ(e.kb_value, K_ENTRY(KT_LETTER, 'A'));
    e = (struct kbentry){3, 0, 0};
    CHECK_EQ(ioctl(tty, KDGKBENT, P(&e)), 0);
    CHECK_EQ(e.kb_value, K_NOSUCHMAP);
    e = (struct kbentry){3, 5, 0};
    CHECK_EQ(ioctl(tty, KDGKBENT, P(&e)), 0);
    CHECK_EQ(e.kb_value, K_HOLE);
    e.kb_index = 128;
    CHECK_ERR(ioctl(tty, KDGKBENT, P(&e)), EINVAL);
    CHECK_ERR(ioctl(tty, KDGKBENT, 16), EFAULT);

    /* A new map at index 3 (Shift+AltGr), an entry in it, then its removal. */
    e = (struct kbentry){3, 5, K_ENTRY(KT_LATIN, 'z')};
    CHECK_EQ(ioctl(tty, KDSKBENT, P(&e)), 0);
    e.kb_value = 0;
    CHECK_EQ(ioctl(tty, KDGKBENT, P(&e)), 0);
    CHECK_EQ(e.kb_value, K_ENTRY(KT_LATIN, 'z'));
    e = (struct kbentry){3, 6, K_ENTRY(KT_SPEC, 20)};
    CHECK_ERR(ioctl(tty, KDSKBENT, P(&e)), EINVAL); /* above the type's largest value */
    e = (struct kbentry){3, 6, K_ENTRY(14, 1)};
    CHECK_ERR(ioctl(tty, KDSKBENT, P(&e)), EINVAL); /* only in Unicode mode */
    e = (struct kbentry){3, 0, K_ENTRY(KT_LATIN, 'q')};
    CHECK_EQ(ioctl(tty, KDSKBENT, P(&e)), 0); /* key 0: accepted and ignored */
    e = (struct kbentry){3, 0, K_NOSUCHMAP};
    CHECK_EQ(ioctl(tty, KDSKBENT, P(&e)), 0);
    e = (struct kbentry){3, 5, 0};
    CHECK_EQ(ioctl(tty, KDGKBENT, P(&e)), 0);
    CHECK_EQ(e.kb_value, K_HOLE);
    e = (struct kbentry){0, 0, K_NOSUCHMAP};
    CHECK_EQ(ioctl(tty, KDSKBENT, P(&e)), 0); /* the plain map stays */
    e = (struct kbentry){0, 11, 0};
    CHECK_EQ(ioctl(tty, KDGKBENT, P(&e)), 0);
    CHECK_EQ(e.kb_value, K_ENTRY(KT_LETTER, 'a'));

    /* Function strings: the defaults, a long one cut to 511 characters,
     * and the packed buffer growing and shrinking around it. */
    static struct kbsentry s;
    s.kb_func = 0;
    CHECK_EQ(ioctl(tty, KDGKBSENT, P(&s)), 0);
    CHECK(!strcmp((char*)s.kb_string, "\033[[A"));
    memset(s.kb_string, 'x', sizeof s.kb_string);
    s.kb_func = 40;
    CHECK_EQ(ioctl(tty, KDSKBSENT, P(&s)), 0);
    memset(s.kb_string, 0, sizeof s.kb_string);
    CHECK_EQ(ioctl(tty, KDGKBSENT, P(&s)), 0);
    CHECK_EQ(strlen((char*)s.kb_string), 511);
    s.kb_func = 1;
    copy_string((char*)s.kb_string, "one");
    CHECK_EQ(ioctl(tty, KDSKBSENT, P(&s)), 0);
    s.kb_func = 2;
    CHECK_EQ(ioctl(tty, KDGKBSENT, P(&s)), 0);
    CHECK(!strcmp((char*)s.kb_string, "\033[[C"));
    s.kb_func = 1;
    CHECK_EQ(ioctl(tty, KDGKBSENT, P(&s)), 0);
    CHECK(!strcmp((char*)s.kb_string, "one"));
    copy_string((char*)s.kb_string, "\033[[B");
    CHECK_EQ(ioctl(tty, KDSKBSENT, P(&s)), 0);
    s.kb_func = 40;
    s.kb_string[0] = 0;
    CHECK_EQ(ioctl(tty, KDSKBSENT, P(&s)), 0);
    s.kb_func = 29;
    CHECK_EQ(ioctl(tty, KDGKBSENT, P(&s)), 0);
    CHECK(!strcmp((char*)s.kb_string, "\033[P"));

    static struct kbdiacrs d;
    CHECK_EQ(ioctl(tty, KDGKBDIACR, P(&d)), 0);
    CHECK_EQ(d.kb_cnt, 0);
    d.kb_cnt = 256;
    CHECK_ERR(ioctl(tty, KDSKBDIACR, P(&d)), EINVAL);
    d.kb_cnt = 1;
    d.kbdiacr[0] = (struct kbdiacr){'~', 'n', 0xF1};
    CHECK_EQ(ioctl(tty, KDSKBDIACR, P(&d)), 0);
    memset(&d, 0, sizeof d);
    CHECK_EQ(ioctl(tty, KDGKBDIACR, P(&d)), 0);
    CHECK_EQ(d.kb_cnt, 1);
    CHECK_EQ(d.kbdiacr[0].result, 0xF1);
    d.kb_cnt = 0;
    CHECK_EQ(ioctl(tty, KDSKBDIACR, P(&d)), 0);

    CHECK_EQ(ioctl(tty, KDGKBMETA, P(&mode)), 0);
    CHECK_EQ(mode, K_ESCPREFIX);
    CHECK_EQ(ioctl(tty, KDSKBMETA, K_METABIT), 0);
    CHECK_ERR(ioctl(tty, KDSKBMETA, 5), EINVAL);
    CHECK_EQ(ioctl(tty, KDSKBMETA, K_ESCPREFIX), 0);
    unsigned char leds = 0xFF;
    CHECK_EQ(ioctl(tty, KDGKBLED, P(&leds)), 0);
    CHECK_EQ(leds, 0);
    CHECK_ERR(ioctl(tty, KDSKBLED, 0x100), EINVAL);
    unsigned char type = 0;
    CHECK_EQ(ioctl(tty, KDGKBTYPE, P(&type)), 0);
    CHECK_EQ(type, 2);
    struct kbkeycode kc = {11, 0};
    CHECK_ERR(ioctl(tty, KDGETKEYCODE, P(&kc)), EINVAL); /* the board has no key-code table */

    CHECK_EQ(ioctl(tty, KDSETMODE, 3), 0); /* taken as text */
    CHECK_EQ(ioctl(tty, KDGETMODE, P(&mode)), 0);
    CHECK_EQ(mode, KD_TEXT);
    CHECK_ERR(ioctl(tty, KDSETMODE, 7), EINVAL);
    CHECK_ERR(ioctl(tty, KDMAPDISP, 0), EINVAL);

    struct console_font_op f = {KD_FONT_OP_SET, 0, 8, 16, 513, P(text)};
    CHECK_ERR(ioctl(tty, KDFONTOP, P(&f)), EINVAL);
    f = (struct console_font_op){KD_FONT_OP_SET, 0, 33, 16, 256, P(text)};
    CHECK_ERR(ioctl(tty, KDFONTOP, P(&f)), EINVAL);
    f = (struct console_font_op){KD_FONT_OP_SET, 0, 8, 0, 256, P(text)};
    CHECK_ERR(ioctl(tty, KDFONTOP, P(&f)), EINVAL); /* height 0: the old interface only */
    f = (struct console_font_op){KD_FONT_OP_SET, 0, 8, 16, 256, 0};
    CHECK_ERR(ioctl(tty, KDFONTOP, P(&f)), EINVAL);
    CHECK_ERR(ioctl(tty, KDFONTOP, 16), EFAULT);
    CHECK_ERR(ioctl(tty, 0x4BFF, 0), EINVAL);

    unsigned char cmap[48];
    CHECK_EQ(ioctl(tty, GIO_CMAP, P(cmap)), 0);
    CHECK_EQ(cmap[3], 0xAA); /* entry 1 is red */
    CHECK_EQ(cmap[4], 0);
}

static volatile int released, acquired;
static void on_release(int sig)
{
    released++;
}
static void on_acquire(int sig)
{
    acquired++;
}

static long fg_console_of(long tty)
{
    char arg = TAMRO_GETFGCONSOLE;
    return ioctl(tty, TIOCTAMRO, P(&arg));
}

static void switching(long tty2, long tty3)
{
    long n = -1;
    CHECK_EQ(ioctl(tty2, VT_OPENQRY, P(&n)), 0);
    CHECK(n >= 4); /* consoles 1-3 are open here */
    struct vt_stat st = {0, 0x1234, 0};
    CHECK_EQ(ioctl(tty2, VT_GETSTATE, P(&st)), 0);
    CHECK_EQ(st.v_active, 1);
    CHECK_EQ(st.v_signal, 0x1234);
    CHECK_EQ(st.v_state & 0x7, 0x7); /* bit 0 always, consoles 1 and 2 open */

    CHECK_EQ(ioctl(tty2, VT_ACTIVATE, 2), 0);
    CHECK_EQ(ioctl(tty2, VT_WAITACTIVE, 2), 0);
    CHECK_EQ(fg_console_of(tty2), 1);
    CHECK_ERR(ioctl(tty2, VT_ACTIVATE, 0), ENXIO);
    CHECK_ERR(ioctl(tty2, VT_ACTIVATE, 64), ENXIO);
    char bad = 13;
    CHECK_ERR(ioctl(tty2, TIOCTAMRO, P(&bad)), EINVAL);

    /* The console's own escape sequence switches too. */
    const char to3[] = "\033[12;3]";
    CHECK_EQ(write(tty2, (to3), sizeof to3 - 1), sizeof to3 - 1);
    CHECK_EQ(ioctl(tty3, VT_WAITACTIVE, 3), 0);
    CHECK_EQ(fg_console_of(tty2), 2);

    /* Process-controlled console 3: leaving asks for a release, coming
     * back signals the acquire. */
    CHECK_EQ(set_handler(SIGUSR1, (void*)on_release, 0), 0);
    CHECK_EQ(set_handler(SIGUSR2, (void*)on_acquire, 0), 0);
    struct vt_mode m = {VT_PROCESS, 0, SIGUSR1, SIGUSR2, 0};
    CHECK_EQ(ioctl(tty3, VT_SETMODE, P(&m)), 0);
    struct vt_mode back;
    CHECK_EQ(ioctl(tty3, VT_GETMODE, P(&back)), 0);
    CHECK_EQ(back.mode, VT_PROCESS);
    CHECK_EQ(back.relsig, SIGUSR1);
    CHECK_ERR(ioctl(tty3, VT_RELDISP, 1), EINVAL); /* nothing pending */
    CHECK_EQ(ioctl(tty3, VT_RELDISP, VT_ACKACQ), 0);
    CHECK_EQ(ioctl(tty2, VT_ACTIVATE, 2), 0);
    for (int i = 0; i < 50 && !released; i++)
        sleep_ticks(1);
    CHECK_EQ(released, 1);
    CHECK_EQ(fg_console_of(tty2), 2); /* still waiting for the release */
    CHECK_EQ(ioctl(tty3, VT_RELDISP, 0), 0); /* refused */
    CHECK_EQ(fg_console_of(tty2), 2);
    CHECK_EQ(ioctl(tty2, VT_ACTIVATE, 2), 0);
    for (int i = 0; i < 50 && released < 2; i++)
        sleep_ticks(1);
    CHECK_EQ(released, 2);
    CHECK_EQ(ioctl(tty3, VT_RELDISP, 1), 0); /* granted */
    CHECK_EQ(fg_console_of(tty2), 1);
    CHECK_EQ(ioctl(tty3, VT_ACTIVATE, 3), 0);
    CHECK_EQ(ioctl(tty3, VT_WAITACTIVE, 3), 0);
    for (int i = 0; i < 50 && !acquired; i++)
        sleep_ticks(1);
    CHECK_EQ(acquired, 1);
    m.mode = VT_AUTO;
    CHECK_EQ(ioctl(tty3, VT_SETMODE, P(&m)), 0);
    m.mode = 2;
    CHECK_ERR(ioctl(tty3, VT_SETMODE, P(&m)), EINVAL);
    CHECK_ERR(ioctl(tty3, VT_GETMODE, 16), EFAULT);

    CHECK_ERR(ioctl(tty2, VT_DISALLOCATE, 2), EBUSY); /* open */
    CHECK_ERR(ioctl(tty2, VT_DISALLOCATE, 3), EBUSY); /* in front */
    CHECK_ERR(ioctl(tty2, VT_DISALLOCATE, 64), ENXIO);
    CHECK_EQ(ioctl(tty2, VT_ACTIVATE, 1), 0);
    CHECK_EQ(ioctl(tty2, VT_WAITACTIVE, 1), 0);
}

static void selection(long tty2)
{
    CHECK_EQ(ioctl(tty2, VT_ACTIVATE, 2), 0);
    CHECK_EQ(ioctl(tty2, VT_WAITACTIVE, 2), 0);
    const char screen[] = "\033[H\033[2Jab   \r\ncd ef";
    CHECK_EQ(write(tty2, (screen), sizeof screen - 1), sizeof screen - 1);
    raw_mode(tty2);
    long vcsa = open(P("/vt_vcsa2"), O_RDONLY, 0);
    CHECK(vcsa >= 0);

    /* Columns and rows count from 1: a, b and three blanks at the end of
     * row 1 and c, d at the start of row 2 give a, b, CR, c, d. */
    struct {
        char code, pad;
        unsigned short xs, ys, xe, ye, mode;
    } sel = {TAMRO_SETSEL, 0, 1, 1, 2, 2, SEL_CHARS};
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&sel)), 0);
    unsigned char c[2];
    CHECK_EQ(read_at(vcsa, 4, c, 2), 2);
    CHECK_EQ(c[1], 0x70); /* highlighted */
    char paste = TAMRO_PASTESEL;
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&paste)), 0);
    long n = read(tty2, (text), sizeof text);
    CHECK_EQ(n, 5);
    CHECK(!memcmp(text, "ab\rcd", 5));

    /* Cleared, the text can still be pasted. */
    sel.mode = SEL_CLEAR;
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&sel)), 0);
    CHECK_EQ(read_at(vcsa, 4, c, 2), 2);
    CHECK_EQ(c[1], 0x07);
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&paste)), 0);
    CHECK_EQ(read(tty2, (text), sizeof text), 5);

    /* A word on its letter; a run of blanks on a blank. */
    sel = (typeof(sel)){TAMRO_SETSEL, 0, 5, 2, 5, 2, SEL_WORDS};
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&sel)), 0);
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&paste)), 0);
    n = read(tty2, (text), sizeof text);
    CHECK_EQ(n, 2);
    CHECK(!memcmp(text, "ef", 2));
    sel = (typeof(sel)){TAMRO_SETSEL, 0, 4, 1, 4, 1, SEL_WORDS};
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&sel)), 0);
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&paste)), 0);
    n = read(tty2, (text), sizeof text);
    CHECK_EQ(n, 1); /* blanks to the row end become one CR */
    CHECK_EQ(text[0], '\r');
    /* A whole line, and 0,0 naming the last cell of the screen. */
    sel = (typeof(sel)){TAMRO_SETSEL, 0, 3, 2, 3, 2, SEL_LINES};
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&sel)), 0);
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&paste)), 0);
    n = read(tty2, (text), sizeof text);
    CHECK_EQ(n, 6);
    CHECK(!memcmp(text, "cd ef\r", 6));
    sel = (typeof(sel)){TAMRO_SETSEL, 0, 0, 0, 0, 0, SEL_CHARS};
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&sel)), 0);
    CHECK_EQ(read_at(vcsa, 4 + 2 * (80 * 30 - 1), c, 2), 2);
    CHECK_EQ(c[1], 0x70);
    sel.mode = 9;
    CHECK_ERR(ioctl(tty2, TIOCTAMRO, P(&sel)), EINVAL);
    sel.mode = SEL_CLEAR;
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(&sel)), 0);
    CHECK_ERR(ioctl(tty2, TIOCTAMRO, 16), EFAULT);
    close_fd(vcsa);
    CHECK_EQ(ioctl(tty2, VT_ACTIVATE, 1), 0);
    CHECK_EQ(ioctl(tty2, VT_WAITACTIVE, 1), 0);
}

/* A user with the line open but not as its controlling terminal changes
 * nothing of what the console types or shows. */
static void unprivileged(void)
{
    long tty = open(P("/vt_tty2"), O_RDWR | O_NOCTTY, 0);
    CHECK_EQ(err_of(tty) < 0 ? err_of(tty) : 0, 0);
    long mode;
    CHECK_EQ(ioctl(tty, KDGKBMODE, P(&mode)), 0);
    CHECK_ERR(ioctl(tty, KDSKBMODE, K_RAW), EPERM);
    CHECK_ERR(ioctl(tty, KDSKBMETA, K_METABIT), EPERM);
    struct kbentry e = {0, 11, K_ENTRY(KT_LATIN, 'x')};
    CHECK_ERR(ioctl(tty, KDSKBENT, P(&e)), EPERM);
    static struct kbsentry s = {0, "x"};
    CHECK_ERR(ioctl(tty, KDSKBSENT, P(&s)), EPERM);
    static struct kbdiacrs d;
    CHECK_ERR(ioctl(tty, KDSKBDIACR, P(&d)), EPERM);
    CHECK_ERR(ioctl(tty, KDSETMODE, KD_GRAPHICS), EPERM);
    CHECK_ERR(ioctl(tty, VT_ACTIVATE, 2), EPERM);
    CHECK_ERR(ioctl(tty, VT_DISALLOCATE, 0), EPERM);
    CHECK_ERR(ioctl(tty, VT_LOCKSWITCH, 0), EPERM);
    char sub = TAMRO_GETFGCONSOLE;
    CHECK_ERR(ioctl(tty, TIOCTAMRO, P(&sub)), EPERM);
    close_fd(tty);
}

/* Every console request with arguments that are no records: bad and
 * kernel pointers, huge values. Each gives its error or a harmless
 * result; none may take the kernel down. Requests that would wait, switch
 * or change the keyboard for ever on such a value are left out. */
static void requests_with_bad_arguments(long tty)
{
    static const unsigned long args[] = {16, 0x80000000UL, 0xFFFFFFFFUL, 0xC0000000UL};
    for (long req = 0x4B2F; req <= 0x4B72; req++)
        for (unsigned i = 0; i < sizeof args / sizeof args[0]; i++) {
            if (req == KDSKBMODE || req == KDSETMODE || req == KDSIGACCEPT)
                continue;
            long r = err_of(ioctl(tty, req, (long)args[i]));
            CHECK(r <= 0);
        }
    for (long req = 0x5600; req <= 0x560C; req++)
        for (unsigned i = 0; i < sizeof args / sizeof args[0]; i++) {
            if (req == VT_WAITACTIVE || req == VT_ACTIVATE || req == VT_LOCKSWITCH ||
                req == VT_RELDISP || req == VT_DISALLOCATE)
                continue;
            long r = err_of(ioctl(tty, req, (long)args[i]));
            CHECK(r <= 0);
        }
    long mode = -1;
    CHECK_EQ(ioctl(tty, KDGKBMODE, P(&mode)), 0);
    CHECK_EQ(mode, K_XLATE);
}

int main(void)
{
    node("/vt_console", DEV(5, 1));
    node("/vt_tty0", DEV(4, 0));
    node("/vt_tty2", DEV(4, 2));
    node("/vt_tty3", DEV(4, 3));
    node("/vt_vcs0", DEV(7, 0));
    node("/vt_vcs1", DEV(7, 1));
    node("/vt_vcsa1", DEV(7, 129));
    node("/vt_vcs2", DEV(7, 2));
    node("/vt_vcsa2", DEV(7, 130));
    node("/vt_vcs10", DEV(7, 10));
    the_log_on_console_one();
    long tty2 = open(P("/vt_tty2"), O_RDWR | O_NOCTTY, 0);
    long tty3 = open(P("/vt_tty3"), O_RDWR | O_NOCTTY, 0);
    long tty1 = open(P("/vt_console"), O_RDWR | O_NOCTTY, 0);
    CHECK(tty2 >= 0 && tty3 >= 0 && tty1 >= 0);
    screen_memory_of_console_two(tty2);
    keyboard_tables(tty2);
    switching(tty2, tty3);
    selection(tty2);
    requests_with_bad_arguments(tty2);
    run_as_user(unprivileged);
    close_fd(tty3);
    long all = -1;
    CHECK_EQ(ioctl(tty2, VT_DISALLOCATE, 3), 0); /* closed and not in front: gone */
    CHECK_EQ(ioctl(tty2, VT_OPENQRY, P(&all)), 0);
    close_fd(tty2);
    close_fd(tty1);
    static const char* const nodes[] = {"/vt_console", "/vt_tty0", "/vt_tty2", "/vt_tty3", "/vt_vcs0",
                                        "/vt_vcs1", "/vt_vcsa1", "/vt_vcs2", "/vt_vcsa2", "/vt_vcs10"};
    for (unsigned i = 0; i < sizeof nodes / sizeof nodes[0]; i++)
        CHECK_EQ(unlink(P(nodes[i])), 0);
    return test_result();
}
