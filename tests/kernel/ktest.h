// The in-kernel test framework of the test image.
//
//   KTEST(name) { KEXPECT_EQ(a, b); ... }
//
// registers a test in the linker section ".ktest"; ktest_run_all() runs them
// all in link order, prints "ktest: NAME ok" or "ktest: NAME FAILED" for
// each, then the closing line "N passed, N failed", and powers the machine
// off. A failed check prints its file, line and values and lets the test go
// on.
#ifndef _KTEST_H
#define _KTEST_H
#include <tamro/compiler.h>

struct ktest_case {
    const char* name;
    void (*fn)(void);
};

extern "C" {
extern const ktest_case __ktest_start[], __ktest_end[];

__noreturn void ktest_run_all(void);
// The test image's start: the suites, or with the boot word "ktest=none"
// only the programs in /bin, after which the boot goes on to init as the
// product's does.
void ktest_start(void);

// Failure reports; each marks the running test failed.
void ktest_fail(const char* file, int line, const char* what);
void ktest_fail_values(const char* file, int line, const char* a_text, const char* op, const char* b_text,
                       unsigned long long a, unsigned long long b);
void ktest_fail_strings(const char* file, int line, const char* a_text, const char* b_text, const char* a,
                        const char* b);
bool ktest_strings_equal(const char* a, const char* b);

// The kernel log: its end as a position, and the text logged since such a
// position, NUL-terminated (at most n - 1 bytes).
unsigned long ktest_log_end(void);
void ktest_log_since(unsigned long pos, char* out, unsigned long n);

// The launcher (user_launcher.cpp): the embedded programs written to /bin,
// and one of them run with arguments (argv[1..], null-terminated) to its
// end or for at most limit_ticks, its output in the log; true when it
// exited 0.
bool install_programs(void);
bool ktest_run_program(const char* name, const char* const* args, long limit_ticks);

// Spins with interrupts on until the next tick has been handled; false
// after two seconds of the processor's counter without one.
bool ktest_next_tick(void);
}

#define KTEST(name)                                                                        \
    static void ktest_fn_##name(void);                                                     \
    static const ktest_case ktest_case_##name __used __section(".ktest") = {#name, ktest_fn_##name}; \
    static void ktest_fn_##name(void)

// A case that runs before all the others, while the machine's memory is as
// the boot left it (what earlier cases keep can split every large block).
#define KTEST_EARLY(name)                                                                  \
    static void ktest_fn_##name(void);                                                     \
    static const ktest_case ktest_case_##name __used __section(".ktest.early") = {#name, ktest_fn_##name}; \
    static void ktest_fn_##name(void)

// Values are compared as written and reported as 64-bit patterns.
#define KEXPECT_OP_(a, op, b)                                                                          \
    do {                                                                                               \
        auto ktest_a_ = (a);                                                                           \
        auto ktest_b_ = (b);                                                                           \
        if (!(ktest_a_ op ktest_b_))                                                                   \
            ktest_fail_values(__FILE__, __LINE__, #a, #op, #b, (unsigned long long)(ktest_a_),          \
                              (unsigned long long)(ktest_b_));                                         \
    } while (0)

#define KEXPECT_EQ(a, b) KEXPECT_OP_(a, ==, b)
#define KEXPECT_NE(a, b) KEXPECT_OP_(a, !=, b)
#define KEXPECT_TRUE(c)                                                \
    do {                                                               \
        if (!(c))                                                      \
            ktest_fail(__FILE__, __LINE__, "expected true: " #c);      \
    } while (0)
#define KEXPECT_STREQ(a, b)                                                   \
    do {                                                                      \
        const char* ktest_sa_ = (a);                                          \
        const char* ktest_sb_ = (b);                                          \
        if (!ktest_strings_equal(ktest_sa_, ktest_sb_))                       \
            ktest_fail_strings(__FILE__, __LINE__, #a, #b, ktest_sa_, ktest_sb_); \
    } while (0)

#endif
