/* A small printf (and dprintf, to a descriptor, and sprintf, to memory) for the user programs: %d %i %u %x %X %o %c %s %p %%, with
 * an optional '-', '0', a width and the 'l' length (ignored: long is int). */
#include <stdarg.h>
#include <tamro_user.h>

/* Output is gathered in buf, where n characters wait; total counts all that were put, flushed or
   not. */
struct out {
    int fd;
    char* mem; /* the target when not null, else fd */
    char buf[256];
    int n;
    int total;
};

/* In memory mode mem moves on with each flush, so after the last one it points just behind the
   text, where sprintf puts the null. */
static void flush(struct out* o)
{
    if (o->n && o->mem) {
        memcpy(o->mem, o->buf, (size_t)o->n);
        o->mem += o->n;
    } else if (o->n) {
        write(o->fd, o->buf, (size_t)o->n);
    }
    o->n = 0;
}

static void put(struct out* o, char c)
{
    /* Flushed only when one more character needs the room, so text of up to 256 characters goes to
       a descriptor in a single write. */
    if (o->n == (int)sizeof o->buf)
        flush(o);
    o->buf[o->n++] = c;
    o->total++;
}

/* The width only ever widens: longer text is not cut. On the right the fill is always blanks,
   since zeros there would change a number's value. */
static void put_field(struct out* o, const char* s, int len, int width, int left, char pad)
{
    int fill = width > len ? width - len : 0;
    if (!left)
        while (fill-- > 0)
            put(o, pad);
    for (int i = 0; i < len; i++)
        put(o, s[i]);
    if (left)
        while (fill-- > 0)
            put(o, ' ');
}

/* Returns the length; tmp gets no terminator. Digits come out lowest first and are turned round at
   the end, and the do loop makes zero print as "0". Base 8 needs the most room, 11 digits for 32
   bits. */
static int format_unsigned(char* tmp, unsigned long v, unsigned base, int upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char rev[16];
    int n = 0;
    do {
        rev[n++] = digits[v % base];
        v /= base;
    } while (v);
    for (int i = 0; i < n; i++)
        tmp[i] = rev[n - 1 - i];
    return n;
}

static int format(struct out* op, const char* fmt, va_list ap)
{
    /* Works on a copy and stores it back at the end, which is how sprintf learns where mem
       stopped. */
    struct out o = *op;
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            put(&o, *fmt);
            continue;
        }
        fmt++;
        int left = 0, width = 0;
        char pad = ' ';
        /* The flags are read in a fixed order, '-' before '0', then the width. */
        if (*fmt == '-') {
            left = 1;
            fmt++;
        }
        if (*fmt == '0') {
            pad = '0';
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + (*fmt++ - '0');
        while (*fmt == 'l')
            fmt++;
        char tmp[20];
        int len;
        switch (*fmt) {
        case 'd':
        case 'i': {
            long v = va_arg(ap, long);
            /* Negated as unsigned because the smallest long has no positive counterpart:
               -2147483648 gives 2147483648 without overflow. */
            unsigned long m = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
            len = 0;
            if (v < 0)
                tmp[len++] = '-';
            len += format_unsigned(tmp + len, m, 10, 0);
            put_field(&o, tmp, len, width, left, pad);
            break;
        }
        case 'u':
            len = format_unsigned(tmp, va_arg(ap, unsigned long), 10, 0);
            put_field(&o, tmp, len, width, left, pad);
            break;
        case 'x':
        case 'X':
            len = format_unsigned(tmp, va_arg(ap, unsigned long), 16, *fmt == 'X');
            put_field(&o, tmp, len, width, left, pad);
            break;
        case 'o':
            len = format_unsigned(tmp, va_arg(ap, unsigned long), 8, 0);
            put_field(&o, tmp, len, width, left, pad);
            break;
        case 'p':
            tmp[0] = '0';
            tmp[1] = 'x';
            len = 2 + format_unsigned(tmp + 2, (unsigned long)va_arg(ap, void*), 16, 0);
            put_field(&o, tmp, len, width, left, pad);
            break;
        /* Characters and strings are padded with blanks even when the '0' flag is given. */
        case 'c':
            tmp[0] = (char)va_arg(ap, int);
            put_field(&o, tmp, 1, width, left, ' ');
            break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s)
                s = "(null)";
            put_field(&o, s, (int)strlen(s), width, left, ' ');
            break;
        }
        case '%':
            put(&o, '%');
            break;
        /* The format ended right after a '%'. Stepping back lets the loop's own increment land on
           the null again; without it the scan would run past the end. */
        case 0:
            fmt--;
            break;
        /* An unknown conversion is printed as it stands and takes no argument, so the arguments
           after it keep their places. */
        default:
            put(&o, '%');
            put(&o, *fmt);
            break;
        }
    }
    flush(&o);
    *op = o;
    return o.total;
}

/* The result counts the characters formatted, whether or not the writes succeeded. */
int vdprintf(int fd, const char* fmt, va_list ap)
{
    struct out o = {fd, 0, {0}, 0, 0};
    return format(&o, fmt, ap);
}

/* There is no limit on the length: buf must hold the whole text and its null. The count returned
   leaves the null out. */
int sprintf(char* buf, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    struct out o = {-1, buf, {0}, 0, 0};
    int n = format(&o, fmt, ap);
    va_end(ap);
    *o.mem = 0;
    return n;
}

int printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vdprintf(1, fmt, ap);
    va_end(ap);
    return n;
}

int dprintf(int fd, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vdprintf(fd, fmt, ap);
    va_end(ap);
    return n;
}
