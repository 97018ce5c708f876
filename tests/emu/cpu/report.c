/* Output side of the CPU test image: polled 16550 transmit and the result
 * lines the comparison script reads. One line per check:
 *   "<name> ok <value>"  or  "<name> BAD <value> want <expected>"
 * Values are printed in hex, 64-bit ones as two 8-digit halves joined by '_'. */

typedef unsigned int u32;

#define UART ((volatile unsigned char *)0xAC000000)
#define UART_LSR_THRE 0x20

static void putc(char c)
{
    while (!(UART[5] & UART_LSR_THRE))
        ;
    UART[0] = c;
}

void puts(const char *s)
{
    while (*s)
        putc(*s++);
}

static void puthex(u32 v)
{
    for (int i = 28; i >= 0; i -= 4)
        putc("0123456789abcdef"[(v >> i) & 15]);
}

static u32 bad_count;

void check(const char *name, u32 got, u32 want)
{
    puts(name);
    puts(got == want ? " ok " : " BAD ");
    puthex(got);
    if (got != want) {
        bad_count++;
        puts(" want ");
        puthex(want);
    }
    putc('\n');
}

/* want points at a little-endian 64-bit constant. */
void check64(const char *name, u32 got_hi, u32 got_lo, const u32 *want)
{
    int same = got_hi == want[1] && got_lo == want[0];
    puts(name);
    puts(same ? " ok " : " BAD ");
    puthex(got_hi);
    putc('_');
    puthex(got_lo);
    if (!same) {
        bad_count++;
        puts(" want ");
        puthex(want[1]);
        putc('_');
        puthex(want[0]);
    }
    putc('\n');
}

void section(const char *name)
{
    puts("# ");
    puts(name);
    putc('\n');
}

void finish(void)
{
    puts("bad_checks ");
    puthex(bad_count);
    putc('\n');
    puts("DONE\n");
}

/* An exception nobody asked for: report it and stop the run. */
void unexpected(u32 cause, u32 epc, u32 badvaddr)
{
    puts("UNEXPECTED exception cause ");
    puthex(cause);
    puts(" epc ");
    puthex(epc);
    puts(" badvaddr ");
    puthex(badvaddr);
    putc('\n');
    finish();
}
