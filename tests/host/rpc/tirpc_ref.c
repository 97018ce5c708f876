/* The reference encoder of the RPC host tests: libtirpc's own XDR
 * routines write what the kernel's encoders must write, printed in hex.
 *   call XID PROG VERS PROC null
 *   call XID PROG VERS PROC unix STAMP NAME UID GID [GID...]
 *   pmap PROG VERS PROT PORT
 *   bytes HEX          (a counted opaque object)
 *   string TEXT */
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Encodes one XDR item per run with libtirpc and prints the bytes used as lowercase hex on one
   line. argv[1] picks the item, num reads the numeric arguments (decimal, 0x hex or leading-0
   octal), and each branch writes to the same stream x, whose position gives the length to print.
   Exit status 2 means that the arguments fit no form, 1 that an encoder refused; neither prints
   anything. */
static unsigned long num(const char* s)
{
    return strtoul(s, NULL, 0);
}

int main(int argc, char** argv)
{
    static char buf[4096], body[1024];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    if (argc < 2)
        return 2;
    if (!strcmp(argv[1], "call") && argc >= 7) {
        struct rpc_msg msg;
        memset(&msg, 0, sizeof(msg));
        msg.rm_xid = (u_int32_t)num(argv[2]);
        msg.rm_direction = CALL;
        msg.rm_call.cb_rpcvers = 2;
        msg.rm_call.cb_prog = (rpcprog_t)num(argv[3]);
        msg.rm_call.cb_vers = (rpcvers_t)num(argv[4]);
        u_int32_t proc = (u_int32_t)num(argv[5]);
        /* xdr_callhdr writes just the fixed head (xid, direction, RPC version, program, version),
           so the procedure number has to follow by hand. */
        if (!xdr_callhdr(&x, &msg) || !xdr_u_int32_t(&x, &proc))
            return 1;
        struct opaque_auth none = {AUTH_NULL, NULL, 0};
        if (!strcmp(argv[6], "null")) {
            if (!xdr_opaque_auth(&x, &none) || !xdr_opaque_auth(&x, &none))
                return 1;
        } else if (!strcmp(argv[6], "unix") && argc >= 11) {
            gid_t gids[16];
            int n = 0;
            /* AUTH_UNIX carries at most 16 extra groups; further arguments are ignored. */
            for (int i = 11; i < argc && n < 16; i++)
                gids[n++] = (gid_t)num(argv[i]);
            struct authunix_parms p;
            p.aup_time = (u_long)num(argv[7]);
            p.aup_machname = argv[8];
            p.aup_uid = (uid_t)num(argv[9]);
            p.aup_gid = (gid_t)num(argv[10]);
            p.aup_len = (u_int)n;
            p.aup_gids = gids;
            XDR b;
            /* The credential body gets a stream of its own first, because its length goes out
               ahead of it in the call. */
            xdrmem_create(&b, body, sizeof(body), XDR_ENCODE);
            if (!xdr_authunix_parms(&b, &p))
                return 1;
            struct opaque_auth cred = {AUTH_UNIX, body, xdr_getpos(&b)};
            if (!xdr_opaque_auth(&x, &cred) || !xdr_opaque_auth(&x, &none))
                return 1;
        } else {
            return 2;
        }
    } else if (!strcmp(argv[1], "pmap") && argc == 6) {
        struct pmap m = {num(argv[2]), num(argv[3]), num(argv[4]), num(argv[5])};
        if (!xdr_pmap(&x, &m))
            return 1;
    } else if (!strcmp(argv[1], "bytes") && argc == 3) {
        char data[512];
        /* Two hex digits make a byte; an odd last digit is dropped. */
        u_int len = (u_int)strlen(argv[2]) / 2;
        for (u_int i = 0; i < len; i++) {
            unsigned v;
            sscanf(argv[2] + 2 * i, "%2x", &v);
            data[i] = (char)v;
        }
        char* p = data;
        /* Writes the length, the bytes and zeros up to a multiple of four: 0102030405 gives
           000000050102030405000000. */
        if (!xdr_bytes(&x, &p, &len, sizeof(data)))
            return 1;
    } else if (!strcmp(argv[1], "string") && argc == 3) {
        char* s = argv[2];
        if (!xdr_string(&x, &s, 1024))
            return 1;
    } else {
        return 2;
    }
    u_int n = xdr_getpos(&x);
    for (u_int i = 0; i < n; i++)
        printf("%02x", (unsigned char)buf[i]);
    printf("\n");
    return 0;
}
