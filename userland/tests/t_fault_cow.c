/* After fork each side has its own copy of every private page: data, bss,
 * anonymous pages (one read as the zero page before the fork, one never
 * touched) and the stack. Each side writes after the fork and sees only its
 * own writes; the parent, alone again, then writes in place. */
#include <abi/mman.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define PAGE 4096
static unsigned int data_page[PAGE / 4] = {1, 2, 3};
static unsigned int bss_pages[2 * PAGE / 4] __attribute__((aligned(PAGE)));

static int check_all(unsigned int* p, unsigned int n, unsigned int v)
{
    for (unsigned int i = 0; i < n; i++)
        if (p[i] != v)
            return 0;
    return 1;
}

int main(void)
{
    volatile unsigned int stack_word = 0x5555;
    for (unsigned i = 0; i < PAGE / 4; i++)
        data_page[i] = 0xaaaa0000u + i;
    bss_pages[0] = 7; /* the first bss page written, the second left as it is */
    /* Anonymous memory: one page read before the fork (the zero page), one
     * never touched at all. */
    unsigned int* anon = (unsigned int*)mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(anon != (unsigned int*)-1);
    CHECK_EQ(anon[0], 0);

    int pid = fork();
    if (pid == 0) {
        /* The child sees the parent's values, then writes its own. */
        int bad = 0;
        bad |= data_page[5] != 0xaaaa0005u;
        bad |= bss_pages[0] != 7 || !check_all(bss_pages + PAGE / 4, PAGE / 4, 0);
        bad |= stack_word != 0x5555;
        bad |= anon[0] != 0 || anon[PAGE / 4] != 0;
        anon[0] = 10;
        anon[PAGE / 4] = 11;
        bad |= anon[0] != 10 || anon[PAGE / 4] != 11;
        for (unsigned i = 0; i < PAGE / 4; i++)
            data_page[i] = 0xcccc0000u + i;
        bss_pages[0] = 8;
        bss_pages[PAGE / 4 + 1] = 9;
        stack_word = 0x6666;
        bad |= data_page[5] != 0xcccc0005u || bss_pages[0] != 8 || bss_pages[PAGE / 4 + 1] != 9;
        bad |= stack_word != 0x6666;
        _exit(bad ? 3 : 0);
    }
    CHECK(pid > 0);
    /* The parent writes too, on the other side of the shared pages. */
    data_page[6] = 0xdddd;
    int status = -1;
    CHECK_EQ(waitpid(pid, (long)&status, 0), pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    /* None of the child's writes reached the parent. */
    CHECK_EQ(data_page[5], 0xaaaa0005u);
    CHECK_EQ(data_page[6], 0xdddd);
    CHECK_EQ(bss_pages[0], 7);
    CHECK(check_all(bss_pages + PAGE / 4, PAGE / 4, 0));
    CHECK_EQ(stack_word, 0x5555);
    CHECK(check_all(anon, 2 * PAGE / 4, 0));

    /* Now alone with its pages, the parent writes them in place. */
    for (unsigned i = 0; i < PAGE / 4; i++)
        data_page[i] = i;
    CHECK_EQ(data_page[PAGE / 4 - 1], PAGE / 4 - 1);
    return test_result();
}
