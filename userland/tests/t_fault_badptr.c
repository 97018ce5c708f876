/* Bad pointers handed to system calls: the kernel's copy routines fault,
 * resume at their fix-ups, and the call fails with EFAULT (-14 from the
 * kernel); the program is not signalled and goes on. A buffer outside user
 * space is refused before the file sees it, even by a file that would not
 * touch it. */
#include <abi/mman.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))

static char data_word[8] = "ok\n";

int main(void)
{
    static const struct {
        const char* what;
        unsigned long address;
    } bad[] = {
        {"null", 0},
        {"unmapped", 0x40000000},
        {"kernel", 0x80001000},
        {"runs past the user range", 0x7ffffffc},
    };
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        errno = 0;
        long r = write(1, (const void*)bad[i].address, 8);
        if (r != -1 || errno != EFAULT)
            printf("FAIL write from %s pointer: %ld errno %d\n", bad[i].what, r, errno), test_failures++;

        errno = 0;
        r = sigpending((long)bad[i].address);
        if (r != -1 || errno != EFAULT)
            printf("FAIL sigpending to %s pointer: %ld errno %d\n", bad[i].what, r, errno), test_failures++;

        /* Still alive and well: ordinary calls work. */
        CHECK_EQ(write(1, data_word, 3), 3);
    }

    /* A file that would not touch the buffer (null) still refuses one
     * outside user space, and a write count the result cannot carry. */
    CHECK_EQ(mknod(P("/badptr_null"), S_IFCHR | 0666, (1 << 8) | 3), 0);
    long null = open(P("/badptr_null"), O_RDWR, 0);
    CHECK(null >= 0);
    static const unsigned long outside[] = {0x80000000, 0x80001000, 0xc0000000, 0xfffff000};
    for (unsigned i = 0; i < sizeof outside / sizeof outside[0]; i++) {
        long a = (long)outside[i];
        struct iovec_rec {
            unsigned long base, len;
        } v[2] = {{(unsigned long)data_word, 2}, {(unsigned long)a, 16}};
        long rv[6];
        errno = 0, rv[0] = write(null, (const void*)a, 16);
        CHECK_EQ(errno, EFAULT);
        errno = 0, rv[1] = read(null, (void*)a, 16);
        CHECK_EQ(errno, EFAULT);
        errno = 0, rv[2] = pwrite(null, a, 16, 0, 0, 0);
        CHECK_EQ(errno, EFAULT);
        errno = 0, rv[3] = pread(null, a, 16, 0, 0, 0);
        CHECK_EQ(errno, EFAULT);
        errno = 0, rv[4] = writev(null, P(v), 2);
        CHECK_EQ(errno, EFAULT);
        errno = 0, rv[5] = readv(null, P(v), 2);
        CHECK_EQ(errno, EFAULT);
        for (int k = 0; k < 6; k++)
            CHECK_EQ(rv[k], -1);
    }
    errno = 0;
    CHECK_EQ(write(null, data_word, 0xffffffff), -1);
    CHECK_EQ(errno, EINVAL);
    errno = 0;
    CHECK_EQ(pwrite(null, P(data_word), 0x80000000, 0, 0, 0), -1);
    CHECK_EQ(errno, EINVAL);
    struct iovec_rec {
        unsigned long base, len;
    } wide[2] = {{(unsigned long)data_word, 0x7fffffff}, {(unsigned long)data_word, 2}};
    errno = 0;
    CHECK_EQ(writev(null, P(wide), 2), -1);
    CHECK_EQ(errno, EINVAL);
    close_fd(null);
    unlink(P("/badptr_null"));

    /* The raw result the kernel hands back is -14. */
    long raw, err;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "li $4, 1\n\tli $5, 0x40000000\n\tli $6, 4\n\t"
                         "li $2, " TAMRO_STR(SYS_write) "\n\tsyscall\n\t"
                         "move %0, $2\n\tmove %1, $7\n\t.set pop"
                         : "=r"(raw), "=r"(err)
                         :
                         : "$2", "$3", "$4", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14",
                           "$15", "$24", "$25", "$31", "memory");
    CHECK_EQ(err, 1);   /* the error flag */
    CHECK_EQ(raw, 14);  /* as a positive number with the flag set */

    /* A record that starts in mapped memory and runs into a hole: the part
     * before the hole is written, the call still fails. */
    const long page = 4096, at = 0x50000000;
    CHECK_EQ(mmap(at, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0), at);
    sigset_t* edge = (sigset_t*)(at + page - 8);
    errno = 0;
    CHECK_EQ(rt_sigpending((long)edge, sizeof(sigset_t)), -1);
    CHECK_EQ(errno, EFAULT);
    CHECK_EQ(write(1, data_word, 3), 3);
    return test_result();
}
