/*
 * Access to user memory. Nothing here probes page tables: a bad user address
 * simply faults, and the fault handler resumes at the fix-up that the
 * exception table names for the faulting instruction (kernel/mips/extable.cpp).
 *
 * Copies and clears return the bytes not done (callers answer -EFAULT for
 * any non-zero count); single accesses and strncpy_from_user return -EFAULT
 * themselves, the two length routines 0.
 */
#ifndef _ASM_UACCESS_H
#define _ASM_UACCESS_H

#include <abi/errno.h>

#ifdef __ASSEMBLY__

/* An access that may fault on a user address, and where to resume. */
	.macro	EX insn, reg, addr, fixup
9:	\insn	\reg, \addr
	.section __ex_table, "a"
	.word	9b, \fixup
	.previous
	.endm

#else /* !__ASSEMBLY__ */

#include <asm/processor.h>
#include <tamro/sched.h>
#include <tamro/types.h>

/* The fix-ups' error result, as assembler text. */
#define __UA_STR(x) #x
#define __UA_XSTR(x) __UA_STR(x)
#define __UA_EFAULT __UA_XSTR(-EFAULT)

/* {instruction that may fault on a user address, its fix-up}. */
struct ex_table_entry {
    unsigned long insn;
    unsigned long fixup;
};

/* One exception-table entry, for inline assembly: from and to are labels. */
#define __EX_TABLE(from, to)             \
    "\t.section __ex_table, \"a\"\n"     \
    "\t.word\t" from ", " to "\n"        \
    "\t.previous\n"

struct trap_frame;

extern "C" {
/* Fix-up address for the instruction at addr, or 0. */
unsigned long ex_table_search(unsigned long addr);
/* Puts the kernel's table in instruction order; searches do it on first use. */
void sort_exception_table(void);
/*
 * For a kernel-mode fault: when the frame's EPC has a fix-up, records
 * fault_address in the task's thread_state (the fix-ups read it from
 * there), logs the debug line, points EPC at the fix-up and returns 1;
 * 0 when there is none (an oops). fixup_exception takes the address from
 * BadVAddr, so call it before anything else can fault.
 */
int fixup_exception_at(trap_frame* frame, unsigned long fault_address);
int fixup_exception(trap_frame* frame);

/* The assembly routines; __copy_user and __bzero are reached through the
 * inline forms below (their results come back in a2). */
void __copy_user(void);
void __bzero(void);
long __strlen_user_asm(const char* s);
long __strnlen_user_asm(const char* s, long n);
long __strncpy_from_user_asm(char* dst, const char* src, long n);
long __strlen_user_nocheck_asm(const char* s);
long __strnlen_user_nocheck_asm(const char* s, long n);
long __strncpy_from_user_nocheck_asm(char* dst, const char* src, long n);
}

/* The address limit: KERNEL_ADDR_LIMIT (0) lets every address pass,
 * USER_ADDR_LIMIT (all ones) only those below 0x80000000. */
static inline unsigned long get_addr_limit(void)
{
    return current->thread.addr_limit;
}

static inline void set_addr_limit(unsigned long limit)
{
    current->thread.addr_limit = limit;
}

/* Kernel addresses pass the user-memory checks while this lives: for
 * kernel callers of code that takes user names and buffers. */
struct kernel_addr_limit_scope {
    unsigned long saved;
    kernel_addr_limit_scope() : saved(get_addr_limit()) { set_addr_limit(KERNEL_ADDR_LIMIT); }
    ~kernel_addr_limit_scope() { set_addr_limit(saved); }
    kernel_addr_limit_scope(const kernel_addr_limit_scope&) = delete;
    kernel_addr_limit_scope& operator=(const kernel_addr_limit_scope&) = delete;
};

static inline bool __access_ok(unsigned long addr, unsigned long size, unsigned long limit)
{
    return (long)((addr | size | (addr + size)) & limit) >= 0;
}

/* The whole area, its size and its end must lie in user space (unless the
 * kernel limit is set). */
#define access_ok(addr, size) __access_ok((unsigned long)(addr), (unsigned long)(size), get_addr_limit())

/* ---- The machine's accesses: block copy and clear, single values ---- */

template <typename T> struct __ua_plain { using type = T; };
template <typename T> struct __ua_plain<const T> { using type = typename __ua_plain<T>::type; };
template <typename T> struct __ua_plain<volatile T> { using type = typename __ua_plain<T>::type; };
template <typename T> struct __ua_plain<const volatile T> { using type = T; };

#ifdef TAMRO_HOST_TEST
#include <tamro/host_seam.h>

[[nodiscard]] static inline unsigned long __copy_from_user(void* to, const void* from, unsigned long n)
{
    return host_user_copy(to, from, n, 0);
}

[[nodiscard]] static inline unsigned long __copy_to_user(void* to, const void* from, unsigned long n)
{
    return host_user_copy(to, from, n, 1);
}

[[nodiscard]] static inline unsigned long __clear_user(void* to, unsigned long n)
{
    return host_user_clear(to, n);
}

template <typename P> [[nodiscard]] static inline long __ua_get(P& out, const volatile P* ptr)
{
    return host_user_load(&out, ptr, sizeof(P));
}

template <typename P> [[nodiscard]] static inline long __ua_put(typename __ua_plain<P>::type value, volatile P* ptr)
{
    return host_user_store(&value, ptr, sizeof(P));
}
#else
#define __UA_CALL_CLOBBERS \
    "$1", "$2", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", "memory"

/* Copy from user space: the load-fault path needs the source end in a3. */
[[nodiscard]] static inline unsigned long __copy_from_user(void* to, const void* from, unsigned long n)
{
    register unsigned long r_to asm("$4") = (unsigned long)to;
    register unsigned long r_from asm("$5") = (unsigned long)from;
    register unsigned long r_n asm("$6") = n;
    register unsigned long r_end asm("$7") = (unsigned long)from + n;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tjal\t__copy_user\n\tnop\n\t.set pop"
                         : "+r"(r_to), "+r"(r_from), "+r"(r_n), "+r"(r_end)
                         :
                         : __UA_CALL_CLOBBERS);
    return r_n;
}

[[nodiscard]] static inline unsigned long __copy_to_user(void* to, const void* from, unsigned long n)
{
    register unsigned long r_to asm("$4") = (unsigned long)to;
    register unsigned long r_from asm("$5") = (unsigned long)from;
    register unsigned long r_n asm("$6") = n;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tjal\t__copy_user\n\tnop\n\t.set pop"
                         : "+r"(r_to), "+r"(r_from), "+r"(r_n)
                         :
                         : "$7", __UA_CALL_CLOBBERS);
    return r_n;
}

[[nodiscard]] static inline unsigned long __clear_user(void* to, unsigned long n)
{
    register unsigned long r_to asm("$4") = (unsigned long)to;
    register unsigned long r_pat asm("$5") = 0;
    register unsigned long r_n asm("$6") = n;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tjal\t__bzero\n\tnop\n\t.set pop"
                         : "+r"(r_to), "+r"(r_pat), "+r"(r_n)
                         :
                         : "$1", "$2", "$7", "$8", "$9", "$10", "$31", "memory");
    return r_n;
}

/* A load's fix-up: error -EFAULT, the loaded value 0, on after the load. */
#define __UA_LOAD(insn, err, val, addr)                        \
    __asm__ __volatile__("1:\t" insn "\t%1, 0(%2)\n"           \
                         "2:\n"                                \
                         "\t.section .fixup, \"ax\"\n"         \
                         "\t.set push\n\t.set noreorder\n"     \
                         "3:\tli\t%0, " __UA_EFAULT "\n"       \
                         "\tj\t2b\n"                           \
                         "\tmove\t%1, $0\n"                    \
                         "\t.set pop\n"                        \
                         "\t.previous\n" __EX_TABLE("1b", "3b") \
                         : "+r"(err), "=&r"(val)               \
                         : "r"(addr)                           \
                         : "memory")

/* A store's fix-up: error -EFAULT, on after the store. */
#define __UA_STORE(insn, err, val, addr)                       \
    __asm__ __volatile__("1:\t" insn "\t%z1, 0(%2)\n"          \
                         "2:\n"                                \
                         "\t.section .fixup, \"ax\"\n"         \
                         "\t.set push\n\t.set noreorder\n"     \
                         "3:\tj\t2b\n"                         \
                         "\tli\t%0, " __UA_EFAULT "\n"         \
                         "\t.set pop\n"                        \
                         "\t.previous\n" __EX_TABLE("1b", "3b") \
                         : "+r"(err)                           \
                         : "Jr"(val), "r"(addr)                \
                         : "memory")

template <typename P> [[nodiscard]] static inline long __ua_get(P& out, const volatile P* ptr)
{
    using U = typename __ua_plain<P>::type;
    static_assert(sizeof(U) == 1 || sizeof(U) == 2 || sizeof(U) == 4 || sizeof(U) == 8,
                  "get_user takes 1, 2, 4 or 8 bytes");
    long err = 0;
    if constexpr (sizeof(U) == 8) {
        /* Two word loads share one fix-up; both halves become 0. */
        unsigned long lo, hi;
        __asm__ __volatile__("1:\tlw\t%1, 0(%3)\n"
                             "2:\tlw\t%2, 4(%3)\n"
                             "3:\n"
                             "\t.section .fixup, \"ax\"\n"
                             "\t.set push\n\t.set noreorder\n"
                             "4:\tli\t%0, " __UA_EFAULT "\n"
                             "\tmove\t%1, $0\n"
                             "\tj\t3b\n"
                             "\tmove\t%2, $0\n"
                             "\t.set pop\n"
                             "\t.previous\n" __EX_TABLE("1b", "4b") __EX_TABLE("2b", "4b")
                             : "+r"(err), "=&r"(lo), "=&r"(hi)
                             : "r"(ptr)
                             : "memory");
        out = __builtin_bit_cast(U, (u64)lo | ((u64)hi << 32));
    } else if constexpr (sizeof(U) == 4) {
        unsigned long v;
        __UA_LOAD("lw", err, v, ptr);
        out = __builtin_bit_cast(U, (u32)v);
    } else if constexpr (sizeof(U) == 2) {
        unsigned long v;
        __UA_LOAD("lhu", err, v, ptr);
        out = __builtin_bit_cast(U, (u16)v);
    } else {
        unsigned long v;
        __UA_LOAD("lbu", err, v, ptr);
        out = __builtin_bit_cast(U, (u8)v);
    }
    return err;
}

template <typename P> [[nodiscard]] static inline long __ua_put(typename __ua_plain<P>::type value, volatile P* ptr)
{
    using U = typename __ua_plain<P>::type;
    static_assert(sizeof(U) == 1 || sizeof(U) == 2 || sizeof(U) == 4 || sizeof(U) == 8,
                  "put_user takes 1, 2, 4 or 8 bytes");
    long err = 0;
    if constexpr (sizeof(U) == 8) {
        u64 bits = __builtin_bit_cast(u64, value);
        unsigned long lo = (unsigned long)bits, hi = (unsigned long)(bits >> 32);
        __asm__ __volatile__("1:\tsw\t%z1, 0(%3)\n"
                             "2:\tsw\t%z2, 4(%3)\n"
                             "3:\n"
                             "\t.section .fixup, \"ax\"\n"
                             "\t.set push\n\t.set noreorder\n"
                             "4:\tj\t3b\n"
                             "\tli\t%0, " __UA_EFAULT "\n"
                             "\t.set pop\n"
                             "\t.previous\n" __EX_TABLE("1b", "4b") __EX_TABLE("2b", "4b")
                             : "+r"(err)
                             : "Jr"(lo), "Jr"(hi), "r"(ptr)
                             : "memory");
    } else if constexpr (sizeof(U) == 4) {
        __UA_STORE("sw", err, (unsigned long)__builtin_bit_cast(u32, value), ptr);
    } else if constexpr (sizeof(U) == 2) {
        __UA_STORE("sh", err, (unsigned long)__builtin_bit_cast(u16, value), ptr);
    } else {
        __UA_STORE("sb", err, (unsigned long)__builtin_bit_cast(u8, value), ptr);
    }
    return err;
}
#endif /* !TAMRO_HOST_TEST */

/* ---- Block copy and clear ---- */

/* Both ends in user space (the source end serves the load faults). */
#define __copy_in_user(to, from, n) __copy_from_user((to), (from), (n))

/* Returns the bytes not copied: the whole count when the area is refused. */
[[nodiscard]] static inline unsigned long copy_to_user(void* to, const void* from, unsigned long n)
{
    return access_ok(to, n) ? __copy_to_user(to, from, n) : n;
}

[[nodiscard]] static inline unsigned long copy_from_user(void* to, const void* from, unsigned long n)
{
    return access_ok(from, n) ? __copy_from_user(to, from, n) : n;
}

[[nodiscard]] static inline unsigned long clear_user(void* to, unsigned long n)
{
    return access_ok(to, n) ? __clear_user(to, n) : n;
}

/* ---- User strings ---- */

/* Bytes copied without the NUL (n when none within n), or -EFAULT. */
[[nodiscard]] static inline long strncpy_from_user(char* dst, const char* src, long n)
{
    return __strncpy_from_user_asm(dst, src, n);
}

/* Length including the NUL; 0 on a bad address. */
static inline long strlen_user(const char* s)
{
    return __strlen_user_asm(s);
}

/* Length including the NUL, n + 1 when the first n bytes hold none; 0 on a
 * bad address. */
static inline long strnlen_user(const char* s, long n)
{
    return __strnlen_user_asm(s, n);
}

/* ---- Single values: 1, 2, 4 or 8 bytes ---- */

template <typename V, typename P> [[nodiscard]] static inline long __ua_get_into(V& x, const volatile P* ptr)
{
    typename __ua_plain<P>::type v;
    long err = __ua_get(v, (const volatile typename __ua_plain<P>::type*)ptr);
    x = (V)v;
    return err;
}

template <typename V, typename P> [[nodiscard]] static inline long __ua_get_checked(V& x, const volatile P* ptr)
{
    if (!access_ok(ptr, sizeof(P))) {
        x = (V)(typename __ua_plain<P>::type)0;
        return -EFAULT;
    }
    return __ua_get_into(x, ptr);
}

template <typename P> [[nodiscard]] static inline long __ua_put_checked(typename __ua_plain<P>::type value, volatile P* ptr)
{
    if (!access_ok(ptr, sizeof(P)))
        return -EFAULT;
    return __ua_put<P>(value, ptr);
}

/*
 * get_user(x, ptr): x = *ptr; 0, or -EFAULT with x set to 0.
 * put_user(x, ptr): *ptr = x; 0 or -EFAULT.
 * The __ forms skip access_ok, for callers that checked the whole area.
 */
#define get_user(x, ptr) __ua_get_checked((x), (ptr))
#define put_user(x, ptr) __ua_put_checked((x), (ptr))
#define __get_user(x, ptr) __ua_get_into((x), (ptr))
#define __put_user(x, ptr) __ua_put((x), (ptr))

#endif /* __ASSEMBLY__ */
#endif
