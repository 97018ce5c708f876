// The NFS version 2 messages: one encoder per argument shape, one decoder
// per result shape, and the status table. Wire words are big-endian; the
// data of READ, READDIR and READLINK replies lands in the caller's buffer
// because the encoders split the receive buffer around it.
//
// Every decoder is bounded by the reply bytes actually received: a reply
// cut short never decodes the zeroes (or an old page) beyond its end.
#include <abi/errno.h>
#include <asm/page.h>
#include <tamro/kernel.h>
#include <tamro/nfs_fs.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>

namespace {

// The fields of the argument records, one writer a type.
inline u32* put(u32* p, u32 v)
{
    return xdr_put_word(p, v);
}

inline u32* put(u32* p, const nfs_fh* fh)
{
    memcpy(p, fh->data, NFS_FHSIZE);
    return p + NFS_FHSIZE / 4;
}

inline u32* put(u32* p, const char* s)
{
    return xdr_encode_opaque(p, s, strlen(s));
}

u32* put(u32* p, const iattr* a)
{
    const u32 none = 0xffffffff;
    unsigned int v = a->ia_valid;
    bool at = v & (ATTR_ATIME | ATTR_ATIME_SET), mt = v & (ATTR_MTIME | ATTR_MTIME_SET);
    const u32 words[] = {
        (v & ATTR_MODE) ? a->ia_mode : none,  (v & ATTR_UID) ? a->ia_uid : none,
        (v & ATTR_GID) ? a->ia_gid : none,    (v & ATTR_SIZE) ? u32(a->ia_size) : none,
        at ? u32(a->ia_atime) : none,         at ? 0 : none,
        mt ? u32(a->ia_mtime) : none,         mt ? 0 : none,
    };
    for (u32 w : words)
        p = xdr_put_word(p, w);
    return p;
}

// An argument record's fields, in wire order.
template <typename... Field>
u32* put_fields(u32* p, Field... f)
{
    ((p = put(p, f)), ...);
    return p;
}

// The send length and first send segment end where the encoder stopped.
int end_send(nfs_xdr_req* req, u32* p)
{
    unsigned int n = (char*)p - (char*)req->send_vec[0].iov_base;
    req->send_vec[0].iov_len = n;
    *req->send_len = n;
    return 0;
}

// The receive buffer as a head of head_words (plus the reply slack) from
// the request buffer, then the caller's data, then (tail) the rest.
void split_reply(nfs_xdr_req* req, unsigned int head_words, void* data, unsigned int len, bool tail)
{
    iovec* v = req->recv_vec;
    unsigned int head = (req->reply_slack + head_words) * 4;
    v[0].iov_len = head;
    v[1].iov_base = data;
    v[1].iov_len = len;
    *req->recv_count = 2;
    *req->recv_len = head + len;
    if (tail) {
        v[2].iov_base = (char*)v[0].iov_base + head;
        v[2].iov_len = req->buffer_len - head;
        *req->recv_count = 3;
        *req->recv_len = req->buffer_len + len;
    }
}

u32* get_fattr(u32* p, nfs_fattr* f)
{
    u32* w = &f->type;
    for (int k = 0; k < 17; k++)
        w[k] = rpc_ntohl(*p++);
    return p;
}

// Bytes of the reply from its start to p.
unsigned int reply_offset(const nfs_xdr_req* req, const u32* p)
{
    return (const char*)p - (const char*)req->recv_vec[0].iov_base;
}

// The fixed part of a reply up to p was received.
bool received(const nfs_xdr_req* req, const u32* p)
{
    if (reply_offset(req, p) <= req->reply_len)
        return true;
    printk("NFS: short reply (%u bytes)\n", req->reply_len);
    return false;
}

// Bytes received beyond the head segment (the caller's data).
unsigned int data_received(const nfs_xdr_req* req)
{
    unsigned int head = req->recv_vec[0].iov_len;
    return req->reply_len > head ? req->reply_len - head : 0;
}

// The status word: 0 to go on, else the negated error.
int status_of(const nfs_xdr_req* req, u32* p)
{
    if (!received(req, p + 1))
        return -EIO;
    u32 s = rpc_ntohl(*p);
    return s ? -nfs_stat_to_errno(int(s)) : 0;
}

const u32 zero_pad = 0;

} // namespace

const nfs_errmap nfs_errtbl[] = {
    {0, 0},          {1, EPERM},   {2, ENOENT},  {5, EIO},     {6, ENXIO},       {11, EAGAIN},
    {13, EACCES},    {17, EEXIST}, {18, EXDEV},  {19, ENODEV}, {20, ENOTDIR},    {21, EISDIR},
    {22, EINVAL},    {27, EFBIG},  {28, ENOSPC}, {30, EROFS},  {45, EOPNOTSUPP}, {63, ENAMETOOLONG},
    {66, ENOTEMPTY}, {69, EDQUOT}, {70, ESTALE}, {-1, EIO},
};

extern "C" {

int nfs_stat_to_errno(int stat)
{
    int k = 0;
    for (; nfs_errtbl[k].stat != -1; k++) {
        if (nfs_errtbl[k].stat == stat)
            return nfs_errtbl[k].errno_;
    }
    printk("nfs_stat_to_errno: bad nfs status return value: %d\n", stat);
    return nfs_errtbl[k].errno_;
}

int nfs_xdr_enc_void(nfs_xdr_req* req, u32* p, void*)
{
    return end_send(req, p);
}

int nfs_xdr_fhandle(nfs_xdr_req* req, u32* p, nfs_fh* fh)
{
    return end_send(req, put(p, fh));
}

int nfs_xdr_sattrargs(nfs_xdr_req* req, u32* p, nfs_sattrargs* args)
{
    return end_send(req, put_fields(p, args->fh, args->sattr));
}

int nfs_xdr_diropargs(nfs_xdr_req* req, u32* p, nfs_diropargs* args)
{
    return end_send(req, put_fields(p, args->fh, args->name));
}

int nfs_xdr_readargs(nfs_xdr_req* req, u32* p, nfs_readargs* args)
{
    p = put_fields(p, args->fh, args->offset, args->count, args->count);
    // header 4, status 1, attributes 17, count 1
    split_reply(req, 23, args->buffer, args->count, true);
    return end_send(req, p);
}

int xdr_writeargs(nfs_xdr_req* req, u32* p, nfs_writeargs* args)
{
    unsigned int nr = args->nriov;
    if (nr + 2 > NFS_XDR_MAXVEC) {
        printk("<3>NFS: Bad number of iov's in xdr_writeargs (nr %u max %d)\n", nr, NFS_XDR_MAXVEC);
        return -EINVAL;
    }
    p = put_fields(p, args->fh, args->offset, args->offset, args->count, args->count);
    end_send(req, p);
    iovec* v = req->send_vec;
    for (unsigned int k = 0; k < nr; k++)
        v[1 + k] = args->iov[k];
    unsigned int count = 1 + nr;
    if (args->count & 3) {
        v[count].iov_base = const_cast<u32*>(&zero_pad);
        v[count].iov_len = 4 - (args->count & 3);
        count++;
    }
    *req->send_count = count;
    // the pad is sent too: the transport sends send_len bytes of the vector
    *req->send_len += (args->count + 3) & ~3u;
    return 0;
}

int nfs_xdr_createargs(nfs_xdr_req* req, u32* p, nfs_createargs* args)
{
    return end_send(req, put_fields(p, args->fh, args->name, args->sattr));
}

int nfs_xdr_renameargs(nfs_xdr_req* req, u32* p, nfs_renameargs* args)
{
    return end_send(req, put_fields(p, args->fromfh, args->fromname, args->tofh, args->toname));
}

int nfs_xdr_linkargs(nfs_xdr_req* req, u32* p, nfs_linkargs* args)
{
    return end_send(req, put_fields(p, args->fromfh, args->tofh, args->toname));
}

int nfs_xdr_symlinkargs(nfs_xdr_req* req, u32* p, nfs_symlinkargs* args)
{
    return end_send(req, put_fields(p, args->fromfh, args->fromname, args->topath, args->sattr));
}

int nfs_xdr_readdirargs(nfs_xdr_req* req, u32* p, nfs_readdirargs* args)
{
    unsigned int count = args->bufsiz;
    if (*req->options & NFS_CLNT_READDIR_WORDS)
        count >>= 2;
    p = put_fields(p, args->fh, args->cookie, count);
    // header 4, status 1
    split_reply(req, 5, args->buffer, args->bufsiz, false);
    return end_send(req, p);
}

int nfs_xdr_readlinkargs(nfs_xdr_req* req, u32* p, nfs_readlinkargs* args)
{
    p = put(p, args->fh);
    // room for the length word and the longest path, so that a path of
    // the full 1024 bytes arrives whole
    split_reply(req, 5, args->buffer, 4 + NFS_MAXPATHLEN, false);
    return end_send(req, p);
}

int nfs_xdr_dec_void(nfs_xdr_req*, u32*, void*)
{
    return 0;
}

int nfs_xdr_stat(nfs_xdr_req* req, u32* p, void*)
{
    return status_of(req, p);
}

int nfs_xdr_attrstat(nfs_xdr_req* req, u32* p, nfs_fattr* fattr)
{
    int status = status_of(req, p++);
    if (status)
        return status;
    if (!received(req, p + 17))
        return -EIO;
    get_fattr(p, fattr);
    return 0;
}

int nfs_xdr_diropres(nfs_xdr_req* req, u32* p, nfs_diropok* res)
{
    int status = status_of(req, p++);
    if (status)
        return status;
    if (!received(req, p + NFS_FHSIZE / 4 + 17))
        return -EIO;
    memcpy(res->fh->data, p, NFS_FHSIZE);
    get_fattr(p + NFS_FHSIZE / 4, res->fattr);
    return 0;
}

int nfs_xdr_readres(nfs_xdr_req* req, u32* p, nfs_readres* res)
{
    int status = status_of(req, p++);
    if (status)
        return status;
    p = get_fattr(p, res->fattr);
    u32 count = rpc_ntohl(*p++);
    iovec* v = req->recv_vec;
    if (reply_offset(req, p) != v[0].iov_len) {
        printk("NFS: Odd RPC header size in read reply: %u\n", reply_offset(req, p));
        return -EIO;
    }
    if (!received(req, p))
        return -EIO;
    // A count above the one asked for would carry the caller past its
    // buffer (the next page, for a page read).
    u32 asked = res->count;
    if (count > asked) {
        printk("NFS: server cheating in read reply: count %u > asked %u\n", count, asked);
        return -EIO;
    }
    unsigned int recvd = data_received(req);
    if (count > recvd) {
        printk("NFS: server cheating in read reply: count %u > recvd %u\n", count, recvd);
        count = recvd;
    }
    if (count < asked)
        memset((char*)v[1].iov_base + count, 0, asked - count);
    res->count = count;
    return int(count);
}

int nfs_xdr_writeres(nfs_xdr_req* req, u32* p, nfs_writeres* res)
{
    if (res->verf)
        *res->verf = 2;
    return nfs_xdr_attrstat(req, p, res->fattr);
}

int nfs_xdr_readdirres(nfs_xdr_req* req, u32* p, nfs_readdirres* res)
{
    int status = status_of(req, p++);
    if (status) {
        res->bufsiz = 0;
        return status;
    }
    iovec* v = req->recv_vec;
    if (reply_offset(req, p) != v[0].iov_len) {
        printk("NFS: Odd RPC header size in readdirres reply\n");
        res->bufsiz = 0;
        return -EIO;
    }
    u32* start = (u32*)res->buffer;
    u32* end = start + unsigned(res->bufsiz) / 4;
    // Only what arrived is walked: the rest of the page is old.
    unsigned int got = data_received(req) / 4;
    u32* arrived = (u32*)v[1].iov_base + got;
    int nr = 0;
    u32 cookie = res->cookie;
    u32* q = start;
    for (;;) {
        if (q + 2 > arrived) {
            printk("NFS: short reply (%u bytes)\n", req->reply_len);
            res->bufsiz = 0;
            return -EIO;
        }
        u32 follows = rpc_ntohl(q[0]);
        if (!follows)
            break;
        u32 len = rpc_ntohl(q[2]);
        if (len > NFS_MAXNAMLEN) {
            printk("NFS: giant filename in readdir (len %x)!\n", len);
            res->bufsiz = 0;
            return -EIO;
        }
        u32* cp = q + 3 + (len + 3) / 4;
        if (cp + 3 > end) {
            // the server sent more than the buffer holds: cut the list
            // before this entry, and count in words from now on
            *req->options |= NFS_CLNT_READDIR_WORDS;
            q[0] = 0;
            q[1] = 0;
            break;
        }
        if (cp + 1 > arrived) {
            printk("NFS: short reply (%u bytes)\n", req->reply_len);
            res->bufsiz = 0;
            return -EIO;
        }
        q[0] = follows;
        q[1] = rpc_ntohl(q[1]);
        q[2] = len;
        cookie = *cp = rpc_ntohl(*cp);
        nr++;
        q = cp + 1;
    }
    q[0] = 0;
    u32 eof = rpc_ntohl(q[1]);
    q[1] = eof;
    if (eof) {
        // negative: the end of the directory (never 0, which means full)
        res->bufsiz = -int(((unsigned long)q & (PAGE_SIZE - 1)) + 1);
    } else if (unsigned((char*)end - (char*)q) < 276) {
        res->bufsiz = 0;
    } else {
        res->bufsiz -= (char*)q - (char*)start;
        res->buffer = q;
    }
    res->cookie = cookie;
    return nr;
}

int nfs_xdr_readlinkres(nfs_xdr_req* req, u32* p, void*)
{
    int status = status_of(req, p++);
    if (status)
        return status;
    iovec* v = req->recv_vec;
    if (reply_offset(req, p) != v[0].iov_len)
        return -EIO;
    u32* buf = (u32*)v[1].iov_base;
    if (data_received(req) < 4)
        return -EIO;
    u32 len = rpc_ntohl(buf[0]);
    if (len > NFS_MAXPATHLEN || 4 + len > data_received(req))
        return -EIO;
    buf[0] = len;
    ((char*)buf)[4 + len] = 0;
    return 0;
}

int nfs_xdr_statfsres(nfs_xdr_req* req, u32* p, nfs_fsinfo* res)
{
    int status = status_of(req, p++);
    if (status)
        return status;
    if (!received(req, p + 5))
        return -EIO;
    u32* w = &res->tsize;
    for (int k = 0; k < 5; k++)
        w[k] = rpc_ntohl(p[k]);
    return 0;
}
}

// ---- the procedure table handed to the RPC client ----

namespace {

// The message routines' view of a request being encoded or decoded.
nfs_xdr_req view(rpc_rqst* req)
{
    rpc_clnt* clnt = req->task->client;
    return {req->send_vec,
            &req->send_count,
            &req->send_len,
            req->recv_vec,
            &req->recv_count,
            &req->recv_len,
            unsigned(req->recv_vec[0].iov_len),
            clnt->auth->verf_slack,
            &clnt->options,
            req->reply_len};
}

template <typename T, int (*F)(nfs_xdr_req*, u32*, T*)> int glue(rpc_rqst* req, u32* p, void* obj)
{
    nfs_xdr_req x = view(req);
    return F(&x, p, static_cast<T*>(obj));
}

#define PROC(name, enc, dec, size)                                                                                \
    {                                                                                                             \
        "nfs_" #name, enc, dec, size, 0                                                                           \
    }

rpc_procinfo nfs_procedures[NFS_NRPROCS] = {
    PROC(null, (glue<void, nfs_xdr_enc_void>), (glue<void, nfs_xdr_dec_void>), 0),
    PROC(getattr, (glue<nfs_fh, nfs_xdr_fhandle>), (glue<nfs_fattr, nfs_xdr_attrstat>), 72),
    PROC(setattr, (glue<nfs_sattrargs, nfs_xdr_sattrargs>), (glue<nfs_fattr, nfs_xdr_attrstat>), 72),
    PROC(root, (glue<void, nfs_xdr_enc_void>), (glue<void, nfs_xdr_dec_void>), 0),
    PROC(lookup, (glue<nfs_diropargs, nfs_xdr_diropargs>), (glue<nfs_diropok, nfs_xdr_diropres>), 288),
    PROC(readlink, (glue<nfs_readlinkargs, nfs_xdr_readlinkargs>), (glue<void, nfs_xdr_readlinkres>), 32),
    PROC(read, (glue<nfs_readargs, nfs_xdr_readargs>), (glue<nfs_readres, nfs_xdr_readres>), 76),
    PROC(writecache, (glue<void, nfs_xdr_enc_void>), (glue<void, nfs_xdr_dec_void>), 0),
    PROC(write, (glue<nfs_writeargs, xdr_writeargs>), (glue<nfs_writeres, nfs_xdr_writeres>), 72),
    PROC(create, (glue<nfs_createargs, nfs_xdr_createargs>), (glue<nfs_diropok, nfs_xdr_diropres>), 320),
    PROC(remove, (glue<nfs_diropargs, nfs_xdr_diropargs>), (glue<void, nfs_xdr_stat>), 288),
    PROC(rename, (glue<nfs_renameargs, nfs_xdr_renameargs>), (glue<void, nfs_xdr_stat>), 576),
    PROC(link, (glue<nfs_linkargs, nfs_xdr_linkargs>), (glue<void, nfs_xdr_stat>), 320),
    PROC(symlink, (glue<nfs_symlinkargs, nfs_xdr_symlinkargs>), (glue<void, nfs_xdr_stat>), 1348),
    PROC(mkdir, (glue<nfs_createargs, nfs_xdr_createargs>), (glue<nfs_diropok, nfs_xdr_diropres>), 320),
    PROC(rmdir, (glue<nfs_diropargs, nfs_xdr_diropargs>), (glue<void, nfs_xdr_stat>), 288),
    PROC(readdir, (glue<nfs_readdirargs, nfs_xdr_readdirargs>), (glue<nfs_readdirres, nfs_xdr_readdirres>), 40),
    PROC(statfs, (glue<nfs_fh, nfs_xdr_fhandle>), (glue<nfs_fsinfo, nfs_xdr_statfsres>), 32),
};

rpc_version nfs_version2 = {NFS_VERSION, NFS_NRPROCS, nfs_procedures};
rpc_version* nfs_versions[] = {nullptr, nullptr, &nfs_version2};

} // namespace

extern "C" {
rpc_stat nfs_rpcstat = {&nfs_program, 0, 0, 0, 0, 0, 0, 0, 0, 0};
rpc_program nfs_program = {"nfs", NFS_PROGRAM, 3, nfs_versions, &nfs_rpcstat};
}
