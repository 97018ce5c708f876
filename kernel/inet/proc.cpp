// The IPv4 counter arrays and their /proc/net texts "snmp" and "netstat".
#include <tamro/inetdevice.h>
#include <tamro/snmp.h>
#include <tamro/string.h>

extern "C" {

// Holds the protocol counters and prints them as lines of titles and values. Each array has two
// halves of equal size, and the value of a counter is the sum of its places in both, which
// mib_fold forms. The two get_info functions build their whole text anew on each call with the
// help of put_counters, then let info_window pick the part the reader asked for. No lock is taken,
// so counters may move on between two reads of the same text.
u32 ip_statistics[2 * IP_MIB_WORDS];
u32 icmp_statistics[2 * ICMP_MIB_WORDS];
u32 tcp_statistics[2 * TCP_MIB_WORDS];
u32 udp_statistics[2 * UDP_MIB_WORDS];
u32 net_statistics[2 * NET_MIB_WORDS];

#define IP_DEFAULT_TTL 64

// With words at 20, counter 3 is mib[3] + mib[23]. The sum is a u32 and wraps past 0xffffffff.
u32 mib_fold(const u32* mib, int words, int counter)
{
    return mib[counter] + mib[words + counter];
}

// Puts a space before each number, so the titles in front must end without one. Returns the
// characters written, which the caller adds to its own len.
static int put_counters(char* p, const u32* mib, int words, int counters)
{
    int len = 0;
    for (int i = 0; i < counters; i++)
        len += sprintf(p + len, " %lu", (unsigned long)mib_fold(mib, words, i));
    return len;
}

// The whole text is in the buffer: hand out what lies past offset.
static int info_window(char* buffer, int len, char** start, off_t offset, int length)
{
    // An offset at or past the end gives 0 bytes, which tells the reader that the text is over.
    if (offset >= len) {
        *start = buffer;
        return 0;
    }
    *start = buffer + offset;
    len -= (int)offset;
    // With 1000 bytes of text, offset 900 and length 200, start is buffer + 900 and 100 is
    // returned.
    if (len > length)
        len = length;
    return len < 0 ? 0 : len;
}

// Values belong to titles by position alone, so a new counter has to take the same place in both.
// Forwarding and DefaultTTL are no counters: they are printed first, and ip_statistics follows
// from InReceives on.
int snmp_get_info(char* buffer, char** start, off_t offset, int length)
{
    int len = sprintf(buffer,
                      "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams "
                      "InUnknownProtos InDiscards InDelivers OutRequests OutDiscards OutNoRoutes "
                      "ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs FragFails FragCreates\n"
                      "Ip: %d %d",
                      ipv4_devconf.forwarding ? 1 : 2, IP_DEFAULT_TTL);
    len += put_counters(buffer + len, ip_statistics, IP_MIB_WORDS, IP_MIB_COUNTERS);
    // The leading newline ends the line of values before it.
    len += sprintf(buffer + len, "\nIcmp: InMsgs InErrors InDestUnreachs InTimeExcds InParmProbs "
                                 "InSrcQuenchs InRedirects InEchos InEchoReps InTimestamps InTimestampReps "
                                 "InAddrMasks InAddrMaskReps OutMsgs OutErrors OutDestUnreachs OutTimeExcds "
                                 "OutParmProbs OutSrcQuenchs OutRedirects OutEchos OutEchoReps OutTimestamps "
                                 "OutTimestampReps OutAddrMasks OutAddrMaskReps\nIcmp:");
    len += put_counters(buffer + len, icmp_statistics, ICMP_MIB_WORDS, ICMP_MIB_COUNTERS);
    len += sprintf(buffer + len, "\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens "
                                 "AttemptFails EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs "
                                 "OutRsts\nTcp:");
    len += put_counters(buffer + len, tcp_statistics, TCP_MIB_WORDS, TCP_MIB_COUNTERS);
    len += sprintf(buffer + len, "\nUdp: InDatagrams NoPorts InErrors OutDatagrams\nUdp:");
    len += put_counters(buffer + len, udp_statistics, UDP_MIB_WORDS, UDP_MIB_COUNTERS);
    len += sprintf(buffer + len, "\n");
    return info_window(buffer, len, start, offset, length);
}

int netstat_get_info(char* buffer, char** start, off_t offset, int length)
{
    int len = sprintf(buffer, "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts "
                              "PruneCalled RcvPruned OfoPruned OutOfWindowIcmps LockDroppedIcmps TW "
                              "TWRecycled TWKilled PAWSPassive PAWSActive PAWSEstab DelayedACKs "
                              "DelayedACKLocked DelayedACKLost ListenOverflows ListenDrops TCPPrequeued "
                              "TCPDirectCopyFromBacklog TCPDirectCopyFromPrequeue TCPPrequeueDropped "
                              "TCPHPHits TCPHPHitsToUser\nTcpExt:");
    len += put_counters(buffer + len, net_statistics, NET_MIB_WORDS, NET_MIB_COUNTERS);
    len += sprintf(buffer + len, "\n");
    return info_window(buffer, len, start, offset, length);
}

} // extern "C"
