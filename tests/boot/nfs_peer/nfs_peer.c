/* The NFS test peer: an NFS version 2 and MOUNT version 1 server on the
 * host, on the XDR routines rpcgen makes from the standard protocol files,
 * serving one directory over UDP and TCP on one port and registered with
 * the host's rpcbind. It runs inside a test's own network namespace.
 *
 * nfs_peer --root DIR [--port N] [--control FILE] [--log FILE] [--no-register]
 *
 * The control file (read before every NFS call) holds one line "MODE [N]"
 * that makes the peer misbehave on NFS calls (MOUNT calls are always
 * served): normal, wrong_xid (a reply with another xid first, then the
 * right one), garbage (N bytes of noise after the right xid), short (the
 * reply cut to its first N bytes), read_overcount (READ answers N bytes
 * more than asked), readdir_stuck (READDIR answers no entry and no end),
 * stale (every handle is stale), slow (each reply N ms late), pause (no
 * reply at all), nospace (a WRITE reaching past byte N of its file fails
 * with NFSERR_NOSPC and writes nothing). The log gets one line per call:
 * "nfs PROC" or "mount PROC".
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <rpc/rpc.h>
#include <rpc/pmap_clnt.h>

#include "../rpc_peer.h"

#include "mount.h"
#include "nfs_prot.h"

/* Answers NFS and MOUNT calls from one select loop in a single thread: main hands each UDP
   datagram, and conn_input each reassembled TCP record, to serve, which decodes, dispatches,
   encodes and sends before it returns. File handles carry an index into the paths table plus an
   inode number, so a handle is turned back into a path and checked with lstat on each use. Because
   calls never overlap, the arguments, results, data buffers and reply message are static and
   reused from call to call. The table must hold the root as entry 0 before the first call arrives. */
#define MAX_PATHS 8192
#define MAX_CONNS 8
/* Bounds a datagram, a TCP fragment, a reassembled TCP record and an encoded reply alike, so the
   buffers in main, struct conn and struct pending must keep to the same size. */
#define MSG_MAX (64 * 1024)
#define HANDLE_MAGIC 0x54464e53u /* "TNFS" */

static const char* root_dir;
static const char* control_path;
static FILE* log_file;
static char* paths[MAX_PATHS]; /* handle index -> path below the root */
/* Entries are appended and never removed, since an index given out in a handle must keep meaning
   the same entry. */
static int npaths;
static volatile sig_atomic_t stop;

enum mode { NORMAL, WRONG_XID, GARBAGE, SHORT, READ_OVERCOUNT, READDIR_STUCK, STALE, SLOW, PAUSE, NOSPACE };
/* The order must match enum mode, because read_control casts the position of the matching word
   straight to the enum. */
static const char* const mode_names[] = {"normal", "wrong_xid", "garbage", "short",  "read_overcount",
                                         "readdir_stuck", "stale", "slow", "pause", "nospace"};
/* Set afresh by read_control for each NFS call and left alone by MOUNT calls, so during a MOUNT
   call it still holds the previous NFS call's mode. */
static enum mode mode;
/* The N of the control line, 0 when it is missing. Some modes then use a default of their own: 512
   for read_overcount, 40 for garbage, 28 for short. */
static unsigned mode_arg;

/* Starts from normal each time, so a missing or empty control file or an unknown word turns
   misbehaviour off again. The file is reopened for each call, which lets a test change the mode
   while the peer runs. */
static void read_control(void)
{
    mode = NORMAL;
    mode_arg = 0;
    if (!control_path)
        return;
    FILE* f = fopen(control_path, "r");
    if (!f)
        return;
    char word[32] = "";
    unsigned arg = 0;
    /* One converted item is enough, as the number is optional: "short 12" gives SHORT with 12, and
       "stale" alone gives STALE with 0. */
    if (fscanf(f, "%31s %u", word, &arg) >= 1) {
        for (unsigned k = 0; k < sizeof mode_names / sizeof mode_names[0]; k++) {
            if (!strcmp(word, mode_names[k])) {
                mode = (enum mode)k;
                mode_arg = arg;
            }
        }
    }
    fclose(f);
}

/* ---- handles ---- */

static int path_index(const char* rel)
{
    /* Looks for the path first, so that repeated lookups of one name yield the same index and
       hence the same handle. A linear scan will do for a table of this size. */
    for (int k = 0; k < npaths; k++) {
        if (!strcmp(paths[k], rel))
            return k;
    }
    if (npaths == MAX_PATHS)
        return -1;
    /* The table owns this copy; rename_paths frees and replaces it when the name moves. */
    paths[npaths] = strdup(rel);
    return npaths++;
}

/* The root is the empty relative path and gets no trailing slash: with root "/srv", "" gives
   "/srv" and "a/b" gives "/srv/a/b". */
static void full_path(char* out, size_t room, const char* rel)
{
    snprintf(out, room, "%s%s%s", root_dir, *rel ? "/" : "", rel);
}

/* Packs eight 32-bit words in network order, 32 bytes in all. handle_path reads back the first
   three: the magic, the table index and the low 32 bits of the inode number. */
static void make_handle(char* fh, int index, const struct stat* st)
{
    unsigned w[8] = {htonl(HANDLE_MAGIC),
                     htonl((unsigned)index),
                     htonl((unsigned)st->st_ino),
                     htonl((unsigned)st->st_dev),
                     0,
                     0,
                     0,
                     0};
    memcpy(fh, w, NFS_FHSIZE);
}

/* The path of a handle, or null when the handle is stale. */
static const char* handle_path(const char* fh, struct stat* st)
{
    unsigned w[8];
    memcpy(w, fh, sizeof w);
    unsigned index = ntohl(w[1]);
    /* The magic and the range are tested before the index is used, since a client may send any
       bytes as a handle. */
    if (mode == STALE || ntohl(w[0]) != HANDLE_MAGIC || index >= (unsigned)npaths)
        return 0;
    char full[8192];
    full_path(full, sizeof full, paths[index]);
    /* The inode comparison catches a name that was deleted and made again: the path exists, but it
       is another file, so the old handle is stale. lstat keeps a symbolic link's handle about the
       link itself. */
    if (lstat(full, st) || (unsigned)st->st_ino != ntohl(w[2]))
        return 0;
    /* This points into the table, so it stays valid only until rename_paths replaces that entry;
       callers that rename work on copies. */
    return paths[index];
}

/* Errors without a case here, such as EINVAL, reach the client as NFSERR_IO. */
static nfsstat errno_stat(int e)
{
    switch (e) {
    case EPERM:
        return NFSERR_PERM;
    case ENOENT:
        return NFSERR_NOENT;
    case ENXIO:
        return NFSERR_NXIO;
    case EACCES:
        return NFSERR_ACCES;
    case EEXIST:
        return NFSERR_EXIST;
    case ENODEV:
        return NFSERR_NODEV;
    case ENOTDIR:
        return NFSERR_NOTDIR;
    case EISDIR:
        return NFSERR_ISDIR;
    case EFBIG:
        return NFSERR_FBIG;
    case ENOSPC:
        return NFSERR_NOSPC;
    case EROFS:
        return NFSERR_ROFS;
    case ENAMETOOLONG:
        return NFSERR_NAMETOOLONG;
    case ENOTEMPTY:
        return NFSERR_NOTEMPTY;
    case EDQUOT:
        return NFSERR_DQUOT;
    default:
        return NFSERR_IO;
    }
}

/* Narrows the host's attributes to the 32-bit fields of the protocol, so a file's size is sent
   modulo 4 GiB. Times go from nanoseconds to microseconds: 1500 ns becomes 1. */
static void fill_fattr(fattr* a, const struct stat* st)
{
    static const struct {
        unsigned fmt;
        ftype type;
    } types[] = {{S_IFREG, NFREG}, {S_IFDIR, NFDIR},   {S_IFBLK, NFBLK}, {S_IFCHR, NFCHR},
                 {S_IFLNK, NFLNK}, {S_IFSOCK, NFSOCK}, {S_IFIFO, NFFIFO}};
    /* Stays in place when the format bits match no row of the table. */
    a->type = NFNON;
    for (unsigned k = 0; k < sizeof types / sizeof types[0]; k++) {
        if ((st->st_mode & S_IFMT) == types[k].fmt)
            a->type = types[k].type;
    }
    a->mode = st->st_mode;
    a->nlink = st->st_nlink;
    a->uid = st->st_uid;
    a->gid = st->st_gid;
    a->size = (u_int)st->st_size;
    a->blocksize = 4096;
    a->rdev = (u_int)st->st_rdev;
    a->blocks = (u_int)st->st_blocks;
    a->fsid = (u_int)st->st_dev;
    a->fileid = (u_int)st->st_ino;
    a->atime.seconds = (u_int)st->st_atim.tv_sec;
    a->atime.useconds = (u_int)(st->st_atim.tv_nsec / 1000);
    a->mtime.seconds = (u_int)st->st_mtim.tv_sec;
    a->mtime.useconds = (u_int)(st->st_mtim.tv_nsec / 1000);
    a->ctime.seconds = (u_int)st->st_ctim.tv_sec;
    a->ctime.useconds = (u_int)(st->st_ctim.tv_nsec / 1000);
}

/* The child path of a directory handle, or an NFS error. */
static nfsstat child_path(const diropargs* d, char* rel, size_t room)
{
    struct stat st;
    const char* dir = handle_path(d->dir.data, &st);
    if (!dir)
        return NFSERR_STALE;
    /* The stat record filled by handle_path is reused here, which saves a second lstat. */
    if (!S_ISDIR(st.st_mode))
        return NFSERR_NOTDIR;
    if (strlen(d->name) > 255)
        return NFSERR_NAMETOOLONG;
    /* A name is a single component. Refusing the slash keeps a client from walking several levels
       in one call or past the handling of ".." below. */
    if (!*d->name || strchr(d->name, '/'))
        return NFSERR_ACCES;
    if (!strcmp(d->name, ".")) {
        snprintf(rel, room, "%s", dir);
    } else if (!strcmp(d->name, "..")) {
        /* Cuts the last component: "a/b" gives "a", and "a" gives "". The root has no slash either
           and gives "" again, so ".." at the root stays at the root. */
        const char* slash = strrchr(dir, '/');
        snprintf(rel, room, "%.*s", slash ? (int)(slash - dir) : 0, dir);
    } else {
        snprintf(rel, room, "%s%s%s", dir, *dir ? "/" : "", d->name);
    }
    return NFS_OK;
}

/* The attributes of a path below the root, or an NFS error. */
static nfsstat stat_of(const char* rel, struct stat* st)
{
    char full[8192];
    full_path(full, sizeof full, rel);
    return lstat(full, st) ? errno_stat(errno) : NFS_OK;
}

/* Fills a reply with handle and attributes for LOOKUP, CREATE and MKDIR. The path enters the table
   here, which is how a client comes to hold a handle for it; a full table is reported as
   NFSERR_IO. */
static void diropres_of(diropres* r, const char* rel)
{
    struct stat st;
    int index;
    if ((r->status = stat_of(rel, &st)) != NFS_OK)
        return;
    if ((index = path_index(rel)) < 0) {
        r->status = NFSERR_IO;
        return;
    }
    make_handle(r->diropres_u.diropres.file.data, index, &st);
    fill_fattr(&r->diropres_u.diropres.attributes, &st);
}

static void attrstat_of(attrstat* r, const char* rel)
{
    struct stat st;
    if ((r->status = stat_of(rel, &st)) == NFS_OK)
        fill_fattr(&r->attrstat_u.attributes, &st);
}

/* A field of all ones means "leave this as it is". The steps stop at the first failure, and those
   already done are not undone. */
static nfsstat apply_sattr(const char* full, const sattr* s)
{
    if (s->mode != (u_int)-1 && chmod(full, s->mode & 07777))
        return errno_stat(errno);
    /* lchown reads an id of -1 as no change too, so one call serves when only the user or only the
       group is given. */
    if ((s->uid != (u_int)-1 || s->gid != (u_int)-1) && lchown(full, s->uid, s->gid))
        return errno_stat(errno);
    if (s->size != (u_int)-1 && truncate(full, s->size))
        return errno_stat(errno);
    /* The times come last because truncate above sets the modification time itself and would
       overwrite the one asked for. UTIME_OMIT keeps whichever of the two was not given. */
    if (s->atime.seconds != (u_int)-1 || s->mtime.seconds != (u_int)-1) {
        struct timespec t[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (s->atime.seconds != (u_int)-1)
            t[0] = (struct timespec){s->atime.seconds, (long)s->atime.useconds * 1000};
        if (s->mtime.seconds != (u_int)-1)
            t[1] = (struct timespec){s->mtime.seconds, (long)s->mtime.useconds * 1000};
        if (utimensat(AT_FDCWD, full, t, AT_SYMLINK_NOFOLLOW))
            return errno_stat(errno);
    }
    return NFS_OK;
}

/* Handles of the moved name and of everything below it follow a rename. */
static void rename_paths(const char* from, const char* to)
{
    size_t n = strlen(from);
    for (int k = 0; k < npaths; k++) {
        /* The character after the prefix must end the name or start a child. Moving "a" to "b"
           turns "a" into "b" and "a/x" into "b/x", but leaves "ab" alone. A rename keeps the inode
           number, so the old handles go on passing handle_path. */
        if (!strncmp(paths[k], from, n) && (paths[k][n] == 0 || paths[k][n] == '/')) {
            char moved[8192];
            snprintf(moved, sizeof moved, "%s%s", to, paths[k] + n);
            free(paths[k]);
            paths[k] = strdup(moved);
        }
    }
}

/* ---- the procedures: each decodes its arguments, acts, and leaves its
 * result and result routine for the reply ---- */

union nfs_args {
    /* The member that nfs_args_proc decodes for a procedure must be the one nfs_call reads for it.
       CREATE and MKDIR share create; LOOKUP, REMOVE and RMDIR share dirop. */
    nfs_fh fh;
    sattrargs sattr;
    diropargs dirop;
    readargs read;
    writeargs write;
    createargs create;
    renameargs rename;
    linkargs link;
    symlinkargs symlink;
    readdirargs readdir;
    dirpath path;
};

union nfs_results {
    attrstat attr;
    diropres dirop;
    readlinkres readlink;
    readres read;
    nfsstat stat;
    readdirres readdir;
    statfsres statfs;
    fhstatus fhs;
};

/* Results point into these buffers rather than copy them, so the contents must last until serve
   has encoded the reply. The 4096 bytes beyond NFS_MAXDATA are there for the excess that
   read_overcount adds. */
static char data_buf[NFS_MAXDATA + 4096];
static char link_buf[NFS_MAXPATHLEN + 1];
static entry entries[1024];
static char entry_names[1024][256];

static nfsstat do_readdir(const readdirargs* a, readdirres* r)
{
    struct stat st;
    const char* rel = handle_path(a->dir.data, &st);
    if (!rel)
        return NFSERR_STALE;
    if (!S_ISDIR(st.st_mode))
        return NFSERR_NOTDIR;
    char full[8192];
    full_path(full, sizeof full, rel);
    struct dirent** list;
    /* The sorted order gives each name a position, and the cookies are such positions. The whole
       directory is scanned again for each call, so nothing is kept between them. */
    int n = scandir(full, &list, 0, alphasort);
    if (n < 0)
        return errno_stat(errno);
    unsigned start;
    /* Cookie 0 starts at the first name. A cookie past the end makes the loop below run zero times
       and the reply come out empty with eof set. */
    memcpy(&start, a->cookie, 4);
    start = ntohl(start);
    unsigned used = 16, k = start, count = 0; /* status, no-more-entries, eof */
    entry* prev = 0;
    r->readdirres_u.reply.entries = 0;
    if (mode != READDIR_STUCK) {
        for (; k < (unsigned)n && count < 1024; k++) {
            size_t len = strlen(list[k]->d_name);
            /* An entry takes four 4-byte words (the more-entries flag, file id, name length and
               cookie) plus the name padded to four bytes. A 5-byte name costs 16 + 8 = 24; with a
               count of 512, twenty of these fit (16 + 480 = 496) and the next would reach 520. */
            unsigned size = 16 + (unsigned)((len + 3) & ~3u);
            if (used + size > a->count)
                break;
            used += size;
            entry* e = &entries[count];
            snprintf(entry_names[count], sizeof entry_names[count], "%s", list[k]->d_name);
            e->fileid = (u_int)list[k]->d_ino;
            e->name = entry_names[count];
            /* The cookie names the position after this entry, so a client that sends back the last
               one it got continues with the following name. */
            unsigned next = htonl(k + 1);
            memcpy(e->cookie, &next, 4);
            e->nextentry = 0;
            if (prev)
                prev->nextentry = e;
            else
                r->readdirres_u.reply.entries = e;
            prev = e;
            count++;
        }
    }
    /* The end is reported only when the loop ran through the list; stopping for lack of room or
       entry slots leaves it false, and the client asks again. */
    r->readdirres_u.reply.eof = mode != READDIR_STUCK && k >= (unsigned)n;
    /* The names were copied to entry_names, so scandir's list can go before the reply is encoded. */
    for (int j = 0; j < n; j++)
        free(list[j]);
    free(list);
    return NFS_OK;
}

/* Serves one NFS call; the result routine, or null for an unknown one. */
static xdrproc_t nfs_call(unsigned proc, union nfs_args* a, union nfs_results* r)
{
    char rel[4096], full[8192], rel2[4096], full2[8192];
    struct stat st;
    const char* p;
    switch (proc) {
    case 0:
        return (xdrproc_t)xdr_void;
    case 1: /* GETATTR */
        if (!(p = handle_path(a->fh.data, &st)))
            r->attr.status = NFSERR_STALE;
        else
            attrstat_of(&r->attr, p);
        return (xdrproc_t)xdr_attrstat;
    case 2: /* SETATTR */
        if (!(p = handle_path(a->sattr.file.data, &st))) {
            r->attr.status = NFSERR_STALE;
        } else {
            full_path(full, sizeof full, p);
            r->attr.status = apply_sattr(full, &a->sattr.attributes);
            /* The attributes are read afresh after the change, so the reply shows the new state
               and not the one handle_path saw. */
            if (r->attr.status == NFS_OK)
                attrstat_of(&r->attr, p);
        }
        return (xdrproc_t)xdr_attrstat;
    case 4: /* LOOKUP */
        r->dirop.status = child_path(&a->dirop, rel, sizeof rel);
        if (r->dirop.status == NFS_OK)
            diropres_of(&r->dirop, rel);
        return (xdrproc_t)xdr_diropres;
    case 5: /* READLINK */
        if (!(p = handle_path(a->fh.data, &st))) {
            r->readlink.status = NFSERR_STALE;
        } else {
            full_path(full, sizeof full, p);
            /* readlink does not terminate the string, hence the byte kept free and the zero stored
               below. On failure that zero goes to position 0 and leaves an empty string. */
            ssize_t n = readlink(full, link_buf, sizeof link_buf - 1);
            r->readlink.status = n < 0 ? errno_stat(errno) : NFS_OK;
            link_buf[n < 0 ? 0 : n] = 0;
            r->readlink.readlinkres_u.data = link_buf;
        }
        return (xdrproc_t)xdr_readlinkres;
    case 6: /* READ */
        if (!(p = handle_path(a->read.file.data, &st))) {
            r->read.status = NFSERR_STALE;
        } else if (S_ISDIR(st.st_mode)) {
            r->read.status = NFSERR_ISDIR;
        } else {
            full_path(full, sizeof full, p);
            int fd = open(full, O_RDONLY);
            unsigned count = a->read.count > NFS_MAXDATA ? NFS_MAXDATA : a->read.count;
            if (mode == READ_OVERCOUNT)
                count += mode_arg ? mode_arg : 512;
            /* When the open fails, no other call comes in between, so errno still holds its reason
               for the line below. */
            ssize_t n = fd < 0 ? -1 : pread(fd, data_buf, count, a->read.offset);
            r->read.status = n < 0 ? errno_stat(errno) : NFS_OK;
            /* Pads what the file gave up to the raised count. Asked for 1024 with N = 100, count
               is 1124; if the file yields 1000 bytes, 124 'X' follow and 1124 are sent. */
            if (mode == READ_OVERCOUNT && n >= 0) {
                memset(data_buf + n, 'X', count - (size_t)n);
                n = count;
            }
            /* Refreshes the attributes from the open file. If the open failed, those from
               handle_path are used. The status was settled earlier, so these calls cannot disturb
               its errno. */
            if (fd >= 0)
                fstat(fd, &st), close(fd);
            fill_fattr(&r->read.readres_u.reply.attributes, &st);
            r->read.readres_u.reply.data.data_len = n < 0 ? 0 : (u_int)n;
            r->read.readres_u.reply.data.data_val = data_buf;
        }
        return (xdrproc_t)xdr_readres;
    case 8: /* WRITE */
        if (!(p = handle_path(a->write.file.data, &st))) {
            r->attr.status = NFSERR_STALE;
        } else {
            full_path(full, sizeof full, p);
            /* The limit itself is still allowed: with N = 4096, 96 bytes at offset 4000 end at
               4096 and are written, while 97 bytes are refused. */
            int full_disk = mode == NOSPACE && a->write.offset + a->write.data.data_len > mode_arg;
            int fd = full_disk ? -1 : open(full, O_WRONLY);
            /* The file is not even opened in this case; setting errno sends the refusal down the
               same path as a real write error. */
            if (full_disk)
                errno = ENOSPC;
            ssize_t n = fd < 0 ? -1 : pwrite(fd, a->write.data.data_val, a->write.data.data_len, a->write.offset);
            r->attr.status = n < 0 ? errno_stat(errno) : NFS_OK;
            if (fd >= 0)
                close(fd);
            if (n >= 0)
                attrstat_of(&r->attr, p);
        }
        return (xdrproc_t)xdr_attrstat;
    case 9:  /* CREATE */
    case 14: /* MKDIR */
        r->dirop.status = child_path(&a->create.where, rel, sizeof rel);
        if (r->dirop.status == NFS_OK) {
            full_path(full, sizeof full, rel);
            unsigned m = a->create.attributes.mode;
            int rc;
            if (proc == 14) {
                rc = mkdir(full, m & 07777);
            } else if (m != (u_int)-1 && (S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) || S_ISSOCK(m))) {
                /* CREATE also makes special files, told apart by the type bits of the mode. For
                   character and block devices the size field carries the device number; pipes and
                   sockets pass 0. */
                rc = mknod(full, m, S_ISCHR(m) || S_ISBLK(m) ? a->create.attributes.size : 0);
            } else {
                /* Without O_EXCL, an existing file is opened and the call succeeds. Its contents
                   survive unless a size is given: 0 empties it, all ones leaves it alone. */
                int fd = open(full, O_CREAT | O_WRONLY, m == (u_int)-1 ? 0644 : m & 07777);
                rc = fd < 0 ? -1 : close(fd);
                if (!rc && a->create.attributes.size != (u_int)-1)
                    rc = truncate(full, a->create.attributes.size);
            }
            if (rc)
                r->dirop.status = errno_stat(errno);
            else
                diropres_of(&r->dirop, rel);
        }
        return (xdrproc_t)xdr_diropres;
    case 10: /* REMOVE */
    case 15: /* RMDIR */
        /* The table entry stays after a removal; a handle to it then fails the lstat in
           handle_path and turns stale. */
        r->stat = child_path(&a->dirop, rel, sizeof rel);
        if (r->stat == NFS_OK) {
            full_path(full, sizeof full, rel);
            if (proc == 10 ? unlink(full) : rmdir(full))
                r->stat = errno_stat(errno);
        }
        return (xdrproc_t)xdr_nfsstat;
    case 11: /* RENAME */
        /* Both names are resolved into local copies before anything moves, as rename_paths frees
           table strings. It runs only after the host's rename has succeeded, or handles would
           point to names that do not exist. */
        r->stat = child_path(&a->rename.from, rel, sizeof rel);
        if (r->stat == NFS_OK)
            r->stat = child_path(&a->rename.to, rel2, sizeof rel2);
        if (r->stat == NFS_OK) {
            full_path(full, sizeof full, rel);
            full_path(full2, sizeof full2, rel2);
            if (rename(full, full2))
                r->stat = errno_stat(errno);
            else
                rename_paths(rel, rel2);
        }
        return (xdrproc_t)xdr_nfsstat;
    case 12: /* LINK */
        /* "to" is the new name and "from" the handle of the existing file. p is set only when the
           new name resolved, and it is used only while the status is still NFS_OK. */
        r->stat = child_path(&a->link.to, rel2, sizeof rel2);
        if (r->stat == NFS_OK && !(p = handle_path(a->link.from.data, &st)))
            r->stat = NFSERR_STALE;
        if (r->stat == NFS_OK) {
            full_path(full, sizeof full, p);
            full_path(full2, sizeof full2, rel2);
            if (link(full, full2))
                r->stat = errno_stat(errno);
        }
        return (xdrproc_t)xdr_nfsstat;
    case 13: /* SYMLINK */
        /* Here "from" is the place of the new link and "to" the text it holds, which is stored as
           sent. The attributes in the call are not used. */
        r->stat = child_path(&a->symlink.from, rel, sizeof rel);
        if (r->stat == NFS_OK) {
            full_path(full, sizeof full, rel);
            if (symlink(a->symlink.to, full))
                r->stat = errno_stat(errno);
        }
        return (xdrproc_t)xdr_nfsstat;
    case 16: /* READDIR */
        r->readdir.status = do_readdir(&a->readdir, &r->readdir);
        return (xdrproc_t)xdr_readdirres;
    case 17: /* STATFS */
        if (!(p = handle_path(a->fh.data, &st))) {
            r->statfs.status = NFSERR_STALE;
        } else {
            struct statvfs v;
            full_path(full, sizeof full, p);
            r->statfs.status = statvfs(full, &v) ? errno_stat(errno) : NFS_OK;
            statfsokres* s = &r->statfs.statfsres_u.reply;
            s->tsize = 8192;
            s->bsize = (u_int)v.f_bsize;
            s->blocks = (u_int)v.f_blocks;
            s->bfree = (u_int)v.f_bfree;
            s->bavail = (u_int)v.f_bavail;
        }
        return (xdrproc_t)xdr_statfsres;
    }
    return 0;
}

/* Indexed by procedure number, in step with the cases of nfs_call. A number of 18 or more yields
   null, which serve turns into PROC_UNAVAIL. */
static xdrproc_t nfs_args_proc(unsigned proc)
{
    static const xdrproc_t table[18] = {
        (xdrproc_t)xdr_void,       (xdrproc_t)xdr_nfs_fh,      (xdrproc_t)xdr_sattrargs,
        (xdrproc_t)xdr_void,       (xdrproc_t)xdr_diropargs,   (xdrproc_t)xdr_nfs_fh,
        (xdrproc_t)xdr_readargs,   (xdrproc_t)xdr_void,        (xdrproc_t)xdr_writeargs,
        (xdrproc_t)xdr_createargs, (xdrproc_t)xdr_diropargs,   (xdrproc_t)xdr_renameargs,
        (xdrproc_t)xdr_linkargs,   (xdrproc_t)xdr_symlinkargs, (xdrproc_t)xdr_createargs,
        (xdrproc_t)xdr_diropargs,  (xdrproc_t)xdr_readdirargs, (xdrproc_t)xdr_nfs_fh,
    };
    return proc < 18 ? table[proc] : 0;
}

/* Called twice per call by serve: first with null arguments, only to learn the decoder through
   args, then with the decoded arguments to do the work. No list of mounts is kept, so UMNT and
   UMNTALL merely answer. */
static xdrproc_t mount_call(unsigned proc, union nfs_args* a, union nfs_results* r, xdrproc_t* args)
{
    switch (proc) {
    case MOUNTPROC_NULL:
    case MOUNTPROC_UMNTALL:
        *args = (xdrproc_t)xdr_void;
        return (xdrproc_t)xdr_void;
    case MOUNTPROC_MNT: {
        *args = (xdrproc_t)xdr_dirpath;
        /* On the first pass there is no path to look at yet, and r is null as well. */
        if (!a)
            return 0;
        struct stat st;
        /* the export is "/" or the root directory's own path */
        const char* path = a->path;
        /* MOUNT reports plain errno numbers, not nfsstat values. This one stands unless the path
           matches and the root can be read. */
        r->fhs.fhs_status = ENOENT;
        if ((!strcmp(path, "/") || !strcmp(path, root_dir)) && !stat(root_dir, &st)) {
            r->fhs.fhs_status = 0;
            make_handle(r->fhs.fhstatus_u.fhs_fhandle, path_index(""), &st);
        }
        return (xdrproc_t)xdr_fhstatus;
    }
    case MOUNTPROC_UMNT:
        *args = (xdrproc_t)xdr_dirpath;
        return (xdrproc_t)xdr_void;
    }
    *args = 0;
    return 0;
}

/* ---- messages ---- */

struct pending {
    /* Decides the transport in send_reply; "to" is filled in and used for UDP only. */
    int fd; /* -1 for UDP */
    struct sockaddr_in to;
    char msg[MSG_MAX];
    size_t len;
};

static int udp_fd;

static void send_reply(const struct pending* out)
{
    if (out->fd < 0) {
        sendto(udp_fd, out->msg, out->len, 0, (const struct sockaddr*)&out->to, sizeof out->to);
        return;
    }
    /* Over TCP, a record goes out as one fragment: the top bit marks the last fragment and the
       rest is its length, so 100 bytes are announced as 0x80000064. */
    unsigned marker = htonl(0x80000000u | (unsigned)out->len);
    struct iovec iov[2] = {{&marker, 4}, {(void*)out->msg, out->len}};
    struct msghdr m = {.msg_iov = iov, .msg_iovlen = 2};
    if (sendmsg(out->fd, &m, MSG_NOSIGNAL) < 0)
        perror("nfs_peer: sendmsg");
}

/* Decodes a call, serves it and sends the reply (or misbehaves). */
static void serve(const char* in, size_t len, struct pending* out)
{
    static struct rpc_peer_call call;
    if (!rpc_peer_read_call(&call, in, len))
        return;
    XDR* x = &call.x;
    unsigned prog = (unsigned)call.msg.rm_call.cb_prog, vers = (unsigned)call.msg.rm_call.cb_vers;
    unsigned proc = (unsigned)call.msg.rm_call.cb_proc;
    int is_nfs = prog == NFS_PROGRAM;
    if (is_nfs)
        read_control();
    /* Logged and flushed before the call is served, so the line is there even when the reply is
       late or never sent. */
    if (log_file) {
        fprintf(log_file, "%s %u%s\n",
                is_nfs              ? "nfs"
                : prog == MOUNTPROG ? "mount"
                                    : "other",
                proc, is_nfs && mode != NORMAL ? " (misbehaving)" : "");
        fflush(log_file);
    }
    static union nfs_args args;
    static union nfs_results res;
    /* The XDR decoders allocate strings and byte arrays when their pointers are null, so leftovers
       from the previous call must be cleared first. */
    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    xdrproc_t args_proc = 0, res_proc = 0;
    struct rpc_msg reply;
    rpc_peer_reply(&reply, &call);
    if (is_nfs && vers == NFS_VERSION) {
        args_proc = nfs_args_proc(proc);
    } else if (prog == MOUNTPROG && vers == MOUNTVERS) {
        mount_call(proc, 0, 0, &args_proc);
    } else {
        reply.acpted_rply.ar_stat = PROG_UNAVAIL;
    }
    /* Each of these steps runs only while the status is still SUCCESS, so the first failure is the
       one reported and a call with undecodable arguments is never carried out. */
    if (reply.acpted_rply.ar_stat == SUCCESS && !args_proc)
        reply.acpted_rply.ar_stat = PROC_UNAVAIL;
    if (reply.acpted_rply.ar_stat == SUCCESS && !args_proc(x, &args))
        reply.acpted_rply.ar_stat = GARBAGE_ARGS;
    if (reply.acpted_rply.ar_stat == SUCCESS) {
        res_proc = is_nfs ? nfs_call(proc, &args, &res) : mount_call(proc, &args, &res, &args_proc);
        reply.acpted_rply.ar_results.where = (caddr_t)&res;
        reply.acpted_rply.ar_results.proc = res_proc;
    }
    XDR e;
    xdrmem_create(&e, out->msg, MSG_MAX, XDR_ENCODE);
    if (!xdr_replymsg(&e, &reply))
        fprintf(stderr, "nfs_peer: cannot encode the reply to %u/%u\n", prog, proc);
    out->len = xdr_getpos(&e);
    xdr_destroy(&e);
    /* Runs the same decoder again to release what it allocated, also after a decoding that failed
       halfway. It has to wait until the call has been served, since nfs_call reads the names and
       data from there. */
    x->x_op = XDR_FREE;
    if (args_proc)
        args_proc(x, &args);
    if (!is_nfs)
        goto send;
    switch (mode) {
    case PAUSE:
        /* The call has been carried out by now and only its answer is withheld, so a client that
           retries has it performed again. */
        return;
    case SLOW: {
        /* 1500 ms becomes 1 s and 500000000 ns. The peer has one thread, so other clients wait as
           well. */
        struct timespec t = {mode_arg / 1000, (long)(mode_arg % 1000) * 1000000};
        nanosleep(&t, 0);
        break;
    }
    case WRONG_XID: {
        unsigned xid;
        memcpy(&xid, out->msg, 4);
        /* Flipping one byte always yields a different number: 0x12345678 becomes 0x12cb5678. The
           true xid is put back afterwards for the second send. */
        unsigned other = xid ^ htonl(0x00ff0000u);
        memcpy(out->msg, &other, 4);
        send_reply(out);
        memcpy(out->msg, &xid, 4);
        break;
    }
    case GARBAGE: {
        /* With the default of 40, bytes 4 to 43 are noise and the message is 44 bytes long. The
           cap keeps xid and noise within the buffer. */
        unsigned n = mode_arg ? mode_arg : 40;
        if (n > MSG_MAX - 4)
            n = MSG_MAX - 4;
        for (unsigned k = 4; k < n + 4; k++)
            out->msg[k] = (char)(rand() & 0xff);
        out->len = n + 4;
        break;
    }
    case SHORT:
        /* A reply that is already shorter than the limit goes out whole. */
        if (out->len > (mode_arg ? mode_arg : 28))
            out->len = mode_arg ? mode_arg : 28;
        break;
    default:
        break;
    }
send:
    send_reply(out);
}

/* ---- the sockets ---- */

struct conn {
    /* A negative fd marks a free slot. buf holds raw stream bytes, which may end anywhere, while
       record gathers the fragments of one call with their markers removed. */
    int fd;
    char buf[MSG_MAX + 8];
    size_t have;
    char record[MSG_MAX];
    size_t reclen;
};

static struct conn conns[MAX_CONNS];

/* Takes what the connection has read: complete records are served. */
static int conn_input(struct conn* c, struct pending* out)
{
    /* There is always room to read: what the loop below leaves behind is less than a marker and
       one fragment, at most MSG_MAX + 4 bytes, and buf has 8 to spare. A result of 0 therefore
       means the other side closed. */
    ssize_t n = read(c->fd, c->buf + c->have, sizeof c->buf - c->have);
    if (n <= 0)
        return -1;
    c->have += (size_t)n;
    while (c->have >= 4) {
        unsigned marker;
        memcpy(&marker, c->buf, 4);
        marker = ntohl(marker);
        size_t frag = marker & 0x7fffffffu;
        /* Checked before waiting for the fragment's bytes, as one that cannot fit would never be
           complete. The -1 makes main close the connection. */
        if (frag > MSG_MAX || c->reclen + frag > MSG_MAX)
            return -1;
        if (c->have < 4 + frag)
            break;
        memcpy(c->record + c->reclen, c->buf + 4, frag);
        c->reclen += frag;
        /* Moves the rest to the front, since one read may bring several fragments. The loop goes
           on until less than a whole one is left. */
        memmove(c->buf, c->buf + 4 + frag, c->have - 4 - frag);
        c->have -= 4 + frag;
        /* Only the last fragment completes a call. Fragments of 100 and 50 bytes, the second with
           the top bit set, are served as one record of 150. */
        if (marker & 0x80000000u) {
            out->fd = c->fd;
            serve(c->record, c->reclen, out);
            c->reclen = 0;
        }
    }
    return 0;
}

static void on_signal(int sig)
{
    (void)sig;
    /* Does no more than set the flag, and main leaves its loop the next time it tests it. */
    stop = 1;
}

int main(int argc, char** argv)
{
    int port = 0, do_register = 1;
    const char* log_path = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--root") && i + 1 < argc)
            root_dir = argv[++i];
        else if (!strcmp(argv[i], "--port") && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--control") && i + 1 < argc)
            control_path = argv[++i];
        else if (!strcmp(argv[i], "--log") && i + 1 < argc)
            log_path = argv[++i];
        else if (!strcmp(argv[i], "--no-register"))
            do_register = 0;
        else {
            fprintf(stderr,
                    "usage: nfs_peer --root DIR [--port N] [--control FILE] [--log FILE] [--no-register]\n");
            return 2;
        }
    }
    if (!root_dir) {
        fprintf(stderr, "nfs_peer: --root is needed\n");
        return 2;
    }
    if (log_path && !(log_file = fopen(log_path, "a"))) {
        perror(log_path);
        return 1;
    }
    /* Makes the root entry 0, so the MOUNT reply finds it already in the table. */
    path_index("");
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    socklen_t alen = sizeof a;
    udp_fd = socket(AF_INET, SOCK_DGRAM, 0);
    /* With port 0 the host picks a free one, and getsockname writes it into a. The TCP socket then
       binds to that same address, which is how both transports share one port. */
    if (udp_fd < 0 || bind(udp_fd, (struct sockaddr*)&a, sizeof a) ||
        getsockname(udp_fd, (struct sockaddr*)&a, &alen)) {
        perror("nfs_peer: udp");
        return 1;
    }
    int one = 1, lfd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (lfd < 0 || bind(lfd, (struct sockaddr*)&a, sizeof a) || listen(lfd, 4)) {
        perror("nfs_peer: tcp");
        return 1;
    }
    port = ntohs(a.sin_port);
    if (do_register) {
        static const unsigned progs[2][2] = {{NFS_PROGRAM, NFS_VERSION}, {MOUNTPROG, MOUNTVERS}};
        for (int k = 0; k < 2; k++) {
            /* Clears any registration left by an earlier server, because pmap_set refuses a
               program and version that are already mapped to another port. */
            pmap_unset(progs[k][0], progs[k][1]);
            if (!pmap_set(progs[k][0], progs[k][1], IPPROTO_UDP, (unsigned short)port) ||
                !pmap_set(progs[k][0], progs[k][1], IPPROTO_TCP, (unsigned short)port)) {
                fprintf(stderr, "nfs_peer: cannot register with rpcbind\n");
                return 1;
            }
        }
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    /* Without this, writing to a closed connection could end the whole peer. */
    signal(SIGPIPE, SIG_IGN);
    printf("nfs_peer: serving %s on port %d\n", root_dir, port);
    /* Output to a pipe is buffered, so without the flush a parent process would not see the line
       or the port chosen. */
    fflush(stdout);
    /* Static storage starts as zero, which is a valid descriptor, so the slots have to be marked
       free before the loop looks at them. */
    for (int k = 0; k < MAX_CONNS; k++)
        conns[k].fd = -1;
    /* One reply buffer serves all clients, because serve has sent it by the time it returns. Its
       fd must be set before each call, as the previous one may have used the other transport. */
    static struct pending out;
    static char in[MSG_MAX];
    while (!stop) {
        /* Rebuilt on each turn, since select overwrites the set with the descriptors that are
           ready. */
        fd_set r;
        FD_ZERO(&r);
        FD_SET(udp_fd, &r);
        FD_SET(lfd, &r);
        int top = udp_fd > lfd ? udp_fd : lfd;
        for (int k = 0; k < MAX_CONNS; k++) {
            if (conns[k].fd >= 0) {
                FD_SET(conns[k].fd, &r);
                top = conns[k].fd > top ? conns[k].fd : top;
            }
        }
        /* A signal makes select fail, and going back to the loop condition is what notices stop.
           The sets are not meaningful after a failure. */
        if (select(top + 1, &r, 0, 0, 0) < 0)
            continue;
        if (FD_ISSET(udp_fd, &r)) {
            socklen_t fl = sizeof out.to;
            ssize_t n = recvfrom(udp_fd, in, sizeof in, 0, (struct sockaddr*)&out.to, &fl);
            if (n > 0) {
                out.fd = -1;
                serve(in, (size_t)n, &out);
            }
        }
        if (FD_ISSET(lfd, &r)) {
            int fd = accept(lfd, 0, 0);
            int k = 0;
            while (k < MAX_CONNS && conns[k].fd >= 0)
                k++;
            /* With all slots taken, the new connection is accepted and closed at once; left in the
               queue, it would wake select on every turn. */
            if (k == MAX_CONNS) {
                close(fd);
            } else if (fd >= 0) {
                conns[k].fd = fd;
                /* Drops whatever half-read record the slot's previous connection left behind. */
                conns[k].have = conns[k].reclen = 0;
            }
        }
        for (int k = 0; k < MAX_CONNS; k++) {
            /* A connection accepted just above was not in the set, so it waits for the next turn. */
            if (conns[k].fd >= 0 && FD_ISSET(conns[k].fd, &r) && conn_input(&conns[k], &out)) {
                close(conns[k].fd);
                conns[k].fd = -1;
            }
        }
    }
    if (do_register) {
        pmap_unset(NFS_PROGRAM, NFS_VERSION);
        pmap_unset(MOUNTPROG, MOUNTVERS);
    }
    return 0;
}
