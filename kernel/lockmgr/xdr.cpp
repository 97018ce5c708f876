// The lock manager's messages: the client's and the server's programs with
// their version records, and the encoders and decoders of every argument
// and result. Wire words are big-endian; every decoder stops at the end of
// what was received.
#include <abi/errno.h>
#include <asm/current.h>
#include <tamro/kernel.h>
#include <tamro/lockd.h>
#include <tamro/sched.h>
#include <tamro/string.h>

namespace {

// The wire's length of a lock: 0 reaches to the end of the file.
u32 wire_length(const file_lock* fl)
{
    // fl_end is inclusive, and OFFSET_MAX is the value lock_end gives for length 0, so an
    // open-ended lock survives the trip both ways.
    if (fl->fl_end == OFFSET_MAX)
        return 0;
    // The end is inclusive, hence the 1: a lock from 100 to 199 is sent as length 100.
    return (u32)(fl->fl_end - fl->fl_start + 1);
}

// The inclusive end of a lock read from the wire.
long lock_end(u32 offset, u32 length)
{
    // The sum is made in 32 bits and then read as signed. Offset 100 with length 50 ends at 149;
    // offset 0x7fffffff with length 2 gives 0x80000000, which is negative and becomes OFFSET_MAX
    // below.
    s32 end = (s32)(offset + length - 1);
    // Length 0 needs its own test: offset 100 with length 0 would give 99, an end before the start
    // that the sign test lets through.
    if (length == 0 || end < 0)
        return OFFSET_MAX;
    return end;
}

// Writes without checking length or room. Callers do that first, through args_fit, cookie_fits or
// their own tests.
u32* put_cookie(u32* p, const nlm_cookie* c)
{
    return xdr_encode_opaque(p, c->data, c->len);
}

// Returns the position after the cookie, or null when the words run out or the length is refused.
// c is filled only on success.
u32* get_cookie(u32* p, const u32* end, nlm_cookie* c)
{
    if (!xdr_room(p, end, 1))
        return nullptr;
    u32 len = rpc_ntohl(*p++);
    if (len == 0) {
        // An empty cookie is answered with four zero bytes.
        c->len = 4;
        memset(c->data, 0, 4);
        return p;
    }
    // len is unsigned, so a huge wire value fails here too, before it can reach the memcpy into
    // the fixed-size cookie.
    if (len > NLM_MAXCOOKIELEN) {
        printk("<5>lockd: bad cookie size %d (only cookies under 8 bytes are supported.)\n", (int)len);
        return nullptr;
    }
    // The data fills whole words on the wire: a cookie of 5 bytes takes two. len bytes are copied,
    // but the position moves past the padding as well.
    if (!xdr_room(p, end, XDR_QUADLEN(len)))
        return nullptr;
    c->len = len;
    memcpy(c->data, p, len);
    return p + XDR_QUADLEN(len);
}

u32* get_fh(u32* p, const u32* end, nfs_fh* fh)
{
    if (!xdr_room(p, end, 1))
        return nullptr;
    u32 len = rpc_ntohl(*p++);
    // The length must match exactly, because the copy below has a fixed size and nlm_file_lookup
    // compares whole handles.
    if (len != NFS_FHSIZE) {
        printk("<5>lockd: bad fhandle size %x (should be %u)\n", len, (unsigned)NFS_FHSIZE);
        return nullptr;
    }
    if (!xdr_room(p, end, NFS_FHSIZE / 4))
        return nullptr;
    memcpy(fh->data, p, NFS_FHSIZE);
    return p + NFS_FHSIZE / 4;
}

// A received lock: names point into the request; the file_lock is filled
// anew as a read lock of the receiving thread.
u32* get_lock(u32* p, const u32* end, nlm_lock* lock)
{
    int len;
    // Each step replaces p with the position after its item, or with null, which ends the chain.
    // The last test covers the three words read below: pid, offset and length.
    if (!(p = xdr_decode_string_end(p, end, &lock->caller, &len, NLM_MAXSTRLEN)) || !(p = get_fh(p, end, &lock->fh)) ||
        !(p = xdr_decode_netobj_end(p, end, &lock->oh)) || !xdr_room(p, end, 3))
        return nullptr;
    file_lock* fl = &lock->fl;
    // Only the file_lock is cleared. The caller, handle and owner decoded just above lie outside
    // it and must survive.
    memset(fl, 0, sizeof(*fl));
    init_waitqueue_head(&fl->fl_wait);
    fl->fl_owner = current->files;
    fl->fl_pid = (int)rpc_ntohl(*p++);
    fl->fl_flags = FL_POSIX;
    // A default that dec_args changes to F_WRLCK or F_UNLCK once this returns; the lock's own
    // words do not carry the type.
    fl->fl_type = F_RDLCK;
    u32 offset = rpc_ntohl(*p++);
    u32 length = rpc_ntohl(*p++);
    fl->fl_start = (long)offset;
    fl->fl_end = lock_end(offset, length);
    return p;
}

// A lock to send: the caller name and owner handle at most NLM_MAXSTRLEN.
bool lock_sendable(const nlm_lock* lock)
{
    // The null test must come first, since strlen and the encoder both read the caller name.
    return lock->caller && strlen(lock->caller) <= NLM_MAXSTRLEN && lock->oh.len <= NLM_MAXSTRLEN;
}

// ---- client side ----

// Room for the fixed words plus the cookie and the lock.
bool args_fit(rpc_rqst* req, const u32* p, const nlm_call_args* a, u32 words)
{
    // Lengths are bounded before they are added up, so the sum stays small and strlen never sees a
    // null caller.
    if (a->cookie.len > NLM_MAXCOOKIELEN || !lock_sendable(&a->lock))
        return false;
    const nlm_lock* l = &a->lock;
    // The last 3 are the pid, start and length that nlm_enc_lock writes after the owner handle. A
    // word added to that encoder must be counted here too.
    words += xdr_obj_words(a->cookie.len) + xdr_obj_words(strlen(l->caller)) + xdr_obj_words(NFS_FHSIZE) + xdr_obj_words(l->oh.len) + 3;
    return xdr_room(p, rpc_send_end(req), words);
}

// The layouts of the call arguments. They share the cookie and the lock and differ in the flag
// words around them: test has exclusive, cancel has block and exclusive, lock has those two plus
// reclaim and state, and unlock has none.
enum class shape { test, lock, cancel, unlock };

int enc_args(rpc_rqst* req, u32* p, const nlm_call_args* a, shape s)
{
    // Counts the words put below besides cookie and lock. For a lock these are block, exclusive,
    // reclaim and state, so 4. It must stay in step with the branches that follow, as they do no
    // checks of their own.
    u32 fixed = s == shape::test ? 1 : s == shape::lock ? 4 : s == shape::cancel ? 2 : 0;
    if (!args_fit(req, p, a, fixed))
        return -EIO;
    // From here on the order is the wire's, and dec_args reads in the same order: cookie, block,
    // exclusive, lock, reclaim, state.
    p = put_cookie(p, &a->cookie);
    if (s == shape::lock || s == shape::cancel)
        p = xdr_put_bool(p, a->block);
    if (s != shape::unlock)
        p = xdr_put_bool(p, a->lock.fl.fl_type == F_WRLCK);
    p = nlm_enc_lock(p, &a->lock);
    if (s == shape::lock) {
        p = xdr_put_bool(p, a->reclaim);
        p = xdr_put_word(p, (u32)a->state);
    }
    return rpc_end_send(req, p);
}

// ---- server side ----

// The end of the received argument words.
const u32* args_end(const svc_rqst* rqstp)
{
    // argbuf.buf points to 32-bit words, so argbuf.len counts words, not bytes.
    return rqstp->argbuf.buf + rqstp->argbuf.len;
}

// The reply ends at p: its length in words, when it fits.
int end_reply(svc_rqst* rqstp, u32* p)
{
    svc_buf* b = &rqstp->resbuf;
    // A pointer before the base would turn into a huge unsigned length, so it is refused first.
    // The 0 makes the dispatcher report a system error.
    if (p < b->base || (u32)(p - b->base) > b->buf_len)
        return 0;
    b->len = (u32)(p - b->base);
    return 1;
}

// Room in the reply buffer for words more words at p.
bool reply_room(const svc_rqst* rqstp, const u32* p, u32 words)
{
    const svc_buf* b = &rqstp->resbuf;
    return xdr_room(p, b->base + b->buf_len, words);
}

// The cookie test for the result encoders; more is the number of words that follow the cookie. The
// length is checked before it enters the sum.
bool cookie_fits(const svc_rqst* rqstp, const u32* p, const nlm_call_res* r, u32 more)
{
    return r->cookie.len <= NLM_MAXCOOKIELEN && reply_room(rqstp, p, xdr_obj_words(r->cookie.len) + more);
}

// The argument records come cleared by the RPC server; these read the
// words of each shape.
int dec_args(svc_rqst* rqstp, u32* p, nlm_call_args* a, shape s)
{
    const u32* end = args_end(rqstp);
    if (!(p = get_cookie(p, end, &a->cookie)))
        return 0;
    // The flag words ahead of the lock: one for test (exclusive), two for lock and cancel (block,
    // then exclusive), none for unlock. Reclaim and state come after the lock and are checked
    // there.
    u32 flags = s == shape::test ? 1 : s == shape::unlock ? 0 : 2;
    if (!xdr_room(p, end, flags))
        return 0;
    // Kept aside because get_lock clears the file_lock and sets F_RDLCK; a type stored before that
    // call would be lost.
    bool exclusive = false;
    if (s == shape::lock || s == shape::cancel)
        a->block = (s32)rpc_ntohl(*p++);
    // Zero is the same in either byte order, so no swap is needed, and any non-zero word counts as
    // true.
    if (s != shape::unlock)
        exclusive = *p++ != xdr_zero;
    if (!(p = get_lock(p, end, &a->lock)))
        return 0;
    if (exclusive)
        a->lock.fl.fl_type = F_WRLCK;
    if (s == shape::unlock)
        a->lock.fl.fl_type = F_UNLCK;
    // The lock has a variable length, so room for these two words can be tested only now that p
    // stands behind it.
    if (s == shape::lock) {
        if (!xdr_room(p, end, 2))
            return 0;
        a->reclaim = (s32)rpc_ntohl(*p++);
        a->state = (s32)rpc_ntohl(*p++);
        // Not read from the wire: a lock request sets it, while the other shapes leave the field
        // as they found it.
        a->monitor = 1;
    }
    return 1;
}

} // namespace

extern "C" {

// Writes the caller, handle, owner, pid, start and length and returns the next free word. There is
// no room check here: enc_args has args_fit count all of it beforehand.
u32* nlm_enc_lock(u32* p, const nlm_lock* lock)
{
    const file_lock* fl = &lock->fl;
    p = xdr_encode_string(p, lock->caller);
    p = xdr_encode_opaque(p, lock->fh.data, NFS_FHSIZE);
    p = xdr_encode_netobj(p, &lock->oh);
    p = xdr_put_word(p, (u32)fl->fl_pid);
    p = xdr_put_word(p, (u32)fl->fl_start);
    return xdr_put_word(p, wire_length(fl));
}

// Describes the holder of a conflicting lock. Besides the owner handle it writes four words
// (exclusive, pid, start, length), which is the 4 in the room sums of both testres encoders.
u32* nlm_enc_testres_body(u32* p, const nlm_call_res* res)
{
    const file_lock* fl = &res->lock.fl;
    // Any type other than a read lock is reported as exclusive.
    p = xdr_put_bool(p, fl->fl_type != F_RDLCK);
    p = xdr_put_word(p, (u32)fl->fl_pid);
    p = xdr_encode_netobj(p, &res->lock.oh);
    p = xdr_put_word(p, (u32)fl->fl_start);
    return xdr_put_word(p, wire_length(fl));
}

// ---- client encoders and decoders ----

int nlm_clnt_enc_void(rpc_rqst* req, u32* p, void*)
{
    return rpc_end_send(req, p);
}

// Client decoders return 0 for success and a negative error otherwise; the server's decoders and
// encoders below return 1 for success and 0 for failure.
int nlm_clnt_dec_void(rpc_rqst*, u32*, void*)
{
    return 0;
}

// Also serves the granted calls in the table below, whose arguments have the same layout as a
// test.
int nlm_clnt_enc_testargs(rpc_rqst* req, u32* p, void* args)
{
    return enc_args(req, p, (const nlm_call_args*)args, shape::test);
}

int nlm_clnt_enc_lockargs(rpc_rqst* req, u32* p, void* args)
{
    return enc_args(req, p, (const nlm_call_args*)args, shape::lock);
}

int nlm_clnt_enc_cancargs(rpc_rqst* req, u32* p, void* args)
{
    return enc_args(req, p, (const nlm_call_args*)args, shape::cancel);
}

int nlm_clnt_enc_unlockargs(rpc_rqst* req, u32* p, void* args)
{
    return enc_args(req, p, (const nlm_call_args*)args, shape::unlock);
}

// The _RES messages carry a server's result, whose status is in network
// order already.
int nlm_clnt_enc_testres(rpc_rqst* req, u32* p, void* obj)
{
    const nlm_call_res* r = (const nlm_call_res*)obj;
    // Both sides are in network order here. The holder is sent only with a denial, and
    // nlm_clnt_dec_testres relies on the same rule.
    bool holder = r->status == nlm_denied;
    // The sum is taken before the lengths are checked, but the condition below uses it only after
    // both have passed.
    u32 words = xdr_obj_words(r->cookie.len) + 1 + (holder ? 4 + xdr_obj_words(r->lock.oh.len) : 0);
    if (r->cookie.len > NLM_MAXCOOKIELEN || r->lock.oh.len > NLM_MAXSTRLEN || !xdr_room(p, rpc_send_end(req), words))
        return -EIO;
    p = put_cookie(p, &r->cookie);
    *p++ = r->status;
    if (holder)
        p = nlm_enc_testres_body(p, r);
    return rpc_end_send(req, p);
}

int nlm_clnt_enc_res(rpc_rqst* req, u32* p, void* obj)
{
    const nlm_call_res* r = (const nlm_call_res*)obj;
    if (r->cookie.len > NLM_MAXCOOKIELEN || !xdr_room(p, rpc_send_end(req), xdr_obj_words(r->cookie.len) + 1))
        return -EIO;
    p = put_cookie(p, &r->cookie);
    *p++ = r->status;
    return rpc_end_send(req, p);
}

int nlm_clnt_dec_testres(rpc_rqst* req, u32* p, void* obj)
{
    nlm_call_res* r = (nlm_call_res*)obj;
    const u32* end = rpc_reply_end(req);
    if (!(p = get_cookie(p, end, &r->cookie)) || !xdr_room(p, end, 1))
        return -EIO;
    // From here the status is in host order, so it is compared with NLM_LCK_DENIED and not with
    // nlm_denied.
    r->status = rpc_ntohl(*p++);
    // Any other status ends the message. The 0 means that decoding worked, not that the lock is
    // free; the caller must look at r->status.
    if (r->status != NLM_LCK_DENIED)
        return 0;
    // Room for exclusive and pid alone. The owner handle that follows has a variable length, so
    // offset and length get their own check after it.
    if (!xdr_room(p, end, 2))
        return -EIO;
    file_lock* fl = &r->lock.fl;
    // Clears the whole lock, names included, so nothing from an earlier use of the record remains
    // beside the holder's data.
    memset(&r->lock, 0, sizeof(r->lock));
    init_waitqueue_head(&fl->fl_wait);
    fl->fl_flags = FL_POSIX;
    fl->fl_type = *p++ != xdr_zero ? F_WRLCK : F_RDLCK;
    fl->fl_pid = (int)rpc_ntohl(*p++);
    if (!(p = xdr_decode_netobj_end(p, end, &r->lock.oh)) || !xdr_room(p, end, 2))
        return -EIO;
    u32 offset = rpc_ntohl(*p++);
    u32 length = rpc_ntohl(*p++);
    fl->fl_start = (long)offset;
    fl->fl_end = lock_end(offset, length);
    return 0;
}

int nlm_clnt_dec_res(rpc_rqst* req, u32* p, void* obj)
{
    nlm_call_res* r = (nlm_call_res*)obj;
    const u32* end = rpc_reply_end(req);
    if (!(p = get_cookie(p, end, &r->cookie)) || !xdr_room(p, end, 1))
        return -EIO;
    r->status = rpc_ntohl(*p++);
    return 0;
}

// ---- server decoders and encoders ----

int nlm_svc_dec_void(svc_rqst*, u32*, void*)
{
    return 1;
}

int nlm_svc_enc_void(svc_rqst* rqstp, u32* p, void*)
{
    return end_reply(rqstp, p);
}

// These four wrappers only choose the shape; dec_args does the reading and returns 0 for malformed
// arguments, which nlmsvc_dispatch_v1 answers with rpc_garbage_args.
int nlm_svc_dec_testargs(svc_rqst* rqstp, u32* p, void* args)
{
    return dec_args(rqstp, p, (nlm_call_args*)args, shape::test);
}

int nlm_svc_dec_lockargs(svc_rqst* rqstp, u32* p, void* args)
{
    return dec_args(rqstp, p, (nlm_call_args*)args, shape::lock);
}

int nlm_svc_dec_cancargs(svc_rqst* rqstp, u32* p, void* args)
{
    return dec_args(rqstp, p, (nlm_call_args*)args, shape::cancel);
}

int nlm_svc_dec_unlockargs(svc_rqst* rqstp, u32* p, void* args)
{
    return dec_args(rqstp, p, (nlm_call_args*)args, shape::unlock);
}

int nlm_svc_dec_shareargs(svc_rqst* rqstp, u32* p, void* obj)
{
    nlm_call_args* a = (nlm_call_args*)obj;
    const u32* end = args_end(rqstp);
    // Clears the lock and whatever lies behind it in the record. The cookie is decoded after this,
    // so the order does no harm to it.
    memset(&a->lock, 0, sizeof(*a) - offsetof(nlm_call_args, lock));
    init_waitqueue_head(&a->lock.fl.fl_wait);
    // A share request carries no pid and no range, which is also why get_lock cannot be used for
    // it.
    a->lock.fl.fl_pid = -1;
    int len;
    if (!(p = get_cookie(p, end, &a->cookie)) ||
        !(p = xdr_decode_string_end(p, end, &a->lock.caller, &len, NLM_MAXSTRLEN)) ||
        !(p = get_fh(p, end, &a->lock.fh)) || !(p = xdr_decode_netobj_end(p, end, &a->lock.oh)) ||
        !xdr_room(p, end, 2))
        return 0;
    a->share_mode = (s32)rpc_ntohl(*p++);
    a->share_access = (s32)rpc_ntohl(*p++);
    return 1;
}

// Reads a name and a state number only; this message has neither cookie nor file handle.
int nlm_svc_dec_notify(svc_rqst* rqstp, u32* p, void* obj)
{
    nlm_call_args* a = (nlm_call_args*)obj;
    const u32* end = args_end(rqstp);
    int len;
    if (!(p = xdr_decode_string_end(p, end, &a->lock.caller, &len, NLM_MAXSTRLEN)) || !xdr_room(p, end, 1))
        return 0;
    a->state = (s32)rpc_ntohl(*p++);
    return 1;
}

int nlm_svc_dec_reboot(svc_rqst* rqstp, u32* p, void* obj)
{
    nlm_reboot* r = (nlm_reboot*)obj;
    const u32* end = args_end(rqstp);
    int len;
    // Asks for the state word and the whole private data, although only the first private word is
    // used, so a message cut short there is refused.
    if (!(p = xdr_decode_string_end(p, end, &r->mon, &len, NLM_MAXSTRLEN)) || !xdr_room(p, end, 1 + SM_PRIV_SIZE / 4))
        return 0;
    r->len = (u32)len;
    // The state is turned into host order, while the address below keeps the byte order in which
    // it was stored.
    r->state = rpc_ntohl(*p++);
    // The private data is what the lock manager gave the monitor: the
    // peer's address word as stored, then zeros.
    r->addr = p[0];
    return 1;
}

int nlm_svc_enc_testres(svc_rqst* rqstp, u32* p, void* obj)
{
    const nlm_call_res* r = (const nlm_call_res*)obj;
    bool holder = r->status == nlm_denied;
    // Both lengths are checked before the first word is written. The owner handle's limit applies
    // even when no holder is sent.
    if (!cookie_fits(rqstp, p, r, 1 + (holder ? 4 + xdr_obj_words(r->lock.oh.len) : 0)) ||
        r->lock.oh.len > NLM_MAXSTRLEN)
        return 0;
    p = put_cookie(p, &r->cookie);
    *p++ = r->status;
    if (holder)
        p = nlm_enc_testres_body(p, r);
    return end_reply(rqstp, p);
}

int nlm_svc_enc_res(svc_rqst* rqstp, u32* p, void* obj)
{
    const nlm_call_res* r = (const nlm_call_res*)obj;
    if (!cookie_fits(rqstp, p, r, 1))
        return 0;
    p = put_cookie(p, &r->cookie);
    *p++ = r->status;
    return end_reply(rqstp, p);
}

int nlm_svc_enc_shareres(svc_rqst* rqstp, u32* p, void* obj)
{
    const nlm_call_res* r = (const nlm_call_res*)obj;
    // Two words follow the cookie: the status and the sequence.
    if (!cookie_fits(rqstp, p, r, 2))
        return 0;
    p = put_cookie(p, &r->cookie);
    *p++ = r->status;
    *p++ = xdr_zero; // sequence
    return end_reply(rqstp, p);
}

// ---- programs ----

rpc_stat nlm_stats;

// Pastes enc onto nlm_clnt_enc_ to name the encoder, while dec is given in full because it may be
// null. The sizes follow the shapes: unlock 1160, test 1164, cancel 1168 and lock 1176 differ by 4
// bytes for each fixed word in enc_args.
#define CPROC(name, enc, dec, size) {name, nlm_clnt_enc_##enc, dec, size, 0}
// Indexed by procedure number, so the order of the entries matters. The nlm_undef entries fill 16
// to 23.
rpc_procinfo nlm_clnt_procedures[NLM_CLNT_NRPROCS] = {
    CPROC("nlm_null", void, nlm_clnt_dec_void, 0),
    CPROC("nlm_test", testargs, nlm_clnt_dec_testres, 1164),
    CPROC("nlm_lock", lockargs, nlm_clnt_dec_res, 1176),
    CPROC("nlm_canc", cancargs, nlm_clnt_dec_res, 1168),
    CPROC("nlm_unlock", unlockargs, nlm_clnt_dec_res, 1160),
    CPROC("nlm_granted", testargs, nlm_clnt_dec_res, 1164),
    // One-way messages: no reply is awaited.
    CPROC("nlm_test_msg", testargs, nullptr, 1164),
    CPROC("nlm_lock_msg", lockargs, nullptr, 1176),
    CPROC("nlm_canc_msg", cancargs, nullptr, 1168),
    CPROC("nlm_unlock_msg", unlockargs, nullptr, 1160),
    CPROC("nlm_granted_msg", testargs, nullptr, 1164),
    CPROC("nlm_test_res", testres, nullptr, 1060),
    CPROC("nlm_lock_res", res, nullptr, 16),
    CPROC("nlm_canc_res", res, nullptr, 16),
    CPROC("nlm_unlock_res", res, nullptr, 16),
    CPROC("nlm_granted_res", res, nullptr, 16),
    CPROC("nlm_undef", void, nlm_clnt_dec_void, 0),
    CPROC("nlm_undef", void, nlm_clnt_dec_void, 0),
    CPROC("nlm_undef", void, nlm_clnt_dec_void, 0),
    CPROC("nlm_undef", void, nlm_clnt_dec_void, 0),
    CPROC("nlm_undef", void, nlm_clnt_dec_void, 0),
    CPROC("nlm_undef", void, nlm_clnt_dec_void, 0),
    CPROC("nlm_undef", void, nlm_clnt_dec_void, 0),
    CPROC("nlm_undef", void, nlm_clnt_dec_void, 0),
};
#undef CPROC

// Both versions share one table: version 1 stops after nlm_granted_res at 15, version 3 also
// covers the undefined slots.
static rpc_version nlm_version1 = {NLM_VERSION, 16, nlm_clnt_procedures};
static rpc_version nlm_version3 = {NLM_VERSION3, 24, nlm_clnt_procedures};
// Indexed by version number, with null for the missing 0 and 2; the 4 in nlm_program is the length
// of this array.
static rpc_version* nlm_versions[] = {nullptr, &nlm_version1, nullptr, &nlm_version3};
rpc_program nlm_program = {"lockd", NLM_PROGRAM, 4, nlm_versions, &nlm_stats};

const char* nlm_procname(u32 proc)
{
    // The number may come from outside the table, so it is checked before it is used as an index.
    return proc < NLM_CLNT_NRPROCS ? nlm_clnt_procedures[proc].name : "unknown";
}

svc_stat nlmsvc_stats;

// The status monitor's notification (procedure 24) must be reachable in
// both versions, or a server's reboot could never be reclaimed from. So
// both version records declare the whole table; version 1 knows no
// procedures from 16 to 23 and answers them as the RPC server answers one
// a version does not declare, taking back the call it counted.
static int nlmsvc_dispatch_v1(svc_rqst* rqstp, u32* statp)
{
    u32 proc = rqstp->proc;
    // The table has entries for these numbers, so without this test version 1 would go on to
    // decode and run them.
    if (proc >= 16 && proc < NLMPROC_NSM_NOTIFY) {
        printk("svc: unknown procedure (%d)\n", (int)proc);
        if (rqstp->server && rqstp->server->stats) {
            rqstp->server->stats->calls--;
            rqstp->server->stats->bad_format++;
        }
        rqstp->procinfo->calls--;
        *statp = rpc_proc_unavail;
        // Every path returns 1, refusals included; the outcome of the call is in *statp.
        return 1;
    }
    svc_procedure* procp = rqstp->procinfo;
    // A procedure may have no decoder. One that returns 0 stops the call before its handler sees
    // half-filled arguments.
    if (procp->decode && !procp->decode(rqstp, rqstp->argbuf.buf, rqstp->argp)) {
        printk("svc: failed to decode args\n");
        if (rqstp->server && rqstp->server->stats)
            rqstp->server->stats->bad_format++;
        *statp = rpc_garbage_args;
        return 1;
    }
    *statp = procp->handler(rqstp, rqstp->argp, rqstp->resp);
    // A result is encoded only after success. An encoder that returns 0, for instance because the
    // reply does not fit, turns that success into a system error.
    if (*statp == rpc_success && procp->encode && !procp->encode(rqstp, rqstp->resbuf.buf, rqstp->resp))
        *statp = rpc_system_err;
    return 1;
}

// The dispatcher is what sets the versions apart: the procedure table and its size are the same,
// but version 3 names no dispatcher of its own.
static svc_version nlmsvc_version1 = {NLM_VERSION, NLM_SVC_NRPROCS, nlm_svc_procedures, nlmsvc_dispatch_v1};
static svc_version nlmsvc_version3 = {NLM_VERSION3, NLM_SVC_NRPROCS, nlm_svc_procedures, nullptr};
// Indexed by version number like nlm_versions, with null for 0 and 2.
static svc_version* nlmsvc_versions[] = {nullptr, &nlmsvc_version1, nullptr, &nlmsvc_version3};
svc_program nlmsvc_program = {NLM_PROGRAM, NLM_VERSION, NLM_VERSION3, 4, nlmsvc_versions, "lockd", &nlmsvc_stats};
}
