/* What the *_xdr_ref programs share: one case encoded by an rpcgen
 * routine on libtirpc and printed as "NAME HEX". Plain C. */
#ifndef TESTS_HOST_XDR_EMIT_H
#define TESTS_HOST_XDR_EMIT_H
#include <stdio.h>
#include <rpc/rpc.h>

static void emit(const char* name, xdrproc_t proc, void* obj)
{
    static char buf[16384];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    if (!proc(&x, obj)) {
        fprintf(stderr, "%s does not encode\n", name);
        return;
    }
    unsigned n = xdr_getpos(&x);
    printf("%s ", name);
    for (unsigned k = 0; k < n; k++)
        printf("%02x", (unsigned char)buf[k]);
    printf("\n");
}

#endif
