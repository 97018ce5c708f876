// The NFS version 2 client: the mount record the mount program passes, the
// file handle and attributes, the argument and result records of each
// procedure, the NFS parts of super blocks and inodes, and the client's
// operations.
#ifndef _TAMRO_NFS_FS_H
#define _TAMRO_NFS_FS_H
#include <abi/uio.h>
#include <tamro/fs.h>
#include <tamro/list.h>
#include <tamro/nfs.h>
#include <tamro/types.h>

#define NFS_PROGRAM 100003
#define NFS_VERSION 2
#define NFS_PORT 2049
#define NFS_SUPER_MAGIC 0x6969
#define NFS_FHSIZE 32
#define NFS_MAXNAMLEN 255
#define NFS_MAXPATHLEN 1024
#define NFS_MOUNT_VERSION 3

// Procedure numbers.
#define NFSPROC_NULL 0
#define NFSPROC_GETATTR 1
#define NFSPROC_SETATTR 2
#define NFSPROC_ROOT 3
#define NFSPROC_LOOKUP 4
#define NFSPROC_READLINK 5
#define NFSPROC_READ 6
#define NFSPROC_WRITECACHE 7
#define NFSPROC_WRITE 8
#define NFSPROC_CREATE 9
#define NFSPROC_REMOVE 10
#define NFSPROC_RENAME 11
#define NFSPROC_LINK 12
#define NFSPROC_SYMLINK 13
#define NFSPROC_MKDIR 14
#define NFSPROC_RMDIR 15
#define NFSPROC_READDIR 16
#define NFSPROC_STATFS 17
#define NFS_NRPROCS 18

// Mount flags beyond those of tamro/nfs.h.
#define NFS_MOUNT_SECURE 4
#define NFS_MOUNT_TCP 0x40
#define NFS_MOUNT_KERBEROS 0x100
#define NFS_MOUNT_NONLM 0x200

// The opaque file handle, copied and compared as bytes.
struct nfs_fh {
    unsigned char data[NFS_FHSIZE];
};

// The attributes of a file in host order, as the server sends them.
struct nfs_fattr {
    u32 type, mode, nlink, uid, gid, size, blocksize, rdev, blocks, fsid, fileid;
    u32 atime, atime_usec, mtime, mtime_usec, ctime, ctime_usec;
};
static_assert(sizeof(nfs_fattr) == 17 * 4);

// The mount call's data page for "nfs", in the processor's byte order; the
// address's port and address in network order.
struct nfs_mount_data {
    int version;
    int fd;
    nfs_fh root;
    int flags;
    int rsize, wsize;
    int timeo, retrans;
    int acregmin, acregmax, acdirmin, acdirmax;
    struct {
        u16 family;
        u16 port; // network order
        u32 addr; // network order
        u8 zero[8];
    } addr;
    char hostname[256];
    int namlen;
    unsigned int bsize;
};
static_assert(sizeof(nfs_mount_data) == 356);

// ---- argument and result records of the procedures ----

struct nfs_sattrargs {
    nfs_fh* fh;
    iattr* sattr;
};

struct nfs_diropargs {
    nfs_fh* fh;
    const char* name;
};

struct nfs_readargs {
    nfs_fh* fh;
    u32 offset;
    u32 count;
    void* buffer;
};

struct nfs_readres {
    nfs_fattr* fattr;
    u32 count; // preset to the count asked for
};

#define NFS_WRITE_MAXIOV 8

struct nfs_writeargs {
    nfs_fh* fh;
    u32 offset;
    u32 count;
    int how; // stable flag; version 2 does not send it
    unsigned int nriov;
    iovec iov[NFS_WRITE_MAXIOV];
};

struct nfs_writeres {
    nfs_fattr* fattr;
    u32* verf; // stability word
    u32 count; // preset to the count sent
};

struct nfs_createargs {
    nfs_fh* fh;
    const char* name;
    iattr* sattr;
};

struct nfs_renameargs {
    nfs_fh* fromfh;
    const char* fromname;
    nfs_fh* tofh;
    const char* toname;
};

struct nfs_linkargs {
    nfs_fh* fromfh;
    nfs_fh* tofh;
    const char* toname;
};

struct nfs_symlinkargs {
    nfs_fh* fromfh;
    const char* fromname;
    const char* topath;
    iattr* sattr;
};

struct nfs_readdirargs {
    nfs_fh* fh;
    u32 cookie;
    void* buffer;
    unsigned int bufsiz;
};

struct nfs_readdirres {
    void* buffer;
    int bufsiz; // after the reply: room left, 0 full, negative the end
    u32 cookie;
};

struct nfs_diropok {
    nfs_fh* fh;
    nfs_fattr* fattr;
};

struct nfs_readlinkargs {
    nfs_fh* fh;
    void* buffer;
};

struct nfs_fsinfo {
    u32 tsize, bsize, blocks, bfree, bavail;
};

// ---- the message layer ----

// What the message routines touch of an RPC request: the send and receive
// vectors of its buffer, the reply slack of its authentication (in words)
// and its client's option word (bit 0: READDIR counts in 4-byte units).
struct nfs_xdr_req {
    iovec* send_vec;
    unsigned int* send_count;
    unsigned int* send_len;
    iovec* recv_vec;
    unsigned int* recv_count;
    unsigned int* recv_len;
    unsigned int buffer_len; // the whole request buffer
    unsigned int reply_slack;
    unsigned int* options;
    unsigned int reply_len; // bytes of the reply record received, from its xid
};

#define NFS_XDR_MAXVEC 10
#define NFS_CLNT_READDIR_WORDS 1 // option bit: READDIR counts are in words

// One entry of the status table.
struct nfs_errmap {
    int stat;
    int errno_;
};
extern const nfs_errmap nfs_errtbl[];

extern "C" {
// The error number (positive) of an NFS status; 5 for an unknown one.
int nfs_stat_to_errno(int stat);

// Encoders: write the arguments at p; 0 or a negative error.
int nfs2_enc_void(nfs_xdr_req* req, u32* p, void* args);
int nfs2_enc_fhandle(nfs_xdr_req* req, u32* p, nfs_fh* fh);
int nfs2_enc_sattrargs(nfs_xdr_req* req, u32* p, nfs_sattrargs* args);
int nfs2_enc_diropargs(nfs_xdr_req* req, u32* p, nfs_diropargs* args);
int nfs2_enc_readargs(nfs_xdr_req* req, u32* p, nfs_readargs* args);
int nfs2_enc_writeargs(nfs_xdr_req* req, u32* p, nfs_writeargs* args);
int nfs2_enc_createargs(nfs_xdr_req* req, u32* p, nfs_createargs* args);
int nfs2_enc_renameargs(nfs_xdr_req* req, u32* p, nfs_renameargs* args);
int nfs2_enc_linkargs(nfs_xdr_req* req, u32* p, nfs_linkargs* args);
int nfs2_enc_symlinkargs(nfs_xdr_req* req, u32* p, nfs_symlinkargs* args);
int nfs2_enc_readdirargs(nfs_xdr_req* req, u32* p, nfs_readdirargs* args);
int nfs2_enc_readlinkargs(nfs_xdr_req* req, u32* p, nfs_readlinkargs* args);

// Decoders: read the result at p; 0, a count or a negative error.
int nfs2_dec_void(nfs_xdr_req* req, u32* p, void* res);
int nfs2_dec_stat(nfs_xdr_req* req, u32* p, void* res);
int nfs2_dec_attrstat(nfs_xdr_req* req, u32* p, nfs_fattr* fattr);
int nfs2_dec_diropres(nfs_xdr_req* req, u32* p, nfs_diropok* res);
int nfs2_dec_readres(nfs_xdr_req* req, u32* p, nfs_readres* res);
int nfs2_dec_writeres(nfs_xdr_req* req, u32* p, nfs_writeres* res);
int nfs2_dec_readdirres(nfs_xdr_req* req, u32* p, nfs_readdirres* res);
int nfs2_dec_readlinkres(nfs_xdr_req* req, u32* p, void* res);
int nfs2_dec_statfsres(nfs_xdr_req* req, u32* p, nfs_fsinfo* res);
}

#endif
