/* /bin/rpcinfo [-p] [HOST]: the mappings of HOST's portmapper (127.0.0.1
 * by default), as its DUMP over UDP gives them: one line of program,
 * version, protocol and port each. */
#include <abi/socket.h>
#include <tamro_fcntl.h>
#include <tamro_rpc.h>
#include <tamro_syscalls.h>

int main(int argc, char** argv)
{
    int i = 1;
    if (i < argc && !strcmp(argv[i], "-p"))
        i++;
    unsigned addr = htonl(INADDR_LOOPBACK);
    if (i + 1 < argc || (i < argc && inet_parse(argv[i], &addr) < 0)) {
        dprintf(2, "usage: rpcinfo [-p] [HOST]\n");
        return 2;
    }
    int fd = (int)socket(AF_INET, SOCK_DGRAM, 0);
    static unsigned res[RPC_MAX_WORDS];
    int n = fd < 0 ? -1 : rpc_udp_call(fd, addr, PMAP_PORT, PMAP_PROG, PMAP_VERS, PMAPPROC_DUMP, 0, 0, res,
                                       RPC_MAX_WORDS, 3, 1000);
    if (n < 0) {
        dprintf(2, "rpcinfo: %s: the portmapper %s\n", i < argc ? argv[i] : "127.0.0.1",
                n == -1 ? "does not answer" : "refused the call");
        return 1;
    }
    printf("   program vers proto   port\n");
    for (int at = 0; at + 5 <= n && res[at]; at += 5) {
        unsigned prot = ntohl(res[at + 3]);
        printf("%10u %4u %5s %6u\n", ntohl(res[at + 1]), ntohl(res[at + 2]),
               prot == 17 ? "udp" : prot == 6 ? "tcp" : "?", ntohl(res[at + 4]));
    }
    close_fd(fd);
    return 0;
}
