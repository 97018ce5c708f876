// The kernel library's routines that the host's C library also has, renamed
// once: kernel sources compiled for a host suite get this first, so that
// the kernel's versions stay apart from the host's; a test of the library
// includes it after its host headers to call the kernel's.
#ifndef KLIB_NAMES_H
#define KLIB_NAMES_H

// These defines have to stand before the kernel includes further down, so that those headers
// declare the kl_ names. They are plain token replacements and also rewrite qualified uses: after
// this header std::strlen reads std::kl_strlen, which is why host headers must already have been
// included.
#define memcpy kl_memcpy
#define memmove kl_memmove
#define memset kl_memset
#define memcmp kl_memcmp
#define memchr kl_memchr
#define memscan kl_memscan
#define strlen kl_strlen
#define strnlen kl_strnlen
#define strcpy kl_strcpy
#define strncpy kl_strncpy
#define strlcpy kl_strlcpy
#define strcat kl_strcat
#define strncat kl_strncat
#define strcmp kl_strcmp
#define strncmp kl_strncmp
#define strnicmp kl_strnicmp
#define strchr kl_strchr
#define strrchr kl_strrchr
#define strspn kl_strspn
#define strcspn kl_strcspn
#define strpbrk kl_strpbrk
#define strstr kl_strstr
#define strtok kl_strtok
#define strsep kl_strsep
// A macro replaces whole tokens only, so the strtok line does not touch ___strtok and it needs a
// line of its own.
#define ___strtok kl___strtok
#define simple_strtoul kl_simple_strtoul
#define simple_strtol kl_simple_strtol
#define simple_strtoull kl_simple_strtoull
#define simple_strtoll kl_simple_strtoll
#define vsprintf kl_vsprintf
#define sprintf kl_sprintf
#define vsnprintf kl_vsnprintf
#define snprintf kl_snprintf
#define vscnprintf kl_vscnprintf
#define scnprintf kl_scnprintf

#define _ctype kl__ctype
#define isalnum kl_isalnum
#define isalpha kl_isalpha
#define iscntrl kl_iscntrl
#define isdigit kl_isdigit
#define isgraph kl_isgraph
#define islower kl_islower
#define isprint kl_isprint
#define ispunct kl_ispunct
#define isspace kl_isspace
#define isupper kl_isupper
#define isxdigit kl_isxdigit
#define isascii kl_isascii
#define toascii kl_toascii
#define tolower kl_tolower
#define toupper kl_toupper

#define csum_partial kl_csum_partial
#define csum_partial_copy kl_csum_partial_copy
#define csum_partial_copy_from_user kl_csum_partial_copy_from_user

// A compiler may emit calls to these names for 64-bit arithmetic, and its support library supplies
// them. Without the rename a test could link to that library's routine and pass without running
// the kernel's.
#define __udivmoddi4 kl___udivmoddi4
#define __udivdi3 kl___udivdi3
#define __umoddi3 kl___umoddi3
#define __divdi3 kl___divdi3
#define __moddi3 kl___moddi3
#define __divmoddi4 kl___divmoddi4
#define __ashldi3 kl___ashldi3
#define __ashrdi3 kl___ashrdi3
#define __lshrdi3 kl___lshrdi3
#define __muldi3 kl___muldi3
#define __negdi2 kl___negdi2
#define __cmpdi2 kl___cmpdi2
#define __ucmpdi2 kl___ucmpdi2

#include <tamro/ctype.h>
#include <tamro/string.h>
#include <asm/checksum.h>

extern "C" {
// The macros above apply to these declarations too, so this one declares kl___udivmoddi4. A new
// helper needs both its define and its prototype here; with the prototype alone, the name would
// mean the compiler's own routine.
u64 __udivmoddi4(u64 n, u64 d, u64* rem);
u64 __udivdi3(u64 n, u64 d);
u64 __umoddi3(u64 n, u64 d);
s64 __divdi3(s64 n, s64 d);
s64 __moddi3(s64 n, s64 d);
s64 __divmoddi4(s64 n, s64 d, s64* rem);
s64 __ashldi3(s64 a, int b);
s64 __ashrdi3(s64 a, int b);
u64 __lshrdi3(u64 a, int b);
s64 __muldi3(s64 a, s64 b);
s64 __negdi2(s64 a);
int __cmpdi2(s64 a, s64 b);
int __ucmpdi2(u64 a, u64 b);
}

#endif
