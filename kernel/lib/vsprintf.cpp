// Number readers and formatted output. No allocation: digits go to a small
// buffer on the stack, and 64-bit values are divided by the base in 32-bit
// steps so that no general 64-bit division is needed.
#include <stdarg.h>
#include <tamro/ctype.h>
#include <tamro/string.h>

namespace {

// Converts between text and integers and formats printf-style output. The simple_strto functions
// share read_number, which settles the base first and then takes digits until one does not fit;
// digit_value relies on its isxdigit check. On the output side each printf variant wraps the
// buffer in a sink, format walks the format string and fetches the arguments, and format_number
// lays out the integers. The variants differ in the sink's limit and in whether they return the
// full or the stored length.
unsigned digit_value(unsigned char c)
{
    return isdigit(c) ? c - '0' : toupper(c) - 'A' + 10;
}

// Base 0 picks the base from the prefix; only a lower-case "0x" followed by a
// hexadecimal digit means hexadecimal.
const char* number_start(const char* cp, unsigned& base)
{
    // An explicit base leaves a prefix in place: "0x1f" read with base 16 stops at the 'x' and
    // gives 0.
    if (base)
        return cp;
    if (cp[0] != '0') {
        base = 10;
        return cp;
    }
    if (cp[1] == 'x' && isxdigit(cp[2])) {
        base = 16;
        return cp + 2;
    }
    // The leading '0' is already consumed here, so a plain "0" gives 0 with the end pointer after
    // it. "0xg" also lands here and stops at the 'x'.
    base = 8;
    return cp + 1;
}

template <typename T>
T read_number(const char* cp, char** endp, unsigned base)
{
    cp = number_start(cp, base);
    T result = 0;
    for (;;) {
        unsigned char c = *cp;
        if (!isxdigit(c))
            break;
        unsigned v = digit_value(c);
        if (v >= base)
            break;
        // There is no overflow check: the value wraps modulo 2 to the width of T.
        result = result * base + v;
        cp++;
    }
    if (endp)
        *endp = (char*)cp;
    return result;
}

// Flags of the number conversion.
constexpr int ZEROPAD = 0x01;
constexpr int SIGN = 0x02;
constexpr int PLUS = 0x04;
constexpr int SPACE = 0x08;
constexpr int LEFT = 0x10;
constexpr int SPECIAL = 0x20;
constexpr int LARGE = 0x40;

// Output position: counts every character, stores only those below the limit.
struct sink {
    char* buf;
    size_t limit;
    size_t pos;
    void put(char c)
    {
        if (pos < limit)
            buf[pos] = c;
        // Advancing past the limit is what lets snprintf report the length the whole text would
        // have had.
        pos++;
    }
    void repeat(char c, int n)
    {
        // A zero or negative n prints nothing, so callers pass differences such as width - len
        // without clamping them.
        while (n-- > 0)
            put(c);
    }
};

// n /= base, returning the remainder. base is at most 36, so each step of the
// long division fits a 32-bit dividend.
unsigned divide_by_base(uint64_t& n, unsigned base)
{
    uint32_t hi = (uint32_t)(n >> 32), lo = (uint32_t)n;
    if (!hi) {
        n = lo / base;
        return lo % base;
    }
    uint32_t qhi = hi / base, r = hi % base;
    // The remainder is carried into two 16-bit digits. For n = 2^32 and base 10, hi leaves r = 1;
    // 65536 / 10 gives q1 = 6553, r = 6; 393216 / 10 gives q0 = 39321, r = 6. So n becomes
    // 429496729 and 6 is returned. As r < base, q1 and q0 each fit 16 bits and do not overlap.
    uint32_t t = (r << 16) | (lo >> 16);
    uint32_t q1 = t / base;
    r = t % base;
    t = (r << 16) | (lo & 0xffff);
    uint32_t q0 = t / base;
    r = t % base;
    n = ((uint64_t)qhi << 32) | (q1 << 16) | q0;
    return r;
}

// Width is first reduced by sign, prefix and digits, and what remains is padding. For "%#8.4x" and
// 0x2a: 8 - 2 leaves 6, less 4 digits leaves 2, so two spaces, "0x", "00" and "2a" come out. Zero
// padding goes after sign and prefix, space padding before them.
void format_number(sink& out, uint64_t num, unsigned base, int width, int precision, int type)
{
    const char* digits = (type & LARGE) ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        : "0123456789abcdefghijklmnopqrstuvwxyz";
    if (type & LEFT)
        type &= ~ZEROPAD;
    if (base < 2 || base > 36)
        return;
    char pad = (type & ZEROPAD) ? '0' : ' ';
    char sign = 0;
    if (type & SIGN) {
        if ((int64_t)num < 0) {
            sign = '-';
            // Negating the unsigned value also works for the most negative number, whose magnitude
            // 2^63 fits in num.
            num = -num;
        } else if (type & PLUS) {
            sign = '+';
        } else if (type & SPACE) {
            sign = ' ';
        }
        if (sign)
            width--;
    }
    if (type & SPECIAL) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            width--;
    }
    // Base 2 needs the most digits, 64 for a 64-bit value.
    char tmp[66];
    int i = 0;
    // Zero needs its own case because the division loop would produce no digit.
    if (num == 0)
        tmp[i++] = '0';
    else
        while (num)
            tmp[i++] = digits[divide_by_base(num, base)];
    // Precision is a minimum digit count; the default of -1 is raised to the actual count here.
    if (i > precision)
        precision = i;
    width -= precision;
    if (!(type & (ZEROPAD | LEFT))) {
        out.repeat(' ', width);
        width = 0;
    }
    if (sign)
        out.put(sign);
    if (type & SPECIAL) {
        if (base == 8) {
            out.put('0');
        } else if (base == 16) {
            out.put('0');
            // Index 33 is the letter x in the case chosen by LARGE: ten digits, then 23 letters
            // before it.
            out.put(digits[33]);
        }
    }
    if (!(type & LEFT)) {
        out.repeat(pad, width);
        width = 0;
    }
    out.repeat('0', precision - i);
    // The digits were produced lowest first, so they are written backwards.
    while (i-- > 0)
        out.put(tmp[i]);
    out.repeat(' ', width);
}

// Moves the caller's pointer past the digits, leaving format at the next part of the conversion.
int skip_atoi(const char*& s)
{
    int i = 0;
    while (isdigit(*s))
        i = i * 10 + *s++ - '0';
    return i;
}

// The whole formatter. Stores the characters below out.limit and counts all
// of them in out.pos; the caller places the NUL.
void format(sink& out, const char* fmt, va_list args)
{
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            out.put(*fmt);
            continue;
        }

        int flags = 0;
        for (;;) {
            fmt++; // also skips the '%'
            if (*fmt == '-')
                flags |= LEFT;
            else if (*fmt == '+')
                flags |= PLUS;
            else if (*fmt == ' ')
                flags |= SPACE;
            else if (*fmt == '#')
                flags |= SPECIAL;
            else if (*fmt == '0')
                flags |= ZEROPAD;
            else
                break;
        }

        int width = -1;
        if (isdigit(*fmt)) {
            width = skip_atoi(fmt);
        } else if (*fmt == '*') {
            fmt++;
            width = va_arg(args, int);
            if (width < 0) {
                width = -width;
                flags |= LEFT;
            }
        }

        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            if (isdigit(*fmt)) {
                precision = skip_atoi(fmt);
            } else if (*fmt == '*') {
                fmt++;
                precision = va_arg(args, int);
            }
            // A '.' without a number ends up as 0, so "%.s" prints nothing of its string.
            if (precision < 0)
                precision = 0;
        }

        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z') {
            qualifier = *fmt;
            fmt++;
        }

        unsigned base = 10;
        switch (*fmt) {
        case 'c':
            if (!(flags & LEFT))
                out.repeat(' ', width - 1);
            out.put((unsigned char)va_arg(args, int));
            if (flags & LEFT)
                out.repeat(' ', width - 1);
            continue;

        case 's': {
            const char* s = va_arg(args, const char*);
            if (!s)
                s = "<NULL>";
            // The default precision of -1 turns into the largest unsigned value, in effect no
            // limit. With a precision given, strnlen looks at no more than that many bytes, so the
            // string need not be terminated.
            int len = (int)strnlen(s, (size_t)(unsigned)precision);
            if (!(flags & LEFT))
                out.repeat(' ', width - len);
            for (int i = 0; i < len; i++)
                out.put(s[i]);
            if (flags & LEFT)
                out.repeat(' ', width - len);
            continue;
        }

        case 'p':
            if (width == -1) {
                width = 8;
                flags |= ZEROPAD;
            }
            format_number(out, (uintptr_t)va_arg(args, void*), 16, width, precision, flags);
            continue;

        case 'n':
            *va_arg(args, int*) = (int)out.pos;
            continue;

        case '%':
            out.put('%');
            continue;

        case 'o':
            base = 8;
            break;
        case 'X':
            flags |= LARGE;
            [[fallthrough]];
        case 'x':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;

        default:
            // An unknown letter is echoed after a '%' and takes no argument; flags and width are
            // dropped.
            out.put('%');
            if (*fmt)
                out.put(*fmt);
            else
                fmt--; // a lone '%' ends the format
            continue;
        }

        uint64_t num;
        if (qualifier == 'L') {
            num = va_arg(args, unsigned long long);
        } else if (qualifier == 'Z') {
            num = (uint32_t)va_arg(args, size_t);
        } else if (qualifier == 'h') {
            // A short arrives promoted to int, so it is fetched as int and then cut: 0xffff prints
            // as -1 with "%hd" and as 65535 with "%hu".
            unsigned v = va_arg(args, int);
            num = (flags & SIGN) ? (uint64_t)(int64_t)(int16_t)v : (uint16_t)v;
        } else {
            uint32_t v = qualifier == 'l' ? (uint32_t)va_arg(args, long) : va_arg(args, unsigned);
            // SIGN decides how the 32 bits are widened: 0xffffffff becomes -1 for 'd' and
            // 4294967295 for 'u'.
            num = (flags & SIGN) ? (uint64_t)(int64_t)(int32_t)v : v;
        }
        format_number(out, num, base, width, precision, flags);
    }
}

int bounded(char* buf, size_t size, const char* fmt, va_list args, bool stored)
{
    // One byte is held back for the NUL. With size 4 and the text "hello", "hel" is stored and the
    // result is 5, or 3 when stored is set. Size 0 leaves buf untouched.
    sink out{buf, size ? size - 1 : 0, 0};
    format(out, fmt, args);
    size_t end = out.pos < out.limit ? out.pos : out.limit;
    if (size)
        buf[end] = '\0';
    return (int)(stored ? end : out.pos);
}

} // namespace

extern "C" {

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base)
{
    return read_number<uint32_t>(cp, endp, base);
}

long simple_strtol(const char* cp, char** endp, unsigned int base)
{
    // The sign is taken off before the base is determined, so "-0x10" with base 0 gives -16.
    if (*cp == '-')
        return (long)(int32_t)(0u - read_number<uint32_t>(cp + 1, endp, base));
    return (long)(int32_t)read_number<uint32_t>(cp, endp, base);
}

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base)
{
    return read_number<uint64_t>(cp, endp, base);
}

long long simple_strtoll(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-')
        return (long long)(0ull - read_number<uint64_t>(cp + 1, endp, base));
    return (long long)read_number<uint64_t>(cp, endp, base);
}

int vsprintf(char* buf, const char* fmt, va_list args)
{
    // The limit is the largest size_t, so the caller must provide room for the whole text and its
    // NUL.
    sink out{buf, (size_t)-1, 0};
    format(out, fmt, args);
    buf[out.pos] = '\0';
    return (int)out.pos;
}

int sprintf(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsprintf(buf, fmt, args);
    va_end(args);
    return n;
}

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    return bounded(buf, size, fmt, args, false);
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    return bounded(buf, size, fmt, args, true);
}

int scnprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

} // extern "C"
