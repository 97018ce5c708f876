/* What every abi/ header may use: compile-time checks of a record's layout
 * that read the same in C and C++. Plain C. */
#ifndef _ABI_TYPES_H
#define _ABI_TYPES_H

#ifdef __cplusplus
#define ABI_ASSERT(c, what) static_assert(c, what)
#else
#define ABI_ASSERT(c, what) _Static_assert(c, what)
#endif

/* For records with long fields: checked where long is 32 bits, as on the
 * handheld; a 64-bit host compiles the same record wider. */
#if __SIZEOF_LONG__ == 4
#define ABI_ASSERT_ILP32(c, what) ABI_ASSERT(c, what)
#else
#define ABI_ASSERT_ILP32(c, what)
#endif

#endif
