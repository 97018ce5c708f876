// XDR: the big-endian 32-bit words every RPC message is made of, the
// counted opaque object, the protocol's constant words, and the four debug
// flag words of the RPC, NFS and lock-manager code.
#ifndef _TAMRO_SUNRPC_XDR_H
#define _TAMRO_SUNRPC_XDR_H
#include <abi/errno.h>
#include <tamro/kernel.h>
#include <tamro/types.h>

// Words needed for len bytes, padding included.
#define XDR_QUADLEN(len) (((len) + 3) >> 2)
// The largest counted object a decoder accepts.
#define XDR_MAX_NETOBJ 1024

struct xdr_netobj {
    u32 len;
    u8* data;
};

static inline u32 rpc_htonl(u32 v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}
#define rpc_ntohl rpc_htonl

static inline u16 rpc_htons(u16 v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap16(v);
#else
    return v;
#endif
}
#define rpc_ntohs rpc_htons

// True when words more words fit between p and end: every decoder of
// received bytes asks this before it reads.
static inline bool xdr_room(const u32* p, const u32* end, unsigned long words)
{
    return p && p <= end && (unsigned long)(end - p) >= words;
}

// The writers every message encoder shares: a word, a boolean word, and
// a counted object (its length word, the bytes, zero padding to a whole
// word).
static inline u32* xdr_put_word(u32* p, u32 v)
{
    *p++ = rpc_htonl(v);
    return p;
}

static inline u32* xdr_put_bool(u32* p, bool v)
{
    return xdr_put_word(p, v ? 1 : 0);
}

static inline u32* xdr_encode_opaque(u32* p, const void* data, u32 len)
{
    u32 quad = XDR_QUADLEN(len);
    *p++ = rpc_htonl(len);
    if (quad)
        p[quad - 1] = 0; // the padding, before the bytes land over it
    __builtin_memcpy(p, data, len);
    return p + quad;
}

// Words of a counted object of len bytes, its length word included.
static inline u32 xdr_obj_words(u32 len)
{
    return 1 + XDR_QUADLEN(len);
}

// RPC message words.
#define RPC_VERSION 2
#define RPC_CALL 0
#define RPC_REPLY 1
#define RPC_MSG_ACCEPTED 0
#define RPC_MSG_DENIED 1
#define RPC_SUCCESS 0
#define RPC_PROG_UNAVAIL 1
#define RPC_PROG_MISMATCH 2
#define RPC_PROC_UNAVAIL 3
#define RPC_GARBAGE_ARGS 4
#define RPC_SYSTEM_ERR 5
#define RPC_MISMATCH 0
#define RPC_AUTH_ERROR 1
#define RPC_AUTH_OK 0
#define RPC_AUTH_BADCRED 1
#define RPC_AUTH_REJECTEDCRED 2
#define RPC_AUTH_BADVERF 3
#define RPC_AUTH_REJECTEDVERF 4
#define RPC_AUTH_TOOWEAK 5

#define RPC_AUTH_NULL 0
#define RPC_AUTH_UNIX 1
#define RPC_AUTH_MAXFLAVOR 8

// Debug flag words, 0 at start.
#define RPCDBG_XPRT 0x0001
#define RPCDBG_CALL 0x0002
#define RPCDBG_AUTH 0x0010
#define RPCDBG_PMAP 0x0020
#define RPCDBG_SCHED 0x0040
#define RPCDBG_SVCSOCK 0x0100
#define RPCDBG_SVCDSP 0x0200
#define RPCDBG_MISC 0x0400

#define RPC_DEBUG(word, bit, ...)      \
    do {                               \
        if ((word) & (bit))            \
            printk(__VA_ARGS__);       \
    } while (0)
#define rpc_dprintk(bit, ...) RPC_DEBUG(rpc_debug, bit, __VA_ARGS__)

struct ctl_table;
struct filp;

extern "C" {
extern unsigned int rpc_debug, nfs_debug, nfsd_debug, nlm_debug;

// The network-order constant words, set by xdr_init.
extern u32 xdr_zero, xdr_one, xdr_two;
extern u32 rpc_success, rpc_prog_unavail, rpc_prog_mismatch, rpc_proc_unavail, rpc_garbage_args,
    rpc_system_err;
extern u32 rpc_auth_ok, rpc_autherr_badcred, rpc_autherr_rejectedcred, rpc_autherr_badverf,
    rpc_autherr_rejectedverf, rpc_autherr_tooweak;
void xdr_init(void);

// Positions are word pointers into a message; a decoder's null result
// refuses what it read.
u32* xdr_encode_netobj(u32* p, const xdr_netobj* obj);
u32* xdr_decode_netobj(u32* p, xdr_netobj* obj);
u32* xdr_decode_fixed_netobj(u32* p, void* buf, unsigned int len);
u32* xdr_encode_string(u32* p, const char* s);
u32* xdr_decode_string(u32* p, char** sp, int* lenp, int maxlen);
// The same decoders with the end of the received bytes: nothing is read
// at or past end.
u32* xdr_decode_netobj_end(u32* p, const u32* end, xdr_netobj* obj);
u32* xdr_decode_string_end(u32* p, const u32* end, char** sp, int* lenp, int maxlen);

// The "sunrpc" system-control directory and its debug entries.
void rpc_register_sysctl(void);
void rpc_unregister_sysctl(void);
int proc_dodebug(ctl_table* table, int write, filp* file, void* buffer, size_t* lenp);
}

#endif
