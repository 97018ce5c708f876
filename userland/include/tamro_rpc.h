/* What portmap, statd and rpcinfo share: ONC RPC version 2 messages over
 * UDP and TCP with the null credential, big-endian words, and a socket
 * bound to a privileged port. */
#ifndef TAMRO_RPC_H
#define TAMRO_RPC_H
#include <tamro_inet.h>
#include <tamro_user.h>

#define PMAP_PROG 100000
#define PMAP_VERS 2
#define PMAP_PORT 111
#define PMAPPROC_NULL 0
#define PMAPPROC_SET 1
#define PMAPPROC_UNSET 2
#define PMAPPROC_GETPORT 3
#define PMAPPROC_DUMP 4

/* Accept statuses. */
#define RPC_SUCCESS 0
#define RPC_PROG_UNAVAIL 1
#define RPC_PROG_MISMATCH 2
#define RPC_PROC_UNAVAIL 3
#define RPC_GARBAGE_ARGS 4

#define RPC_MAX_WORDS 2048 /* 8 KB messages */

/* A received call: its header and the words of its arguments. */
struct rpc_call {
    unsigned xid; /* as on the wire */
    unsigned prog, vers, proc;
    const unsigned* args;
    int nargs;
};

/* A reply being built: the words so far (w[0] the first). */
struct rpc_reply {
    unsigned w[RPC_MAX_WORDS];
    int n;
};

/* The call in len bytes at buf: 0, or -1 when it is no call to answer. A
   call of another RPC version is answered at once into r (1). */
int rpc_parse_call(const unsigned* buf, long len, struct rpc_call* c, struct rpc_reply* r);
/* An accepted reply to c with this status: its header in r (a version
   mismatch wants the lowest and highest version put after it). */
void rpc_accept(struct rpc_reply* r, const struct rpc_call* c, unsigned status);
/* A word, a counted string into r. */
void rpc_put(struct rpc_reply* r, unsigned v);
void rpc_put_string(struct rpc_reply* r, const char* s, unsigned len);
/* A counted string at *p (before end): its length, its bytes at *s, *p
   moved past it; -1 when it is cut short or longer than max. */
int rpc_get_string(const unsigned** p, const unsigned* end, const char** s, unsigned max);

/* One call over the UDP socket fd to addr:port (network order address,
   host order port): the result words into res (room words), their
   number; -1 without an answer after tries waits of wait_ms, -2 when the
   call was refused. */
int rpc_udp_call(int fd, unsigned addr, unsigned short port, unsigned prog, unsigned vers, unsigned proc,
                 const unsigned* args, int nargs, unsigned* res, int room, int tries, int wait_ms);
/* A UDP socket bound on 127.0.0.1's side to a privileged port (1023
   down to 600): the descriptor, or -1. */
int rpc_reserved_socket(void);

#endif
