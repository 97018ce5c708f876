/* /bin/ping [-c COUNT] [-s SIZE] [-i SECONDS] [-R] ADDRESS: ICMP echo
 * requests through a raw socket, one every interval (1 s), each answer
 * reported with its round trip; -R asks the path to record its route in
 * the header. Exits 0 when an answer came, else 1. */
#include <abi/poll.h>
#include <abi/socket.h>
#include <abi/time.h>
#include <tamro_inet.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

/* Sends numbered echo requests through a raw socket and reports the answers with their round
   trips. The main loop builds and sends one packet, then collects answers until the interval is
   over, so this wait also sets the pace. The send time travels in the data when there is room,
   which lets a late answer be timed correctly. Packets and replies live in static buffers sized
   for the largest datagram, and the totals are printed after the last request. */
#define MAX_DATA 65507
#define ECHO_REPLY 0
#define ECHO_REQUEST 8

static unsigned char packet[MAX_DATA + 8];
/* The raw socket delivers the IP header too, which can be up to 60 bytes long. */
static unsigned char reply[MAX_DATA + 8 + 60];

static long now_usec(void)
{
    struct time_val tv;
    gettimeofday((long)&tv, 0);
    return tv.tv_sec * 1000000 + tv.tv_usec;
}

static int parse_number(const char* s, long* out)
{
    const char* end;
    *out = strtol10(s, &end);
    return *end || *out < 0 ? -1 : 0;
}

static void usage(void)
{
    dprintf(2, "usage: ping [-c COUNT] [-s SIZE] [-i SECONDS] [-R] ADDRESS\n");
    _exit(2);
}

/* Prints the addresses a record-route option of the reply holds. */
static void print_route(const unsigned char* ip, int hlen)
{
    /* Options start after the 20 bytes of fixed header. Types 0 and 1, end and no-op, are single
       bytes; the others carry their length in the second byte. */
    for (int i = 20; i < hlen;) {
        int type = ip[i];
        if (type == 0)
            break;
        if (type == 1) {
            i++;
            continue;
        }
        int len = i + 1 < hlen ? ip[i + 1] : 0;
        /* A length below 2 cannot cover the type and length bytes, and 0 would keep the loop in
           place for ever; one that runs past the header is refused as well. */
        if (len < 2 || i + len > hlen)
            break;
        if (type == 7) {
            int ptr = ip[i + 2];
            printf("RR:\n");
            /* The pointer counts from 1 and names the next free slot, while a counts from 0. With
               pointer 12 the slots at 3 and 7 are filled and the one at 11 is not, so two
               addresses are printed. */
            for (int a = 3; a + 4 <= len && a + 1 < ptr; a += 4) {
                unsigned addr;
                char t[16];
                memcpy(&addr, ip + i + a, 4);
                printf("    %s\n", inet_text(addr, t));
            }
        }
        i += len;
    }
}

int main(int argc, char** argv)
{
    long count = -1, size = 56, interval_ms = 1000;
    int record_route = 0;
    const char* host = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        long v;
        if (!strcmp(a, "-R")) {
            record_route = 1;
        } else if ((!strcmp(a, "-c") || !strcmp(a, "-s")) && i + 1 < argc) {
            if (parse_number(argv[++i], &v))
                usage();
            if (a[1] == 'c')
                count = v;
            else
                size = v;
        } else if (!strcmp(a, "-i") && i + 1 < argc) {
            /* seconds with an optional fraction */
            const char* end;
            v = strtol10(argv[++i], &end) * 1000;
            /* Adds up to three decimals as milliseconds: 0.25 gives 200 + 50 = 250. The scale is 0
               after the third digit, so further digits add nothing. */
            if (*end == '.')
                for (long scale = 100; *++end >= '0' && *end <= '9'; scale /= 10)
                    v += (*end - '0') * scale;
            if (*end || v < 0)
                usage();
            interval_ms = v;
        } else if (a[0] != '-' && !host) {
            host = a;
        } else {
            usage();
        }
    }
    unsigned dest;
    if (!host || inet_parse(host, &dest) < 0 || size > MAX_DATA)
        usage();

    long s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s < 0) {
        dprintf(2, "ping: socket: %s\n", strerror(errno));
        return 2;
    }
    if (record_route) {
        unsigned char opt[40];
        memset(opt, 0, sizeof(opt));
        /* The no-op puts the addresses on a four-byte boundary. The 39 bytes are type, length and
           pointer, then nine addresses of four bytes; the pointer starts at 4, the first slot. */
        opt[0] = 1; /* one no-op, then the 39-byte record-route option */
        opt[1] = 7;
        opt[2] = 39;
        opt[3] = 4;
        if (setsockopt(s, SOL_IP, IP_OPTIONS, (long)opt, sizeof(opt)) < 0) {
            dprintf(2, "ping: record route: %s\n", strerror(errno));
            return 2;
        }
    }
    char text[16];
    inet_text(dest, text);
    /* The second size adds 20 bytes of IP header and 8 of ICMP: 56 becomes 84, or 124 with the
       route option. */
    printf("PING %s (%s) %ld(%ld) bytes of data.\n", host, text, size, size + 28 + (record_route ? 40 : 0));

    struct sockaddr_in to = inet_sockaddr(dest, 0);
    unsigned short id = (unsigned short)getpid();
    long sent = 0, received = 0, min = -1, max = 0, total = 0;
    for (long seq = 1; count < 0 || seq <= count; seq++) {
        /* The checksum field must be 0 while the sum is computed. */
        memset(packet, 0, 8);
        packet[0] = ECHO_REQUEST;
        memcpy(packet + 4, &id, 2);
        unsigned short nseq = htons((unsigned short)seq);
        memcpy(packet + 6, &nseq, 2);
        for (long i = 0; i < size; i++)
            packet[8 + i] = (unsigned char)i;
        long start = now_usec();
        /* The time has to be in place before the checksum is taken, as the sum covers the data. */
        if (size >= 8)
            memcpy(packet + 8, &start, sizeof(start));
        unsigned short sum = inet_checksum(packet, 8 + (int)size);
        memcpy(packet + 2, &sum, 2);
        if (sendto(s, (long)packet, 8 + size, 0, (long)&to, sizeof(to)) < 0) {
            printf("ping: sendto: %s\n", strerror(errno));
        } else {
            sent++;
        }
        /* answers until the interval is over (or, after the last, up to 2 s) */
        long wait_ms = (count >= 0 && seq == count) ? 2000 : interval_ms;
        long deadline = start + wait_ms * 1000;
        int answered = 0;
        for (;;) {
            long left = (deadline - now_usec()) / 1000;
            /* Once the last request is answered there is nothing to wait for; an earlier one still
               waits out its interval. */
            if (left < 0 || (answered && count >= 0 && seq == count))
                break;
            struct pollfd p = {(int)s, POLLIN, 0};
            if (poll((long)&p, 1, left) <= 0)
                break;
            struct sockaddr_in from;
            int fromlen = sizeof(from);
            long n = recvfrom(s, (long)reply, sizeof(reply), 0, (long)&from, (long)&fromlen);
            /* Catches a failed receive as well as a datagram too short for an IP header. */
            if (n < 20)
                continue;
            /* The low four bits give the header length in words, so 15 means 60 bytes. */
            int hlen = (reply[0] & 15) * 4;
            if (n < hlen + 8)
                continue;
            unsigned char* icmp = reply + hlen;
            unsigned short rid, rseq;
            memcpy(&rid, icmp + 4, 2);
            memcpy(&rseq, icmp + 6, 2);
            inet_text(from.sin_addr.s_addr, text);
            /* A raw ICMP socket also sees answers meant for other processes; the identifier picks
               out ours. */
            if (icmp[0] == ECHO_REPLY && rid == id) {
                long rtt = now_usec() - start;
                /* An answer to an earlier request is timed by the stamp it carries. If request 2
                   left one second after request 1 and answer 1 comes 300 ms later, start would
                   give 300 ms, the stamp gives 1300. */
                if (ntohs(rseq) != seq && size >= 8) {
                    long when;
                    memcpy(&when, icmp + 8, sizeof(when));
                    rtt = now_usec() - when;
                }
                received++;
                answered = ntohs(rseq) == seq;
                total += rtt;
                if (min < 0 || rtt < min)
                    min = rtt;
                if (rtt > max)
                    max = rtt;
                printf("%ld bytes from %s: icmp_seq=%u ttl=%u time=%ld.%03ld ms\n", n - hlen, text, ntohs(rseq),
                       reply[8], rtt / 1000, rtt % 1000);
                if (record_route)
                    print_route(reply, hlen);
            } else if (icmp[0] == 3 || icmp[0] == 11) {
                /* Errors are printed but not counted as received. */
                printf("From %s icmp_seq=%ld %s\n", text, seq,
                       icmp[0] == 3 ? "Destination Unreachable" : "Time to live exceeded");
            }
        }
    }
    printf("\n--- %s ping statistics ---\n", host);
    /* When no send succeeded the loss is shown as 0, which avoids a division by zero. */
    printf("%ld packets transmitted, %ld received, %ld%% packet loss\n", sent, received,
           sent ? (sent - received) * 100 / sent : 0);
    if (received)
        printf("rtt min/avg/max = %ld.%03ld/%ld.%03ld/%ld.%03ld ms\n", min / 1000, min % 1000,
               total / received / 1000, total / received % 1000, max / 1000, max % 1000);
    close_fd(s);
    return received ? 0 : 1;
}
