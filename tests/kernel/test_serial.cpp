// The serial driver's /proc text: the header, the built-in line's fields
// and the read_proc paging (a window of the text at any offset, nothing
// past its end).
#include <ktest.h>
#include <tamro/kernel.h>
#include <tamro/serial.h>
#include <tamro/string.h>

namespace {

char page[4096];

int read_at(off_t off, int count, char** start, int* eof)
{
    *eof = 0;
    *start = nullptr;
    return rs_proc_read(page, start, off, count, eof, nullptr);
}

} // namespace

KTEST(serial_proc_text)
{
    char* start;
    int eof;
    int len = read_at(0, 4096, &start, &eof);
    KEXPECT_TRUE(eof == 1);
    KEXPECT_TRUE(start == page);
    static char whole[4096];
    KEXPECT_TRUE(len > 0 && len < (int)sizeof whole);
    if (len <= 0 || len >= (int)sizeof whole)
        return;
    memcpy(whole, start, len);
    whole[len] = 0;
    const char header[] = "serinfo:1.0 driver:0.2 revision:14-April-2000\n";
    KEXPECT_EQ(strncmp(whole, header, sizeof header - 1), 0);
    const char* line = whole + sizeof header - 1;
    const char fields[] = "0: uart:16550A port:AC000000 irq:17";
    KEXPECT_EQ(strncmp(line, fields, sizeof fields - 1), 0);
    KEXPECT_TRUE(strstr(line, " tx:") != nullptr);
    KEXPECT_TRUE(strstr(line, " rx:") != nullptr);
    KEXPECT_EQ(whole[len - 1], '\n');

    // A window inside the text, and nothing past its end.
    int n = read_at(10, 5, &start, &eof);
    KEXPECT_EQ(n, 5);
    KEXPECT_TRUE(start && !memcmp(start, whole + 10, 5));
    KEXPECT_EQ(read_at(len, 100, &start, &eof), 0);
    KEXPECT_EQ(read_at(len + 1000, 100, &start, &eof), 0);
    n = read_at(len - 3, 100, &start, &eof);
    KEXPECT_EQ(n, 3);
    KEXPECT_TRUE(start && !memcmp(start, whole + len - 3, 3));
}
