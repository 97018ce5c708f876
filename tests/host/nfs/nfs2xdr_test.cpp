// The NFS version 2 messages against rpcgen's routines of the same
// protocol file: every procedure's arguments encoded by the kernel equal,
// byte for byte, what nfs_xdr_ref encodes from the same values, and every
// result shape that nfs_xdr_ref encodes decodes into those values; then
// the replies that land in the caller's buffer (short, cheating, cut,
// without progress) and the status table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/host/nfs/nfs_xdr_cases.h"
#include "tests/host/seam/seam.h"
#include "tests/host/xdr_reference.h"
#include "tests/host/host_names.h"
#include <abi/errno.h>
#include <tamro/nfs_fs.h>

namespace {

using bytes = xdr_reference::bytes;

// What nfs_xdr_ref printed, by case name.
const bytes& ref(const char* name)
{
    return xdr_reference::of(NFS_XDR_REF, name);
}

// A request as the RPC layer hands it to the message routines: one buffer
// that the send and receive vectors share, a two-word reply verifier.
struct request {
    // Page alignment and two pages of room. Arguments are written from byte 0, while reply() puts
    // the results 24 bytes in, after the header.
    alignas(4096) unsigned char buffer[2 * 4096];
    iovec send[NFS_XDR_MAXVEC], recv[NFS_XDR_MAXVEC];
    unsigned int send_count = 1, send_len = 0, recv_count = 1, recv_len = 0, options = 0;
    nfs_xdr_req x;

    request()
    {
        memset(buffer, 0, sizeof buffer);
        send[0] = {buffer, sizeof buffer};
        recv[0] = {buffer, sizeof buffer};
        recv_len = sizeof buffer;
        // x holds pointers into this very object: the vectors, their counts and lengths, and the
        // options word. Always pass a request by reference or pointer, since the x of a copy would
        // still read and change the original.
        x = {send, &send_count, &send_len, recv, &recv_count, &recv_len, sizeof buffer, 2, &options, 0};
    }
    u32* args() { return (u32*)buffer; }

    // What the encoder queued for sending.
    bytes sent() const
    {
        // Send vector 0 starts out covering the whole 8192-byte buffer, so the result is right
        // only after an encoder has trimmed its iov_len to what it wrote.
        bytes out;
        for (unsigned k = 0; k < send_count; k++) {
            const unsigned char* b = (const unsigned char*)send[k].iov_base;
            out.insert(out.end(), b, b + send[k].iov_len);
        }
        return out;
    }

    // A reply of a 24-byte header and these result bytes, scattered over
    // the receive vector as the transport copies it; the result position.
    u32* reply(const bytes& result, size_t cut = ~size_t(0))
    {
        // The header is six words, four of RPC reply and two of verifier, which is why the
        // position returned below is buffer + 6 words. cut counts from the start of this header,
        // so a cut of 24 + n leaves n result bytes.
        bytes stream(24, 0);
        stream.insert(stream.end(), result.begin(), result.end());
        stream.resize(std::min(stream.size(), cut));
        size_t done = 0;
        // The copy stops at the first of three limits: the end of the stream, the end of the
        // receive vector, or recv_len. For READ, READDIR and READLINK the encoder must therefore
        // have run on this request first, because it is what points the vector at the caller's
        // page.
        for (unsigned k = 0; k < recv_count && done < stream.size() && done < recv_len; k++) {
            size_t n = std::min<size_t>({recv[k].iov_len, stream.size() - done, recv_len - done});
            memcpy(recv[k].iov_base, stream.data() + done, n);
            done += n;
        }
        // reply_len is what really arrived, header included, and is the decoder's sole sign of a
        // cut. Bytes past it are not cleared, so the buffer may still show arguments or an earlier
        // reply there.
        x.reply_len = done;
        return (u32*)buffer + 6;
    }
};

nfs_fh fh_a()
{
    nfs_fh h;
    for (int i = 0; i < NFS_FHSIZE; i++)
        h.data[i] = CASE_FH_A(i);
    return h;
}

nfs_fh fh_b()
{
    nfs_fh h;
    for (int i = 0; i < NFS_FHSIZE; i++)
        h.data[i] = CASE_FH_B(i);
    return h;
}

iattr mode_only(unsigned int mode)
{
    iattr a = {};
    a.ia_valid = ATTR_MODE;
    a.ia_mode = mode;
    return a;
}

// ---- arguments ----

struct arg_case {
    const char* name;
    // A plain function pointer, so the lambdas below can capture nothing. That is why the handles,
    // attributes and data buffers they use live at namespace scope.
    int (*encode)(request& r);
};

nfs_fh A = fh_a(), B = fh_b();
iattr file_mode = mode_only(CASE_MODE), dir_mode = mode_only(CASE_DIRMODE), link_mode = mode_only(CASE_LINKMODE);
// Shared by all tests: read_page is overwritten by each reply that lands in it, so its contents
// must be checked before the next one. write_data stays zero until the arguments test fills it.
unsigned char read_page[4096], write_data[CASE_WCOUNT];

// The name is also the key of the expected bytes in the reference output, so procedures sharing an
// encoder, such as getattr and statfs, still have a row each.
const arg_case arg_cases[] = {
    {"getattr", [](request& r) { return nfs_xdr_fhandle(&r.x, r.args(), &A); }},
    {"statfs", [](request& r) { return nfs_xdr_fhandle(&r.x, r.args(), &A); }},
    {"readlink",
     [](request& r) {
         nfs_readlinkargs a = {&A, read_page};
         return nfs_xdr_readlinkargs(&r.x, r.args(), &a);
     }},
    {"setattr_all",
     [](request& r) {
         iattr s = {};
         // The access time is flagged by ATTR_ATIME and the modification time by ATTR_MTIME_SET,
         // so both kinds of time flag pass through the encoder.
         s.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_SIZE | ATTR_ATIME | ATTR_MTIME_SET;
         s.ia_mode = CASE_MODE, s.ia_uid = CASE_UID, s.ia_gid = CASE_GID, s.ia_size = CASE_SIZE;
         s.ia_atime = CASE_ATIME, s.ia_mtime = CASE_MTIME;
         nfs_sattrargs a = {&A, &s};
         return nfs_xdr_sattrargs(&r.x, r.args(), &a);
     }},
    {"setattr_mode",
     [](request& r) {
         // Version 2 has no mask on the wire saying which attributes are valid: a field that is
         // not to change is sent as all ones. With just ATTR_MODE set, this row checks that
         // filling for the other fields.
         nfs_sattrargs a = {&A, &file_mode};
         return nfs_xdr_sattrargs(&r.x, r.args(), &a);
     }},
    {"lookup",
     [](request& r) {
         nfs_diropargs a = {&A, CASE_NAME};
         return nfs_xdr_diropargs(&r.x, r.args(), &a);
     }},
    {"remove",
     [](request& r) {
         nfs_diropargs a = {&A, CASE_NAME};
         return nfs_xdr_diropargs(&r.x, r.args(), &a);
     }},
    {"rmdir",
     [](request& r) {
         nfs_diropargs a = {&A, CASE_NEWNAME};
         return nfs_xdr_diropargs(&r.x, r.args(), &a);
     }},
    {"read",
     [](request& r) {
         nfs_readargs a = {&A, CASE_OFFSET, CASE_COUNT, read_page};
         return nfs_xdr_readargs(&r.x, r.args(), &a);
     }},
    {"write",
     [](request& r) {
         // three segments, as a page split by the caller would be
         nfs_writeargs a = {&A, CASE_OFFSET, CASE_WCOUNT, 1, 3, {}};
         // The segments cover bytes 0 to 999, 1000 to 3999 and 4000 to the end without a gap, so
         // their lengths add up to the CASE_WCOUNT given as the count.
         a.iov[0] = {write_data, 1000};
         a.iov[1] = {write_data + 1000, 3000};
         a.iov[2] = {write_data + 4000, CASE_WCOUNT - 4000};
         return xdr_writeargs(&r.x, r.args(), &a);
     }},
    {"create",
     [](request& r) {
         nfs_createargs a = {&A, CASE_NAME, &file_mode};
         return nfs_xdr_createargs(&r.x, r.args(), &a);
     }},
    {"mkdir",
     [](request& r) {
         nfs_createargs a = {&A, CASE_NEWNAME, &dir_mode};
         return nfs_xdr_createargs(&r.x, r.args(), &a);
     }},
    {"rename",
     [](request& r) {
         nfs_renameargs a = {&A, CASE_NAME, &B, CASE_NEWNAME};
         return nfs_xdr_renameargs(&r.x, r.args(), &a);
     }},
    {"link",
     [](request& r) {
         // The handles are in the opposite order to the other rows: B is the first argument and A
         // the second, so encoding them the wrong way round would not match the reference.
         nfs_linkargs a = {&B, &A, CASE_NEWNAME};
         return nfs_xdr_linkargs(&r.x, r.args(), &a);
     }},
    {"symlink",
     [](request& r) {
         nfs_symlinkargs a = {&A, CASE_LINKNAME, CASE_TARGET, &link_mode};
         return nfs_xdr_symlinkargs(&r.x, r.args(), &a);
     }},
    {"readdir",
     [](request& r) {
         nfs_readdirargs a = {&A, CASE_COOKIE, read_page, CASE_COUNT};
         return nfs_xdr_readdirargs(&r.x, r.args(), &a);
     }},
};

TEST(Nfs2Xdr, EveryProcedureArgumentsEncodeAsRpcgenDoes)
{
    // The byte depends on its index, so segments queued in the wrong order or at a wrong offset
    // can show up in the comparison.
    for (unsigned i = 0; i < CASE_WCOUNT; i++)
        write_data[i] = CASE_WBYTE(i);
    for (const arg_case& c : arg_cases) {
        // A new request for each row, because an encoder changes the vectors, counts and lengths
        // it is given.
        request r;
        ASSERT_EQ(c.encode(r), 0) << c.name;
        const bytes& want = ref(c.name);
        EXPECT_EQ(r.sent(), want) << c.name;
        // the send length counts the data's padding too: the transport
        // sends that many bytes, and a WRITE without its pad is garbage
        EXPECT_EQ(r.send_len, want.size()) << c.name;
    }
}

TEST(Nfs2Xdr, ArgumentsThatLandInTheCallersBufferSplitTheReceiveVector)
{
    // For read, 25 head words are 6 + 1 status + 17 attributes + 1 count, or 100 bytes. The data
    // follows in the page and the third vector takes the rest of the buffer: 100 + 4096 + 8092 =
    // 12288, which is 2 * 4096 + CASE_COUNT. The other two have no such tail; readlink's extra 4
    // bytes are the length word, which lands in the page ahead of the path.
    struct {
        const char* name;
        unsigned count, head, data_len, recv_len;
    } rows[] = {
        // head words: header 4 + verifier 2, then status, attributes, count
        {"read", 3, 25 * 4, CASE_COUNT, 2 * 4096 + CASE_COUNT},
        {"readdir", 2, 7 * 4, CASE_COUNT, 7 * 4 + CASE_COUNT},
        {"readlink", 2, 7 * 4, 4 + 1024, 7 * 4 + 4 + 1024},
    };
    for (auto& row : rows) {
        request r;
        for (const arg_case& c : arg_cases) {
            if (!strcmp(c.name, row.name))
                c.encode(r);
        }
        EXPECT_EQ(r.recv_count, row.count) << row.name;
        EXPECT_EQ(r.recv[0].iov_len, row.head) << row.name;
        EXPECT_EQ(r.recv[1].iov_base, (void*)read_page) << row.name;
        EXPECT_EQ(r.recv[1].iov_len, row.data_len) << row.name;
        EXPECT_EQ(r.recv_len, row.recv_len) << row.name;
    }
}

TEST(Nfs2Xdr, WriteOfNineSegmentsFailsBeforeAnythingIsQueued)
{
    request r;
    // The iov entries stay zeroed: the segment count alone must cause the failure, before any of
    // them is used.
    nfs_writeargs a = {&A, 0, 9, 1, 9, {}};
    // The log is shared and keeps growing, so it is emptied first; otherwise a message from an
    // earlier test could satisfy the search below.
    seam::log.clear();
    EXPECT_EQ(xdr_writeargs(&r.x, r.args(), &a), -EINVAL);
    EXPECT_EQ(r.send_len, 0u);
    EXPECT_NE(seam::log.find("Bad number of iov's in xdr_writeargs (nr 9 max 10)"), std::string::npos);
}

TEST(Nfs2Xdr, ReaddirCountsInWordsOnceTheOptionBitIsSet)
{
    request r;
    r.options = NFS_CLNT_READDIR_WORDS;
    nfs_readdirargs a = {&A, CASE_COOKIE, read_page, CASE_COUNT};
    ASSERT_EQ(nfs_xdr_readdirargs(&r.x, r.args(), &a), 0);
    // The handle takes words 0 to 7 and the cookie word 8, so the count is word 9. It is
    // big-endian on the wire, hence the swap; 4096 bytes become 1024 words.
    EXPECT_EQ(__builtin_bswap32(r.args()[NFS_FHSIZE / 4 + 1]), CASE_COUNT / 4);
}

// ---- results ----

void expect_case_fattr(const nfs_fattr& f, const char* name)
{
    // The whole structure is compared, and the callers start from a zeroed one, so a field that
    // the decoder skipped fails too unless zero was expected.
    EXPECT_EQ(0, memcmp(&f, case_fattr, sizeof f)) << name;
}

TEST(Nfs2Xdr, ResultsDecodeIntoTheValuesRpcgenEncoded)
{
    {
        request r;
        nfs_fattr f = {};
        // reply() sets x.reply_len while the argument list is being evaluated; the decoder sees it
        // because it gets the address of x, not a copy.
        EXPECT_EQ(nfs_xdr_attrstat(&r.x, r.reply(ref("attrstat_ok")), &f), 0);
        expect_case_fattr(f, "attrstat_ok");
        nfs_writeres w = {&f, nullptr, 100};
        u32 verf = 0;
        w.verf = &verf;
        // A version 2 WRITE reply is a plain attrstat, with neither a count nor a verifier. So the
        // count of 100 must come back untouched, and the verifier word, 0 before the call, must be
        // filled in by the decoder itself.
        EXPECT_EQ(nfs_xdr_writeres(&r.x, r.reply(ref("attrstat_ok")), &w), 0);
        EXPECT_EQ(verf, 2u);
        EXPECT_EQ(w.count, 100u);
        EXPECT_EQ(nfs_xdr_attrstat(&r.x, r.reply(ref("attrstat_stale")), &f), -ESTALE);
    }
    {
        request r;
        nfs_fh h = {};
        nfs_fattr f = {};
        nfs_diropok d = {&h, &f};
        EXPECT_EQ(nfs_xdr_diropres(&r.x, r.reply(ref("diropres_ok")), &d), 0);
        EXPECT_EQ(0, memcmp(&h, &B, sizeof h));
        expect_case_fattr(f, "diropres_ok");
        EXPECT_EQ(nfs_xdr_diropres(&r.x, r.reply(ref("diropres_noent")), &d), -ENOENT);
    }
    {
        request r;
        nfs_fsinfo s = {};
        EXPECT_EQ(nfs_xdr_statfsres(&r.x, r.reply(ref("statfsres")), &s), 0);
        EXPECT_EQ(0, memcmp(&s, case_statfs, sizeof s));
        EXPECT_EQ(nfs_xdr_stat(&r.x, r.reply(ref("stat_ok")), nullptr), 0);
        EXPECT_EQ(nfs_xdr_stat(&r.x, r.reply(ref("stat_notempty")), nullptr), -ENOTEMPTY);
    }
}

// A READ of one page answered by a reply case; the decoder's result.
int read_reply(const char* name, nfs_fattr* f, unsigned* count, size_t cut = ~size_t(0))
{
    static request* r;
    // Frees the request of the previous call; on the first call the pointer is null and delete
    // does nothing. Each reply thus meets vectors that no earlier call has changed.
    delete r;
    r = new request;
    // With a nonzero filler, zeroes found behind the data can only have been written by the
    // decoder.
    memset(read_page, 0xee, sizeof read_page);
    nfs_readargs a = {&A, 0, CASE_COUNT, read_page};
    EXPECT_EQ(nfs_xdr_readargs(&r->x, r->args(), &a), 0);
    // The count goes in as the number of bytes asked for, which the decoder compares with the
    // reply's own count. On success the return value is the number of bytes read.
    nfs_readres res = {f, CASE_COUNT};
    int rc = nfs_xdr_readres(&r->x, r->reply(ref(name), cut), &res);
    *count = res.count;
    return rc;
}

TEST(Nfs2Xdr, ReadRepliesLandInThePageAndShortOnesEndInZeroes)
{
    nfs_fattr f = {};
    unsigned count;
    EXPECT_EQ(read_reply("readres_full", &f, &count), int(CASE_COUNT));
    expect_case_fattr(f, "readres_full");
    for (unsigned i = 0; i < CASE_COUNT; i++)
        ASSERT_EQ(read_page[i], CASE_RBYTE(i)) << i;

    EXPECT_EQ(read_reply("readres_short", &f, &count), int(CASE_READ_SHORT));
    // The last byte of data and the first one after it are both checked, so zeroing that starts
    // one byte early or late is caught.
    EXPECT_EQ(read_page[CASE_READ_SHORT - 1], CASE_RBYTE(CASE_READ_SHORT - 1));
    for (unsigned i = CASE_READ_SHORT; i < CASE_COUNT; i++)
        ASSERT_EQ(read_page[i], 0) << i;

    EXPECT_EQ(read_reply("readres_empty", &f, &count), 0);
    for (unsigned i = 0; i < CASE_COUNT; i++)
        ASSERT_EQ(read_page[i], 0) << i;

    EXPECT_EQ(read_reply("readres_isdir", &f, &count), -EISDIR);
}

TEST(Nfs2Xdr, ReadReplyClaimingMoreThanAskedIsAnError)
{
    nfs_fattr f = {};
    unsigned count;
    seam::log.clear();
    // The reply claims 4608 bytes, 512 more than the page was offered for. This is refused
    // outright, unlike a count that merely exceeds what arrived, which the next test expects to be
    // shortened.
    EXPECT_EQ(read_reply("readres_over", &f, &count), -EIO);
    EXPECT_NE(seam::log.find("count 4608 > asked 4096"), std::string::npos) << seam::log;
}

TEST(Nfs2Xdr, ReadReplyCountBeyondTheDataReceivedIsCut)
{
    nfs_fattr f = {};
    unsigned count;
    seam::log.clear();
    // header 24, status 4, attributes 68, count 4, then only 1000 bytes
    EXPECT_EQ(read_reply("readres_full", &f, &count, 100 + 1000), 1000);
    EXPECT_NE(seam::log.find("server cheating in read reply: count 4096 > recvd 1000"), std::string::npos);
    EXPECT_EQ(read_page[999], CASE_RBYTE(999));
    EXPECT_EQ(read_page[1000], 0);
}

TEST(Nfs2Xdr, RepliesCutInsideTheirFixedPartFail)
{
    nfs_fattr f = {};
    unsigned count;
    // 60 bytes end inside the attributes, which run from byte 28 to 96, so there is not even a
    // count to look at.
    EXPECT_EQ(read_reply("readres_full", &f, &count, 60), -EIO);
    // One request serves all the cuts below, each inside the fixed part: 36 of 68 attribute bytes,
    // 16 of 32 handle bytes, one word after the statfs status. By the last call the status
    // position still holds the zero of an earlier reply, so a decoder that ignored reply_len would
    // report success there.
    request r;
    EXPECT_EQ(nfs_xdr_attrstat(&r.x, r.reply(ref("attrstat_ok"), 24 + 40), &f), -EIO);
    nfs_fh h;
    nfs_diropok d = {&h, &f};
    EXPECT_EQ(nfs_xdr_diropres(&r.x, r.reply(ref("diropres_ok"), 24 + 20), &d), -EIO);
    nfs_fsinfo s;
    EXPECT_EQ(nfs_xdr_statfsres(&r.x, r.reply(ref("statfsres"), 24 + 8), &s), -EIO);
    // no status word at all
    EXPECT_EQ(nfs_xdr_stat(&r.x, r.reply(ref("stat_ok"), 24), nullptr), -EIO);
}

// A READDIR into page (size bytes at buf) answered by a reply case.
struct readdir_run {
    request r;
    nfs_readdirres res;
    int rc;
};

void readdir_reply(readdir_run& run, const bytes& reply, unsigned size = CASE_COUNT, size_t cut = ~size_t(0))
{
    memset(read_page, 0xee, sizeof read_page);
    nfs_readdirargs a = {&A, 0, read_page, size};
    EXPECT_EQ(nfs_xdr_readdirargs(&run.r.x, run.r.args(), &a), 0);
    // Buffer, room in bytes and cookie; the decoder updates all three. Afterwards a negative room
    // means the end of the directory, zero a full page or a failed reply, and a positive one the
    // space left for the next call.
    run.res = {read_page, int(size), 0};
    // The encoder gave the page `size` bytes in the receive vector, so reply() drops whatever runs
    // beyond them. A small size therefore cuts the reply just as a full buffer would.
    run.rc = nfs_xdr_readdirres(&run.r.x, run.r.reply(reply, cut), &run.res);
}

// The entries left in host order in the page: names and cookies.
std::vector<std::pair<std::string, u32>> page_entries(const u32* p)
{
    std::vector<std::pair<std::string, u32>> out;
    // An entry is: follows flag, fileid, name length, padded name, cookie. The walk ends at a zero
    // flag, so the decoder must leave one behind the last entry it accepts, even where the reply
    // was cut.
    while (p[0]) {
        // Also proves the byte order: a flag left unswapped would read 0x01000000 on a
        // little-endian host.
        EXPECT_EQ(p[0], 1u);
        u32 len = p[2];
        std::string name((const char*)(p + 3), len);
        // Names are padded to whole words: "hello.txt" has 9 bytes and takes (9 + 3) / 4 = 3
        // words, which makes its entry 7 words or 28 bytes long.
        const u32* cp = p + 3 + (len + 3) / 4;
        out.push_back({name, *cp});
        // The reference numbers the files from 1000 upwards. The entry has already been pushed,
        // hence the - 1.
        EXPECT_EQ(p[1], 1000 + out.size() - 1) << name;
        p = cp + 1;
    }
    return out;
}

TEST(Nfs2Xdr, ReaddirRepliesStayInThePageInHostOrder)
{
    readdir_run run;
    readdir_reply(run, ref("readdirres_eof"));
    EXPECT_EQ(run.rc, CASE_NENTRIES);
    EXPECT_LT(run.res.bufsiz, 0); // the end of the directory
    // The cookie to continue from is that of the last entry; cookies here count from 1, so it
    // equals the number of entries.
    EXPECT_EQ(run.res.cookie, u32(CASE_NENTRIES));
    auto e = page_entries((u32*)read_page);
    ASSERT_EQ(e.size(), size_t(CASE_NENTRIES));
    for (int i = 0; i < CASE_NENTRIES; i++) {
        EXPECT_EQ(e[i].first, case_entry_names[i]);
        EXPECT_EQ(e[i].second, u32(i + 1));
    }

    // no end: the buffer moves to the end marker, so that the next call
    // appends there
    readdir_run more;
    readdir_reply(more, ref("readdirres_more"));
    EXPECT_EQ(more.rc, CASE_ENTRIES_MORE);
    EXPECT_EQ(more.res.cookie, u32(CASE_ENTRIES_MORE));
    unsigned used = 2 * 20; // ".", "..": five words each
    EXPECT_EQ((unsigned char*)more.res.buffer, read_page + used);
    EXPECT_EQ(more.res.bufsiz, int(CASE_COUNT - used));

    // room below 276 bytes: the page is full
    readdir_run full;
    // The two entries use 40 bytes and leave 272. That would hold an entry with a 255-byte name
    // (12 + 256 + 4) but not the end marker word after it.
    readdir_reply(full, ref("readdirres_more"), used + 272);
    EXPECT_EQ(full.res.bufsiz, 0);

    // nothing and no end: no entry, the room unchanged
    readdir_run none;
    readdir_reply(none, ref("readdirres_none"));
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.res.bufsiz, int(CASE_COUNT));
}

TEST(Nfs2Xdr, ReaddirReplyRunningPastTheBufferIsCutAndCountsGoToWords)
{
    readdir_run run;
    // room for ".", "..", "hello.txt" and "abcd", not the 255-byte name
    readdir_reply(run, ref("readdirres_eof"), 300);
    // The first four entries take 20 + 20 + 28 + 20 = 88 bytes. The fifth needs 272 more, 360 in
    // all, and is dropped whole rather than returned with a shortened name.
    EXPECT_EQ(run.rc, 4);
    // options was 0 when the request was made, so the bit was set during this exchange. It changes
    // what later READDIR calls send: with it the encoder gives the count in words.
    EXPECT_EQ(run.r.options & NFS_CLNT_READDIR_WORDS, unsigned(NFS_CLNT_READDIR_WORDS));
    EXPECT_EQ(page_entries((u32*)read_page).size(), 4u);
    EXPECT_GE(run.res.bufsiz, 0); // not the end of the directory
}

TEST(Nfs2Xdr, ReaddirBadNamesAndShortRepliesFail)
{
    // A copy, as the reference bytes are shared by all tests and this one patches them.
    bytes b = ref("readdirres_eof");
    // the 255-byte name becomes 256 bytes long
    size_t at = 4 + 20 + 20 + 28 + 20 + 8; // status, four entries, follows, fileid
    // Offset 100 is the name's length word. The check stops the test if the entries of the
    // reference change and the patch below would hit other bytes.
    ASSERT_EQ(b[at + 3], 255);
    // The big-endian length goes from 00 00 00 ff to 00 00 01 00, one above the longest name
    // allowed. The four good entries before it do not save the reply.
    b[at + 2] = 1, b[at + 3] = 0;
    readdir_run run;
    readdir_reply(run, b);
    EXPECT_EQ(run.rc, -EIO);
    EXPECT_EQ(run.res.bufsiz, 0);

    // a reply cut in its third entry
    readdir_run cut;
    // Of the third entry's 28 bytes 16 arrive: flag, fileid, length and four letters of the name.
    // The page had room for 4096 bytes, so unlike in the previous test a full buffer does not
    // explain the missing rest, and the reply is an error.
    readdir_reply(cut, ref("readdirres_eof"), CASE_COUNT, 24 + 4 + 40 + 16);
    EXPECT_EQ(cut.rc, -EIO);
    EXPECT_EQ(cut.res.bufsiz, 0);
}

TEST(Nfs2Xdr, ReadlinkRepliesUpTo1024BytesArriveWhole)
{
    struct {
        const char* name;
        size_t len;
        int rc;
    } rows[] = {{"readlinkres", strlen(CASE_TARGET), 0}, {"readlinkres_1024", 1024, 0}};
    for (auto& row : rows) {
        request r;
        memset(read_page, 0xee, sizeof read_page);
        nfs_readlinkargs a = {&A, read_page};
        ASSERT_EQ(nfs_xdr_readlinkargs(&r.x, r.args(), &a), 0);
        EXPECT_EQ(nfs_xdr_readlinkres(&r.x, r.reply(ref(row.name)), nullptr), row.rc) << row.name;
        EXPECT_EQ(*(u32*)read_page, row.len) << row.name;
        // The page was filled with 0xee and a 1024-byte path ends exactly where the received bytes
        // do, so the terminating zero behind it has to come from the decoder.
        EXPECT_EQ(strlen((char*)read_page + 4), row.len) << row.name;
    }
    // 1025 bytes claimed
    request r;
    nfs_readlinkargs a = {&A, read_page};
    ASSERT_EQ(nfs_xdr_readlinkargs(&r.x, r.args(), &a), 0);
    bytes b = ref("readlinkres_1024");
    // The length word is bytes 4 to 7 of the result, after the status; 00 00 04 00 becomes 00 00
    // 04 01.
    b[7] = 1, b[6] = 4; // 0x401
    // One more letter and three bytes of padding keep the message itself well formed. The receive
    // vector holds 28 + 1028 = 1056 of the 1060 bytes, so reply() leaves these four out again.
    b.push_back('p'), b.push_back(0), b.push_back(0), b.push_back(0);
    EXPECT_EQ(nfs_xdr_readlinkres(&r.x, r.reply(b), nullptr), -EIO);
    // a length the reply does not carry
    EXPECT_EQ(nfs_xdr_readlinkres(&r.x, r.reply(ref("readlinkres_1024"), 24 + 4 + 4 + 100), nullptr), -EIO);
}

TEST(Nfs2Xdr, StatusTableMapsEveryStatusAndLogsUnknownOnes)
{
    // Pairs of wire status and local errno. Up to 30 the two are equal; the last five differ, such
    // as 70 becoming 151, so a status passed through unchanged would fail here. The table gives
    // positive numbers, while the decoders above return them negated.
    const int rows[][2] = {{0, 0},   {1, 1},   {2, 2},    {5, 5},   {6, 6},   {11, 11},   {13, 13},
                           {17, 17}, {18, 18}, {19, 19},  {20, 20}, {21, 21}, {22, 22},   {27, 27},
                           {28, 28}, {30, 30}, {45, 122}, {63, 78}, {66, 93}, {69, 1133}, {70, 151}};
    for (auto& row : rows)
        EXPECT_EQ(nfs_stat_to_errno(row[0]), row[1]) << row[0];
    seam::log.clear();
    // An unknown status becomes 5, the same as status 5 itself, so the log line is what tells the
    // two apart.
    EXPECT_EQ(nfs_stat_to_errno(99), 5);
    EXPECT_NE(seam::log.find("nfs_stat_to_errno: bad nfs status return value: 99"), std::string::npos);
    // A negative number is no valid status either and must end in the same fallback.
    EXPECT_EQ(nfs_stat_to_errno(-1), 5);
}

} // namespace
