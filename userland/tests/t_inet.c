/* The IPv4 texts of /proc/net as a program reads them: "route" in lines of
 * exactly 128 bytes after its header, "snmp" beginning with the
 * non-forwarding host's "Ip: 2 64", "netstat" with its TcpExt lines; each
 * read whole and in small odd steps gives the same text. */
#include <tamro_fcntl.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))

static char stepped[TEXT_MAX];

/* The file read in 4096-byte reads and in 7-byte reads: the same text. */
static long read_both_ways(const char* path)
{
    long n = read_text(path);
    CHECK(n > 0);
    CHECK_EQ(read_in_steps(path, stepped, 7), n);
    CHECK(starts_with(stepped, text) && starts_with(text, stepped));
    return n;
}

static void route_text(void)
{
    long n = read_both_ways("/proc/net/route");
    CHECK(n >= 128 && n % 128 == 0);
    CHECK(starts_with(text, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT "));
    for (long i = 127; i < n; i += 128)
        CHECK_EQ(text[i], '\n');
}

static void counter_texts(void)
{
    read_both_ways("/proc/net/snmp");
    CHECK(starts_with(text, "Ip: Forwarding DefaultTTL InReceives "));
    CHECK(line_of(text, "Ip: 2 64 ") != 0);
    CHECK(line_of(text, "Icmp: InMsgs InErrors ") != 0);
    CHECK(line_of(text, "Tcp: RtoAlgorithm RtoMin ") != 0);
    CHECK(has_line(text, "Udp: InDatagrams NoPorts InErrors OutDatagrams\n"));
    read_both_ways("/proc/net/netstat");
    CHECK(starts_with(text, "TcpExt: SyncookiesSent "));
    CHECK(line_of(text, "TcpExt: 0 ") != 0);
}

int main(void)
{
    long m = mount(P("proc"), P("/proc"), P("proc"), 0xC0ED0000L, 0);
    CHECK(m == 0 || errno == EBUSY);
    route_text();
    counter_texts();
    if (m == 0)
        CHECK_EQ(umount(P("/proc")), 0);
    return test_result();
}
