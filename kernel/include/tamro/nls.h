// Character-set tables: a code page or I/O character set as byte <->
// UTF-16 maps with case maps, found by name in a registry, and the UTF-8
// conversions.
#ifndef _TAMRO_NLS_H
#define _TAMRO_NLS_H
#include <tamro/types.h>

struct module;

typedef u16 wchar_t16;

// One UTF-16 character of a byte: low byte, then high byte.
struct nls_unicode {
    unsigned char uni1, uni2;
};

struct nls_table {
    const char* name;
    unsigned char* const* uni_to_char_pages; // 256 pages by high byte; null: none. 0 in a page: not representable
    const nls_unicode* char_to_uni;          // 256
    const unsigned char* lower_map;          // 0: no lower-case form
    const unsigned char* upper_map;          // 0: no upper-case form
    module* owner;
    nls_table* next;
};

extern "C" {
int register_nls(nls_table* nls);
int unregister_nls(nls_table* nls);
nls_table* load_nls(const char* name);
void unload_nls(nls_table* nls);
nls_table* load_nls_default(void);

int utf8_mbtowc(wchar_t16* p, const unsigned char* s, int n);
int utf8_mbstowcs(wchar_t16* pwcs, const unsigned char* s, int n);
int utf8_wctomb(unsigned char* s, wchar_t16 wc, int maxlen);
int utf8_wcstombs(unsigned char* s, const wchar_t16* pwcs, int maxlen);

int init_nls_cp437(void);
void exit_nls_cp437(void);
}

// The code-page byte of a UTF-16 character; 0 when not representable.
static inline unsigned char nls_uni2char(const nls_table* t, wchar_t16 c)
{
    const unsigned char* page = t->uni_to_char_pages[c >> 8];
    return page ? page[c & 0xff] : 0;
}

static inline wchar_t16 nls_char2uni(const nls_table* t, unsigned char b)
{
    return (wchar_t16)(t->char_to_uni[b].uni1 | (t->char_to_uni[b].uni2 << 8));
}

// The lower/upper-case form, or the byte itself when there is none.
static inline unsigned char nls_tolower(const nls_table* t, unsigned char b)
{
    unsigned char c = t->lower_map[b];
    return c ? c : b;
}

static inline unsigned char nls_toupper(const nls_table* t, unsigned char b)
{
    unsigned char c = t->upper_map[b];
    return c ? c : b;
}

#endif
