/* Helpers of the t_* test programs, which the test image's launcher runs.
 *
 * A program passes by exiting with status 0. One that must die by a signal
 * announces it first with expect_signal(N), which prints the line
 * "expect signal N" on fd 1; it then passes only by dying of signal N.
 * CHECK failures print "FAIL file:line: text" and make test_exit() (or
 * returning test_result() from main) fail the program. */
#ifndef TAMRO_TEST_H
#define TAMRO_TEST_H
#include <tamro_user.h>

extern int test_failures;

void test_fail(const char* file, int line, const char* what);
void test_fail_values(const char* file, int line, const char* what, long a, long b);

#define CHECK(c)                                         \
    do {                                                 \
        if (!(c))                                        \
            test_fail(__FILE__, __LINE__, #c);           \
    } while (0)

/* Reports both values (as signed decimal and hex) when they differ. */
#define CHECK_EQ(a, b)                                                        \
    do {                                                                      \
        long check_a_ = (long)(a), check_b_ = (long)(b);                      \
        if (check_a_ != check_b_)                                             \
            test_fail_values(__FILE__, __LINE__, #a " == " #b, check_a_, check_b_); \
    } while (0)

static inline int test_result(void) { return test_failures ? 1 : 0; }
void test_exit(void) __attribute__((noreturn));

/* The next end of this program is death by signal sig. */
void expect_signal(int sig);

/* With the stack pointer at new_sp: kill(pid, sig) and then two getpid
 * calls (where a pending signal is delivered), or a load from address 0
 * and a getpid call; the old stack pointer comes back if the task lives. */
void kill_on_stack(unsigned long new_sp, long pid, long sig);
void fault_on_stack(unsigned long new_sp);

/* Runs fn in a child that gives up root for uid 1000, gid 100; the child's
 * failures count in the caller as one. */
void run_as_user(void (*fn)(void));

/* A FAT12 volume of 1024 sectors written from the descriptor's position:
 * 1 KB clusters (two sectors), 80 root entries, the data on whole 1 KB
 * blocks. */
void make_fat12_volume(long fd);

/* Such a volume made on RAM disk minor through a new node and mounted
 * "vfat" at dir (made here) with the options (or none); the device's
 * descriptor. fat12_ram_release unmounts it, removes dir, gives the RAM
 * disk's memory back and removes the node. */
long fat12_ram_mount(const char* node, int minor, const char* dir, const char* options);
void fat12_ram_release(long dev, const char* node, const char* dir);

/* Test image only: emulated instructions executed so far, modulo 2^30
 * (read through the launcher's output hook; see TEST_CLOCK_FD). */
#define TEST_CLOCK_FD 1000
unsigned long test_clock(void);
/* Instructions since start, less the clock's own cost (test_clock_cost:
 * what a read adds between two counts, measured once before the first). */
unsigned long test_clock_since(unsigned long start);
unsigned long test_clock_cost(void);

/* Fds 1 and 2 are the launcher's output: opens the root until both are
 * taken, so that descriptors made later land above them. */
void test_keep_low_fds(void);

/* The fewest instructions of rounds round trips of size bytes: a write of
 * out to wfd, then a read of them into in from rfd. */
unsigned long test_best_write_read(int wfd, int rfd, const void* out, void* in, long size, int rounds);

/* The port socket s is bound to (host order), or -1. */
int test_local_port(long s);
/* 127.0.0.1/8 on "lo" through an IPv4 socket (the same address again
 * changes nothing). */
void test_lo_address(void);

#endif
