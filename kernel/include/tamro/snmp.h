// The IPv4 counter arrays. Each exists twice, one copy after the other:
// copy 0 is counted from bottom-half context, copy 1 from process context,
// so neither overwrites the other's increment; readers add the two.
#ifndef _TAMRO_SNMP_H
#define _TAMRO_SNMP_H
#include <tamro/softirq.h>
#include <tamro/types.h>

#define IP_MIB_WORDS 30
#define ICMP_MIB_WORDS 32
#define TCP_MIB_WORDS 16
#define UDP_MIB_WORDS 4
#define NET_MIB_WORDS 32

#define IP_MIB_COUNTERS 17
#define ICMP_MIB_COUNTERS 26
#define TCP_MIB_COUNTERS 14
#define UDP_MIB_COUNTERS 4
#define NET_MIB_COUNTERS 26

// ip_statistics counters, in the order of the snmp text.
enum {
    IpInReceives,
    IpInHdrErrors,
    IpInAddrErrors,
    IpForwDatagrams,
    IpInUnknownProtos,
    IpInDiscards,
    IpInDelivers,
    IpOutRequests,
    IpOutDiscards,
    IpOutNoRoutes,
    IpReasmTimeout,
    IpReasmReqds,
    IpReasmOKs,
    IpReasmFails,
    IpFragOKs,
    IpFragFails,
    IpFragCreates,
};

// udp_statistics counters.
enum { UdpInDatagrams, UdpNoPorts, UdpInErrors, UdpOutDatagrams };

// icmp_statistics counters.
enum {
    IcmpInMsgs,
    IcmpInErrors,
    IcmpInDestUnreachs,
    IcmpInTimeExcds,
    IcmpInParmProbs,
    IcmpInSrcQuenchs,
    IcmpInRedirects,
    IcmpInEchos,
    IcmpInEchoReps,
    IcmpInTimestamps,
    IcmpInTimestampReps,
    IcmpInAddrMasks,
    IcmpInAddrMaskReps,
    IcmpOutMsgs,
    IcmpOutErrors,
    IcmpOutDestUnreachs,
    IcmpOutTimeExcds,
    IcmpOutParmProbs,
    IcmpOutSrcQuenchs,
    IcmpOutRedirects,
    IcmpOutEchos,
    IcmpOutEchoReps,
    IcmpOutTimestamps,
    IcmpOutTimestampReps,
    IcmpOutAddrMasks,
    IcmpOutAddrMaskReps,
};

extern "C" {
extern u32 ip_statistics[2 * IP_MIB_WORDS];
extern u32 icmp_statistics[2 * ICMP_MIB_WORDS];
extern u32 tcp_statistics[2 * TCP_MIB_WORDS];
extern u32 udp_statistics[2 * UDP_MIB_WORDS];
extern u32 net_statistics[2 * NET_MIB_WORDS];

u32 mib_fold(const u32* mib, int words, int counter);
int snmp_get_info(char* buffer, char** start, off_t offset, int length);
int netstat_get_info(char* buffer, char** start, off_t offset, int length);
}

// Counting from code that only runs in bottom-half context.
#define MIB_BH_INC(mib, words, counter) ((mib)[counter]++)
// Counting from either context: the copy is picked by the bottom-half count.
#define MIB_INC(mib, words, counter) ((mib)[(local_bh_count ? 0 : (words)) + (counter)]++)

#endif
