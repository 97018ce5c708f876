/* Reporting of the t_* test programs. */
#include <abi/wait.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

int test_failures;

void test_fail(const char* file, int line, const char* what)
{
    test_failures++;
    printf("FAIL %s:%d: %s\n", file, line, what);
}

void test_fail_values(const char* file, int line, const char* what, long a, long b)
{
    test_failures++;
    printf("FAIL %s:%d: %s: %ld (0x%lx) and %ld (0x%lx)\n", file, line, what, a, a, b, b);
}

void test_exit(void)
{
    _exit(test_result());
}

void expect_signal(int sig)
{
    printf("expect signal %d\n", sig);
}

unsigned long test_clock(void)
{
    return (unsigned long)__syscall(4004, TEST_CLOCK_FD, 0, 0, 0, 0, 0);
}

void run_as_user(void (*fn)(void))
{
    int pid = fork();
    if (pid == 0) {
        if (setgid(100) != 0 || setuid(1000) != 0)
            _exit(2);
        test_failures = 0;
        fn();
        _exit(test_failures ? 1 : 0);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, (long)&status, 0), pid);
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);
}
