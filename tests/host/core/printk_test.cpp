// The kernel log (printk, the ring, consoles, "console=", "panic=", the log
// system call and panic) on the seam: delays are counted, and the two ways
// panic ends (restart, or halting with interrupts on) come back into the
// test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <abi/errno.h>

#include "seam/seam.h"

#include "host_names.h"

#include <asm/uaccess.h>
#include <tamro/board.h>
#include <tamro/capability.h>
#include <tamro/console.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/notifier.h>
#include <tamro/sched.h>
#include <tamro/syscalls.h>

#include "printk_internals.h"

// ---- Fakes of what the log code calls elsewhere in the kernel ----------------

namespace {

// The two ways panic ends: restarting the machine, or halting with
// interrupts enabled (the only place the log code enables them outright).
struct restarted {};
struct halted {};
// Set only inside run_panic. The interrupt-enable hook throws while this is true, so interrupts
// that a test or the log code turns back on at other times do not end the test.
bool kp_panicking;

int kp_syncs;
bool kp_has_cap = true;
int kp_wakeups;
// What happens while a reader sleeps: something is logged, or a signal comes.
std::function<void()> kp_while_asleep;
int kp_sleeps;

} // namespace

extern "C" {
// The log code links against these two counters. A test makes one of them non-zero to have panic
// believe it runs inside an interrupt or a bottom half.
unsigned int local_irq_count;
unsigned int local_bh_count;

// Throwing is the way out of panic here: the exception unwinds to run_panic, which reports it as
// 1.
void machine_restart(char*)
{
    throw restarted{};
}

long sys_sync(void)
{
    kp_syncs++;
    return 0;
}

// Grants CAP_SYS_ADMIN alone, so a log call that asked for some other capability would be refused
// even with kp_has_cap set.
bool capable(int cap)
{
    return kp_has_cap && cap == CAP_SYS_ADMIN;
}

// Counts a wake-up only if it is for the log readers and has mode 0x21. One with another mode or
// queue leaves the count short and shows up in the test that expects an exact number.
void __wake_up(wait_queue_head* head, unsigned int mode)
{
    if (head == &log_readers && mode == 0x21)
        kp_wakeups++;
}

// Nothing blocks here. The hook runs in place of the sleep and the function then returns, so the
// reader looks at the log and at its pending signal again as if it had been woken.
void interruptible_sleep_on(wait_queue_head* head)
{
    ASSERT_EQ(head, &log_readers);
    ASSERT_FALSE(seam::irqs_on()) << "the log test and the sleep must not let a wake-up slip through";
    // The count goes up first, even with no hook set. Ten sleeps may run the hook; the eleventh
    // raises a signal instead, so a hook that never logs anything cannot keep the reader looping
    // for ever.
    if (++kp_sleeps > 10 || !kp_while_asleep)
        current->sigpending = 1; // a reader nobody wakes: end it
    else
        kp_while_asleep();
}
}

// ---- Test fixtures ----------------------------------------------------------

namespace {

// A console that records what the log code does to it. The callbacks receive just the console
// pointer and find the recorder through owner(). The object must outlive its time on console_list,
// which links to con directly; SetUp empties that list before the next test.
struct TestConsole {
    // Must stay the first member: owner() casts a pointer to it straight to the TestConsole around
    // it.
    console con{};
    std::vector<std::string> pieces;
    // Writes that arrived with interrupts on; a test expects this to stay 0.
    int writes_irq_on = 0;
    int unblanks = 0;
    int setup_result = 0;
    std::vector<std::string> setup_options;

    TestConsole(const char* name, int index, int flags, bool with_setup = false)
    {
        // Stops one byte short of the array. The record starts zeroed, so the name keeps its
        // terminator even when it is cut.
        for (size_t i = 0; i + 1 < sizeof con.name && name[i]; i++)
            con.name[i] = name[i];
        con.index = (s16)index;
        con.flags = (s16)flags;
        // The callbacks are plain function pointers, so these lambdas can capture nothing and have
        // to reach their state through owner().
        con.write = [](console* c, const char* text, unsigned len) {
            TestConsole* t = owner(c);
            // Copied by length, not up to a terminator, into a string of its own, so each call
            // stays a separate piece and a later write cannot change it.
            t->pieces.emplace_back(text, len);
            if (seam::irqs_on())
                t->writes_irq_on++;
        };
        con.unblank = [](console* c) { owner(c)->unblanks++; };
        // Without with_setup the pointer stays null, which covers registration of a console that
        // has no setup step.
        if (with_setup)
            con.setup = [](console* c, char* options) {
                owner(c)->setup_options.emplace_back(options ? options : "(null)");
                return owner(c)->setup_result;
            };
    }
    static TestConsole* owner(console* c) { return reinterpret_cast<TestConsole*>(c); }
    std::string text() const
    {
        std::string s;
        for (auto& p : pieces)
            s += p;
        return s;
    }
};

// Reads the unread bytes in order. log_oldest is a running position, not an index, and may exceed
// the ring's size; the mask folds each position into the ring.
std::string log_contents()
{
    std::string s;
    for (unsigned long i = 0; i < log_count; i++)
        s += log_buf[(log_oldest + i) & LOG_BUF_MASK];
    return s;
}

// Walks the list from its head, so the result shows order too: the preferred console is expected
// first. A console named tty with unit 0 reads "tty0".
std::vector<std::string> list_names()
{
    std::vector<std::string> v;
    for (console* c = console_list; c; c = c->next)
        v.push_back(std::string(c->name) + std::to_string(c->index));
    return v;
}

class Printk : public ::testing::Test {
protected:
    task_struct task{};

    // Tests that loop over cases call this again for each case, so everything a case can change in
    // the log code must be put back here and not left to the fixture's constructor.
    void SetUp() override
    {
        seam::reset();
        std::memset(log_buf, 0, sizeof log_buf);
        log_oldest = log_count = log_readable = 0;
        // The last message of an earlier test may have ended without a newline. The next printk
        // would then continue that line and get no level prefix.
        kp_start_line();
        console_loglevel = 7;
        default_msg_level = 4;
        min_console_level = 1;
        default_console_level = 7;
        console_list = nullptr;
        std::memset(console_selections, 0, sizeof console_selections);
        preferred_selection = -1;
        panic_reboot_delay = 0;
        panic_notifier_list = nullptr;
        local_irq_count = local_bh_count = 0;
        kp_syncs = 0;
        kp_has_cap = true;
        kp_wakeups = 0;
        kp_sleeps = 0;
        kp_while_asleep = nullptr;
        // Any pid but 0 will do: panic takes pid 0 for the idle task and then skips the sync.
        task.pid = 1;
        seam::current_task = &task;
        seam::on_irq_enable = [] {
            if (kp_panicking)
                throw halted{};
        };
    }

    // The boot line is writable: "console=" cuts its options off in place.
    void option(int (*handler)(char*), const char* value)
    {
        words.emplace_back(value, value + std::strlen(value) + 1);
        handler(words.back().data());
    }

    // 1: panic restarted the machine; 2: it halted with interrupts enabled.
    int run_panic(const char* message)
    {
        // Stays 0 if panic comes back by returning, which neither expected result matches.
        int how = 0;
        kp_panicking = true;
        try {
            panic("%s", message);
        } catch (const restarted&) {
            how = 1;
        } catch (const halted&) {
            how = 2;
        }
        kp_panicking = false;
        return how;
    }

    // Owns the option texts for the whole test, because a selection's options pointer is read
    // again after the handler has returned. When the outer vector grows, the inner ones are moved
    // and keep their buffers, so earlier pointers remain good.
    std::vector<std::vector<char>> words;
};

// ---- printk and the ring ----------------------------------------------------

TEST_F(Printk, OpenLineKeepsItsLevelAndLeavesALaterPrefixAlone)
{
    TestConsole tty("tty", -1, 0);
    register_console(&tty.con);

    // The result counts the caller's characters. The "<4>" that printk puts in the log is not
    // included, while a prefix inside the message is: "<3>def\n" gives 7.
    EXPECT_EQ(printk("abc"), 3);
    EXPECT_EQ(printk("<3>def\n"), 7);

    EXPECT_EQ(log_contents(), "<4>abc<3>def\n");
    EXPECT_EQ(tty.pieces, (std::vector<std::string>{"abc", "<3>def\n"}));

    // Both pieces went out at level 4: at console level 4 neither does.
    console_loglevel = 4;
    kp_start_line();
    printk("abc");
    printk("<3>def\n");
    EXPECT_EQ(tty.pieces.size(), 2u);
    EXPECT_EQ(tty.writes_irq_on, 0);
    EXPECT_EQ(seam::irqs_on(), 1u);
    // Four printk calls, four wake-ups: readers are woken even for the two messages the console
    // level held back.
    EXPECT_EQ(kp_wakeups, 4);
}

TEST_F(Printk, EveryLineGetsAPrefixInTheLogButNotOnTheConsole)
{
    TestConsole tty("tty", -1, 0);
    register_console(&tty.con);

    printk("<6>one\ntwo\n<2>three\n");

    // The level is chosen anew for each line. "two" has no prefix of its own and gets
    // default_msg_level, 4, not the 6 of the line before it.
    EXPECT_EQ(log_contents(), "<6>one\n<4>two\n<2>three\n");
    EXPECT_EQ(tty.pieces, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
    EXPECT_EQ(log_readable, log_count);
}

TEST_F(Printk, ConsoleLevelOneLetsOnlyLevelZeroThrough)
{
    TestConsole tty("tty", -1, 0);
    register_console(&tty.con);

    // Switching the console off sets its level to min_console_level, 1. A message is shown when
    // its level is below the console's, so 0 still passes and 1 does not. The log itself takes all
    // three messages.
    ASSERT_EQ(syslog_control(SYSLOG_CONSOLE_OFF, nullptr, 0), 0);
    EXPECT_EQ(console_loglevel, 1);
    printk("<0>zero\n");
    printk("<1>one\n");
    printk("plain\n");
    EXPECT_EQ(tty.text(), "zero\n");
    EXPECT_EQ(log_contents(), "<0>zero\n<1>one\n<4>plain\n");

    ASSERT_EQ(syslog_control(SYSLOG_CONSOLE_ON, nullptr, 0), 0);
    EXPECT_EQ(console_loglevel, 7);
    // The lines held back while the console was off are not shown afterwards; just this new one
    // reaches it.
    printk("plain\n");
    EXPECT_EQ(tty.text(), "zero\nplain\n");
}

TEST_F(Printk, ConsoleLevelRequestTakesOneToEight)
{
    // With a minimum of 3 a request for 1 is accepted, yet the level becomes 3. Requests outside 1
    // to 8 are refused and leave the level at 7.
    min_console_level = 3;
    struct {
        int len;
        int result;
        int level;
    } cases[] = {{0, -EINVAL, 7}, {9, -EINVAL, 7}, {-1, -EINVAL, 7}, {1, 0, 3}, {5, 0, 5}, {8, 0, 8}};
    for (auto& c : cases) {
        console_loglevel = 7;
        EXPECT_EQ(syslog_control(SYSLOG_CONSOLE_LEVEL, nullptr, c.len), c.result) << c.len;
        EXPECT_EQ(console_loglevel, c.level) << c.len;
    }
}

TEST_F(Printk, MessageLongerThanTheLineBufferIsCut)
{
    // The newline sits beyond the cut, so it is lost with the END. The return value and the log
    // both show PRINTK_TEXT_MAX characters, the prefix not counted.
    std::string big(3000, 'x');
    big += "END\n";
    EXPECT_EQ(printk("%s", big.c_str()), PRINTK_TEXT_MAX);
    EXPECT_EQ(log_contents(), "<4>" + std::string(PRINTK_TEXT_MAX, 'x'));
    EXPECT_EQ(kp_line_buffer()[PRINTK_BUF_LEN - 1], '\0');
}

// Messages that carry their own prefixes, so the log is exactly their text.
std::string fill_log(size_t total)
{
    std::string all;
    for (int n = 0; all.size() < total; n++) {
        // The lines differ in length, by 0 to 49 letters, and in number, so a ring read from the
        // wrong place does not compare equal by chance.
        std::string s = "<5>line " + std::to_string(n) + " " +
                        std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ").substr(0, n % 50) + "\n";
        // The last message is trimmed so that the total comes out exact. Its prefix takes 3 bytes
        // and filler the rest: with 40 bytes left it is "<5>" and 37 z's, without a newline.
        if (all.size() + s.size() > total)
            s = "<5>" + std::string(total - all.size() - 3, 'z');
        printk("%s", s.c_str());
        all += s;
    }
    return all;
}

TEST_F(Printk, FullRingKeepsTheNewestBytesAndReadAllStartsAtTheOldestKept)
{
    std::string all = fill_log(20000);
    ASSERT_EQ(all.size(), 20000u);
    EXPECT_EQ(log_count, (unsigned long)LOG_BUF_LEN);
    EXPECT_EQ(log_oldest, 20000ul - LOG_BUF_LEN);
    // Unlike log_count, this counter is not held to the ring's size; it has counted all 20000
    // bytes, and read-all still returns no more than the ring holds.
    EXPECT_EQ(log_readable, 20000ul);

    // The filler shows where the copy ended: the byte just after LOG_BUF_LEN must still be '#'.
    std::vector<char> buf(20000, '#');
    ASSERT_EQ(syslog_control(SYSLOG_READ_ALL, buf.data(), (int)buf.size()), LOG_BUF_LEN);
    EXPECT_EQ(std::string(buf.data(), LOG_BUF_LEN), all.substr(20000 - LOG_BUF_LEN));
    EXPECT_EQ(buf[LOG_BUF_LEN], '#');
    // No byte may be stored to the user buffer while interrupts are off, so the log code has to
    // let them on again around each store.
    EXPECT_EQ(seam::user.stores_irqs_off, 0);

    // A shorter request gets the newest bytes; read-all consumes nothing.
    ASSERT_EQ(syslog_control(SYSLOG_READ_ALL, buf.data(), 10), 10);
    EXPECT_EQ(std::string(buf.data(), 10), all.substr(20000 - 10));
    EXPECT_EQ(log_count, (unsigned long)LOG_BUF_LEN);
}

TEST_F(Printk, ReadAllStopsWhereAConcurrentMessageOverwroteTheLog)
{
    // Exactly full, so each further byte logged pushes out one old byte.
    std::string all = fill_log(LOG_BUF_LEN);
    // Takes itself out first, or each later stored byte would log another message. The message is
    // 3 bytes of prefix, 96 digits and a newline.
    seam::user.on_store = [] {
        seam::user.on_store = nullptr;
        printk("<6>%096d\n", 0); // 100 bytes, logged between two copied bytes
    };
    std::vector<char> buf(LOG_BUF_LEN, '#');
    // The hook runs at the first store, and yet the oldest bytes are the ones missing: the copy
    // goes from the newest byte back and stops at the first one already overwritten.
    ASSERT_EQ(syslog_control(SYSLOG_READ_ALL, buf.data(), LOG_BUF_LEN), LOG_BUF_LEN - 100);
    // The oldest 100 bytes were gone before the copy reached them; what was
    // copied now starts the buffer.
    EXPECT_EQ(std::string(buf.data(), LOG_BUF_LEN - 100), all.substr(100));
}

TEST_F(Printk, ReadConsumesFromTheOldestEnd)
{
    printk("<6>first\n");
    printk("<6>second\n");
    char buf[64];
    // "<6>first\n" has 9 bytes. Taking 5 leaves 4, and with the 10 of the second line the next
    // read returns 14.
    ASSERT_EQ(syslog_control(SYSLOG_READ, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "<6>fi");
    ASSERT_EQ(syslog_control(SYSLOG_READ, buf, sizeof buf), 14);
    EXPECT_EQ(std::string(buf, 14), "rst\n<6>second\n");
    EXPECT_EQ(log_count, 0u);
    EXPECT_EQ(seam::user.stores_irqs_off, 0);
}

TEST_F(Printk, ReadSleepsUntilSomethingIsLoggedAndStopsForASignal)
{
    char buf[16];
    kp_while_asleep = [] { printk("late\n"); };
    ASSERT_EQ(syslog_control(SYSLOG_READ, buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "<4>late\n");
    EXPECT_EQ(kp_sleeps, 1);

    // The signal stays pending after this read, which is what the last check relies on: "<4>x" is
    // there, so its 4 bytes are returned despite the signal.
    kp_while_asleep = [this] { task.sigpending = 1; };
    EXPECT_EQ(syslog_control(SYSLOG_READ, buf, sizeof buf), -ERESTARTSYS);
    EXPECT_EQ(seam::irqs_on(), 1u);

    // A pending signal does not stop a read that finds data.
    printk("x");
    EXPECT_EQ(syslog_control(SYSLOG_READ, buf, sizeof buf), 4);
}

// Read-all is limited by log_readable, which clearing sets back, while read goes by log_count,
// which it leaves alone. So the final read still returns both 8-byte lines.
TEST_F(Printk, ClearingLimitsReadAllButNotRead)
{
    printk("<6>kept\n");
    char buf[64];
    ASSERT_EQ(syslog_control(SYSLOG_READ_CLEAR, buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "<6>kept\n");
    EXPECT_EQ(syslog_control(SYSLOG_READ_ALL, buf, sizeof buf), 0);

    printk("<6>more\n");
    EXPECT_EQ(syslog_control(SYSLOG_CLEAR, nullptr, 0), 0);
    EXPECT_EQ(syslog_control(SYSLOG_READ_ALL, buf, sizeof buf), 0);
    ASSERT_EQ(syslog_control(SYSLOG_READ, buf, sizeof buf), 16);
    EXPECT_EQ(std::string(buf, 16), "<6>kept\n<6>more\n");
}

TEST_F(Printk, BadLogRequestsFailCleanly)
{
    char buf[8];
    // Lies outside the range that USER_ADDR_LIMIT admits. The other rows use buffers on the test's
    // own stack and therefore run with the kernel limit.
    char* const kernel_buf = reinterpret_cast<char*>(0x80001000);
    printk("data\n");
    struct {
        int type;
        char* buf;
        int len;
        bool user_ok;
        int result;
    } cases[] = {
        {SYSLOG_READ, nullptr, 8, true, -EINVAL},      {SYSLOG_READ_ALL, nullptr, 8, true, -EINVAL},
        {SYSLOG_READ_CLEAR, buf, -1, true, -EINVAL},   {SYSLOG_READ, buf, -5, true, -EINVAL},
        {SYSLOG_READ, buf, 0, true, 0},            {SYSLOG_READ_ALL, buf, 0, true, 0},
        {SYSLOG_READ, kernel_buf, 8, false, -EFAULT},  {SYSLOG_READ_ALL, kernel_buf, 8, false, -EFAULT},
        {SYSLOG_CLOSE, nullptr, 0, true, 0},       {SYSLOG_OPEN, nullptr, 0, true, 0},
        {9, buf, 8, true, -EINVAL},                    {-1, buf, 8, true, -EINVAL},
    };
    for (auto& c : cases) {
        // A caller of the log call may only hand in user addresses.
        task.thread.addr_limit = c.user_ok ? KERNEL_ADDR_LIMIT : USER_ADDR_LIMIT;
        EXPECT_EQ(syslog_control(c.type, c.buf, c.len), c.result) << "type " << c.type << " len " << c.len;
    }
    // "<4>data\n" is 8 bytes, and none of the requests above, including those of length 0, has
    // taken one.
    EXPECT_EQ(log_count, 8u) << "failed requests consume nothing";
}

TEST_F(Printk, LogCallNeedsAdministrationExceptForReadAll)
{
    printk("<6>x\n");
    char buf[16];
    kp_has_cap = false;
    EXPECT_EQ(sys_syslog(SYSLOG_READ_ALL, (long)buf, sizeof buf), 5);
    // Type 9 does not exist, but it is refused here with -1 and not -EINVAL: the capability is
    // checked before the type.
    for (int type : {0, 1, 2, 4, 5, 6, 7, 8, 9})
        EXPECT_EQ(sys_syslog(type, (long)buf, sizeof buf), -1) << type;
    EXPECT_EQ(console_loglevel, 7);

    kp_has_cap = true;
    EXPECT_EQ(sys_syslog(SYSLOG_CONSOLE_OFF, 0, 0), 0);
    EXPECT_EQ(console_loglevel, 1);
}

// ---- Consoles and "console=" --------------------------------------------------

TEST_F(Printk, WithoutSelectionsTheFirstConsoleIsTakenAndReplaysTheLog)
{
    // Three messages logged before there is a console, at levels 6, 7 and 3, the last one left
    // open, for the replay that CON_PRINTBUFFER asks for.
    printk("<6>a first line that is long enough to be cut\n");
    printk("<7>debug\n");
    printk("<3>partial");

    TestConsole first("tty", -1, CON_PRINTBUFFER);
    TestConsole second("ttyS", -1, CON_PRINTBUFFER);
    register_console(&first.con);
    register_console(&second.con);

    EXPECT_EQ(first.con.flags, CON_PRINTBUFFER | CON_ENABLED | CON_CONSDEV);
    // Unit -1 leaves the choice to the log code, which settles on 0 when there is no selection to
    // take it from.
    EXPECT_EQ(first.con.index, 0);
    EXPECT_EQ(second.con.flags & CON_ENABLED, 0);
    EXPECT_EQ(list_names(), (std::vector<std::string>{"tty0"}));

    // Level 7 is not below console level 7; prefixes are dropped.
    EXPECT_EQ(first.text(), "a first line that is long enough to be cut\npartial");
    // The replay goes out in small pieces, so the first line, 43 bytes with its newline, arrives
    // in at least three.
    for (auto& p : first.pieces)
        EXPECT_LE(p.size(), 15u) << p;
    EXPECT_TRUE(second.pieces.empty());
}

// A failed setup does not use up the place of the first console. The next one registered is taken
// instead, keeps its own unit 2, and gets null options because no selection matched.
TEST_F(Printk, ConsoleWhoseSetupFailsIsSkippedUntilOneWorks)
{
    TestConsole broken("tty", -1, 0, true);
    broken.setup_result = -19;
    TestConsole good("ttyS", 2, 0, true);
    register_console(&broken.con);
    EXPECT_EQ(console_list, nullptr);
    register_console(&good.con);
    EXPECT_EQ(list_names(), (std::vector<std::string>{"ttyS2"}));
    EXPECT_EQ(good.setup_options, (std::vector<std::string>{"(null)"}));
}

struct Selection {
    std::string name;
    int index;
    std::string options;
};

// A slot is in use when its name is not empty. Null options become "(none)", which keeps them
// apart from an option text that is present.
std::vector<Selection> selections()
{
    std::vector<Selection> v;
    for (auto& s : console_selections)
        if (s.name[0])
            v.push_back({s.name, s.index, s.options ? s.options : "(none)"});
    return v;
}

bool operator==(const Selection& a, const Selection& b)
{
    return a.name == b.name && a.index == b.index && a.options == b.options;
}

// Found by gtest through the argument's namespace, so a failed comparison prints the selections
// readably.
void PrintTo(const Selection& s, std::ostream* os)
{
    *os << "{" << s.name << "," << s.index << "," << s.options << "}";
}

TEST_F(Printk, ConsoleOptionReadsNameUnitAndOptions)
{
    // A value that starts with a digit gets "ttyS" in front, and the text is cut to 7 characters
    // before the unit is split off: "123456" becomes "ttyS123", so unit 123, and "abcdefghij7"
    // loses its digit and gets unit 0. Repeating a selection adds no slot but makes it the
    // preferred one again. A value with no name changes nothing.
    struct {
        std::vector<const char*> values;
        std::vector<Selection> result;
        int preferred;
    } cases[] = {
        {{"ttyS0", "ttyS0"}, {{"ttyS", 0, "(none)"}}, 0},
        {{"0"}, {{"ttyS", 0, "(none)"}}, 0},
        {{"tty1,x"}, {{"tty", 1, "x"}}, 0},
        {{"ttyS1,9600n8", "tty0"}, {{"ttyS", 1, "9600n8"}, {"tty", 0, "(none)"}}, 1},
        {{"ttyS1", "tty0", "ttyS1"}, {{"ttyS", 1, "(none)"}, {"tty", 0, "(none)"}}, 0},
        {{"123456"}, {{"ttyS", 123, "(none)"}}, 0},
        {{"lp"}, {{"lp", 0, "(none)"}}, 0},
        {{"abcdefghij7"}, {{"abcdefg", 0, "(none)"}}, 0},
        {{"", ",x"}, {}, -1},
    };
    for (auto& c : cases) {
        SetUp();
        for (const char* v : c.values)
            option(console_option, v);
        EXPECT_EQ(selections(), c.result) << c.values[0];
        EXPECT_EQ(preferred_selection, c.preferred) << c.values[0];
    }
}

TEST_F(Printk, NinthDifferentSelectionIsIgnored)
{
    // There are 8 slots. ttyS8 finds none free, and the preferred selection stays at 7; naming a
    // stored one again still works with the table full.
    for (int i = 0; i < 9; i++)
        option(console_option, ("ttyS" + std::to_string(i)).c_str());
    auto sel = selections();
    ASSERT_EQ(sel.size(), 8u);
    EXPECT_EQ(sel[7].index, 7);
    EXPECT_EQ(preferred_selection, 7);
    option(console_option, "ttyS3");
    EXPECT_EQ(preferred_selection, 3);
}

// The last option given, tty1, is the preferred one. Its console is registered second but goes to
// the head of the list and alone gets CON_CONSDEV. The console fixed at unit 2 does not match unit
// 1 and stays disabled.
TEST_F(Printk, SelectionsEnableMatchingConsolesPreferredFirst)
{
    option(console_option, "ttyS0,115200");
    option(console_option, "tty1");

    TestConsole serial("ttyS", -1, 0, true);
    TestConsole vt("tty", -1, CON_PRINTBUFFER);
    TestConsole other("lp", -1, 0);
    TestConsole wrong_unit("tty", 2, 0);
    register_console(&serial.con);
    register_console(&vt.con);
    register_console(&other.con);
    register_console(&wrong_unit.con);

    EXPECT_EQ(serial.setup_options, (std::vector<std::string>{"115200"}));
    EXPECT_EQ(serial.con.flags, CON_ENABLED);
    EXPECT_EQ(vt.con.flags, CON_PRINTBUFFER | CON_ENABLED | CON_CONSDEV);
    EXPECT_EQ(vt.con.index, 1);
    EXPECT_EQ(other.con.flags & CON_ENABLED, 0);
    EXPECT_EQ(wrong_unit.con.flags & CON_ENABLED, 0);
    EXPECT_EQ(list_names(), (std::vector<std::string>{"tty1", "ttyS0"}));

    printk("<6>both\n");
    EXPECT_EQ(serial.text(), "both\n");
    EXPECT_EQ(vt.text(), "both\n");

    console_print("raw");
    EXPECT_EQ(vt.pieces.back(), "raw");
    EXPECT_EQ(log_contents(), "<6>both\n") << "console_print is not logged";

    // Returns 0 when the console was on the list and 1 when it was not, be it removed already or
    // never enabled.
    EXPECT_EQ(unregister_console(&serial.con), 0);
    EXPECT_EQ(unregister_console(&serial.con), 1);
    EXPECT_EQ(unregister_console(&other.con), 1);
    EXPECT_EQ(list_names(), (std::vector<std::string>{"tty1"}));
}

TEST_F(Printk, FirstMatchingSelectionDecidesEvenWhenItsSetupFails)
{
    option(console_option, "ttyS0,bad");
    option(console_option, "ttyS0,good"); // same name and unit: only preferred again
    // This selection would fit a console of unit -1 as well, but it is not tried after the failure
    // of the first match.
    option(console_option, "ttyS1");
    TestConsole serial("ttyS", -1, 0, true);
    serial.setup_result = -5;
    register_console(&serial.con);
    EXPECT_EQ(serial.setup_options, (std::vector<std::string>{"bad"}));
    EXPECT_EQ(serial.con.flags & CON_ENABLED, 0);
    EXPECT_EQ(console_list, nullptr);
}

// ---- panic --------------------------------------------------------------------

TEST_F(Printk, PanicWithoutDelayHaltsWithInterruptsOn)
{
    // A missing option and a delay of 0 must end alike: no waiting, no restart, one sync, and the
    // console unblanked once.
    for (const char* value : {(const char*)nullptr, "0"}) {
        SetUp();
        if (value)
            option(panic_timeout_option, value);
        TestConsole vt("tty", -1, 0);
        register_console(&vt.con);
        EXPECT_EQ(run_panic("disk on fire"), 2) << (value ? value : "no option");
        EXPECT_EQ(seam::irqs_on(), 1u);
        EXPECT_EQ(seam::delay_us, 0u);
        EXPECT_EQ(log_contents(), "<0>Kernel panic: disk on fire\n");
        EXPECT_EQ(kp_syncs, 1);
        EXPECT_EQ(vt.unblanks, 1);
    }
}

TEST_F(Printk, PanicWithDelayWaitsThatLongAndRestarts)
{
    // The number's own prefix sets its base: "0x2" is read as hexadecimal and "010" as octal, 8.
    // The delay is counted in microseconds, so 3 seconds must give 3000000.
    struct {
        const char* value;
        int seconds;
    } cases[] = {{"3", 3}, {"0x2", 2}, {"010", 8}};
    for (auto& c : cases) {
        SetUp();
        option(panic_timeout_option, c.value);
        EXPECT_EQ(panic_reboot_delay, c.seconds);
        EXPECT_EQ(run_panic("oops"), 1) << c.value;
        EXPECT_EQ(seam::delay_us, 1000000ul * c.seconds);
        EXPECT_EQ(log_contents(), "<0>Kernel panic: oops\n<0>Rebooting in " + std::to_string(c.seconds) +
                                      " seconds..");
    }
}

TEST_F(Printk, PanicSyncsOnlyFromAnOrdinaryTask)
{
    // The interrupt rows have pid 5, so the counters alone stop the sync there; the third row has
    // both counters at 0 and is stopped by pid 0.
    struct {
        unsigned irq, bh;
        int pid;
        const char* line;
        int syncs;
    } cases[] = {
        {1, 0, 5, "<0>In interrupt handler - not syncing\n", 0},
        {0, 1, 5, "<0>In interrupt handler - not syncing\n", 0},
        {0, 0, 0, "<0>In idle task - not syncing\n", 0},
        {0, 0, 5, "", 1},
    };
    for (auto& c : cases) {
        SetUp();
        local_irq_count = c.irq;
        local_bh_count = c.bh;
        task.pid = c.pid;
        run_panic("x");
        EXPECT_EQ(log_contents(), std::string("<0>Kernel panic: x\n") + c.line);
        EXPECT_EQ(kp_syncs, c.syncs);
    }
}

// The notifier block must stay first, because the callback casts its pointer back to this record.
struct CountingNotifier {
    notifier_block nb{};
    int calls = 0;
    int result = 0;
};

TEST_F(Printk, PanicChainStopsAtAStopResult)
{
    static CountingNotifier n[3];
    for (auto& x : n) {
        x = CountingNotifier{};
        x.nb.notifier_call = [](notifier_block* self, unsigned long event, void* data) {
            auto* me = reinterpret_cast<CountingNotifier*>(self);
            me->calls++;
            EXPECT_EQ(event, 0u);
            EXPECT_EQ(data, nullptr);
            return me->result;
        };
    }
    n[0].nb.next = &n[1].nb;
    n[1].nb.next = &n[2].nb;
    // The stop bit ends the walk after this notifier has run, so the first two are called once
    // each and the third not at all.
    n[1].result = NOTIFY_STOP_MASK | NOTIFY_OK;
    panic_notifier_list = &n[0].nb;
    run_panic("chain");
    EXPECT_EQ(n[0].calls, 1);
    EXPECT_EQ(n[1].calls, 1);
    EXPECT_EQ(n[2].calls, 0);
}

} // namespace
