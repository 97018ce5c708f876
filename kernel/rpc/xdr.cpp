// XDR primitives shared by the message codecs, the protocol's constant
// words, the debug flag words and their system-control entries.
#include <asm/uaccess.h>
#include <tamro/ctype.h>
#include <tamro/string.h>
#include <tamro/sunrpc/sched.h>
#include <tamro/sunrpc/xdr.h>
#include <tamro/sysctl.h>
#include <tamro/fs.h>

// Converts strings and opaque objects between memory and XDR form: a length word in network order,
// then the bytes, padded to whole 32-bit words. Encoders and decoders return the position after
// the item, so calls chain along a buffer, and a decoder returns null when it rejects a length.
// The _end decoders check a buffer limit; their short forms pass none and leave that to the
// caller. xdr_init must run before the constant words are used. The four debug words are exposed
// through sysctl as decimal text, with one handler for reads and writes.
unsigned int rpc_debug, nfs_debug, nfsd_debug, nlm_debug;

// Held in network byte order, so message words can be compared or stored without a swap; all are
// zero until xdr_init runs.
u32 xdr_zero, xdr_one, xdr_two;
u32 rpc_success, rpc_prog_unavail, rpc_prog_mismatch, rpc_proc_unavail, rpc_garbage_args, rpc_system_err;
u32 rpc_auth_ok, rpc_autherr_badcred, rpc_autherr_rejectedcred, rpc_autherr_badverf, rpc_autherr_rejectedverf,
    rpc_autherr_tooweak;

void xdr_init(void)
{
    static bool inited;
    if (inited)
        return;
    xdr_zero = rpc_htonl(0);
    xdr_one = rpc_htonl(1);
    xdr_two = rpc_htonl(2);
    rpc_success = rpc_htonl(RPC_SUCCESS);
    rpc_prog_unavail = rpc_htonl(RPC_PROG_UNAVAIL);
    rpc_prog_mismatch = rpc_htonl(RPC_PROG_MISMATCH);
    rpc_proc_unavail = rpc_htonl(RPC_PROC_UNAVAIL);
    rpc_garbage_args = rpc_htonl(RPC_GARBAGE_ARGS);
    rpc_system_err = rpc_htonl(RPC_SYSTEM_ERR);
    rpc_auth_ok = rpc_htonl(RPC_AUTH_OK);
    rpc_autherr_badcred = rpc_htonl(RPC_AUTH_BADCRED);
    rpc_autherr_rejectedcred = rpc_htonl(RPC_AUTH_REJECTEDCRED);
    rpc_autherr_badverf = rpc_htonl(RPC_AUTH_BADVERF);
    rpc_autherr_rejectedverf = rpc_htonl(RPC_AUTH_REJECTEDVERF);
    rpc_autherr_tooweak = rpc_htonl(RPC_AUTH_TOOWEAK);
    inited = true;
}

u32* xdr_encode_netobj(u32* p, const xdr_netobj* obj)
{
    return xdr_encode_opaque(p, obj->data, obj->len);
}

// The length comes from strlen, so the terminating zero is not counted and s must not be null.
u32* xdr_encode_string(u32* p, const char* s)
{
    return xdr_encode_opaque(p, s, strlen(s));
}

// obj->data points into the message instead of at a copy, so it lives only as long as the buffer.
// On failure obj is left unchanged.
u32* xdr_decode_netobj_end(u32* p, const u32* end, xdr_netobj* obj)
{
    if (end && !xdr_room(p, end, 1))
        return nullptr;
    u32 len = rpc_ntohl(*p++);
    // Capping before the length is rounded up to words keeps a huge value from wrapping to a small
    // word count.
    if (len > XDR_MAX_NETOBJ)
        return nullptr;
    if (end && !xdr_room(p, end, XDR_QUADLEN(len)))
        return nullptr;
    obj->len = len;
    obj->data = (u8*)p;
    return p + XDR_QUADLEN(len);
}

u32* xdr_decode_netobj(u32* p, xdr_netobj* obj)
{
    return xdr_decode_netobj_end(p, nullptr, obj);
}

// Only a length of exactly len is accepted, so buf needs just that much room.
u32* xdr_decode_fixed_netobj(u32* p, void* buf, unsigned int len)
{
    if (rpc_ntohl(*p++) != len)
        return nullptr;
    memcpy(buf, p, len);
    return p + XDR_QUADLEN(len);
}

// The string is terminated inside the message, so the buffer must be writable and outlive *sp.
u32* xdr_decode_string_end(u32* p, const u32* end, char** sp, int* lenp, int maxlen)
{
    if (end && !xdr_room(p, end, 1))
        return nullptr;
    u32 len = rpc_ntohl(*p++);
    if (len > (u32)maxlen)
        return nullptr;
    if (end && !xdr_room(p, end, XDR_QUADLEN(len)))
        return nullptr;
    if (lenp)
        *lenp = (int)len;
    char* s = (char*)p;
    // With len 5, bytes 5 to 7 are padding and can take the zero; with len 8, the next byte
    // belongs to the following item.
    if (len & 3) {
        s[len] = '\0'; // into the padding
    } else {
        // No padding to end it in: move the bytes back over the length word.
        s = (char*)(p - 1);
        // Source and target overlap once len exceeds 4, hence memmove. The length is already in
        // len, so its word can be overwritten.
        memmove(s, p, len);
        s[len] = '\0';
    }
    *sp = s;
    return p + XDR_QUADLEN(len);
}

u32* xdr_decode_string(u32* p, char** sp, int* lenp, int maxlen)
{
    return xdr_decode_string_end(p, nullptr, sp, lenp, maxlen);
}

// ---- debug words ----

#define CTL_SUNRPC 7249

static ctl_table debug_table[] = {
    {1, "rpc_debug", &rpc_debug, sizeof(int), 0644, nullptr, proc_dodebug},
    {2, "nfs_debug", &nfs_debug, sizeof(int), 0644, nullptr, proc_dodebug},
    {3, "nfsd_debug", &nfsd_debug, sizeof(int), 0644, nullptr, proc_dodebug},
    {4, "nlm_debug", &nlm_debug, sizeof(int), 0644, nullptr, proc_dodebug},
    {0, nullptr, nullptr, 0, 0, nullptr, nullptr},
};

static ctl_table sunrpc_table[] = {
    {CTL_SUNRPC, "sunrpc", nullptr, 0, 0555, debug_table, nullptr},
    {0, nullptr, nullptr, 0, 0, nullptr, nullptr},
};

static ctl_table_header* sunrpc_table_header;

void rpc_register_sysctl(void)
{
    // The registry keeps nothing here, so this is tried at every creation.
    if (!sunrpc_table_header)
        sunrpc_table_header = register_sysctl_table(sunrpc_table, 1);
}

void rpc_unregister_sysctl(void)
{
    if (sunrpc_table_header) {
        unregister_sysctl_table(sunrpc_table_header);
        sunrpc_table_header = nullptr;
    }
}

int proc_dodebug(ctl_table* table, int write, filp* file, void* buffer, size_t* lenp)
{
    char tmpbuf[20];
    size_t left = *lenp;
    char* p = (char*)buffer;

    // A read beyond position 0 returns 0 bytes, so a reader looping until end of file stops after
    // one value.
    if ((file->f_pos && !write) || !left) {
        *lenp = 0;
        return 0;
    }
    if (!access_ok(buffer, left))
        return -EFAULT;

    if (write) {
        // Leading white space is consumed a byte at a time from user memory.
        while (left) {
            char c;
            if (__ua_get(c, (const volatile char*)p))
                return -EFAULT;
            if (!isspace((unsigned char)c))
                break;
            left--;
            p++;
        }
        if (!left)
            goto done;
        if (left > sizeof(tmpbuf) - 1)
            return -EINVAL;
        if (copy_from_user(tmpbuf, p, left))
            return -EFAULT;
        tmpbuf[left] = '\0';
        unsigned int value = 0;
        char* s = tmpbuf;
        while (isdigit((unsigned char)*s))
            value = value * 10 + (unsigned)(*s++ - '0');
        // Refusing 12x or -5 here, before the store, leaves the debug word as it was.
        if (*s && !isspace((unsigned char)*s))
            return -EINVAL;
        while (*s && isspace((unsigned char)*s))
            s++;
        // What remains in left was not consumed: for 12 and a newline, left goes from 3 to 0 and
        // *lenp stays 3.
        left -= (size_t)(s - tmpbuf);
        *(unsigned int*)table->data = value;
        if (table->ctl_name == 1)
            rpc_show_tasks();
    } else {
        int len = sprintf(tmpbuf, "%d", *(int*)table->data);
        // A short buffer gets a cut number: 1234 with room for 2 yields 12 and no newline.
        if ((size_t)len > left)
            len = (int)left;
        if (copy_to_user(buffer, tmpbuf, (unsigned long)len))
            return -EFAULT;
        left -= (size_t)len;
        if (left) {
            if (__ua_put((char)'\n', (volatile char*)buffer + len))
                return -EFAULT;
            left--;
        }
    }
done:
    *lenp -= left;
    file->f_pos += (loff_t)*lenp;
    return 0;
}
