// Character classes of ISO 8859-1, indexed by the unsigned character.
#include <tamro/ctype.h>

// Classifies each of the 256 character codes through one table lookup, where an entry is an OR of
// class bits, so a character can belong to several classes at once. The short macro names exist
// just to keep the rows readable and are undefined again after the table.
#define C _CT_C
#define S _CT_S
#define SP _CT_SP
#define P _CT_P
#define D _CT_D
#define U _CT_U
#define L _CT_L
#define X _CT_X

// X marks the letters alone: 'A' (65) is U|X while '0' (48) is D, so a hexadecimal test has to
// accept either bit. Codes 128 to 159 carry no bit and belong to no class.
extern "C" const unsigned char _ctype[256] = {
    C, C, C, C, C, C, C, C, /* 0-7 */
    C, C|S, C|S, C|S, C|S, C|S, C, C, /* 8-15 */
    C, C, C, C, C, C, C, C, /* 16-23 */
    C, C, C, C, C, C, C, C, /* 24-31 */
    S|SP, P, P, P, P, P, P, P, /* 32-39 */
    P, P, P, P, P, P, P, P, /* 40-47 */
    D, D, D, D, D, D, D, D, /* 48-55 */
    D, D, P, P, P, P, P, P, /* 56-63 */
    P, U|X, U|X, U|X, U|X, U|X, U|X, U, /* 64-71 */
    U, U, U, U, U, U, U, U, /* 72-79 */
    U, U, U, U, U, U, U, U, /* 80-87 */
    U, U, U, P, P, P, P, P, /* 88-95 */
    P, L|X, L|X, L|X, L|X, L|X, L|X, L, /* 96-103 */
    L, L, L, L, L, L, L, L, /* 104-111 */
    L, L, L, L, L, L, L, L, /* 112-119 */
    L, L, L, P, P, P, P, C, /* 120-127 */
    0, 0, 0, 0, 0, 0, 0, 0, /* 128-135 */
    0, 0, 0, 0, 0, 0, 0, 0, /* 136-143 */
    0, 0, 0, 0, 0, 0, 0, 0, /* 144-151 */
    0, 0, 0, 0, 0, 0, 0, 0, /* 152-159 */
    S|SP, P, P, P, P, P, P, P, /* 160-167 */
    P, P, P, P, P, P, P, P, /* 168-175 */
    P, P, P, P, P, P, P, P, /* 176-183 */
    P, P, P, P, P, P, P, P, /* 184-191 */
    U, U, U, U, U, U, U, U, /* 192-199 */
    U, U, U, U, U, U, U, U, /* 200-207 */
    U, U, U, U, U, U, U, P, /* 208-215 */
    U, U, U, U, U, U, U, L, /* 216-223 */
    L, L, L, L, L, L, L, L, /* 224-231 */
    L, L, L, L, L, L, L, L, /* 232-239 */
    L, L, L, L, L, L, L, P, /* 240-247 */
    L, L, L, L, L, L, L, L, /* 248-255 */
};

#undef C
#undef S
#undef SP
#undef P
#undef D
#undef U
#undef L
#undef X
