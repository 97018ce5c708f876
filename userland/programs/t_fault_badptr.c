/* Bad pointers handed to system calls: the kernel's copy routines fault,
 * resume at their fix-ups, and the call fails with EFAULT (-14 from the
 * kernel); the program is not signalled and goes on. */
#include <abi/mman.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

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
