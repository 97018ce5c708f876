// The system-call table: one handler word and one argument count per call
// number, indexed directly by the number as the entry loads it.
#include <tamro/compiler.h>
#include <tamro/syscalls.h>

// The handler words are emitted as assembly so that handlers of any C
// signature can sit in one table without casts; entries 0-3999 are empty.
#define SYSCALL_WORD(nr, name, n, state) "\t.word sys_" #name "\n"
__asm__("\t.pushsection .rodata\n"
        "\t.globl syscall_handlers\n"
        "\t.type syscall_handlers, @object\n"
        "\t.align 2\n"
        "syscall_handlers:\n"
        "\t.space 16000\n" SYSCALL_TABLE(SYSCALL_WORD) "\t.size syscall_handlers, 16876\n"
        "\t.popsection\n");
static_assert(NR_SYSCALL_BASE * 4 == 16000 && NR_SYSCALL_LIMIT * 4 == 16876);

namespace syscall_rows {
struct row {
    int nr;
    int nargs;
};
#define SYSCALL_ROW(nr, name, n, state) row{nr, n},
constexpr row rows[] = {SYSCALL_TABLE(SYSCALL_ROW)};
constexpr unsigned nrows = ARRAY_SIZE(rows);

constexpr bool contiguous()
{
    for (unsigned i = 0; i < nrows; i++)
        if (rows[i].nr != NR_SYSCALL_BASE + int(i) || rows[i].nargs < 0 || rows[i].nargs > 6)
            return false;
    return true;
}
static_assert(nrows == NR_SYSCALLS, "219 rows");
static_assert(contiguous(), "rows 4000..4218 in order, 0-6 arguments each");

struct count_table {
    unsigned char n[NR_SYSCALL_LIMIT];
};
constexpr count_table make_counts()
{
    count_table t{};
    for (const row& r : rows)
        t.n[r.nr] = (unsigned char)r.nargs;
    return t;
}
constexpr count_table counts = make_counts();

constexpr int with_stack_args()
{
    int k = 0;
    for (const row& r : rows)
        k += r.nargs >= 5;
    return k;
}
static_assert(with_stack_args() == 15, "15 calls take arguments from the user stack");
static_assert(counts.n[4090] == 6 && counts.n[4021] == 5 && counts.n[4056] == 2 && counts.n[4218] == 3 &&
              counts.n[3999] == 0 && counts.n[0] == 0);
} // namespace syscall_rows

// The entry reads the counts as a plain byte array under this name.
extern "C" __attribute__((used, aligned(4))) const syscall_rows::count_table syscall_arg_counts_bytes =
    syscall_rows::counts;
__asm__("\t.globl syscall_arg_counts\n\t.set syscall_arg_counts, syscall_arg_counts_bytes\n");
static_assert(sizeof(syscall_rows::count_table) == NR_SYSCALL_LIMIT);

extern "C" {
long kernel_call_error;
}
