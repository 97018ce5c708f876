/* The values of the message tables, shared by the host suite (the
 * kernel's routines) and nfs_xdr_ref (rpcgen's routines on libtirpc), so
 * that both encode the same records. Plain C. */
#ifndef NFS_XDR_CASES_H
#define NFS_XDR_CASES_H

#define CASE_FH_A(i) (0xa0 + (i))
#define CASE_FH_B(i) ((0x31 * (i) + 7) & 0xff)
#define CASE_NAME "hello.txt"
#define CASE_NEWNAME "abcd"
#define CASE_LINKNAME "link"
#define CASE_TARGET "../a/link/target"
#define CASE_OFFSET 8192u
#define CASE_COUNT 4096u
#define CASE_WCOUNT 4095u
#define CASE_WBYTE(i) (((i)*7 + 3) & 0xff)
#define CASE_COOKIE 77u
#define CASE_MODE 0100644u
#define CASE_DIRMODE 040755u
#define CASE_LINKMODE 0120777u
#define CASE_UID 1000u
#define CASE_GID 100u
#define CASE_SIZE 4097u
#define CASE_ATIME 1700000000u
#define CASE_MTIME 1700000123u
#define CASE_READ_SHORT 100u
#define CASE_RBYTE(i) (((i)*13 + 1) & 0xff)

static const unsigned case_fattr[17] = {1,     0100644, 1,          1000, 100,        12345, 4096,       0, 32,
                                        0x801, 424242,  1700000000, 5,    1700000123, 6,     1700000200, 7};
static const unsigned case_statfs[5] = {8192, 4096, 100000, 5000, 4000};

/* Directory entries: fileid 1000 + i, cookie i + 1; the last name is 255
 * bytes long. */
#define CASE_NENTRIES 5
#define CASE_ENTRIES_MORE 2 /* entries of the reply without the end */
static const char* const case_entry_names[CASE_NENTRIES] = {
    ".", "..", CASE_NAME, CASE_NEWNAME,
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"};

#endif
