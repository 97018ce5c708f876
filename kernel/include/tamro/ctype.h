/* Character classes for ISO 8859-1, by table look-up. */
#ifndef _TAMRO_CTYPE_H
#define _TAMRO_CTYPE_H

/* Classifies a character by fetching its byte of class bits from one 256-entry table and testing
   it against a mask. The bits are separate, so an entry can carry several classes and a test can
   accept several. Case conversion uses the same table, while hex_digit_value compares ranges and
   needs no table. */
#define _CT_U 0x01  /* upper case */
#define _CT_L 0x02  /* lower case */
#define _CT_D 0x04  /* decimal digit */
#define _CT_C 0x08  /* control */
#define _CT_P 0x10  /* punctuation */
#define _CT_S 0x20  /* white space */
#define _CT_X 0x40  /* hexadecimal digit */
#define _CT_SP 0x80 /* hard space */

extern "C" const unsigned char _ctype[256];

/* The cast keeps the index in 0..255: a plain char holding -23 reads entry 233, and the higher
   bits of a wider int are dropped. */
static inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }

static inline int isalnum(int c) { return (__ismask(c) & (_CT_U | _CT_L | _CT_D)) != 0; }
static inline int isalpha(int c) { return (__ismask(c) & (_CT_U | _CT_L)) != 0; }
static inline int iscntrl(int c) { return (__ismask(c) & _CT_C) != 0; }
static inline int isdigit(int c) { return (__ismask(c) & _CT_D) != 0; }
static inline int isgraph(int c) { return (__ismask(c) & (_CT_P | _CT_U | _CT_L | _CT_D)) != 0; }
static inline int islower(int c) { return (__ismask(c) & _CT_L) != 0; }
static inline int isprint(int c) { return (__ismask(c) & (_CT_P | _CT_U | _CT_L | _CT_D | _CT_SP)) != 0; }
static inline int ispunct(int c) { return (__ismask(c) & _CT_P) != 0; }
static inline int isspace(int c) { return (__ismask(c) & _CT_S) != 0; }
static inline int isupper(int c) { return (__ismask(c) & _CT_U) != 0; }
static inline int isxdigit(int c) { return (__ismask(c) & (_CT_D | _CT_X)) != 0; }
/* As unsigned, a negative c becomes a large number and fails too. */
static inline int isascii(int c) { return (unsigned)c <= 0x7f; }
static inline int toascii(int c) { return c & 0x7f; }
/* 'A' (65) gives 97; anything without the upper-case bit comes back unchanged. */
static inline unsigned char tolower(unsigned char c) { return isupper(c) ? c + 32 : c; }
static inline unsigned char toupper(unsigned char c) { return islower(c) ? c - 32 : c; }

/* The value of one hexadecimal digit, -1 for any other character. */
static inline int hex_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    /* 'c' gives 99 - 97 + 10 = 12. */
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

#endif
