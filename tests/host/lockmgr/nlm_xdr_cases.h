/* The values of the lock-manager message cases, shared by the host suite
 * (the kernel's routines) and nlm_xdr_ref (rpcgen's routines of
 * nlm_prot.x and sm_inter.x on libtirpc), so that both encode the same
 * records. Plain C. */
#ifndef NLM_XDR_CASES_H
#define NLM_XDR_CASES_H

#define CASE_FH(i) (0x40 + 3 * (i))
#define CASE_CALLER "quelt"
#define CASE_OWNER "321@quelt"
#define CASE_SVID 321
#define CASE_OFFSET 100u
#define CASE_LENGTH 50u
#define CASE_STATE 7
#define CASE_HOLDER_SVID 99
#define CASE_HOLDER_OWNER "99@peer"
#define CASE_BIG_OFFSET 0x7FFFFFF0u
#define CASE_BIG_LENGTH 0x20u
#define CASE_SHARE_MODE 1
#define CASE_SHARE_ACCESS 3
#define CASE_PEER "10.0.2.2"
#define CASE_PEER_ADDR_BYTES {10, 0, 2, 2}
#define CASE_PEER_STATE 5

/* Cookies: the client's 4 bytes, none, and one byte too many. */
static const unsigned char case_cookie4[4] = {0x34, 0x12, 0, 0};
static const unsigned char case_cookie9[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

#endif
