/* nlm_xdr_ref: the lock-manager and status-monitor messages encoded by
 * rpcgen's routines of nlm_prot.x and sm_inter.x on libtirpc, one line
 * per case: "NAME HEX". The host suite encodes and decodes the same
 * records with the kernel's routines and compares them byte for byte. */
#include <stdio.h>
#include <string.h>
#include <rpc/rpc.h>

#include "../xdr_emit.h"

#include "nlm_prot.h"
#include "sm_inter.h"
#include "nlm_xdr_cases.h"


/* Prints reference encodings of the lock-manager and status-monitor messages for the host suite to
   compare with. main fills the two file handles first, then builds each record from the shared
   case values and passes it to emit with rpcgen's routine. One variable often serves several cases
   with a few fields changed in between, so a case depends on the assignments before it and the
   order matters. Records point at the handles and constants and copy nothing. */
static char fh32[32], fh64[64];

/* Wraps the data without copying, so it must live until the record is emitted. The const is cast
   away only because netobj has a plain char pointer; encoding just reads. */
static netobj obj(const void* data, unsigned len)
{
    netobj o = {len, (char*)data};
    return o;
}

static struct nlm_lock lock_of(unsigned offset, unsigned length)
{
    struct nlm_lock l = {CASE_CALLER, obj(fh32, 32), obj(CASE_OWNER, strlen(CASE_OWNER)), CASE_SVID, offset, length};
    return l;
}

int main(void)
{
    for (int i = 0; i < 64; i++) {
        /* The 32-byte handle runs 0x40, 0x43, 0x46 and on to 0x9D, the 64-byte one 0 to 63, so a
           shifted or cut handle shows up in the comparison. */
        if (i < 32)
            fh32[i] = (char)CASE_FH(i);
        fh64[i] = (char)i;
    }
    netobj c4 = obj(case_cookie4, 4), c0 = obj("", 0), c9 = obj(case_cookie9, 9);

    nlm_testargs t = {c4, 1, lock_of(CASE_OFFSET, CASE_LENGTH)};
    emit("testargs", (xdrproc_t)xdr_nlm_testargs, &t);
    t.exclusive = 0;
    emit("testargs_read", (xdrproc_t)xdr_nlm_testargs, &t);
    t.cookie = c0;
    emit("testargs_nocookie", (xdrproc_t)xdr_nlm_testargs, &t);
    t.cookie = c9;
    emit("testargs_cookie9", (xdrproc_t)xdr_nlm_testargs, &t);
    t.cookie = c4;
    t.alock.fh = obj(fh64, 64);
    emit("testargs_fh64", (xdrproc_t)xdr_nlm_testargs, &t);

    nlm_lockargs l = {c4, 1, 1, lock_of(CASE_OFFSET, CASE_LENGTH), 0, CASE_STATE};
    emit("lockargs", (xdrproc_t)xdr_nlm_lockargs, &l);
    l.block = 0, l.exclusive = 0, l.reclaim = 1, l.alock = lock_of(0, 0);
    emit("lockargs_len0", (xdrproc_t)xdr_nlm_lockargs, &l);
    /* 0x7FFFFFF0 + 0x20 is 0x80000010, so this range ends beyond the largest signed 32-bit offset.
       The flags stay as the case before set them. */
    l.alock = lock_of(CASE_BIG_OFFSET, CASE_BIG_LENGTH);
    emit("lockargs_big", (xdrproc_t)xdr_nlm_lockargs, &l);

    nlm_cancargs c = {c4, 1, 1, lock_of(CASE_OFFSET, CASE_LENGTH)};
    emit("cancargs", (xdrproc_t)xdr_nlm_cancargs, &c);
    nlm_unlockargs u = {c4, lock_of(CASE_OFFSET, CASE_LENGTH)};
    emit("unlockargs", (xdrproc_t)xdr_nlm_unlockargs, &u);

    nlm_testres tr = {c4};
    /* The holder is a union arm that is encoded only with nlm_denied, so a granted answer needs
       none. */
    tr.stat.stat = nlm_granted;
    emit("testres_granted", (xdrproc_t)xdr_nlm_testres, &tr);
    tr.stat.stat = nlm_denied;
    struct nlm_holder h = {1, CASE_HOLDER_SVID, obj(CASE_HOLDER_OWNER, strlen(CASE_HOLDER_OWNER)), CASE_OFFSET, 0};
    tr.stat.nlm_testrply_u.holder = h;
    emit("testres_denied", (xdrproc_t)xdr_nlm_testres, &tr);
    h.exclusive = 0, h.l_len = CASE_LENGTH;
    tr.stat.nlm_testrply_u.holder = h;
    emit("testres_denied_read", (xdrproc_t)xdr_nlm_testres, &tr);

    nlm_res r = {c4, {nlm_blocked}};
    emit("res_blocked", (xdrproc_t)xdr_nlm_res, &r);
    r.stat.stat = nlm_denied_grace_period;
    emit("res_grace", (xdrproc_t)xdr_nlm_res, &r);

    nlm_shareargs s = {c4, {CASE_CALLER, obj(fh32, 32), obj(CASE_OWNER, strlen(CASE_OWNER)),
                            (fsh_mode)CASE_SHARE_MODE, (fsh_access)CASE_SHARE_ACCESS}, 0};
    emit("shareargs", (xdrproc_t)xdr_nlm_shareargs, &s);
    nlm_shareres sr = {c4, nlm_denied_nolocks, 0};
    emit("shareres", (xdrproc_t)xdr_nlm_shareres, &sr);
    nlm_notify nt = {CASE_CALLER, CASE_STATE};
    emit("notify", (xdrproc_t)xdr_nlm_notify, &nt);

    struct status st = {CASE_PEER, CASE_PEER_STATE};
    unsigned char peer[4] = CASE_PEER_ADDR_BYTES;
    /* Four bytes of address; the initializer left the rest of priv zero, and the whole field is
       encoded. */
    memcpy(st.priv, peer, 4);
    emit("sm_status", (xdrproc_t)xdr_status, &st);

    struct mon m = {{CASE_PEER, {CASE_CALLER, 100021, 1, 24}}};
    memcpy(m.priv, peer, 4);
    emit("sm_mon", (xdrproc_t)xdr_mon, &m);
    /* Only the inner mon_id goes out, the same names and numbers as in sm_mon but without priv. */
    emit("sm_unmon", (xdrproc_t)xdr_mon_id, &m.mon_id);
    struct sm_stat_res sres = {stat_fail, 3};
    emit("sm_stat_res", (xdrproc_t)xdr_sm_stat_res, &sres);
    struct sm_stat sst = {5};
    emit("sm_stat", (xdrproc_t)xdr_sm_stat, &sst);
    return 0;
}
