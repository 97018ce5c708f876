// The system-call table: its shape, and the user library built from it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Only the table itself: the declarations after it need the kernel's records.
#define __ASSEMBLY__
#include <tamro/syscalls.h>
#undef __ASSEMBLY__

namespace {
// One line of the system-call table; handler is the function's name as text, so the tests can
// compare names without linking any handler.
struct Row {
    int nr;
    std::string handler;
    int nargs;
};

// Expands SYSCALL_TABLE with a row macro that appends to a vector, so rows come back in the order
// the table lists them. The tests rely on that order when they compare a row's index with its
// number.
std::vector<Row> table()
{
    std::vector<Row> rows;
#define KSYSCALL_ROW(nr, name, n) rows.push_back({nr, #name, n});
    SYSCALL_TABLE(KSYSCALL_ROW)
    return rows;
}

bool answers_enosys(const std::string& h)
{
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: a
    // name that has "sys_nosys_" further in does not count.
    return h == "sys_not_implemented" || h.rfind("sys_nosys_", 0) == 0;
}

// Finds the source root by cutting this file's own path at "/tests/host/", so the path the
// compiler was given must contain that part. A file that can't be opened gives an empty string
// rather than an error, so callers have to check for it.
std::string slurp(const std::string& rel)
{
    std::string here = __FILE__;
    std::string root = here.substr(0, here.rfind("/tests/host/"));
    std::ifstream in(root + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
} // namespace

TEST(SyscallTable, RowsArgumentCountsAndEnosysRows)
{
    auto rows = table();
    ASSERT_EQ(rows.size(), 219u);
    std::set<int> stack_rows, enosys_rows;
    for (size_t i = 0; i < rows.size(); i++) {
        // Numbers must run from 4000 without gaps or repeats, so that number minus 4000 is the
        // row's index: row 21 is call 4021.
        EXPECT_EQ(rows[i].nr, 4000 + int(i));
        EXPECT_GE(rows[i].nargs, 0);
        EXPECT_LE(rows[i].nargs, 6);
        // Under the MIPS o32 convention four arguments travel in registers, and from the fifth on
        // they lie on the user's stack. The exact set is pinned below, so changing an argument
        // count across that border fails here.
        if (rows[i].nargs >= 5)
            stack_rows.insert(rows[i].nr);
        if (answers_enosys(rows[i].handler))
            enosys_rows.insert(rows[i].nr);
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
    // A repeated sys_nosys_ name fails as well; only sys_not_implemented may fill several rows.
    for (auto& [h, n] : uses)
        if (n > 1)
            EXPECT_EQ(h, "sys_not_implemented");
}

// Every real call has a user stub and a SYS_ number that agree with the
// table, and nothing else does.
TEST(SyscallTable, UserLibraryMatchesTable)
{
    std::string header = slurp("userland/include/tamro_syscalls.h");
    std::string stubs = slurp("userland/lib/syscalls.S");
    ASSERT_FALSE(header.empty());
    ASSERT_FALSE(stubs.empty());

    std::map<std::string, int> numbers, stub_numbers;
    std::regex def(R"(#define SYS_(\w+) (\d+))");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), def); it != std::sregex_iterator(); ++it)
        numbers[(*it)[1]] = std::stoi((*it)[2]);
    // Two forms of stub are recognised: a STUB line with name and number (groups 1 and 2), and a
    // label written out by hand whose next line loads the number into $2, perhaps after a local
    // label 1: (groups 3 and 4). A stub laid out differently is not seen and is reported as
    // lacking.
    std::regex stub(R"(\n(?:\tSTUB\t(\w+), (\d+)|(\w+):\n(?:1:)?\tli\t\$2, (\d+)))");
    for (auto it = std::sregex_iterator(stubs.begin(), stubs.end(), stub); it != std::sregex_iterator(); ++it) {
        auto& m = *it;
        if (m[1].matched)
            stub_numbers[m[1]] = std::stoi(m[2]);
        else
            stub_numbers[m[3]] = std::stoi(m[4]);
    }

    std::map<std::string, int> expect;
    // Dropping the four characters of "sys_" turns a handler such as sys_kill into the user's name
    // kill.
    for (auto& r : table())
        if (!answers_enosys(r.handler))
            expect[r.handler.substr(4)] = r.nr;
    // Comparing whole maps catches a missing call, an extra one and a wrong number alike.
    EXPECT_EQ(numbers, expect);
    // read and write come from basic.c.
    expect.erase("read");
    expect.erase("write");
    EXPECT_EQ(stub_numbers, expect);
}
