/* statd_probe HOST: the local status monitor asked, as the lock manager asks
 * it, to watch HOST for procedure 24 of program 100021 version 1, with
 * HOST's address as the private data (SM_MON from a privileged port of
 * 127.0.0.1); then its SM_STAT. Prints "SM_MON stat S state N" and
 * "SM_STAT stat S state N"; exit 0 when both succeed with the same odd
 * state. */
#include <tamro_fcntl.h>
#include <tamro_rpc.h>
#include <tamro_syscalls.h>

static int put_string(unsigned* w, const char* s)
{
    unsigned len = (unsigned)strlen(s);
    w[0] = htonl(len);
    w[(len + 3) / 4] = 0;
    memcpy(w + 1, s, len);
    return 1 + (int)(len + 3) / 4;
}

int main(int argc, char** argv)
{
    unsigned peer;
    if (argc != 2 || inet_parse(argv[1], &peer) < 0) {
        dprintf(2, "usage: statd_probe HOST\n");
        return 2;
    }
    int fd = rpc_reserved_socket();
    unsigned lo = htonl(INADDR_LOOPBACK), res[4], args[64];
    unsigned map[4] = {htonl(100024), htonl(1), htonl(17), 0};
    int n = fd < 0 ? -1 : rpc_udp_call(fd, lo, PMAP_PORT, PMAP_PROG, PMAP_VERS, PMAPPROC_GETPORT, map, 4, res, 1, 3, 1000);
    unsigned port = n == 1 ? ntohl(res[0]) : 0;
    if (!port) {
        printf("statd_probe: the status monitor is not registered\n");
        return 1;
    }
    int k = put_string(args, argv[1]);
    k += put_string(args + k, "tamro");
    args[k++] = htonl(100021);
    args[k++] = htonl(1);
    args[k++] = htonl(24);
    args[k++] = peer;
    args[k++] = 0, args[k++] = 0, args[k++] = 0;
    n = rpc_udp_call(fd, lo, (unsigned short)port, 100024, 1, 2, args, k, res, 2, 3, 1000);
    if (n != 2) {
        printf("statd_probe: SM_MON: no answer (%d)\n", n);
        return 1;
    }
    unsigned mon_stat = ntohl(res[0]), mon_state = ntohl(res[1]);
    printf("SM_MON stat %u state %u\n", mon_stat, mon_state);
    k = put_string(args, argv[1]);
    n = rpc_udp_call(fd, lo, (unsigned short)port, 100024, 1, 1, args, k, res, 2, 3, 1000);
    if (n != 2) {
        printf("statd_probe: SM_STAT: no answer (%d)\n", n);
        return 1;
    }
    printf("SM_STAT stat %u state %u\n", ntohl(res[0]), ntohl(res[1]));
    close_fd(fd);
    return mon_stat == 0 && ntohl(res[0]) == 0 && (mon_state & 1) && ntohl(res[1]) == mon_state ? 0 : 1;
}
