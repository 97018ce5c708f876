/* nfs_xdr_ref: the arguments and results of the message tables encoded
 * by rpcgen's routines of nfs_prot.x on libtirpc, one line per case:
 * "NAME HEX". The host suite encodes the same records with the kernel's
 * routines and compares them byte for byte. */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <rpc/rpc.h>

#include "../xdr_emit.h"

#include "nfs_prot.h"
#include "nfs_xdr_cases.h"


/* A nonzero b picks the second byte pattern. At i = 6 the first gives 0xa6 and the second (294 +
   7) & 0xff = 0x2d, so two handles exchanged in a record show up in its bytes. */
static void fh(nfs_fh* h, int b)
{
    for (int i = 0; i < NFS_FHSIZE; i++)
        h->data[i] = (char)(b ? CASE_FH_B(i) : CASE_FH_A(i));
}

/* In NFS version 2 a field of all ones means that the attribute is not to be set, so the other
   fields get ~0u, both halves of the two times included. */
static sattr none_but_mode(unsigned mode)
{
    sattr s = {mode, ~0u, ~0u, ~0u, {~0u, ~0u}, {~0u, ~0u}};
    return s;
}

/* Relies on the word order of case_fattr: word 0 is the type, and words 11 to 16 are three pairs
   of seconds and microseconds. A reordered table needs the same change here. */
static void fattr_of(fattr* a)
{
    const unsigned* w = case_fattr;
    a->type = (ftype)w[0];
    a->mode = w[1], a->nlink = w[2], a->uid = w[3], a->gid = w[4], a->size = w[5];
    a->blocksize = w[6], a->rdev = w[7], a->blocks = w[8], a->fsid = w[9], a->fileid = w[10];
    a->atime.seconds = w[11], a->atime.useconds = w[12], a->mtime.seconds = w[13];
    a->mtime.useconds = w[14], a->ctime.seconds = w[15], a->ctime.useconds = w[16];
}

/* The records are changed in place and encoded again, so each emit must stay between the
   assignments that belong to its case. */
int main(void)
{
    nfs_fh a;
    fh(&a, 0);
    emit("getattr", (xdrproc_t)xdr_nfs_fh, &a);
    emit("statfs", (xdrproc_t)xdr_nfs_fh, &a);
    emit("readlink", (xdrproc_t)xdr_nfs_fh, &a);

    sattrargs sa = {a, {CASE_MODE, CASE_UID, CASE_GID, CASE_SIZE, {CASE_ATIME, 0}, {CASE_MTIME, 0}}};
    emit("setattr_all", (xdrproc_t)xdr_sattrargs, &sa);
    sa.attributes = none_but_mode(CASE_MODE);
    emit("setattr_mode", (xdrproc_t)xdr_sattrargs, &sa);

    diropargs d = {a, CASE_NAME};
    emit("lookup", (xdrproc_t)xdr_diropargs, &d);
    emit("remove", (xdrproc_t)xdr_diropargs, &d);
    /* The two names differ in XDR padding, which fills strings up to a multiple of four:
       "hello.txt" has 9 bytes and takes 3 more, "abcd" takes none. */
    d.name = CASE_NEWNAME;
    emit("rmdir", (xdrproc_t)xdr_diropargs, &d);

    readargs r = {a, CASE_OFFSET, CASE_COUNT, CASE_COUNT};
    emit("read", (xdrproc_t)xdr_readargs, &r);

    static char wdata[CASE_WCOUNT];
    for (unsigned i = 0; i < CASE_WCOUNT; i++)
        wdata[i] = (char)CASE_WBYTE(i);
    /* The data is 4095 bytes long, so one byte of padding follows it. */
    writeargs w = {a, CASE_OFFSET, CASE_OFFSET, CASE_WCOUNT, {CASE_WCOUNT, wdata}};
    emit("write", (xdrproc_t)xdr_writeargs, &w);

    createargs c = {{a, CASE_NAME}, none_but_mode(CASE_MODE)};
    emit("create", (xdrproc_t)xdr_createargs, &c);
    c.where.name = CASE_NEWNAME;
    c.attributes = none_but_mode(CASE_DIRMODE);
    emit("mkdir", (xdrproc_t)xdr_createargs, &c);

    nfs_fh b;
    fh(&b, 1);
    renameargs rn = {{a, CASE_NAME}, {b, CASE_NEWNAME}};
    emit("rename", (xdrproc_t)xdr_renameargs, &rn);
    /* The second handle comes first here, the reverse of the rename record. */
    linkargs l = {b, {a, CASE_NEWNAME}};
    emit("link", (xdrproc_t)xdr_linkargs, &l);
    symlinkargs s = {{a, CASE_LINKNAME}, CASE_TARGET, none_but_mode(CASE_LINKMODE)};
    emit("symlink", (xdrproc_t)xdr_symlinkargs, &s);

    readdirargs rd = {a, {0}, CASE_COUNT};
    /* XDR copies the opaque cookie's four bytes unchanged, so the number is put in network order
       by hand: 77 becomes 00 00 00 4d. */
    unsigned cookie = htonl(CASE_COOKIE);
    memcpy(rd.cookie, &cookie, 4);
    emit("readdir", (xdrproc_t)xdr_readdirargs, &rd);

    /* results */
    attrstat as = {NFS_OK};
    fattr_of(&as.attrstat_u.attributes);
    emit("attrstat_ok", (xdrproc_t)xdr_attrstat, &as);
    /* The status selects the arm of the union. With an error only the status word is encoded,
       although the attributes are still filled in. */
    as.status = NFSERR_STALE;
    emit("attrstat_stale", (xdrproc_t)xdr_attrstat, &as);

    diropres dr = {NFS_OK};
    fh(&dr.diropres_u.diropres.file, 1);
    fattr_of(&dr.diropres_u.diropres.attributes);
    emit("diropres_ok", (xdrproc_t)xdr_diropres, &dr);
    dr.status = NFSERR_NOENT;
    emit("diropres_noent", (xdrproc_t)xdr_diropres, &dr);

    /* Holds 4608 bytes, because the longest reply below carries 512 more than CASE_COUNT. */
    static char rdata[CASE_COUNT + 512];
    for (unsigned i = 0; i < sizeof rdata; i++)
        rdata[i] = (char)CASE_RBYTE(i);
    readres rr = {NFS_OK};
    fattr_of(&rr.readres_u.reply.attributes);
    rr.readres_u.reply.data.data_val = rdata;
    rr.readres_u.reply.data.data_len = CASE_READ_SHORT;
    emit("readres_short", (xdrproc_t)xdr_readres, &rr);
    rr.readres_u.reply.data.data_len = CASE_COUNT;
    emit("readres_full", (xdrproc_t)xdr_readres, &rr);
    rr.readres_u.reply.data.data_len = CASE_COUNT + 512;
    emit("readres_over", (xdrproc_t)xdr_readres, &rr);
    rr.readres_u.reply.data.data_len = 0;
    emit("readres_empty", (xdrproc_t)xdr_readres, &rr);
    rr.status = NFSERR_ISDIR;
    emit("readres_isdir", (xdrproc_t)xdr_readres, &rr);

    static entry e[CASE_NENTRIES];
    for (int i = 0; i < CASE_NENTRIES; i++) {
        e[i].fileid = 1000 + i;
        e[i].name = (char*)case_entry_names[i];
        unsigned ck = htonl(i + 1);
        memcpy(e[i].cookie, &ck, 4);
        /* The null pointer ends the list: XDR puts a 1 before each entry and a 0 after the last. */
        e[i].nextentry = i + 1 < CASE_NENTRIES ? &e[i + 1] : 0;
    }
    readdirres rdr = {NFS_OK};
    rdr.readdirres_u.reply.entries = e;
    rdr.readdirres_u.reply.eof = 1;
    emit("readdirres_eof", (xdrproc_t)xdr_readdirres, &rdr);
    /* Cuts the shared list after "." and "..", so the case with all five entries has to be encoded
       before this. */
    e[CASE_ENTRIES_MORE - 1].nextentry = 0;
    rdr.readdirres_u.reply.eof = 0;
    emit("readdirres_more", (xdrproc_t)xdr_readdirres, &rdr);
    rdr.readdirres_u.reply.entries = 0;
    emit("readdirres_none", (xdrproc_t)xdr_readdirres, &rdr);

    readlinkres rl = {NFS_OK};
    rl.readlinkres_u.data = CASE_TARGET;
    emit("readlinkres", (xdrproc_t)xdr_readlinkres, &rl);
    /* Static storage is zeroed, so the byte after the 1024 letters ends the string. */
    static char longpath[1025];
    memset(longpath, 'p', 1024);
    rl.readlinkres_u.data = longpath;
    emit("readlinkres_1024", (xdrproc_t)xdr_readlinkres, &rl);

    statfsres sf = {NFS_OK, {{case_statfs[0], case_statfs[1], case_statfs[2], case_statfs[3], case_statfs[4]}}};
    emit("statfsres", (xdrproc_t)xdr_statfsres, &sf);
    nfsstat st = NFSERR_NOTEMPTY;
    emit("stat_notempty", (xdrproc_t)xdr_nfsstat, &st);
    st = NFS_OK;
    emit("stat_ok", (xdrproc_t)xdr_nfsstat, &st);
    return 0;
}
