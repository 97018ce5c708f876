// The procedure calls: one synchronous RPC per NFS procedure the client
// uses, with its argument record built here.
#include <tamro/nfs_fs.h>
#include <tamro/sunrpc/clnt.h>

namespace {

// Turns NFS operations into blocking RPCs: the nfs_proc_ functions pack their parameters into
// records on the stack, point the result at the caller's buffers and end in call, which hands both
// to rpc_call_sync on the server's client. Operations on names pass through named_call for
// logging, with make_entry and drop_entry shared by the calls that add or delete entries. Stack
// records are enough because the RPC is over when rpc_call_sync returns. No state is kept between
// calls.
int call(nfs_server* server, u32 proc, void* args, void* result, int flags = 0)
{
    rpc_message msg = {proc, args, result, nullptr};
    return rpc_call_sync(server->client, &msg, flags);
}

// A call on names, said in the debug log by the procedure and the names
// ("from -> to" for two), and its reply with the status.
int named_call(nfs_server* server, u32 proc, const char* what, const char* name, const char* to, void* args,
               void* result)
{
    // Only rename and symlink give a second name; the other callers pass null for to.
    if (to)
        nfs_dprintk(NFSDBG_PROC, "NFS call  %s %s -> %s\n", what, name, to);
    else
        nfs_dprintk(NFSDBG_PROC, "NFS call  %s %s\n", what, name);
    int status = call(server, proc, args, result);
    nfs_dprintk(NFSDBG_PROC, "NFS reply %s: %d\n", what, status);
    return status;
}

// CREATE and MKDIR: the new entry's handle and attributes come back.
int make_entry(nfs_server* server, u32 proc, const char* what, nfs_fh* dir, const char* name, iattr* sattr,
               nfs_fh* fh, nfs_fattr* fattr)
{
    nfs_createargs args = {dir, name, sattr};
    // The result record holds only pointers, so the reply lands in the caller's fh and fattr and
    // nothing is copied out afterwards.
    nfs_diropok res = {fh, fattr};
    return named_call(server, proc, what, name, nullptr, &args, &res);
}

// REMOVE and RMDIR.
int drop_entry(nfs_server* server, u32 proc, const char* what, nfs_fh* dir, const char* name)
{
    nfs_diropargs args = {dir, name};
    // With a null result the status is all that the caller learns.
    return named_call(server, proc, what, name, nullptr, &args, nullptr);
}

} // namespace

extern "C" {

// The bare handle serves as the argument, with no record around it.
int nfs_proc_getattr(nfs_server* server, nfs_fh* fh, nfs_fattr* fattr)
{
    nfs_dprintk(NFSDBG_PROC, "NFS call  getattr\n");
    int status = call(server, NFSPROC_GETATTR, fh, fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply getattr\n");
    return status;
}

int nfs_proc_setattr(nfs_server* server, nfs_fh* fh, nfs_fattr* fattr, iattr* sattr)
{
    nfs_sattrargs args = {fh, sattr};
    nfs_dprintk(NFSDBG_PROC, "NFS call  setattr\n");
    int status = call(server, NFSPROC_SETATTR, &args, fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply setattr\n");
    return status;
}

int nfs_proc_lookup(nfs_server* server, nfs_fh* dir, const char* name, nfs_fh* fh, nfs_fattr* fattr)
{
    nfs_diropargs args = {dir, name};
    nfs_diropok res = {fh, fattr};
    return named_call(server, NFSPROC_LOOKUP, "lookup", name, nullptr, &args, &res);
}

// The offset is narrowed to 32 bits, so it has to stay below 4 GiB: 0x100000000 would become 0. A
// nonzero swap adds the swapper and root credential flags to the task.
int nfs_proc_read(nfs_server* server, nfs_fh* fh, int swap, unsigned long offset, unsigned int count, void* buffer,
                  nfs_fattr* fattr)
{
    nfs_readargs args = {fh, u32(offset), count, buffer};
    nfs_readres res = {fattr, count};
    nfs_dprintk(NFSDBG_PROC, "NFS call  read %d @ %ld\n", count, (long)offset);
    int status = call(server, NFSPROC_READ, &args, &res, swap ? RPC_TASK_SWAPPER | RPC_TASK_ROOT_CRED : 0);
    nfs_dprintk(NFSDBG_PROC, "NFS reply read: %d\n", status);
    return status;
}

// Returns the byte count from the reply record on success, not the bare status, so that callers
// such as nfs_writepage_sync can advance by it.
int nfs_proc_write(nfs_server* server, nfs_fh* fh, int swap, unsigned long offset, unsigned int count,
                   const void* buffer, nfs_fattr* fattr)
{
    nfs_writeargs args = {fh, u32(offset), count, 1, 1, {}};
    // One segment covers the whole buffer; const is cast off because the segment holds a plain
    // void pointer.
    args.iov[0] = {const_cast<void*>(buffer), count};
    u32 verf = 0;
    // The count starts at the requested size, so a reply that leaves it alone reports a full
    // write.
    nfs_writeres res = {fattr, &verf, count};
    nfs_dprintk(NFSDBG_PROC, "NFS call  write %d @ %ld\n", count, (long)offset);
    int status = call(server, NFSPROC_WRITE, &args, &res, swap ? RPC_TASK_SWAPPER | RPC_TASK_ROOT_CRED : 0);
    return status < 0 ? status : int(res.count);
}

int nfs_proc_create(nfs_server* server, nfs_fh* dir, const char* name, iattr* sattr, nfs_fh* fh, nfs_fattr* fattr)
{
    return make_entry(server, NFSPROC_CREATE, "create", dir, name, sattr, fh, fattr);
}

int nfs_proc_remove(nfs_server* server, nfs_fh* dir, const char* name)
{
    return drop_entry(server, NFSPROC_REMOVE, "remove", dir, name);
}

// Each name is relative to its own directory handle, so the entry can move between directories.
int nfs_proc_rename(nfs_server* server, nfs_fh* old_dir, const char* old_name, nfs_fh* new_dir,
                    const char* new_name)
{
    nfs_renameargs args = {old_dir, old_name, new_dir, new_name};
    return named_call(server, NFSPROC_RENAME, "rename", old_name, new_name, &args, nullptr);
}

int nfs_proc_link(nfs_server* server, nfs_fh* fh, nfs_fh* dir, const char* name)
{
    nfs_linkargs args = {fh, dir, name};
    return named_call(server, NFSPROC_LINK, "link", name, nullptr, &args, nullptr);
}

// The link's text goes to the log as the second name. Unlike make_entry, this returns neither
// handle nor attributes, so a caller that needs them has to look the name up.
int nfs_proc_symlink(nfs_server* server, nfs_fh* dir, const char* name, const char* path, iattr* sattr)
{
    nfs_symlinkargs args = {dir, name, path, sattr};
    return named_call(server, NFSPROC_SYMLINK, "symlink", name, path, &args, nullptr);
}

int nfs_proc_mkdir(nfs_server* server, nfs_fh* dir, const char* name, iattr* sattr, nfs_fh* fh, nfs_fattr* fattr)
{
    return make_entry(server, NFSPROC_MKDIR, "mkdir", dir, name, sattr, fh, fattr);
}

int nfs_proc_rmdir(nfs_server* server, nfs_fh* dir, const char* name)
{
    return drop_entry(server, NFSPROC_RMDIR, "rmdir", dir, name);
}

int nfs_proc_statfs(nfs_server* server, nfs_fh* fh, nfs_fsinfo* info)
{
    nfs_dprintk(NFSDBG_PROC, "NFS call  statfs\n");
    int status = call(server, NFSPROC_STATFS, fh, info);
    nfs_dprintk(NFSDBG_PROC, "NFS reply statfs: %d\n", status);
    return status;
}
}
