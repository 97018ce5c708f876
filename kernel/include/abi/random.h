/* Requests of /dev/random and /dev/urandom. Shared by the kernel (C++) and
 * the user library (C); plain C. */
#ifndef _ABI_RANDOM_H
#define _ABI_RANDOM_H

#define RNDGETENTCNT 0x40045200   /* int: the primary pool's estimate in bits */
#define RNDADDTOENTCNT 0x80045201 /* int: bits to credit */
#define RNDGETPOOL 0x40085202     /* {estimate, size in words, words...} */
#define RNDADDENTROPY 0x80085203  /* {credit in bits, byte count, bytes...} */
#define RNDZAPENTCNT 0x20005204
#define RNDCLEARPOOL 0x20005206

#endif
