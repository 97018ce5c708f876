/* What every abi/ header may use: a compile-time check of a record's
 * layout that reads the same in C and C++. Plain C. */
#ifndef _ABI_TYPES_H
#define _ABI_TYPES_H

#ifdef __cplusplus
#define ABI_ASSERT(c, what) static_assert(c, what)
#else
#define ABI_ASSERT(c, what) _Static_assert(c, what)
#endif

#endif
