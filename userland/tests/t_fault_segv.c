/* Accesses a program may not make: SIGSEGV with code 1 where nothing is
 * mapped and code 2 where the mapping forbids the access, and the fault
 * address in the information record. The handler steps
 * over the faulting instruction, so the program goes on. */
#include <abi/mman.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define FIXED_ANON (MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS)

static volatile int faults;
static siginfo_t last;

static void on_segv(int sig, siginfo_t* info, struct user_context* uc)
{
    faults++;
    last = *info;
    uc->uc_mcontext.sc_pc += 4; /* the access is never in a delay slot here */
}

/* One load or store, alone, so that skipping it skips nothing else. */
static unsigned long load_at(unsigned long a)
{
    unsigned long v = 0x1111;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tlw %0, 0(%1)\n\tnop\n\t.set pop"
                         : "+r"(v)
                         : "r"(a)
                         : "memory");
    return v;
}

static void store_at(unsigned long a, unsigned long v)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tsw %1, 0(%0)\n\tnop\n\t.set pop"
                         :
                         : "r"(a), "r"(v)
                         : "memory");
}

int main(void)
{
    CHECK_EQ(set_handler(SIGSEGV, (void*)on_segv, SA_SIGINFO), 0);
    const long page = 4096;
    const long none = 0x51000000, ro = 0x51010000, made_ro = 0x51020000;
    CHECK_EQ(mmap(none, page, PROT_NONE, FIXED_ANON, -1, 0), none);
    CHECK_EQ(mmap(ro, page, PROT_READ, FIXED_ANON, -1, 0), ro);
    /* Written while writable, then made read-only. */
    CHECK_EQ(mmap(made_ro, page, PROT_READ | PROT_WRITE, FIXED_ANON, -1, 0), made_ro);
    *(volatile unsigned long*)(made_ro + 8) = 0x3333;
    CHECK_EQ(mprotect(made_ro, page, PROT_READ), 0);

    static const struct {
        const char* what;
        int store;
        unsigned long address;
        int code;
    } cases[] = {
        {"load, nothing mapped", 0, 0x40000010, SEGV_MAPERR},
        {"store, nothing mapped", 1, 0x40000020, SEGV_MAPERR},
        {"load of page 0", 0, 0x4, SEGV_MAPERR},
        {"load, no-access mapping", 0, 0x51000008, SEGV_ACCERR},
        {"store, read-only mapping", 1, 0x51010004, SEGV_ACCERR},
        {"store to a page made read-only", 1, 0x51020008, SEGV_ACCERR},
        {"load just below the stack, beyond the stack limit", 0, 0x7f700000, SEGV_MAPERR},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        unsigned long a = cases[i].address;
        int before = faults;
        unsigned long v = 0x1111;
        if (cases[i].store)
            store_at(a, 0x2222);
        else
            v = load_at(a);
        if (faults != before + 1 || last.si_signo != SIGSEGV || last.si_code != cases[i].code ||
            (unsigned long)last.si_pid != a) {
            printf("FAIL %s: %d faults, signal %d code %d address %lx, expected code %d at %lx\n", cases[i].what,
                   faults - before, last.si_signo, last.si_code, (unsigned long)last.si_pid, cases[i].code, a);
            test_failures++;
        }
        if (!cases[i].store)
            CHECK_EQ(v, 0x1111); /* the load never happened */
    }
    /* The read-only mappings read as before. */
    CHECK_EQ(load_at(ro + 4), 0);
    CHECK_EQ(load_at(made_ro + 8), 0x3333);
    CHECK_EQ(faults, (int)(sizeof cases / sizeof cases[0]));
    return test_result();
}
