// The character-set registry, the built-in "default" table (ISO 8859-1:
// byte n is U+00n) and the UTF-8 conversions.
#include <abi/errno.h>
#include <tamro/kernel.h>
#include <tamro/module.h>
#include <tamro/nls.h>
#include <tamro/string.h>

namespace {

// Linked through each table's own next field, so a table can be listed once only. load_nls_default
// hands out default_table without looking here.
nls_table* tables; // newest first

// One row per sequence length: the lead byte's marker and the value range.
struct utf8_row {
    int cmask, cval, shift;
    long lmask, lval;
};
// Ordered by length: both converters count rows as they go, so the row number is the sequence
// length, and a zero cmask ends the walk. lmask is the largest value of that length and also
// strips the lead byte's marker.
constexpr utf8_row utf8_rows[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
    {0, 0, 0, 0, 0},
};

struct default_maps {
    nls_unicode to_uni[256];
    unsigned char page0[256];
    unsigned char lower[256], upper[256];
    constexpr default_maps() : to_uni{}, page0{}, lower{}, upper{}
    {
        for (int i = 0; i < 256; i++) {
            to_uni[i] = {(unsigned char)i, 0};
            page0[i] = (unsigned char)i; // U+0000 stays 0: not representable
            lower[i] = upper[i] = (unsigned char)i;
        }
        for (int c = 'A'; c <= 'Z'; c++) {
            lower[c] = (unsigned char)(c + 32);
            upper[c + 32] = (unsigned char)c;
        }
    }
};
constinit default_maps default_map;
// Only U+0000 to U+00FF have a page; the other 255 entries are null.
unsigned char* const default_pages[256] = {default_map.page0};
nls_table default_table = {"default", default_pages, default_map.to_uni, default_map.lower, default_map.upper,
                           nullptr, nullptr};

} // namespace

extern "C" {

// Returns the bytes used, or -1. The marker is shifted along with the value until lmask removes
// it: E2 82 AC grows from 0xE2 to 0x3882 to 0xE20AC, and row three leaves 0x20AC. n must be at
// least 1, as the first byte is read before any check.
int utf8_mbtowc(wchar_t16* p, const unsigned char* s, int n)
{
    int nc = 0;
    int c0 = *s;
    long l = c0;
    for (const utf8_row* t = utf8_rows; t->cmask; t++) {
        nc++;
        if ((c0 & t->cmask) == t->cval) {
            l &= t->lmask;
            // Refuses overlong forms: C0 80 gives 0, below the 0x80 that two bytes must reach.
            if (l < t->lval)
                return -1;
            *p = (wchar_t16)l;
            return nc;
        }
        if (n <= nc)
            return -1;
        s++;
        // A continuation byte 10xxxxxx becomes 00xxxxxx, so a high bit left over means a wrong
        // byte. The string's final zero becomes 0x80 and fails too, so decoding cannot run past
        // it.
        int c = (*s ^ 0x80) & 0xFF;
        if (c & 0xC0)
            return -1;
        l = (l << 6) | c;
    }
    return -1;
}

// n limits the bytes read, not the characters written. The result gets no terminator; the caller
// has only the returned count.
int utf8_mbstowcs(wchar_t16* pwcs, const unsigned char* s, int n)
{
    wchar_t16* op = pwcs;
    const unsigned char* ip = s;
    while (*ip && n > 0) {
        if (*ip & 0x80) {
            int size = utf8_mbtowc(op, ip, n);
            if (size == -1) {
                ip++; // skip the byte
                n--;
            } else {
                op++;
                ip += size;
                n -= size;
            }
        } else {
            *op++ = *ip++;
            n--; // one byte of the limit, as for a sequence
        }
    }
    return (int)(op - pwcs);
}

int utf8_wctomb(unsigned char* s, wchar_t16 wc, int maxlen)
{
    if (!s)
        return 0;
    long l = wc;
    int nc = 0;
    // maxlen falls with each row, so row k is reached only if k bytes fit. U+20AC with maxlen 2
    // ends the loop after two rows and returns -1 with nothing written.
    for (const utf8_row* t = utf8_rows; t->cmask && maxlen; t++, maxlen--) {
        nc++;
        if (l <= t->lmask) {
            int c = t->shift;
            *s = (unsigned char)(t->cval | (l >> c));
            while (c > 0) {
                c -= 6;
                s++;
                *s = (unsigned char)(0x80 | ((l >> c) & 0x3F));
            }
            return nc;
        }
    }
    return -1;
}

int utf8_wcstombs(unsigned char* s, const wchar_t16* pwcs, int maxlen)
{
    const wchar_t16* ip = pwcs;
    unsigned char* op = s;
    while (*ip && maxlen > 0) {
        if (*ip > 0x7f) {
            int size = utf8_wctomb(op, *ip, maxlen);
            if (size == -1) {
                maxlen--; // a character that does not fit is dropped
            } else {
                op += size;
                maxlen -= size;
            }
        } else {
            *op++ = (unsigned char)*ip;
            maxlen--;
        }
        ip++;
    }
    return (int)(op - s);
}

int register_nls(nls_table* nls)
{
    if (!nls)
        return -EINVAL;
    if (nls->next)
        return -EBUSY;
    // The oldest table in the list has a null next, so the test above misses it and the list must
    // be searched.
    for (nls_table* t = tables; t; t = t->next)
        if (t == nls)
            return -EBUSY;
    nls->next = tables;
    tables = nls;
    return 0;
}

int unregister_nls(nls_table* nls)
{
    for (nls_table** tmp = &tables; *tmp; tmp = &(*tmp)->next)
        if (*tmp == nls) {
            *tmp = nls->next;
            // Without this, register_nls would refuse the table with -EBUSY when it is registered
            // again.
            nls->next = nullptr;
            return 0;
        }
    return -EINVAL;
}

// A table found here holds a reference on its module until unload_nls. Null means no such name, or
// a module that could not be taken.
nls_table* load_nls(const char* name)
{
    for (nls_table* t = tables; t; t = t->next)
        if (!strcmp(t->name, name))
            return module_try_get(t->owner) ? t : nullptr;
    return nullptr;
}

void unload_nls(nls_table* nls)
{
    if (nls)
        module_put(nls->owner);
}

nls_table* load_nls_default(void)
{
    return &default_table;
}

} // extern "C"
