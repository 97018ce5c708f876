// The NFS client's mount, inode and directory layers on the host, on the
// real directory-entry and inode caches and the real message routines,
// against a server model: mounts and their failures (nothing left behind),
// the attribute cache's lifetimes, directory pages across READDIR calls and
// cookies (every entry once, a refused entry offered again, a server
// without progress ending the fill), and the silly rename of an open file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_host.h"

namespace {

// ---- the server model ----

struct file_rec {
    // The server's mtime stays at 1000 unless a test changes it, so repeated GETATTR calls show an
    // unchanged file and the client's attribute lifetime can grow.
    u32 mode, size = 0, mtime = 1000, nlink = 1;
    std::map<std::string, u32> children; // sorted: the listing order
};

// Files by id; id 1 is the root directory. Access with [] creates an empty record for an unknown
// id, so the model looks with count() where an unknown handle must be refused.
std::map<u32, file_rec> files;
// STUCK sends replies with neither entries nor an end mark. STUCK_AFTER_FIRST sends ten entries
// once and then does the same.
enum { NORMAL, STUCK, STUCK_AFTER_FIRST } readdir_mode;
int readdir_replies;
std::vector<std::string> renamed_to, removed;

// The id fills the first four bytes of the handle and the rest is zero. id_of reads back those
// four bytes and ignores the others.
nfs_fh fh_of(u32 id)
{
    nfs_fh h = {};
    std::memcpy(h.data, &id, 4);
    return h;
}

u32 id_of(const nfs_fh* h)
{
    u32 id;
    std::memcpy(&id, h->data, 4);
    return id;
}

// Fields that are not set here stay zero, among them the type, so what the client knows of a
// file's kind has to come from the mode.
void fattr_of(u32 id, nfs_fattr* f)
{
    const file_rec& r = files[id];
    *f = {};
    f->mode = r.mode;
    f->nlink = r.nlink;
    f->size = r.size;
    f->fsid = 7;
    f->fileid = id;
    f->mtime = r.mtime;
}

// Swaps a host word into the big-endian order of XDR on a little-endian host. Zero is the same in
// both orders, so callers push it unswapped.
u32 wire(u32 v)
{
    return __builtin_bswap32(v);
}

// A call answered in wire form (the result words after the reply header)
// and decoded by the client's own routines, through the receive vector its
// encoder splits.
template <typename A, typename R> int through_xdr(int (*enc)(nfs_xdr_req*, u32*, A*),
                                                  int (*dec)(nfs_xdr_req*, u32*, R*), A* a, R* r,
                                                  const std::vector<u32>& words)
{
    // One static buffer serves both directions and every call of an instantiation, so calls must
    // not nest. It is cleared each time to keep an earlier reply from showing through. The
    // alignment makes it look like whole pages.
    alignas(4096) static unsigned char buf[8192];
    std::memset(buf, 0, sizeof buf);
    iovec send[NFS_XDR_MAXVEC] = {{buf, sizeof buf}}, recv[NFS_XDR_MAXVEC] = {{buf, sizeof buf}};
    unsigned sc = 1, sl = 0, rc = 1, rl = sizeof buf;
    static unsigned options;
    nfs_xdr_req x = {send, &sc, &sl, recv, &rc, &rl, sizeof buf, 2, &options, 0};
    // The encoder is run for what it does to the receive vector: it splits it so that the payload
    // lands in the caller's own page. The request words it writes are not looked at.
    enc(&x, (u32*)buf, a);
    // Six zero words stand for the RPC reply header. The decoder is started behind them, at word
    // 6.
    std::vector<unsigned char> stream(24, 0);
    stream.insert(stream.end(), (const unsigned char*)words.data(),
                  (const unsigned char*)(words.data() + words.size()));
    size_t done = 0;
    // Spreads the reply over the pieces of the vector as a socket receive would, stopping when the
    // reply, the vector or the allowed length runs out.
    for (unsigned i = 0; i < rc && done < stream.size() && done < rl; i++) {
        size_t n = std::min<size_t>({recv[i].iov_len, stream.size() - done, rl - done});
        std::memcpy(recv[i].iov_base, stream.data() + done, n);
        done += n;
    }
    // The length is what was really delivered, so a reply larger than the receive space looks cut
    // short to the decoder.
    x.reply_len = done;
    return dec(&x, (u32*)buf + 6, r);
}

// A READDIR in wire form.
int readdir_call(nfs_readdirargs* a, nfs_readdirres* res)
{
    // The cookie is the index of the next entry in the order ".", "..", then the children by name.
    // Entry k carries cookie k + 1, so a client that returns the last cookie it used goes on with
    // the entry after it.
    const file_rec& dir = files[id_of(a->fh)];
    std::vector<std::pair<std::string, u32>> all = {{".", id_of(a->fh)}, {"..", 1}};
    for (auto& c : dir.children)
        all.push_back(c);
    std::vector<u32> words = {0}; // status
    // The reply is budgeted at 16 bytes plus, for each entry, four words and the name padded to a
    // multiple of four: "hello" costs 16 + 8 = 24.
    unsigned used = 16, k = a->cookie;
    bool stuck = readdir_mode == STUCK || (readdir_mode == STUCK_AFTER_FIRST && readdir_replies > 0);
    readdir_replies++;
    for (; !stuck && k < all.size(); k++) {
        const std::string& name = all[k].first;
        unsigned size = 16 + ((name.size() + 3) & ~3u);
        // An entry that does not fit whole ends the reply without the end mark, and the client's
        // next call starts with that same entry.
        if (used + size > a->bufsiz)
            break;
        used += size;
        words.push_back(wire(1));
        words.push_back(wire(all[k].second));
        words.push_back(wire(name.size()));
        std::vector<u32> padded((name.size() + 3) / 4, 0);
        std::memcpy(padded.data(), name.data(), name.size());
        words.insert(words.end(), padded.begin(), padded.end());
        words.push_back(wire(k + 1));
        // k counts from 0, so the reply stops after the tenth entry.
        if (readdir_mode == STUCK_AFTER_FIRST && k >= 9)
            break;
    }
    // A zero word closes the list and the next word says whether the directory ended there. It is
    // 1 only if the loop passed the last entry, so stuck and full replies both say that more is to
    // come.
    words.push_back(0);
    words.push_back(wire(!stuck && k >= all.size()));

    return through_xdr(nfs_xdr_readdirargs, nfs_xdr_readdirres, a, res, words);
}

// ---- page reads, writes and links ----

// The bytes of file 2 on the server.
std::vector<unsigned char> content;
// READ_OVERCOUNT makes the reply carry and claim 512 bytes more than it otherwise would.
enum { READ_NORMAL, READ_OVERCOUNT } read_mode;
std::string link_text;

// Builds a reply of status, 17 attribute words, byte count and padded data. The bytes come from
// `content` whatever file the handle names.
int read_call(nfs_readargs* a, nfs_readres* r)
{
    std::vector<u32> words = {0};
    nfs_fattr f;
    fattr_of(id_of(a->fh), &f);
    // Reads the attributes as 17 consecutive words from `type` on, so it depends on nfs_fattr
    // keeping its fields in the order of the wire.
    for (int k = 0; k < 17; k++)
        words.push_back(wire((&f.type)[k]));
    // A read across the end is shortened, and one that starts past the end gets no bytes. The
    // std::min calls in the next statement keep both iterators inside `content` in that case too.
    unsigned n = a->offset < content.size() ? std::min<unsigned>(a->count, content.size() - a->offset) : 0;
    std::vector<unsigned char> data(content.begin() + std::min<size_t>(a->offset, content.size()),
                                    content.begin() + std::min<size_t>(a->offset + n, content.size()));
    if (read_mode == READ_OVERCOUNT)
        data.resize(data.size() + 512, 'X');
    // The count goes in before the padding is added, so it gives the true number of data bytes.
    words.push_back(wire(data.size()));
    data.resize((data.size() + 3) & ~size_t(3), 0);
    std::vector<u32> dw(data.size() / 4);
    std::memcpy(dw.data(), data.data(), data.size());
    words.insert(words.end(), dw.begin(), dw.end());
    return through_xdr(nfs_xdr_readargs, nfs_xdr_readres, a, r, words);
}

// The length is sent as it is, with no limit on this side, so a text that is too long has to be
// caught by the client's decoder.
int readlink_call(nfs_readlinkargs* a)
{
    std::vector<u32> words = {0, wire(link_text.size())};
    std::vector<u32> pw((link_text.size() + 3) / 4, 0);
    std::memcpy(pw.data(), link_text.data(), link_text.size());
    words.insert(words.end(), pw.begin(), pw.end());
    return through_xdr<nfs_readlinkargs, void>(nfs_xdr_readlinkargs, nfs_xdr_readlinkres, a, nullptr, words);
}

std::vector<std::pair<u32, u32>> writes; // offset, count
// What the last CREATE asked for. The call itself is refused, so this is how a test sees the
// attributes the client sent.
iattr created_attr;

// Answers one call with its status and writes the result through the message's pointers. READ,
// READLINK and READDIR take the way through the wire form, the others fill in the result directly,
// and a procedure without a case gets -EIO.
int serve(rpc_message* m)
{
    switch (m->proc) {
    case NFSPROC_GETATTR: {
        u32 id = id_of(static_cast<nfs_fh*>(m->args));
        if (!files.count(id))
            return -ESTALE;
        fattr_of(id, static_cast<nfs_fattr*>(m->result));
        return 0;
    }
    case NFSPROC_LOOKUP: {
        auto* a = static_cast<nfs_diropargs*>(m->args);
        auto* r = static_cast<nfs_diropok*>(m->result);
        auto& kids = files[id_of(a->fh)].children;
        auto it = kids.find(a->name);
        if (it == kids.end())
            return -ENOENT;
        *r->fh = fh_of(it->second);
        fattr_of(it->second, r->fattr);
        return 0;
    }
    case NFSPROC_READ: {
        auto* a = static_cast<nfs_readargs*>(m->args);
        if (S_ISDIR(files[id_of(a->fh)].mode))
            return -EISDIR;
        return read_call(a, static_cast<nfs_readres*>(m->result));
    }
    case NFSPROC_READLINK:
        return readlink_call(static_cast<nfs_readlinkargs*>(m->args));
    case NFSPROC_WRITE: {
        auto* a = static_cast<nfs_writeargs*>(m->args);
        auto* r = static_cast<nfs_writeres*>(m->result);
        writes.push_back({a->offset, a->count});
        file_rec& f = files[id_of(a->fh)];
        // The data is not kept, just the range. The size grows to the end of the write and never
        // shrinks: writing 100 bytes at 8292 makes it at least 8392.
        f.size = std::max(f.size, a->offset + a->count);
        fattr_of(id_of(a->fh), r->fattr);
        return 0;
    }
    case NFSPROC_READDIR:
        return readdir_call(static_cast<nfs_readdirargs*>(m->args), static_cast<nfs_readdirres*>(m->result));
    case NFSPROC_RENAME: {
        auto* a = static_cast<nfs_renameargs*>(m->args);
        auto& from = files[id_of(a->fromfh)].children;
        auto it = from.find(a->fromname);
        if (it == from.end())
            return -ENOENT;
        // The new name goes in before the old one is taken out. An insert into a std::map leaves
        // other iterators valid, so `it` still holds when both names are in the same directory.
        files[id_of(a->tofh)].children[a->toname] = it->second;
        from.erase(it);
        renamed_to.push_back(a->toname);
        return 0;
    }
    case NFSPROC_CREATE: {
        // only what was asked is kept; the name is refused
        created_attr = *static_cast<nfs_createargs*>(m->args)->sattr;
        return -EEXIST;
    }
    case NFSPROC_REMOVE: {
        auto* a = static_cast<nfs_diropargs*>(m->args);
        // The name is noted even if it does not exist, so `removed` lists what was asked for and
        // not what succeeded.
        removed.push_back(a->name);
        return files[id_of(a->fh)].children.erase(a->name) ? 0 : -ENOENT;
    }
    }
    return -EIO;
}

// ---- a mount ----

nfs_mount_data record(u32 root_id)
{
    // A sound record that the tests bend one field at a time. The attribute times are in seconds
    // and reach the mount as ticks: acregmin 3 turns up as 300 and acregmax 60 as 6000.
    nfs_mount_data d = {};
    d.version = NFS_MOUNT_VERSION;
    nfs_fh fh = fh_of(root_id);
    std::memcpy(d.root, fh.data, sizeof d.root);
    d.flags = NFS_MOUNT_NONLM;
    d.timeo = 7;
    d.retrans = 3;
    d.acregmin = 3, d.acregmax = 60, d.acdirmin = 30, d.acdirmax = 60;
    d.addr.family = 2;
    d.addr.addr = wire(0x0a630001);
    std::strcpy(d.hostname, "10.99.0.1");
    return d;
}

// Every test starts with a root directory, id 1, that holds "hello", id 2, and nothing mounted.
// TearDown unmounts if the mount succeeded and checks that the inodes, dentries, pages, clients
// and transports are back at their starting counts.
class NfsClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        inode_init();
        dcache_init();
        ASSERT_EQ(nfs_init_fh_caches(), 0);
    }

    void SetUp() override
    {
        files.clear();
        files[1] = {S_IFDIR | 0755};
        files[2] = {S_IFREG | 0644, 12};
        files[1].children = {{"hello", 2}};
        readdir_mode = NORMAL;
        readdir_replies = 0;
        renamed_to.clear();
        removed.clear();
        writes.clear();
        read_mode = READ_NORMAL;
        content.clear();
        // 6000 bytes fill page 0 and the first 1904 bytes of page 1, so reads meet both a whole
        // page and one that the file ends in.
        for (int i = 0; i < 6000; i++)
            content.push_back((unsigned char)(i * 7 + 1));
        files[2].size = content.size();
        nh.server = serve;
        nh.calls.clear();
        nh.async_calls = 0;
        jiffies = 100000;
        xtime.tv_sec = 2000000; // the directories' changes are long past
        std::memset(&sb, 0, sizeof sb);
        sb.s_dev = 0x00ff;
        list_init(&sb.s_dirty);
        list_init(&sb.s_files);
        // Taken before any mount, so that TearDown can ask for exactly these numbers again.
        live_inodes = vh.live_inodes;
        live_objects = vh.live_dentries;
        seam::log.clear();
    }

    void TearDown() override
    {
        // A root is there only after a successful mount. A failed one has to have cleaned up by
        // itself, and the checks below apply to it just the same.
        if (sb.s_root) {
            // The order matters: the children go first because they hold the root, then the cached
            // pages, then the root, and put_super comes last, when no dentry of this mount is left
            // to use what it tears down.
            shrink_dcache_parent(sb.s_root);
            // what the inodes' end does to their pages (a no-op among the fakes)
            nh_forget_pages();
            dput(sb.s_root);
            sb.s_root = nullptr;
            nfs_sops.put_super(&sb);
        }
        // everything the mount took is given back
        EXPECT_EQ(vh.live_inodes, live_inodes);
        EXPECT_EQ(vh.live_dentries, live_objects); // dentries, handles, cookies
        EXPECT_EQ(nh.cached_pages, 0);
        EXPECT_EQ(nh.clients, 0);
        EXPECT_EQ(nh.xprts, 0);
        EXPECT_EQ(nh.rpciod_users, 0);
    }

    bool mount(nfs_mount_data d)
    {
        // The mount works on a copy in the fixture because it changes the record, for instance
        // clearing fields an older version did not have. Tests look at `data` afterwards to see
        // that.
        data = d;
        return nfs_read_super(&sb, &data, 0) != nullptr;
    }

    // dget supplies the reference that lookup_one uses up. An error gives null, but a missing name
    // gives a dentry without an inode, so callers check both; the dentry is theirs to drop.
    dentry* lookup(const char* name)
    {
        dentry* d = lookup_one(name, dget(sb.s_root));
        return IS_ERR(d) ? nullptr : d;
    }

    super_block sb;
    nfs_mount_data data;
    int live_inodes, live_objects;
};

// Rows are the size asked for, the size expected and the bits expected, with 99 for a call that
// does not want the bits. Zero gives the default of 4096 and 100000 is held at 32768. A plain 1024
// stays, but when the bits are wanted the size is raised to 4096 while the bits still say 10, for
// 1024.
TEST_F(NfsClient, BlockSizesAreRoundedToPowersOfTwoFrom4096)
{
    const unsigned rows[][3] = {{0, 4096, 99},    {100000, 32768, 99}, {1024, 1024, 99}, {3000, 4096, 99},
                                {8192, 8192, 99}, {1024, 4096, 10},    {5000, 4096, 12}, {40000, 32768, 15}};
    for (auto& r : rows) {
        unsigned char bits = 99;
        EXPECT_EQ(nfs_block_size(r[0], r[2] == 99 ? nullptr : &bits), r[1]) << r[0];
        if (r[2] != 99)
            EXPECT_EQ(bits, r[2]) << r[0];
    }
}

// A missing record and a missing address stop the mount, but an old version is just a warning.
// Version 2 had no bsize, so the 1024 set here must be cleared and the default of 4096 used.
TEST_F(NfsClient, MountRecordsOfOtherVersionsAndWithoutAddressOrData)
{
    EXPECT_EQ(nfs_read_super(&sb, nullptr, 0), nullptr);
    EXPECT_NE(seam::log.find("nfs_read_super: missing data argument"), std::string::npos);

    nfs_mount_data d = record(1);
    d.addr.addr = 0;
    EXPECT_FALSE(mount(d));
    EXPECT_NE(seam::log.find("NFS: mount program didn't pass remote address!"), std::string::npos);

    d = record(1);
    d.version = 2;
    d.bsize = 1024;
    ASSERT_TRUE(mount(d));
    EXPECT_NE(seam::log.find("nfs warning: mount version older than kernel"), std::string::npos);
    EXPECT_EQ(data.bsize, 0u); // not in a version 2 record
    EXPECT_EQ(sb.s_blocksize, 4096u);
    EXPECT_EQ(sb.s_magic, 0x6969u);
    EXPECT_TRUE(sb.s_flags & MS_ODD_RENAME);
    EXPECT_EQ(NFS_SB(&sb)->acregmin, 300u);
    EXPECT_EQ(nh.rpciod_users, 1);
}

// The name fills its array with no terminator. The mount has to cut it to one byte less than the
// array, or later string calls would run past its end.
TEST_F(NfsClient, NewerRecordMountsAndAnUnterminatedHostNameIsCut)
{
    nfs_mount_data d = record(1);
    d.version = 4;
    std::memset(d.hostname, 'h', sizeof d.hostname);
    ASSERT_TRUE(mount(d));
    EXPECT_NE(seam::log.find("mount version newer than kernel"), std::string::npos);
    EXPECT_EQ(std::strlen(NFS_SB(&sb)->hostname), sizeof d.hostname - 1);
}

// Every field of a mount record a caller can get wrong: each row mounts or
// fails cleanly with its message, and a mount that goes on has sound sizes.
TEST_F(NfsClient, MountRecordsWithBadFieldsMountSoundlyOrFailCleanly)
{
    // `bend` spoils a sound record, `mounts` is the expected outcome and `says` a text the log
    // must contain. A null `says` asks for no particular message.
    struct Row {
        const char* what;
        void (*bend)(nfs_mount_data&);
        bool mounts;
        const char* says;
    };
    const Row rows[] = {
        {"version 0", [](nfs_mount_data& d) { d.version = 0, d.namlen = 7, d.bsize = 8192; }, true,
         "mount version older than kernel"},
        {"version -1", [](nfs_mount_data& d) { d.version = -1; }, true, "mount version older than kernel"},
        {"version huge", [](nfs_mount_data& d) { d.version = 0x7fffffff; }, true,
         "mount version newer than kernel"},
        {"sizes at the ends", [](nfs_mount_data& d) { d.rsize = -1, d.wsize = 0, d.bsize = 0xffffffffu; }, true,
         nullptr},
        {"no timeout, retries all ones", [](nfs_mount_data& d) { d.timeo = 0, d.retrans = -1; }, true, nullptr},
        {"handle of all ones", [](nfs_mount_data& d) { std::memset(d.root, 0xff, sizeof d.root); }, false,
         "nfs_read_super: get root fattr failed"},
        {"address 0 with a port",
         [](nfs_mount_data& d) { d.addr.addr = 0, d.addr.port = __builtin_bswap16(2049); }, false,
         "NFS: mount program didn't pass remote address!"},
        {"other family", [](nfs_mount_data& d) { d.addr.family = 10; }, true, nullptr},
        {"empty host name", [](nfs_mount_data& d) { d.hostname[0] = 0; }, true, nullptr},
        {"every flag", [](nfs_mount_data& d) { d.flags = -1; }, false, "NFS: cannot create RPC client."},
        {"kerberos alone", [](nfs_mount_data& d) { d.flags |= NFS_MOUNT_KERBEROS; }, false,
         "NFS: cannot create RPC client."},
        {"noac over big times", [](nfs_mount_data& d) { d.flags |= NFS_MOUNT_NOAC, d.acregmax = 0x7fffffff; },
         true, nullptr},
    };
    for (const Row& r : rows) {
        // Names the row in any failure below, since all rows share the same checks.
        SCOPED_TRACE(r.what);
        seam::log.clear();
        nfs_mount_data d = record(1);
        r.bend(d);
        EXPECT_EQ(mount(d), r.mounts);
        if (r.says)
            EXPECT_NE(seam::log.find(r.says), std::string::npos) << seam::log;
        // No row, however odd its values, may trip one of the kernel's own consistency checks.
        EXPECT_EQ(seam::log.find("BUG"), std::string::npos) << seam::log;
        // A refused mount must have returned everything by now, since the next row counts from
        // zero again. There is no root to drop, so the unmount below is skipped.
        if (!r.mounts) {
            EXPECT_EQ(sb.s_root, nullptr);
            EXPECT_EQ(nh.clients, 0);
            EXPECT_EQ(nh.xprts, 0);
            EXPECT_EQ(nh.rpciod_users, 0);
            continue;
        }
        nfs_server* server = NFS_SB(&sb);
        EXPECT_GE(sb.s_blocksize, 4096u);
        EXPECT_LE(sb.s_blocksize, 32768u);
        EXPECT_GE(server->rsize, 1024u);
        EXPECT_LE(server->rsize, 32768u);
        EXPECT_GE(server->wsize, 1024u);
        EXPECT_LE(server->wsize, 32768u);
        // Fields that the stated version did not have yet must be cleared and not taken from the
        // record: namlen below version 2, bsize below version 3. The version is signed, so -1
        // falls under both.
        if (d.version < 2)
            EXPECT_EQ(data.namlen, 0);
        if (d.version < 3)
            EXPECT_EQ(data.bsize, 0u);
        // noac turns caching off, whatever times the record holds.
        if (d.flags & NFS_MOUNT_NOAC)
            EXPECT_EQ(server->acregmax, 0u);
        EXPECT_EQ(std::strcmp(server->hostname, d.hostname), 0);
        // Unmounts by hand in TearDown's order so that the next row can use the same super block.
        // The cleared s_root also keeps TearDown from unmounting a second time.
        shrink_dcache_parent(sb.s_root);
        nh_forget_pages();
        dput(sb.s_root);
        sb.s_root = nullptr;
        nfs_sops.put_super(&sb);
        EXPECT_EQ(nh.clients, 0);
        EXPECT_EQ(nh.xprts, 0);
        EXPECT_EQ(nh.rpciod_users, 0);
    }
}

// Two failures at different depths. The unknown handle fails when the root's attributes are
// fetched, with the client and the rpciod user already taken; the flavour fails at creating the
// client, when just the transport exists. Each must undo what came before it.
TEST_F(NfsClient, FailedMountsLeaveNothingBehind)
{
    // a root handle the server does not know
    EXPECT_FALSE(mount(record(9)));
    EXPECT_NE(seam::log.find("nfs_read_super: get root fattr failed"), std::string::npos);
    EXPECT_EQ(nh.clients, 0);
    EXPECT_EQ(nh.rpciod_users, 0);

    // a flavour the RPC layer does not have
    nfs_mount_data d = record(1);
    d.flags |= NFS_MOUNT_SECURE;
    EXPECT_FALSE(mount(d));
    EXPECT_NE(seam::log.find("NFS: cannot create RPC client."), std::string::npos);
    EXPECT_EQ(nh.xprts, 0);
}

TEST_F(NfsClient, MountFailingAfterTheRootInodeDropsTheRootDentry)
{
    // the handle names a regular file: the root dentry exists already when
    // the mount finds it is no directory
    seam::log.clear();
    EXPECT_FALSE(mount(record(2)));
    EXPECT_NE(seam::log.find("nfs_read_super: root is not a directory"), std::string::npos);
    EXPECT_EQ(sb.s_root, nullptr);
    // TearDown: the inode, the dentry and its handle are all gone
}

// The lifetime starts at 300, and the set-up refresh has already made it 600. Each refresh that
// finds the file unchanged doubles it, up to acregmax: 1200, 2400, 4800, then 6000 in place of
// 9600.
TEST_F(NfsClient, AttributeLifetimeDoublesWhileTheFileStaysTheSame)
{
    ASSERT_TRUE(mount(record(1)));
    dentry* d = lookup("hello");
    ASSERT_TRUE(d && d->d_inode);
    inode* ino = d->d_inode;
    // the set-up refresh already found mtime unchanged
    EXPECT_EQ(NFS_I(ino)->attr_timeout, 600u);
    const unsigned want[] = {1200, 2400, 4800, 6000, 6000};
    for (unsigned w : want) {
        int before = nh.calls[NFSPROC_GETATTR];
        // Goes to the last tick at which the attributes still count as fresh; the single tick
        // added further down makes them stale.
        jiffies = jiffies + NFS_I(ino)->attr_timeout - 1;
        EXPECT_EQ(nfs_revalidate(d), 0); // still fresh: no call
        EXPECT_EQ(nh.calls[NFSPROC_GETATTR], before);
        jiffies = jiffies + 1;
        EXPECT_EQ(nfs_revalidate(d), 0);
        EXPECT_EQ(nh.calls[NFSPROC_GETATTR], before + 1);
        EXPECT_EQ(NFS_I(ino)->attr_timeout, w);
    }
    // a size change on the server: back to the minimum, and stale
    files[2].size = 99;
    // One more than the longest lifetime, so the cached attributes have expired for certain.
    jiffies = jiffies + 6001;
    EXPECT_EQ(nfs_revalidate(d), 0);
    EXPECT_EQ(ino->i_size, 99);
    EXPECT_EQ(NFS_I(ino)->attr_timeout, 300u);
    // The attributes were left stale by the size change, so the next call asks the server without
    // the clock being moved.
    EXPECT_FALSE(nfs_attrs_fresh(ino));
    // a type change under the same file id makes the inode bad
    files[2].mode = S_IFDIR | 0755;
    // The first call discovers the wrong type and marks the inode bad; the second meets an inode
    // that is already bad, hence the different error.
    EXPECT_EQ(nfs_revalidate(d), -EIO);
    EXPECT_EQ(nfs_revalidate(d), -ESTALE);
    dput(d);
}

// Reads the directory with filldir accepting at most `per_call` entries per
// readdir call; every name handed out, in order.
struct listing {
    std::vector<std::string> names;
    // `per_call` is how many entries one readdir call may hand over, and `taken` how many it has.
    // read_dir resets `taken` before each call.
    int per_call, taken;
};

// A refused entry is neither counted nor stored, so the directory code has to offer it again in
// the next call or the listing will lack it.
int take(void* cookie, const char* name, int len, loff_t, u32)
{
    auto* l = static_cast<listing*>(cookie);
    if (l->taken == l->per_call)
        return -1;
    l->taken++;
    l->names.emplace_back(name, len);
    return 0;
}

// Uses one filp for all calls, so the position carries over from one to the next. A call that
// hands over nothing is the end. The result 1 means that `limit` calls did not reach it, which
// turns an endless listing into a failure.
int read_dir(super_block* sb, listing* l, int limit = 1000)
{
    filp f = {};
    f.f_dentry = sb->s_root;
    for (int k = 0; k < limit; k++) {
        l->taken = 0;
        int rc = nfs_dir_operations.readdir(&f, l, take);
        if (rc)
            return rc;
        if (!l->taken)
            return 0;
    }
    return 1; // never ended
}

std::vector<std::string> expected_names(u32 dir)
{
    std::vector<std::string> v = {".", ".."};
    for (auto& c : files[dir].children)
        v.push_back(c.first);
    return v;
}

// Each long name costs 16 + 28 = 44 bytes, so 200 of them and the two dot entries take 8840 bytes:
// more than two pages, less than three. The end cookie is 203, one above the cookie of the last of
// the 202 entries.
TEST_F(NfsClient, DirectoryOfThreePagesListsEveryEntryOnceAndStaysCached)
{
    for (int i = 0; i < 200; i++) {
        char name[40];
        std::snprintf(name, sizeof name, "entry-%03d-with-a-long-name", i);
        files[100 + i] = {S_IFREG | 0644};
        files[1].children[name] = 100 + i;
    }
    ASSERT_TRUE(mount(record(1)));
    // Everything in one call, then one entry at a time, which stops at every place in every page,
    // then 7, which falls across the page ends. The later passes must be served from the cache, as
    // the total of three READDIR calls shows.
    for (int per_call : {1000, 1, 7}) {
        listing l = {{}, per_call, 0};
        EXPECT_EQ(read_dir(&sb, &l), 0) << per_call;
        EXPECT_EQ(l.names, expected_names(1)) << per_call;
    }
    // three pages: two chain slots and the end
    EXPECT_EQ(nh.calls[NFSPROC_READDIR], 3);
    EXPECT_EQ(nh.cached_pages, 3);
    EXPECT_EQ(NFS_I(sb.s_root->d_inode)->eof_cookie, 203u);
}

// A reply with no entry and no end mark gives no new cookie, so repeating the call would bring the
// same reply. The fill has to give up after that one answer.
TEST_F(NfsClient, ReaddirWithoutEntriesOrEndFailsInsteadOfAskingForever)
{
    ASSERT_TRUE(mount(record(1)));
    readdir_mode = STUCK;
    listing l = {{}, 1000, 0};
    EXPECT_EQ(read_dir(&sb, &l), -EIO);
    EXPECT_EQ(readdir_replies, 1);
    EXPECT_TRUE(l.names.empty());
}

// The directory has 32 entries and the server hands out ".", ".." and the first eight files. These
// ten must still reach the caller, although the listing as a whole ends with -EIO.
TEST_F(NfsClient, ReaddirThatStopsProgressingEndsThePageThere)
{
    for (int i = 0; i < 30; i++)
        files[1].children["f" + std::to_string(100 + i)] = 2;
    ASSERT_TRUE(mount(record(1)));
    readdir_mode = STUCK_AFTER_FIRST;
    listing l = {{}, 1000, 0};
    EXPECT_EQ(read_dir(&sb, &l), -EIO);
    // the first reply's ten entries, then one call for the rest of page 0
    // and one for page 1, each without progress
    EXPECT_EQ(l.names.size(), 10u);
    EXPECT_EQ(readdir_replies, 3);
}

TEST_F(NfsClient, UnlinkOfAnOpenFileRenamesItAndRemovesItAtTheLastClose)
{
    ASSERT_TRUE(mount(record(1)));
    inode* dir = sb.s_root->d_inode;
    dentry* d = lookup("hello");
    ASSERT_TRUE(d && d->d_inode);
    // With two references the dentry is in use, which makes unlink rename the file and not remove
    // it.
    dget(d); // the open file's reference
    EXPECT_EQ(nfs_dir_inode_operations.unlink(dir, d), 0);
    ASSERT_EQ(renamed_to.size(), 1u);
    const std::string& silly = renamed_to[0];
    // The name is ".nfs", the file id in eight hex digits, here 00000002, and eight more
    // characters: 4 + 8 + 8 = 20.
    EXPECT_EQ(silly.size(), 20u);
    EXPECT_EQ(silly.substr(0, 12), ".nfs00000002");
    // The dentry itself must carry the new name, because the removal at the last dput uses it.
    EXPECT_EQ(std::string((const char*)d->d_name.name), silly);
    EXPECT_TRUE(d->d_flags & DCACHE_NFSFS_RENAMED);
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(files[1].children.count("hello"), 0u);
    dput(d);
    EXPECT_TRUE(removed.empty()); // still open
    // The last reference goes, and the REMOVE for the new name is sent from within this dput.
    dput(d);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], silly);
    EXPECT_TRUE(files[1].children.empty());
}

// The lookup's reference is the only one, so the REMOVE goes out under the real name. The dentry
// stays valid but loses its inode: it now stands for a name that does not exist.
TEST_F(NfsClient, UnlinkOfAFileNobodyUsesRemovesItAtOnce)
{
    ASSERT_TRUE(mount(record(1)));
    dentry* d = lookup("hello");
    ASSERT_TRUE(d && d->d_inode);
    EXPECT_EQ(nfs_dir_inode_operations.unlink(sb.s_root->d_inode, d), 0);
    EXPECT_TRUE(renamed_to.empty());
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], "hello");
    EXPECT_EQ(d->d_inode, nullptr);
    dput(d);
}

TEST_F(NfsClient, NamesOf255BytesAreLookedUpAnd256AreRefused)
{
    ASSERT_TRUE(mount(record(1)));
    std::string ok(255, 'a'), too_long(256, 'a');
    files[1].children[ok] = 2;
    dentry* d = lookup(ok.c_str());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->d_inode);
    dput(d);
    // Built without the helper, which turns an error pointer into null and would hide the code.
    // The hash can stay 0, since this dentry is not searched for by name.
    qstr q = {(const unsigned char*)too_long.c_str(), 256, 0};
    dentry* n = d_alloc(sb.s_root, &q);
    dentry* r = nfs_dir_inode_operations.lookup(sb.s_root->d_inode, n);
    EXPECT_EQ(PTR_ERR(r), -ENAMETOOLONG);
    // After a refused lookup the allocated dentry still belongs to the caller.
    dput(n);
}

// Device files are made through CREATE, which has no field for a device number, so it is sent as
// the size. A FIFO has no device, and its size must stay unset although a number is passed. The
// server refuses both, and just the attributes are compared.
TEST_F(NfsClient, DeviceNumbersTravelAsTheSizeAndBadNamesAreRefusedBeforeAnyCall)
{
    ASSERT_TRUE(mount(record(1)));
    files[3] = {S_IFDIR | 0755};
    files[1].children["sub"] = 3;
    inode* root = sb.s_root->d_inode;

    dentry* d = lookup("dev");
    ASSERT_TRUE(d);
    created_attr = {};
    EXPECT_EQ(nfs_dir_inode_operations.mknod(root, d, S_IFCHR | 0600, 0x0401), -EEXIST);
    EXPECT_EQ(created_attr.ia_valid, unsigned(ATTR_MODE | ATTR_SIZE));
    EXPECT_EQ(created_attr.ia_size, 0x0401);
    EXPECT_EQ(created_attr.ia_mode, unsigned(S_IFCHR | 0600));
    dput(d);

    d = lookup("fifo");
    ASSERT_TRUE(d);
    EXPECT_EQ(nfs_dir_inode_operations.mknod(root, d, S_IFIFO | 0600, 0x0401), -EEXIST);
    EXPECT_EQ(created_attr.ia_valid, unsigned(ATTR_MODE));
    dput(d);

    d = lookup("ln");
    ASSERT_TRUE(d);
    EXPECT_EQ(nfs_dir_inode_operations.symlink(root, d, std::string(1025, 'x').c_str()), -ENAMETOOLONG);
    // The text is one byte over the limit, and no count means that the client itself refused it.
    EXPECT_EQ(nh.calls[NFSPROC_SYMLINK], 0);
    dput(d);

    dentry* from = lookup("hello");
    dentry* onto = lookup("sub");
    ASSERT_TRUE(from && onto && onto->d_inode);
    // The server model would have carried out this rename over the directory, so the refusal has
    // to come from the client before any call.
    EXPECT_EQ(nfs_dir_inode_operations.rename(root, from, root, onto), -EBUSY);
    EXPECT_EQ(nh.calls[NFSPROC_RENAME], 0);
    EXPECT_EQ(files[1].children.count("hello"), 1u);
    dput(onto);
    dput(from);
}

// A page of a file read through the address-space slot, as the page cache
// asks for it: the slot's result and the page.
struct page_read {
    // `rc` and the flags are kept apart because an asynchronous read can return 0 and still fail
    // the page later.
    int rc;
    bool uptodate, error;
    std::vector<unsigned char> bytes;
};

// The page is made here and stands outside the page cache. It is handed over locked, as the slot
// expects, and must come back unlocked with the caller's reference as the only one, on failure as
// well as on success.
page_read read_page(dentry* d, unsigned long index)
{
    page* p = __alloc_pages(nullptr, 0);
    p->count = 1;
    p->index = index;
    p->flags = 1UL << PG_locked;
    init_waitqueue_head(&p->wait);
    int rc = nfs_file_aops.readpage(d, p);
    EXPECT_FALSE(page_locked(p));
    EXPECT_EQ(p->count, 1); // the slot's own reference is gone again
    const unsigned char* b = (const unsigned char*)page_address(p);
    // The bytes are copied out before put_page frees the page.
    page_read r = {rc, page_uptodate(p), (p->flags & (1UL << PG_error)) != 0, {b, b + 4096}};
    put_page(p);
    return r;
}

// Bytes past the end of the file are zero: page 1 holds 1904 bytes of the file and then 2192
// zeroes.
std::vector<unsigned char> expected_page(unsigned long index)
{
    std::vector<unsigned char> v(4096, 0);
    for (size_t k = 0; k < 4096 && index * 4096 + k < content.size(); k++)
        v[k] = content[index * 4096 + k];
    return v;
}

// With an rsize of 1024, below the page size, a page takes several synchronous calls. Page 0 needs
// four; page 1 needs two, a full one and one of 880 bytes that ends the file.
TEST_F(NfsClient, PagesAreReadInRsizeCallsOrInOneAsynchronousRead)
{
    nfs_mount_data d = record(1);
    d.rsize = 1024;
    ASSERT_TRUE(mount(d));
    dentry* f = lookup("hello");
    ASSERT_TRUE(f && f->d_inode);
    page_read r = read_page(f, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.uptodate);
    EXPECT_EQ(r.bytes, expected_page(0));
    EXPECT_EQ(nh.calls[NFSPROC_READ], 4);
    // the end of the file: a short READ ends the page in zeroes
    r = read_page(f, 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.bytes, expected_page(1));
    EXPECT_EQ(nh.calls[NFSPROC_READ], 4 + 2);
    dput(f);
}

TEST_F(NfsClient, PageReadOfAWholePageGoesToRpciodWhenTheWindowAllows)
{
    nfs_mount_data d = record(1);
    d.rsize = 8192;
    ASSERT_TRUE(mount(d));
    dentry* f = lookup("hello");
    ASSERT_TRUE(f && f->d_inode);
    // Makes room for one call in the transport's window. It starts at 0 in the fake, which would
    // keep the read in the caller.
    NFS_SB(&sb)->client->xprt->cwnd = RPC_CWNDSCALE;
    page_read r = read_page(f, 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.uptodate);
    EXPECT_EQ(r.bytes, expected_page(1));
    EXPECT_EQ(nh.calls[NFSPROC_READ], 1);
    EXPECT_EQ(nh.async_calls, 1);
    // a full window: read in the caller
    NFS_SB(&sb)->client->xprt->cong = RPC_CWNDSCALE;
    // With as much in flight as the window allows, the same kind of read is done in the caller, so
    // the asynchronous count stays at 1.
    r = read_page(f, 0);
    EXPECT_EQ(r.bytes, expected_page(0));
    EXPECT_EQ(nh.async_calls, 1);
    dput(f);
}

// A server that returns more than was asked must not have its count believed, or data would run
// past the space meant for it. The call asks for 1024 bytes and the reply claims 1024 + 512 =
// 1536.
TEST_F(NfsClient, ReadReplyClaimingMoreThanAskedFailsThePageBothWays)
{
    nfs_mount_data d = record(1);
    d.rsize = 1024;
    ASSERT_TRUE(mount(d));
    dentry* f = lookup("hello");
    ASSERT_TRUE(f && f->d_inode);
    read_mode = READ_OVERCOUNT;
    page_read r = read_page(f, 0);
    EXPECT_EQ(r.rc, -EIO);
    EXPECT_FALSE(r.uptodate);
    EXPECT_NE(seam::log.find("count 1536 > asked 1024"), std::string::npos) << seam::log;
    // An rsize of a whole page, together with room in the window, moves the second read to the
    // asynchronous path. There the error cannot be returned, so it shows in the page's flags.
    NFS_SB(&sb)->rsize = 4096;
    NFS_SB(&sb)->client->xprt->cwnd = RPC_CWNDSCALE;
    r = read_page(f, 0);
    EXPECT_EQ(r.rc, 0); // handed to rpciod, which fails the page
    EXPECT_FALSE(r.uptodate);
    EXPECT_TRUE(r.error);
    dput(f);
}

// The server model answers such a READ with -EISDIR, so the -EINVAL expected here is the client's
// own.
TEST_F(NfsClient, ReadOfADirectoryFailsWithEinval)
{
    nfs_mount_data d = record(1);
    d.rsize = 1024;
    ASSERT_TRUE(mount(d));
    EXPECT_EQ(read_page(sb.s_root, 0).rc, -EINVAL);
}

// A wsize below the page size means that commit_write sends the data itself, in pieces of 1024,
// and returns the byte count. Page 2 begins at 8192, so the file ends at 12288 afterwards.
TEST_F(NfsClient, CommittedWritesGoOutAtOnceInWsizeCalls)
{
    nfs_mount_data d = record(1);
    d.wsize = 1024;
    ASSERT_TRUE(mount(d));
    dentry* f = lookup("hello");
    ASSERT_TRUE(f && f->d_inode);
    filp file = {};
    file.f_dentry = f;
    page* p = __alloc_pages(nullptr, 0);
    p->count = 1;
    p->index = 2;
    EXPECT_EQ(nfs_file_aops.prepare_write(&file, p, 0, 4096), 0);
    EXPECT_EQ(nfs_file_aops.commit_write(&file, p, 0, 4096), 4096);
    const std::vector<std::pair<u32, u32>> want = {{8192, 1024}, {9216, 1024}, {10240, 1024}, {11264, 1024}};
    EXPECT_EQ(writes, want);
    EXPECT_EQ(f->d_inode->i_size, 12288);
    EXPECT_TRUE(page_uptodate(p));
    writes.clear();
    // A part of a page goes out as just that part: bytes 100 to 200 of page 2 are 100 bytes at
    // 8192 + 100.
    EXPECT_EQ(nfs_file_aops.commit_write(&file, p, 100, 200), 100);
    EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{{8292, 100}}));
    put_page(p);
    dput(f);
}

// 1024 bytes is the longest text that is accepted and 1025 fails. Each row reads the link twice to
// tell a cached text, with one call, from a failure, which must not be cached and asks again.
TEST_F(NfsClient, LinkTextIsReadOnceAndArrivesWholeUpTo1024Bytes)
{
    files[3] = {S_IFLNK | 0777};
    files[1].children["link"] = 3;
    ASSERT_TRUE(mount(record(1)));
    // Larger than any of the texts, so a shortened result would be the client's doing and not the
    // buffer's.
    char buf[2048];
    struct {
        std::string text;
        int rc;
    } rows[] = {{"../some/where", 13}, {std::string(1024, 'p'), 1024}, {std::string(1025, 'q'), -EIO}};
    for (auto& row : rows) {
        link_text = row.text;
        dentry* l = lookup("link");
        ASSERT_TRUE(l && l->d_inode);
        int calls = nh.calls[NFSPROC_READLINK];
        for (int k = 0; k < 2; k++) {
            EXPECT_EQ(l->d_inode->i_op->readlink(l, buf, sizeof buf), row.rc);
            if (row.rc > 0)
                EXPECT_EQ(std::string(buf, row.rc), row.text);
        }
        // cached after a success, asked again after a failure
        EXPECT_EQ(nh.calls[NFSPROC_READLINK], calls + (row.rc > 0 ? 1 : 2));
        nfs_purge_caches(l->d_inode); // the next row is another text
        dput(l);
    }
}

} // namespace

// ---- write-back requests ----

class NfsWriteBack : public NfsClient {
  protected:
    void SetUp() override
    {
        NfsClient::SetUp();
        // A static is set up once for the whole run, although SetUp runs for each test, so the
        // caches are not created twice.
        static bool caches = nfs_write_caches_init() == 0;
        ASSERT_TRUE(caches);
        nh.write_calls = 0;
        nh.slept_ticks = 0;
        // The counts before the mount; TearDown expects the same once the mount is gone.
        creds = nh.creds;
        tasks = nh.live_tasks;
    }

    // The flush comes first because dirty requests still refer to the pages and the file. Then the
    // pages and the dentry are dropped, and only then is the mount taken down. What is left is
    // checked after that, when the daemon has to be gone too.
    void TearDown() override
    {
        if (f)
            EXPECT_EQ(nfs_file_operations.flush(&file), 0); // the close
        for (page* p : pages)
            put_page(p);
        pages.clear();
        if (f)
            dput(f);
        NfsClient::TearDown();
        EXPECT_EQ(nfs_request_total, 0u);
        EXPECT_EQ(nh.creds, creds);
        EXPECT_EQ(nh.live_tasks, tasks); // the daemon ended with its mount
    }

    // A wsize of a page or more lets writes wait as requests, where a smaller one sends them at
    // once. `f` stays null if the mount fails, and TearDown goes by that.
    void open_file(unsigned wsize, unsigned flags = 0)
    {
        nfs_mount_data d = record(1);
        d.wsize = int(wsize);
        ASSERT_TRUE(mount(d));
        f = lookup("hello");
        ASSERT_TRUE(f && f->d_inode);
        file = {};
        file.f_dentry = f;
        file.f_flags = flags;
        file.f_count = 1;
    }

    // Gives back the same page for the same index, so a second write meets the request that the
    // first one left on it. The fixture holds the reference until TearDown.
    page* page_at(unsigned long index)
    {
        for (page* p : pages)
            if (p->index == index)
                return p;
        page* p = __alloc_pages(nullptr, 0);
        p->count = 1;
        p->index = index;
        pages.push_back(p);
        return p;
    }

    // Goes through the two slots in the order the generic write path uses them; a failed
    // prepare_write is returned without a commit. The result is 0 when the data was queued or
    // written out.
    int write(filp* fp, unsigned long index, unsigned from, unsigned to)
    {
        page* p = page_at(index);
        int rc = nfs_file_aops.prepare_write(fp, p, from, to);
        return rc < 0 ? rc : nfs_file_aops.commit_write(fp, p, from, to);
    }

    dentry* f = nullptr;
    filp file;
    std::vector<page*> pages;
    int creds, tasks;
};

// Two pages fit into a wsize of 8192, so four dirty pages leave as two calls.
TEST_F(NfsWriteBack, ConsecutivePagesGoOutAsOneWriteOfUpToWsize)
{
    open_file(8192);
    for (unsigned long i = 0; i < 4; i++)
        EXPECT_EQ(write(&file, i, 0, 4096), 0);
    EXPECT_TRUE(writes.empty()); // nothing sent before the flush
    EXPECT_EQ(NFS_I(f->d_inode)->ndirty, 4u);
    EXPECT_EQ(nfs_file_operations.flush(&file), 0);
    EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{{0, 8192}, {8192, 8192}}));
    EXPECT_EQ(nfs_request_total, 0u);

    // a page dirty to its end joins the next; one ending early does not
    writes.clear();
    // Page 10 is dirty from 100 to its end, so its 3996 bytes and the 4096 of page 11 form one run
    // of 8092. Page 20 stops at 100, which leaves a gap before page 21, and a WRITE can carry just
    // one unbroken range.
    EXPECT_EQ(write(&file, 10, 100, 4096), 0);
    EXPECT_EQ(write(&file, 11, 0, 4096), 0);
    EXPECT_EQ(write(&file, 20, 0, 100), 0);
    EXPECT_EQ(write(&file, 21, 0, 4096), 0);
    EXPECT_EQ(nfs_file_operations.fsync(&file, f), 0);
    EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{{10 * 4096 + 100, 8092}, {20 * 4096, 100}, {21 * 4096, 4096}}));
}

// A request holds one range of one page. The three writes touch or overlap and grow it to 100 to
// 300, 200 bytes in all. 0 to 10 and 100 to 110 cannot be one range without sending bytes nobody
// wrote, so the first is sent before the second is taken.
TEST_F(NfsWriteBack, NeighbouringWritesToOnePageMakeOneRequest)
{
    open_file(8192);
    EXPECT_EQ(write(&file, 3, 100, 200), 0);
    EXPECT_EQ(write(&file, 3, 200, 300), 0); // touching
    EXPECT_EQ(write(&file, 3, 150, 250), 0); // overlapping
    EXPECT_EQ(NFS_I(f->d_inode)->npages, 1u);
    EXPECT_EQ(nfs_request_total, 1u);
    EXPECT_EQ(nfs_file_operations.flush(&file), 0);
    EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{{3 * 4096 + 100, 200}}));
    // a range apart from the dirty one: the first is written out first
    writes.clear();
    EXPECT_EQ(write(&file, 5, 0, 10), 0);
    EXPECT_EQ(write(&file, 5, 100, 110), 0);
    EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{{5 * 4096, 10}}));
    EXPECT_EQ(nfs_file_operations.flush(&file), 0);
    EXPECT_EQ(writes.back(), (std::pair<u32, u32>{5 * 4096 + 100, 10}));
}

// Both filps share the dentry, but a request belongs to one open file. The second range touches
// the first and would have been merged with it had it come through the same filp.
TEST_F(NfsWriteBack, ASecondFileOnTheSamePageWritesTheFirstOut)
{
    open_file(8192);
    filp other = file;
    EXPECT_EQ(write(&file, 1, 0, 50), 0);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(write(&other, 1, 50, 60), 0);
    EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{{4096, 50}}));
    EXPECT_EQ(nfs_file_operations.flush(&other), 0);
    EXPECT_EQ(writes.back(), (std::pair<u32, u32>{4096 + 50, 10}));
}

// A request that nobody flushes is sent by the daemon once it is old enough: not yet after 499
// ticks, but after 501. The clock is moved by hand, and nh_rpciod then runs the tasks whose time
// has come.
TEST_F(NfsWriteBack, TheDaemonSendsARequestOnceItIsDue)
{
    open_file(8192);
    EXPECT_EQ(write(&file, 0, 0, 10), 0);
    EXPECT_EQ(nh_sleeping_tasks(), 1); // the daemon, started by the request
    jiffies = jiffies + 499;
    nh_rpciod();
    EXPECT_TRUE(writes.empty());
    jiffies = jiffies + 2;
    nh_rpciod();
    EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{{0, 10}}));
    EXPECT_EQ(nfs_request_total, 0u);
    // its next pass finds nothing left and ends it
    jiffies = jiffies + 6000;
    nh_rpciod();
    EXPECT_EQ(nh_sleeping_tasks(), 0);
    // a later write starts a new one
    EXPECT_EQ(write(&file, 0, 0, 10), 0);
    EXPECT_EQ(nh_sleeping_tasks(), 1);
}

// The write is just queued, so it returns 0 and the server's error has no caller to go to. It is
// kept for the file and handed out by the next flush, which also clears it.
TEST_F(NfsWriteBack, AFailedWriteIsReportedByTheNextFlushOnce)
{
    open_file(8192);
    // Fails WRITE alone and passes every other call to the usual model, so attribute refreshes go
    // on working.
    nh.server = [](rpc_message* m) { return m->proc == NFSPROC_WRITE ? -ENOSPC : serve(m); };
    EXPECT_EQ(write(&file, 0, 0, 4096), 0);
    EXPECT_EQ(nfs_file_operations.flush(&file), -ENOSPC);
    EXPECT_EQ(nfs_file_operations.flush(&file), 0); // the data is dropped, not retried
    EXPECT_EQ(nfs_request_total, 0u);
    nh.server = serve;
}

// With O_SYNC the data is sent before the write returns, so the error comes from the write itself.
// The flush afterwards returns 0, since that error has been reported already.
TEST_F(NfsWriteBack, AnOSyncWriteReturnsWithItsWritesResult)
{
    open_file(8192, O_SYNC);
    EXPECT_EQ(write(&file, 2, 0, 4096), 0);
    EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{{8192, 4096}}));
    nh.server = [](rpc_message* m) { return m->proc == NFSPROC_WRITE ? -EDQUOT : serve(m); };
    EXPECT_EQ(write(&file, 3, 0, 10), -EDQUOT);
    // After the failure the page must not count as up to date, because the server never took what
    // it holds.
    EXPECT_FALSE(page_uptodate(page_at(3)));
    EXPECT_EQ(nfs_file_operations.flush(&file), 0);
    nh.server = serve;
}

// The pages are two apart, so no request can join another, and 192 of them may wait. The next
// write first sends all 192, one call for each, and then leaves its own as the single request
// outstanding.
TEST_F(NfsWriteBack, RequestsBeyondTheSoftLimitMakeTheWriterFlushItsFile)
{
    open_file(4096);
    // pages apart from each other and partly written: no pressure flushes
    for (unsigned long i = 0; i < 192; i++)
        EXPECT_EQ(write(&file, 2 * i, 0, 100), 0);
    EXPECT_EQ(nfs_request_total, 192u);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(write(&file, 1000, 0, 100), 0);
    EXPECT_EQ(writes.size(), 192u);
    EXPECT_EQ(nfs_request_total, 1u);
    EXPECT_EQ(nfs_file_operations.flush(&file), 0);
}

// Three pages leave as one call of 8192 and one of 4096, without a flush of the file. The daemon
// must be gone as well, since it would go on working with a server record that unmount is about to
// free.
TEST_F(NfsWriteBack, UnmountWritesEverythingOutAndEndsTheDaemon)
{
    open_file(8192);
    for (unsigned long i = 0; i < 3; i++)
        EXPECT_EQ(write(&file, i, 0, 4096), 0);
    nfs_reqlist_exit(NFS_SB(&sb)); // what unmount does first
    EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{{0, 8192}, {8192, 4096}}));
    EXPECT_EQ(nh_sleeping_tasks(), 0);
}
