/* What the test peers share of an RPC call's handling on libtirpc: the
 * call's header read (its credential and verifier into the caller's
 * buffers) and an accepted reply's header made. */
#ifndef TESTS_BOOT_RPC_PEER_H
#define TESTS_BOOT_RPC_PEER_H
#include <string.h>
#include <rpc/rpc.h>

struct rpc_peer_call {
    XDR x; /* at the call's arguments */
    struct rpc_msg msg;
    char cred[MAX_AUTH_BYTES], verf[MAX_AUTH_BYTES];
};

/* 1 when the message is a call whose header was read. */
static inline int rpc_peer_read_call(struct rpc_peer_call* c, const char* in, size_t len)
{
    memset(&c->msg, 0, sizeof c->msg);
    c->msg.rm_call.cb_cred.oa_base = c->cred;
    c->msg.rm_call.cb_verf.oa_base = c->verf;
    xdrmem_create(&c->x, (char*)in, (u_int)len, XDR_DECODE);
    return xdr_callmsg(&c->x, &c->msg) && c->msg.rm_direction == CALL;
}

/* An accepted, successful reply to the call, for the caller to change. */
static inline void rpc_peer_reply(struct rpc_msg* reply, const struct rpc_peer_call* c)
{
    memset(reply, 0, sizeof *reply);
    reply->rm_xid = c->msg.rm_xid;
    reply->rm_direction = REPLY;
    reply->rm_reply.rp_stat = MSG_ACCEPTED;
    reply->acpted_rply.ar_verf = _null_auth;
    reply->acpted_rply.ar_stat = SUCCESS;
}

#endif
