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
#include <tamro/sunrpc/xdr.h>
#include <tamro/types.h>

#define NFS_PROGRAM 100003
#define NFS_VERSION 2
#define NFS_PORT 2049
#define NFS_SUPER_MAGIC 0x6969
#define NFS_MAXNAMLEN 255
#define NFS_MAXPATHLEN 1024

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

// The attributes of a file in host order, as the server sends them.
struct nfs_fattr {
    u32 type, mode, nlink, uid, gid, size, blocksize, rdev, blocks, fsid, fileid;
    u32 atime, atime_usec, mtime, mtime_usec, ctime, ctime_usec;
};
static_assert(sizeof(nfs_fattr) == 17 * 4);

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
int nfs_xdr_enc_void(nfs_xdr_req* req, u32* p, void* args);
int nfs_xdr_fhandle(nfs_xdr_req* req, u32* p, nfs_fh* fh);
int nfs_xdr_sattrargs(nfs_xdr_req* req, u32* p, nfs_sattrargs* args);
int nfs_xdr_diropargs(nfs_xdr_req* req, u32* p, nfs_diropargs* args);
int nfs_xdr_readargs(nfs_xdr_req* req, u32* p, nfs_readargs* args);
int xdr_writeargs(nfs_xdr_req* req, u32* p, nfs_writeargs* args);
int nfs_xdr_createargs(nfs_xdr_req* req, u32* p, nfs_createargs* args);
int nfs_xdr_renameargs(nfs_xdr_req* req, u32* p, nfs_renameargs* args);
int nfs_xdr_linkargs(nfs_xdr_req* req, u32* p, nfs_linkargs* args);
int nfs_xdr_symlinkargs(nfs_xdr_req* req, u32* p, nfs_symlinkargs* args);
int nfs_xdr_readdirargs(nfs_xdr_req* req, u32* p, nfs_readdirargs* args);
int nfs_xdr_readlinkargs(nfs_xdr_req* req, u32* p, nfs_readlinkargs* args);

// Decoders: read the result at p; 0, a count or a negative error.
int nfs_xdr_dec_void(nfs_xdr_req* req, u32* p, void* res);
int nfs_xdr_stat(nfs_xdr_req* req, u32* p, void* res);
int nfs_xdr_attrstat(nfs_xdr_req* req, u32* p, nfs_fattr* fattr);
int nfs_xdr_diropres(nfs_xdr_req* req, u32* p, nfs_diropok* res);
int nfs_xdr_readres(nfs_xdr_req* req, u32* p, nfs_readres* res);
int nfs_xdr_writeres(nfs_xdr_req* req, u32* p, nfs_writeres* res);
int nfs_xdr_readdirres(nfs_xdr_req* req, u32* p, nfs_readdirres* res);
int nfs_xdr_readlinkres(nfs_xdr_req* req, u32* p, void* res);
int nfs_xdr_statfsres(nfs_xdr_req* req, u32* p, nfs_fsinfo* res);
}

// ---- the client ----

// nfs_i.flags
#define NFS_INO_REVALIDATING 0x0004
#define NFS_INO_SNAPSHOT 0x0010
#define NFS_INO_FLUSH 0x0020

// Dentry flags.
#define DCACHE_NFSFS_RENAMED 0x0002 // renamed to a ".nfs" name while in use

// nfs_debug bits.
#define NFSDBG_VFS 0x0001
#define NFSDBG_PAGECACHE 0x0008
#define NFSDBG_PROC 0x0010
#define NFSDBG_XDR 0x0020
#define NFSDBG_FILE 0x0040
#define nfs_dprintk(bit, ...) RPC_DEBUG(nfs_debug, bit, __VA_ARGS__)

// Cookies of a directory's page cache: slot n is cookie n % 7 of block n / 7.
#define NFS_DCOOKIES 7
struct nfs_dcookie {
    nfs_dcookie* next;
    u32 cookie[NFS_DCOOKIES];
};

// The NFS part of an inode (its u bytes).
struct nfs_i {
    u32 fsid, fileid;
    u16 flags;
    unsigned long attr_time;
    u32 cached_mtime;
    unsigned long attr_timeout;
    list_head dirty_list, commit_list, request_list;
    unsigned int ndirty, ncommit, npages;
    inode* flush_next;
    unsigned long next_scan;
    nfs_dcookie* cookie_chain;
    u32 eof_cookie;
};
static_assert(sizeof(nfs_i) <= INODE_PRIVATE_BYTES);

static inline nfs_i* NFS_I(inode* ino)
{
    return reinterpret_cast<nfs_i*>(ino->u.bytes);
}

static inline nfs_server* NFS_SB(super_block* sb)
{
    return reinterpret_cast<nfs_server*>(sb->u.bytes);
}

static inline nfs_server* NFS_SERVER(inode* ino)
{
    return NFS_SB(ino->i_sb);
}

static inline nfs_fh* NFS_FH(dentry* d)
{
    return static_cast<nfs_fh*>(d->d_fsdata);
}

// Attributes are made stale by dating them far back.
#define NFS_ATTR_STALE_AGE 1000000

struct rpc_program;
struct rpc_stat;

extern "C" {
extern rpc_program nfs_program;
extern rpc_stat nfs_rpcstat;
extern file_system_type nfs_fs_type;
extern super_operations nfs_sops;
extern inode_operations nfs_file_inode_operations, nfs_dir_inode_operations, nfs_symlink_inode_operations;
extern file_operations nfs_file_operations, nfs_dir_operations;
extern address_space_operations nfs_file_aops;
extern dentry_operations nfs_dentry_operations;
extern unsigned int nfs_silly_counter;

// Mount, super block and inodes.
super_block* nfs_read_super(super_block* sb, void* data, int silent);
unsigned int nfs_block_size(unsigned int size, unsigned char* bits);
inode* nfs_fhget(dentry* d, nfs_fh* fh, nfs_fattr* fattr);
inode* __nfs_fhget(super_block* sb, nfs_fattr* fattr);
int nfs_notify_change(dentry* d, iattr* attr);
int nfs_revalidate(dentry* d);
int nfs_revalidate_inode(nfs_server* server, dentry* d);
int nfs_refresh_inode(inode* ino, nfs_fattr* fattr);
void nfs_purge_caches(inode* ino);
int nfs_wait_inode_flag(inode* ino, unsigned int mask);
bool nfs_attrs_fresh(inode* ino);
void nfs_zap_attrs(inode* ino);

// Files and page reads.
int nfs_open(inode* ino, filp* file);
int nfs_release(inode* ino, filp* file);
int nfs_readpage(dentry* d, page* p);
int nfs_flush_file(inode* ino, filp* file, unsigned long start, unsigned int count, int how);

// Directories and names.
void nfs_free_cookies(inode* ino);
void nfs_clear_cookies(inode* ino);
nfs_fh* nfs_fh_alloc(void);
void nfs_fh_free(nfs_fh* fh);
int nfs_init_fh_caches(void);

// The procedure calls.
int nfs_proc_getattr(nfs_server* server, nfs_fh* fh, nfs_fattr* fattr);
int nfs_proc_setattr(nfs_server* server, nfs_fh* fh, nfs_fattr* fattr, iattr* sattr);
int nfs_proc_lookup(nfs_server* server, nfs_fh* dir, const char* name, nfs_fh* fh, nfs_fattr* fattr);
int nfs_proc_read(nfs_server* server, nfs_fh* fh, int swap, unsigned long offset, unsigned int count, void* buffer,
                  nfs_fattr* fattr);
int nfs_proc_write(nfs_server* server, nfs_fh* fh, int swap, unsigned long offset, unsigned int count,
                   const void* buffer, nfs_fattr* fattr);
int nfs_proc_create(nfs_server* server, nfs_fh* dir, const char* name, iattr* sattr, nfs_fh* fh, nfs_fattr* fattr);
int nfs_proc_remove(nfs_server* server, nfs_fh* dir, const char* name);
int nfs_proc_rename(nfs_server* server, nfs_fh* old_dir, const char* old_name, nfs_fh* new_dir,
                    const char* new_name);
int nfs_proc_link(nfs_server* server, nfs_fh* fh, nfs_fh* dir, const char* name);
int nfs_proc_symlink(nfs_server* server, nfs_fh* dir, const char* name, const char* path, iattr* sattr);
int nfs_proc_mkdir(nfs_server* server, nfs_fh* dir, const char* name, iattr* sattr, nfs_fh* fh, nfs_fattr* fattr);
int nfs_proc_rmdir(nfs_server* server, nfs_fh* dir, const char* name);
int nfs_proc_statfs(nfs_server* server, nfs_fh* fh, nfs_fsinfo* info);

// What the client needs of the lock manager.
struct file_lock;
int lockd_up(void);
void lockd_down(void);
int nlmclnt_proc(inode* ino, int cmd, file_lock* fl);
}

#endif
