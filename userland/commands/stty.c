/* /bin/stty [-a] [SETTING...]: the terminal settings of standard input,
 * or changes them. SETTING: a speed (9600, 115200, ...), raw, sane, or
 * [-]echo, [-]icanon, [-]isig, [-]icrnl, [-]ixon, [-]opost, [-]onlcr,
 * [-]crtscts, [-]clocal (- turns it off). */
#include <abi/termios.h>
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

/* Reads the terminal settings of standard input into one struct termios, then either prints them
   or edits that copy and writes it back once. The speeds and flags tables serve both directions,
   so an entry added there is shown and accepted alike. Settings apply from left to right, so a
   later one can override part of an earlier raw or sane. */
static const struct {
    long rate;
    unsigned code;
} speeds[] = {
    {0, B0},         {300, B300},       {1200, B1200},     {2400, B2400},    {4800, B4800},
    {9600, B9600},   {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

enum { IFLAG, OFLAG, CFLAG, LFLAG };
static const struct {
    const char* name;
    int word;
    unsigned bit;
} flags[] = {
    {"echo", LFLAG, ECHO},   {"icanon", LFLAG, ICANON}, {"isig", LFLAG, ISIG},       {"icrnl", IFLAG, ICRNL},
    {"ixon", IFLAG, IXON},   {"opost", OFLAG, OPOST},   {"onlcr", OFLAG, ONLCR},     {"crtscts", CFLAG, CRTSCTS},
    {"clocal", CFLAG, CLOCAL},
};

/* Maps a table entry's word number to the field its bit lives in; anything but the first three
   means c_lflag. */
static unsigned* word_of(struct termios* t, int w)
{
    return w == IFLAG ? &t->c_iflag : w == OFLAG ? &t->c_oflag : w == CFLAG ? &t->c_cflag : &t->c_lflag;
}

static void show(struct termios* t, int all)
{
    /* Stays -1, and is printed so, when the speed code is not in the table. */
    long rate = -1;
    for (unsigned i = 0; i < sizeof speeds / sizeof speeds[0]; i++)
        if ((t->c_cflag & CBAUD) == speeds[i].code)
            rate = speeds[i].rate;
    printf("speed %ld baud;", rate);
    for (unsigned i = 0; i < sizeof flags / sizeof flags[0]; i++)
        printf(" %s%s", *word_of(t, flags[i].word) & flags[i].bit ? "" : "-", flags[i].name);
    printf("\n");
    if (!all)
        return;
    static const struct {
        const char* name;
        int index;
    } chars[] = {{"intr", VINTR}, {"quit", VQUIT}, {"erase", VERASE}, {"kill", VKILL},
                 {"eof", VEOF},   {"werase", VWERASE}, {"susp", VSUSP}};
    for (unsigned i = 0; i < sizeof chars / sizeof chars[0]; i++) {
        /* Control characters print in caret form: 3 becomes ^C (3 + '@' is 'C'), and 0x7f becomes
           ^?. A zero means the character is disabled. */
        unsigned char c = t->c_cc[chars[i].index];
        if (!c)
            printf("%s = <off>;", chars[i].name);
        else if (c < ' ' || c == 0x7f)
            printf("%s = ^%c;", chars[i].name, c == 0x7f ? '?' : c + '@');
        else
            printf("%s = %c;", chars[i].name, c);
        printf(i + 1 < sizeof chars / sizeof chars[0] ? " " : "\n");
    }
}

/* Changes only the copy in t; returns 0, or -1 for a word or speed it does not know. */
static int set(struct termios* t, const char* w)
{
    long rate = parse_unsigned(w);
    if (rate >= 0) {
        for (unsigned i = 0; i < sizeof speeds / sizeof speeds[0]; i++)
            if (speeds[i].rate == rate) {
                /* The speed is a code spread over several bits, so the old one must be cleared
                   before the new one is put in. */
                t->c_cflag = (t->c_cflag & ~CBAUD) | speeds[i].code;
                return 0;
            }
        return -1;
    }
    if (!strcmp(w, "raw")) {
        t->c_iflag &= ~(ICRNL | IXON | BRKINT | ISTRIP);
        t->c_oflag &= ~OPOST;
        t->c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        /* With ICANON off, these make a read wait for at least one byte, with no timeout. */
        t->c_cc[VMIN] = 1;
        t->c_cc[VTIME] = 0;
        return 0;
    }
    if (!strcmp(w, "sane")) {
        t->c_iflag = (t->c_iflag | ICRNL | BRKINT) & ~(INLCR | IGNCR);
        t->c_oflag |= OPOST | ONLCR;
        t->c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | ISIG | IEXTEN;
        return 0;
    }
    /* off is also the number of characters to skip: "-echo" gives 1 and is compared as "echo". */
    int off = *w == '-';
    for (unsigned i = 0; i < sizeof flags / sizeof flags[0]; i++)
        if (!strcmp(w + off, flags[i].name)) {
            unsigned* word = word_of(t, flags[i].word);
            *word = off ? *word & ~flags[i].bit : *word | flags[i].bit;
            return 0;
        }
    return -1;
}

int main(int argc, char** argv)
{
    struct termios t;
    if (ioctl(0, TCGETS, (long)&t) < 0) {
        dprintf(2, "stty: standard input: %s\n", strerror(errno));
        return 1;
    }
    int i = 1, all = 0;
    if (i < argc && !strcmp(argv[i], "-a")) {
        all = 1;
        i++;
    }
    if (i == argc) {
        show(&t, all);
        return 0;
    }
    /* An unknown setting ends the program before TCSETSW, so the terminal keeps its old settings
       even if earlier words were valid. */
    for (; i < argc; i++)
        if (set(&t, argv[i]) < 0) {
            dprintf(2, "stty: unknown setting: %s\n", argv[i]);
            return 2;
        }
    /* Once what is still being sent has gone at the old settings. */
    if (ioctl(0, TCSETSW, (long)&t) < 0) {
        dprintf(2, "stty: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
