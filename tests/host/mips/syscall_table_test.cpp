// The system-call table: its shape.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <abi/syscalls.h>

namespace {
// Expands the system-call table into rows of number, handler name, argument count and state, then
// checks numbering, ranges and which handlers answer ENOSYS. The names are compared as text, so no
// handler is called or linked.
struct Row {
    int nr;
    std::string handler;
    int nargs;
    std::string state;
};

std::vector<Row> table()
{
    std::vector<Row> rows;
// The # operator turns the name and state into strings, and the adjacent literals join to form the
// sys_ name.
#define KSYSCALL_ROW(nr, name, n, state) rows.push_back({nr, "sys_" #name, n, #state});
    SYSCALL_TABLE(KSYSCALL_ROW)
    return rows;
}

bool answers_enosys(const std::string& h)
{
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    return h == "sys_not_implemented" || h.rfind("sys_nosys_", 0) == 0;
}
} // namespace

TEST(SyscallTable, RowsArgumentCountsAndEnosysRows)
{
    auto rows = table();
    ASSERT_EQ(rows.size(), 219u);
    std::set<int> stack_rows, enosys_rows;
    for (size_t i = 0; i < rows.size(); i++) {
        // Numbers must have no gaps or swaps: row 17 has to be 4017.
        EXPECT_EQ(rows[i].nr, 4000 + int(i));
        EXPECT_GE(rows[i].nargs, 0);
        EXPECT_LE(rows[i].nargs, 6);
        // The o32 convention passes four arguments in registers, so a fifth comes from the stack.
        if (rows[i].nargs >= 5)
            stack_rows.insert(rows[i].nr);
        if (answers_enosys(rows[i].handler))
            enosys_rows.insert(rows[i].nr);
        // Exactly the ENOSYS handlers are marked nosys.
        EXPECT_EQ(rows[i].state == "nosys", answers_enosys(rows[i].handler)) << rows[i].handler;
        EXPECT_TRUE(rows[i].state == "real" || rows[i].state == "standin" || rows[i].state == "nosys");
    }
    EXPECT_EQ(stack_rows, (std::set<int>{4021, 4090, 4117, 4128, 4140, 4142, 4173, 4176, 4180, 4181, 4187, 4192,
                                         4200, 4201, 4210}));
    EXPECT_EQ(enosys_rows,
              (std::set<int>{4017, 4029, 4031, 4032, 4035, 4044, 4048, 4053, 4056, 4058, 4082, 4098, 4112, 4123,
                             4137, 4150, 4208, 4209, 4051, 4101, 4110, 4113, 4131, 4148}));
    // Handlers that appear twice are only the ENOSYS ones.
    std::map<std::string, int> uses;
    for (auto& r : rows)
        uses[r.handler]++;
    for (auto& [h, n] : uses)
        if (n > 1)
            EXPECT_EQ(h, "sys_not_implemented");
}
