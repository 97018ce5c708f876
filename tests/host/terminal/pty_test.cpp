// Pseudo-terminal pairs on the host, through the terminal layer's own file
// operations (tty_io.cpp) with N_TTY on both sides: one table of rows, each
// a sequence of opens, closes, reads, writes, requests and driver answers
// on pair 0 with the results it must give. Every file is non-blocking, so a
// step that would sleep gives -EAGAIN instead. After each row every file is
// closed and the pair, its discipline pages and its table slots must be
// gone, with no complaint in the log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pty_host.h"

#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/termios.h>
#include <tamro/blkdev.h>
#include <tamro/terminal.h>

namespace {

// Two master files (the second open must be refused) and two slave files.
enum Side { M, M2, S, S2, NSIDES };

enum Op {
    DO_OPEN,        // the file's open; want = result
    DO_CLOSE,       // its release
    DO_WRITE,       // write data from user memory; want = result
    DO_WRITE_FAULT, // the same, user memory faulting from byte arg on
    DO_KWRITE,      // the driver's write from kernel memory
    DO_READ,        // read at most arg bytes (0: 8192); data non-empty = the bytes
    DO_REQUEST,     // ioctl cmd with arg itself
    DO_REQUEST_INT, // ioctl cmd with a pointer to the int arg
    DO_REQUEST_BAD, // ioctl cmd with a pointer into unmapped memory
    DO_IFLAG_OFF,   // TCGETS, clear arg in c_iflag, TCSETS
    DO_IFLAG_ON,    //                 set arg
    DO_LFLAG_OFF,   //            clear arg in c_lflag
    DO_CFLAG,       // TCSETS with c_cflag = arg; want = c_cflag read back
    DO_WAKEUP_HOOK, // the line asks for write wake-ups, its discipline counts them
    // Checks: they leave the record of wake-ups of the last step alone.
    DO_ROOM,         // the driver's write_room
    DO_CHARS,        // the driver's chars_in_buffer
    DO_FLAG,         // terminal flag bit arg
    DO_WOKE_WRITERS, // whether the last step woke the line's writers
    DO_WOKE_READERS, //                                      readers
    DO_WAKEUPS,      // write wake-ups counted since DO_WAKEUP_HOOK
};

struct Step {
    Op op;
    Side side;
    std::string data;
    unsigned int cmd;
    long arg;
    long want;
};

Step Open(Side s, long want = 0)
{
    return {DO_OPEN, s, "", 0, 0, want};
}
Step Close(Side s)
{
    return {DO_CLOSE, s, "", 0, 0, 0};
}
Step Write(Side s, const std::string& d)
{
    return {DO_WRITE, s, d, 0, 0, (long)d.size()};
}
Step WriteGives(Side s, const std::string& d, long want)
{
    return {DO_WRITE, s, d, 0, 0, want};
}
Step WriteFaultAt(Side s, const std::string& d, long at, long want)
{
    return {DO_WRITE_FAULT, s, d, 0, at, want};
}
Step KWrite(Side s, const std::string& d, long want)
{
    return {DO_KWRITE, s, d, 0, 0, want};
}
Step Read(Side s, const std::string& d)
{
    return {DO_READ, s, d, 0, 0, (long)d.size()};
}
Step ReadGives(Side s, long want)
{
    return {DO_READ, s, "", 0, 0, want};
}
Step Request(Side s, unsigned int cmd, long arg, long want = 0)
{
    return {DO_REQUEST, s, "", cmd, arg, want};
}
Step RequestInt(Side s, unsigned int cmd, long v, long want = 0)
{
    return {DO_REQUEST_INT, s, "", cmd, v, want};
}
Step RequestBad(Side s, unsigned int cmd, long want)
{
    return {DO_REQUEST_BAD, s, "", cmd, 0, want};
}
Step IflagOff(Side s, long bits)
{
    return {DO_IFLAG_OFF, s, "", 0, bits, 0};
}
Step IflagOn(Side s, long bits)
{
    return {DO_IFLAG_ON, s, "", 0, bits, 0};
}
Step LflagOff(Side s, long bits)
{
    return {DO_LFLAG_OFF, s, "", 0, bits, 0};
}
Step Cflag(Side s, long set, long want)
{
    return {DO_CFLAG, s, "", 0, set, want};
}
Step WakeupHook(Side s)
{
    return {DO_WAKEUP_HOOK, s, "", 0, 0, 0};
}
Step Room(Side s, long want)
{
    return {DO_ROOM, s, "", 0, 0, want};
}
Step Chars(Side s, long want)
{
    return {DO_CHARS, s, "", 0, 0, want};
}
Step Flag(Side s, int bit, bool on)
{
    return {DO_FLAG, s, "", 0, bit, on};
}
Step WokeWriters(Side s, bool yes)
{
    return {DO_WOKE_WRITERS, s, "", 0, 0, yes};
}
Step WokeReaders(Side s, bool yes)
{
    return {DO_WOKE_READERS, s, "", 0, 0, yes};
}
Step Wakeups(Side s, long want)
{
    return {DO_WAKEUPS, s, "", 0, 0, want};
}

std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s += (char)c;
    return s;
}
const std::string A2046(2046, 'a'), A2047(2047, 'a'), A4095(4095, 'a'), A5000(5000, 'a');

// A slave that hands every byte straight through (no echo, no editing).
const long RAW_L = ICANON | ECHO | ISIG | IEXTEN;
const long RAW_I = ICRNL | IXON;

struct Row {
    const char* name;
    std::vector<Step> steps;
};

const Row rows[] = {
    // Opening, locking and closing.
    {"MasterOpensOnceSlaveMany",
     {Open(M), Open(M2, -EIO), Open(S), Open(S2), Flag(S, TTY_THROTTLED, true), Flag(M, TTY_THROTTLED, true)}},
    {"SlaveWithoutMasterRefused", {Open(S, -EIO), Open(S2, -EIO), Open(M), Open(S)}},
    {"LockedSlaveRefusedUntilUnlocked",
     {Open(M), RequestInt(M, TIOCSPTLCK, 1), Flag(M, TTY_PTY_LOCK, true), Open(S, -EIO), Open(S2, -EIO),
      // The refused open's release closes the slave side once more.
      Flag(M, TTY_OTHER_CLOSED, true), RequestInt(M, TIOCSPTLCK, 0), Flag(M, TTY_PTY_LOCK, false), Open(S),
      Flag(M, TTY_OTHER_CLOSED, false), ReadGives(M, -EAGAIN)}},
    {"LockWithUnmappedArgumentFaults",
     {Open(M), RequestBad(M, TIOCSPTLCK, -EFAULT), Flag(M, TTY_PTY_LOCK, false), Open(S)}},
    {"LockIsTheMastersRequestOnly",
     {Open(M), Open(S), RequestInt(S, TIOCSPTLCK, 1, -EINVAL), Flag(M, TTY_PTY_LOCK, false), Open(S2)}},
    {"MasterCloseHangsUpSlave",
     {Open(M), Open(S), Write(M, "ls"), Close(M), WokeReaders(S, true), WokeWriters(S, true), ReadGives(S, 0),
      WriteGives(S, "x", -EIO), Open(S2, -EIO)}},
    {"MasterCloseAloneFreesPair", {Open(M), Close(M), Open(S, -EIO), Open(M), Open(S)}},
    {"SlaveCloseLeavesDataThenEndsMasterReads",
     {Open(M), Open(S), Write(S, "hi\n"), Close(S), Flag(M, TTY_OTHER_CLOSED, true), WokeReaders(M, true),
      Read(M, "hi\r\n"), ReadGives(M, -EIO),
      // The slave's line stays (the master holds it): input waits there.
      Write(M, "ls\n"), Open(S), Flag(M, TTY_OTHER_CLOSED, false), Read(S, "ls\n"), Read(M, "ls\r\n")}},
    {"SlaveCloseWhileAnotherSlaveFileHoldsIt",
     {Open(M), Open(S), Open(S2), Close(S2), Flag(M, TTY_OTHER_CLOSED, false), ReadGives(M, -EAGAIN), Close(S),
      Flag(M, TTY_OTHER_CLOSED, true), ReadGives(M, -EIO)}},

    // Data each way, through the slave's discipline.
    {"MasterInputIsSlaveLineWithEcho",
     {Open(M), Open(S), Write(M, "ls\n"), Read(S, "ls\n"), Read(M, "ls\r\n"), ReadGives(M, -EAGAIN)}},
    {"SlaveOutputIsProcessed", {Open(M), Open(S), Write(S, "a\tb\n"), Read(M, "a\tb\r\n")}},
    {"NoLineNoSlaveInput", {Open(M), Open(S), LflagOff(S, ECHO), Write(M, "abc"), ReadGives(S, -EAGAIN)}},
    {"CanonicalSlaveTakesAWholeBufferWithoutLine",
     // Room stays 4096 until a line ends, so the write goes through; the
     // line keeps the 4095 characters that fit (the rest ring the bell)
     // and EOF ends it.
     {Open(M), Open(S), Write(M, A5000), Room(M, 4096), Chars(M, 0), Write(M, "\x04"), Read(S, A4095)}},
    {"CanonicalLineFillingTheRingStillEnds",
     // Without echo nothing refuses the 4096th character; the line end
     // takes its place instead of running past the ring.
     {Open(M), Open(S), LflagOff(S, ECHO), Write(M, A5000), Room(M, 4096), Write(M, "\n"), Room(M, 0),
      Read(S, A4095 + "\n"), ReadGives(S, -EAGAIN), Write(M, "ok\n"), Read(S, "ok\n")}},
    {"RawSlaveFullStopsTheWriteShort",
     {Open(M), Open(S), LflagOff(S, RAW_L), IflagOff(S, RAW_I), WriteGives(M, A5000, 4095), Room(M, 0),
      WriteGives(M, "z", -EAGAIN), KWrite(M, "z", 0), Read(S, A4095), Room(M, 4095)}},
    {"KernelWriteCutToRoom",
     {Open(M), Open(S), LflagOff(S, RAW_L), IflagOff(S, RAW_I), KWrite(M, A5000, 4095), Read(S, A4095)}},
    {"UserFaultMidwayHandsOverBytesBefore",
     {Open(M), Open(S), LflagOff(S, ECHO), WriteFaultAt(M, "ab\ncd", 3, 3), Read(S, "ab\n"),
      WriteFaultAt(M, "xyz", 0, -EFAULT), ReadGives(S, -EAGAIN)}},
    {"MasterCharsHiddenBelowHalfBuffer",
     {Open(M), Open(S), LflagOff(S, ECHO), Write(M, A2046 + "\n"), Chars(M, 0), Write(M, "\n"), Chars(M, 2048),
      Read(S, A2046 + "\n"), Chars(M, 0)}},
    {"SlaveCharsAndRoomAreTheMastersBuffer",
     {Open(M), Open(S), Room(S, 4095), Write(S, "hello"), Chars(S, 5), Room(S, 4090), Read(M, "hello"),
      Chars(S, 0), Room(S, 4095)}},
    {"StoppedMasterWritesNothing",
     {Open(M), Open(S), Request(M, TCXONC, TCOOFF), KWrite(M, "x", 0), Room(M, 0), WriteGives(M, "x", -EAGAIN),
      Request(M, TCXONC, TCOON), Room(M, 4096), Write(M, "x\n"), Read(S, "x\n")}},

    // Unthrottling: a reader making room wakes the writer on the other side.
    {"SlaveReadWakesMasterWriters",
     {Open(M), Open(S), LflagOff(S, ECHO), Write(M, "ls\n"), WokeWriters(M, false), WakeupHook(M), Read(S, "ls\n"),
      WokeWriters(M, true), Wakeups(M, 1), Flag(S, TTY_THROTTLED, true)}},
    {"MasterReadWakesSlaveWriters",
     {Open(M), Open(S), Write(S, "hi"), WokeWriters(S, false), Read(M, "hi"), WokeWriters(S, true),
      Flag(M, TTY_THROTTLED, true)}},

    // Packet mode on the master.
    {"PacketDataHasZeroByte",
     {Open(M), Open(S), RequestInt(M, TIOCPKT, 1), Write(S, "hi"), Read(M, bytes({0}) + "hi")}},
    {"PacketSlaveFlushesInput",
     {Open(M), Open(S), RequestInt(M, TIOCPKT, 1), Request(S, TCFLSH, TCIFLUSH), WokeReaders(M, true),
      Read(M, bytes({TIOCPKT_FLUSHREAD})), ReadGives(M, -EAGAIN)}},
    {"PacketSlaveFlushesOutput",
     {Open(M), Open(S), RequestInt(M, TIOCPKT, 1), Write(S, "junk"), Request(S, TCFLSH, TCOFLUSH),
      Read(M, bytes({TIOCPKT_FLUSHWRITE})), ReadGives(M, -EAGAIN)}},
    {"PacketSlaveFlushesBoth",
     {Open(M), Open(S), RequestInt(M, TIOCPKT, 1), Request(S, TCFLSH, TCIOFLUSH),
      Read(M, bytes({TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE}))}},
    {"PacketStatusComesBeforeData",
     {Open(M), Open(S), RequestInt(M, TIOCPKT, 1), Write(S, "hi"), Request(S, TCFLSH, TCIFLUSH),
      Read(M, bytes({TIOCPKT_FLUSHREAD})), Read(M, bytes({0}) + "hi")}},
    {"PacketSlaveStopsAndStarts",
     {Open(M), Open(S), RequestInt(M, TIOCPKT, 1), Request(S, TCXONC, TCOOFF), Read(M, bytes({TIOCPKT_STOP})),
      WriteGives(S, "x", -EAGAIN), Room(S, 0), Request(S, TCXONC, TCOON), Read(M, bytes({TIOCPKT_START})),
      Write(S, "x"), Read(M, bytes({0}) + "x")}},
    {"PacketStartReplacesUnreadStop",
     {Open(M), Open(S), RequestInt(M, TIOCPKT, 1), Request(S, TCXONC, TCOOFF), Request(S, TCXONC, TCOON),
      Read(M, bytes({TIOCPKT_START})), ReadGives(M, -EAGAIN)}},
    {"PacketControlSAndQFromMaster",
     {Open(M), Open(S), RequestInt(M, TIOCPKT, 1), Write(M, "\x13"), Read(M, bytes({TIOCPKT_STOP})), Room(S, 0),
      Write(M, "\x11"), Read(M, bytes({TIOCPKT_START})), Room(S, 4095)}},
    {"PacketFlowControlOffAndOn",
     {Open(M), Open(S), RequestInt(M, TIOCPKT, 1), IflagOff(S, IXON), Read(M, bytes({TIOCPKT_NOSTOP})),
      IflagOn(M, IXON) /* the master's settings request sets the slave's */, Read(M, bytes({TIOCPKT_DOSTOP})),
      IflagOff(S, ICRNL), ReadGives(M, -EAGAIN)}},
    {"PacketEnableDropsOldStatus",
     {Open(M), Open(S), RequestInt(M, TIOCPKT, 1), Request(S, TCFLSH, TCIFLUSH), RequestInt(M, TIOCPKT, 0),
      RequestInt(M, TIOCPKT, 1), Write(S, "a"), Read(M, bytes({0}) + "a")}},
    {"NoPacketNoStatus",
     {Open(M), Open(S), Request(S, TCFLSH, TCIOFLUSH), Request(S, TCXONC, TCOOFF), Request(S, TCXONC, TCOON),
      Write(S, "a"), Read(M, "a")}},
    {"PacketIsTheMastersRequestOnly", {Open(M), Open(S), RequestInt(S, TIOCPKT, 1, -ENOTTY)}},
    {"SlaveCloseEndsPacketMode",
     {Open(M), Open(S), RequestInt(M, TIOCPKT, 1), Close(S), Open(S), Write(S, "a"), Read(M, "a")}},

    // Settings: the line is always eight bits and reads.
    {"SettingsKeepEightBitsAndRead", {Open(M), Open(S), Cflag(S, B9600 | CS7 | PARENB, B9600 | CS8 | CREAD)}},
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

std::vector<Row> all_rows()
{
    return std::vector<Row>(std::begin(rows), std::end(rows));
}

int wakeups;
void count_wakeup(tty_struct*)
{
    wakeups++;
}

struct End {
    inode ino;
    dentry dent;
    filp file;
    bool open;
};

bool is_master(Side s)
{
    return s == M || s == M2;
}

struct Pair : ::testing::TestWithParam<Row> {
    End ends[NSIDES];

    static void SetUpTestSuite()
    {
        static bool started;
        if (!started) {
            seam::current_task = &nt_task;
            tty_early_init();
            tty_init();
            started = true;
        }
    }
    void SetUp() override
    {
        seam::reset();
        seam::current_task = &nt_task;
        nt = nt_world{};
        wakeups = 0;
        memset((void*)ends, 0, sizeof ends);
    }
    void TearDown() override
    {
        for (Side s : {M, M2, S, S2})
            if (ends[s].open)
                close(s);
        EXPECT_EQ(nt.live_pages, 0) << "a line record or discipline buffer outlived the pair";
        EXPECT_EQ(tty_find_driver(MKDEV(2, 0))->table[0], nullptr);
        EXPECT_EQ(tty_find_driver(MKDEV(3, 0))->table[0], nullptr);
        EXPECT_EQ(seam::log, "");
    }

    tty_struct* tty(Side s) { return (tty_struct*)ends[s].file.private_data; }
    int ioctl(Side s, unsigned int cmd, unsigned long arg)
    {
        End& e = ends[s];
        return e.file.f_op->ioctl(&e.ino, &e.file, cmd, arg);
    }
    void close(Side s)
    {
        End& e = ends[s];
        e.file.f_op->release(&e.ino, &e.file);
        e.open = false;
    }
    bool woke(wait_queue_head* q)
    {
        for (wait_queue_head* w : nt.woken)
            if (w == q)
                return true;
        return false;
    }

    void run(const Step& st)
    {
        End& e = ends[st.side];
        if (st.op < DO_ROOM)
            nt.woken.clear();
        if (st.op != DO_OPEN) {
            ASSERT_TRUE(e.open) << "the file is not open";
            ASSERT_NE(tty(st.side), nullptr);
        }
        switch (st.op) {
        case DO_OPEN: {
            ASSERT_FALSE(e.open);
            memset((void*)&e, 0, sizeof e);
            e.ino.i_rdev = is_master(st.side) ? MKDEV(2, 0) : MKDEV(3, 0);
            sema_init(&e.ino.i_sem, 1);
            e.dent.d_inode = &e.ino;
            e.file.f_dentry = &e.dent;
            e.file.f_flags = O_RDWR | O_NONBLOCK;
            list_init(&e.file.f_list);
            e.file.f_op = chrdev_ops[MAJOR(e.ino.i_rdev)];
            int r = e.file.f_op->open(&e.ino, &e.file);
            EXPECT_EQ(r, st.want);
            e.open = r == 0;
            break;
        }
        case DO_CLOSE:
            close(st.side);
            break;
        case DO_WRITE:
        case DO_WRITE_FAULT: {
            if (st.op == DO_WRITE_FAULT)
                seam::user.fault_from = (unsigned long)st.data.data() + st.arg;
            long r = e.file.f_op->write(&e.file, st.data.data(), st.data.size(), &e.file.f_pos);
            seam::user.fault_from = ~0UL;
            EXPECT_EQ(r, st.want);
            break;
        }
        case DO_KWRITE:
            EXPECT_EQ(tty(st.side)->driver.write(tty(st.side), 0, (const unsigned char*)st.data.data(),
                                                 (int)st.data.size()),
                      st.want);
            break;
        case DO_READ: {
            std::vector<char> buf(st.arg ? st.arg : 8192);
            long r = e.file.f_op->read(&e.file, buf.data(), buf.size(), &e.file.f_pos);
            EXPECT_EQ(r, st.want);
            if (r > 0)
                EXPECT_EQ(std::string(buf.data(), r), st.data);
            break;
        }
        case DO_REQUEST:
            EXPECT_EQ(ioctl(st.side, st.cmd, st.arg), st.want);
            break;
        case DO_REQUEST_INT: {
            int v = (int)st.arg;
            EXPECT_EQ(ioctl(st.side, st.cmd, (unsigned long)&v), st.want);
            break;
        }
        case DO_REQUEST_BAD:
            EXPECT_EQ(ioctl(st.side, st.cmd, 0x100), st.want);
            break;
        case DO_IFLAG_OFF:
        case DO_IFLAG_ON:
        case DO_LFLAG_OFF:
        case DO_CFLAG: {
            termios t;
            ASSERT_EQ(ioctl(st.side, TCGETS, (unsigned long)&t), 0);
            if (st.op == DO_IFLAG_OFF)
                t.c_iflag &= ~(unsigned)st.arg;
            else if (st.op == DO_IFLAG_ON)
                t.c_iflag |= (unsigned)st.arg;
            else if (st.op == DO_LFLAG_OFF)
                t.c_lflag &= ~(unsigned)st.arg;
            else
                t.c_cflag = (unsigned)st.arg;
            ASSERT_EQ(ioctl(st.side, TCSETS, (unsigned long)&t), 0);
            if (st.op == DO_CFLAG) {
                ASSERT_EQ(ioctl(st.side, TCGETS, (unsigned long)&t), 0);
                EXPECT_EQ((long)t.c_cflag, st.want);
            }
            break;
        }
        case DO_WAKEUP_HOOK:
            tty(st.side)->ldisc.write_wakeup = count_wakeup;
            tty(st.side)->flags |= 1UL << TTY_DO_WRITE_WAKEUP;
            break;
        case DO_ROOM:
            EXPECT_EQ(tty(st.side)->driver.write_room(tty(st.side)), st.want);
            break;
        case DO_CHARS:
            EXPECT_EQ(tty(st.side)->driver.chars_in_buffer(tty(st.side)), st.want);
            break;
        case DO_FLAG:
            EXPECT_EQ(tty_flag(tty(st.side), (int)st.arg), st.want != 0) << "flag bit " << st.arg;
            break;
        case DO_WOKE_WRITERS:
            EXPECT_EQ(woke(&tty(st.side)->write_wait), st.want != 0);
            break;
        case DO_WOKE_READERS:
            EXPECT_EQ(woke(&tty(st.side)->read_wait), st.want != 0);
            break;
        case DO_WAKEUPS:
            EXPECT_EQ(wakeups, st.want);
            break;
        }
    }
};

const char* const side_names[] = {"master", "second master", "slave", "second slave"};

TEST_P(Pair, Steps)
{
    const Row& row = GetParam();
    for (size_t i = 0; i < row.steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i + 1) + " on the " + side_names[row.steps[i].side]);
        run(row.steps[i]);
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Pair, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// The two drivers as registered: what user programs see of the pair.
TEST(PtyDrivers, Registered)
{
    Pair::SetUpTestSuite();
    tty_driver* m = tty_find_driver(MKDEV(2, 255));
    tty_driver* s = tty_find_driver(MKDEV(3, 0));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(m->driver_name, "pty_master");
    EXPECT_STREQ(m->name, "pty/m%d");
    EXPECT_STREQ(s->driver_name, "pty_slave");
    EXPECT_STREQ(s->name, "pty/s%d");
    EXPECT_EQ(m->num, 256);
    EXPECT_EQ(s->num, 256);
    EXPECT_EQ(m->other, s);
    EXPECT_EQ(s->other, m);
    EXPECT_EQ(m->flags, 0x6);
    EXPECT_EQ(s->flags, 0xE);
    EXPECT_EQ(m->refcount, s->refcount);
    EXPECT_NE(m->ioctl, nullptr);
    EXPECT_EQ(s->ioctl, nullptr);
    EXPECT_EQ(m->init_termios.c_cflag, 0xBFu);
    EXPECT_EQ(m->init_termios.c_iflag | m->init_termios.c_oflag | m->init_termios.c_lflag, 0u);
    EXPECT_EQ(s->init_termios.c_cflag, 0xBFu);
    EXPECT_EQ(s->init_termios.c_iflag, tty_std_termios.c_iflag);
    EXPECT_EQ(s->init_termios.c_lflag, tty_std_termios.c_lflag);
}

} // namespace
