// The i82365 socket driver against a register file behind the index and
// data ports: set_socket and set_mem_map inputs against the register bytes
// they must leave, the refusals, the map round trip, I/O windows, the
// interrupt-index table, status bits, the status-change handler's events
// and the "exca" dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/host/seam/seam.h"
#include "kernel/pccard/i82365.h"
#include <tamro/proc_fs.h>

// The chip: 256 registers (two sockets of 64 and two that float), the
// index port at 0x3E0. Register 0x04 clears on read unless sticky.
static u8 regs[256];
// The register that the next data-port access reaches. It keeps its value until the index port is
// written again, so the driver has to select before each different register.
static u8 index_reg;
// While set, change bits survive being read, which is how a test keeps the handler's loop from
// running dry.
static bool csc_sticky;
// Counts data-port writes only. Selecting a register does not count, so a refused call may still
// look at the chip and leave this at zero.
static int writes;

// Any port other than 0x3E0 acts as the data port.
u8 pcic_inb(unsigned int port)
{
    if (port == 0x3E0)
        return index_reg;
    u8 v = regs[index_reg];
    // The mask drops the socket part of the index, so 0x04 and 0x44 both clear on read. The value
    // was taken beforehand, so the reader still gets the bits.
    if ((index_reg & 0x3F) == 0x04 && !csc_sticky)
        regs[index_reg] = 0;
    return v;
}

void pcic_outb(u8 value, unsigned int port)
{
    if (port == 0x3E0) {
        index_reg = value;
        return;
    }
    writes++;
    regs[index_reg] = value;
}

ss_socket_state dead_socket = {0, SS_DETECT, 0, 0, 0};
volatile unsigned long jiffies;
// The timer is dropped, so no polling happens behind a test: the interrupt handler runs only where
// a test calls it.
void add_timer(kernel_timer*) {}
static proc_entry made[8];
static int nmade;
proc_entry* create_proc_entry(const char* name, mode_t, proc_entry*)
{
    // The slot wraps after eight entries while nmade goes on counting. A test that wants its
    // entries at made[0] and made[1] has to zero nmade first.
    proc_entry* e = &made[nmade++ % 8];
    std::memset(e, 0, sizeof(*e));
    e->name = name;
    return e;
}
void remove_proc_entry(const char*, proc_entry*) {}

namespace {

struct Pcic : ::testing::Test {
    // Rebuilds the driver's global tables as if two chips had been probed. The table-driven tests
    // also call it once per row, so no row sees register bytes left by the one before.
    void SetUp() override
    {
        std::memset(regs, 0, sizeof(regs));
        std::memset(pcic_sockets, 0, sizeof(pcic_sockets));
        std::memset(pcic_irq_table, 0, sizeof(pcic_irq_table));
        csc_sticky = false;
        for (int i = 0; i < 2; i++) {
            pcic_sockets[i].ioaddr = 0x3E0;
            // Socket i has its registers at i * 0x40, so socket 1's power byte, register 0x02, is
            // regs[0x42].
            pcic_sockets[i].psock = (u16)i;
            pcic_sockets[i].type = IS_I82365B;
            // The index lands in the high nibble of the change-interrupt register: 15 gives the
            // 0xF0 in the bytes that accepted rows expect at 0x45.
            pcic_sockets[i].cs_index = 15;
            // The interrupt number this socket answers to; the status-change test passes 64 to be
            // served and 61 to be ignored.
            pcic_sockets[i].cs_irq = 64;
        }
        pcic_socket_count = 2;
        seam::log.clear();
    }
    // Gives a socket another chip type along with the flags the driver's own table holds for it,
    // so capabilities such as 3.3 V control match the type.
    void chip(unsigned int s, int type)
    {
        pcic_sockets[s].type = (u16)type;
        pcic_sockets[s].flags = pcic_chip_types[type].flags;
    }
};

TEST_F(Pcic, SetSocketLeavesTheRegisterBytes)
{
    struct Row {
        const char* what;
        int type;
        ss_socket_state state;
        int result;
        // Bytes at 0x42, 0x43, 0x45 and 0x56. For example, 0xD5 is outputs 0x80, 0x40, 5 V 0x10
        // and Vpp 0x05, while 0x63 is reset released 0x40, I/O card 0x20 and index 3. The refused
        // rows expect 0x40 in intctl but zero in power: the interrupt byte is written before the
        // voltages are checked, the power byte is not written at all.
        u8 power, intctl, cscint, misc1;
    } rows[] = {
        {"dead", IS_I82365B, {0, SS_DETECT, 0, 0, 0}, 0, 0x40, 0x40, 0xF8, 0},
        {"5 V, outputs, reset", IS_I82365B, {SS_OUTPUT_ENA | SS_RESET, SS_DETECT, 50, 50, 0}, 0, 0xD5, 0x00, 0xF8, 0},
        {"automatic power, Vpp 12 V", IS_I82365B, {SS_PWR_AUTO, 0, 50, 120, 0}, 0, 0x7A, 0x40, 0xF0, 0},
        {"I/O card on index 3", IS_I82365B, {SS_IOCARD | SS_OUTPUT_ENA, SS_DETECT | SS_STSCHG, 50, 0, 3}, 0, 0xD0, 0x63,
         0xF9, 0},
        {"memory card status bits", IS_I82365B, {0, SS_BATDEAD | SS_BATWARN | SS_READY, 0, 0, 0}, 0, 0x40, 0x40, 0xF7,
         0},
        {"3.3 V without 3.3 V control", IS_I82365B, {0, SS_DETECT, 33, 0, 0}, -EINVAL, 0x00, 0x40, 0x00, 0},
        {"Vpp 33 refused", IS_I82365B, {0, SS_DETECT, 50, 33, 0}, -EINVAL, 0x00, 0x40, 0x00, 0},
        {"Cirrus at 3.3 V", IS_PD672X, {SS_OUTPUT_ENA, SS_DETECT, 33, 33, 0}, 0, 0xD1, 0x40, 0xF8, 0x02},
        {"Cirrus speaker", IS_PD672X, {SS_SPKR_ENA, 0, 50, 0, 0}, 0, 0x50, 0x40, 0xF0, 0x10},
        {"DF at 3.3 V", IS_I82365DF, {0, 0, 33, 120, 0}, 0, 0x5A, 0x40, 0xF0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Must come before chip(), since it puts every socket back to the B step type.
        SetUp();
        chip(1, r.type);
        ss_socket_state st = r.state;
        EXPECT_EQ(pcic_set_socket(1, &st), r.result);
        EXPECT_EQ(regs[0x42], r.power);
        EXPECT_EQ(regs[0x43], r.intctl);
        EXPECT_EQ(regs[0x45], r.cscint);
        // Only the 3.3 V bit 0x02 and the speaker bit 0x10 are compared; other bits of this
        // register are left open.
        EXPECT_EQ(regs[0x56] & 0x12, r.misc1);
        EXPECT_EQ(regs[0x02] | regs[0x03] | regs[0x05], 0); // socket 0 untouched
        if (r.result == 0) {
            ss_socket_state back;
            EXPECT_EQ(pcic_get_socket(1, &back), 0);
            EXPECT_EQ(back.Vcc, r.state.Vcc);
            EXPECT_EQ(back.io_irq, r.state.io_irq);
            // The round trip is checked for these three flags, Vcc and the interrupt index. Vpp
            // and the change mask are not compared.
            EXPECT_EQ(back.flags & (SS_IOCARD | SS_RESET | SS_OUTPUT_ENA), r.state.flags & (SS_IOCARD | SS_RESET | SS_OUTPUT_ENA));
        }
    }
}

TEST_F(Pcic, SetMemMapLeavesTheRegisterBytes)
{
    struct Row {
        const char* what;
        ss_mem_map mem;
        int result;
        // Each word holds a 4 KB page number with flags on top. In start, 0x8000 is 16-bit and
        // 0x4000 zero wait. In stop, the top two bits are wait states: 121 ns gives 0x4000, 250 ns
        // 0x8000, 1000 ns 0xC000. Offset is card page minus host page in 14 bits: 0 - 0xD5 is
        // 0x3F2B, and the attribute bit 0x4000 makes it 0x7F2B.
        u16 start, stop, offset;
        u8 enable;
    } rows[] = {
        {"attribute window at 0xD5000, 250 ns", {0, MAP_ACTIVE | MAP_ATTRIB, 250, 0xD5000, 0xD5FFF, 0}, 0, 0x00D5,
         0x80D5, 0x7F2B, 0x01},
        {"16-bit, zero wait, 121 ns", {2, MAP_ACTIVE | MAP_16BIT | MAP_0WS, 121, 0x100000, 0x10FFFF, 0x200000}, 0,
         0xC100, 0x410F, 0x0100, 0x01},
        {"write protected, 1000 ns, inactive", {4, MAP_WRPROT, 1000, 0xFFF000, 0xFFFFFF, 0x3FFF000}, 0, 0x0FFF, 0xCFFF,
         0xB000, 0x00},
        {"host end 0x1000000", {1, MAP_ACTIVE, 0, 0xFFF000, 0x1000000, 0}, -EINVAL, 0, 0, 0, 0},
        {"speed 1001 ns", {1, MAP_ACTIVE, 1001, 0xD0000, 0xD0FFF, 0}, -EINVAL, 0, 0, 0, 0},
        {"card offset past 64 MB", {1, MAP_ACTIVE, 0, 0xD0000, 0xD0FFF, 0x4000000}, -EINVAL, 0, 0, 0, 0},
        {"end below start", {1, MAP_ACTIVE, 0, 0xD1000, 0xD0FFF, 0}, -EINVAL, 0, 0, 0, 0},
        {"map 5", {5, MAP_ACTIVE, 0, 0xD0000, 0xD0FFF, 0}, -EINVAL, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        ss_mem_map m = r.mem;
        // SetUp leaves this counter alone, so it is cleared here for each row.
        writes = 0;
        EXPECT_EQ(pcic_set_mem_map(0, &m), r.result);
        if (r.result) {
            // Arguments are checked before the chip is touched, so a refusal cannot leave a
            // half-programmed window.
            EXPECT_EQ(writes, 0);
            continue;
        }
        // Each window takes eight registers from 0x10 on: map 2 starts at 0x20, map 4 at 0x30.
        unsigned b = 0x10 + 8u * r.mem.map;
        EXPECT_EQ(regs[b] | regs[b + 1] << 8, r.start);
        EXPECT_EQ(regs[b + 2] | regs[b + 3] << 8, r.stop);
        EXPECT_EQ(regs[b + 4] | regs[b + 5] << 8, r.offset);
        EXPECT_EQ(regs[0x06], r.enable << r.mem.map);
        ss_mem_map back;
        // The map number is an input to the read-back; the call fills in the rest.
        back.map = r.mem.map;
        EXPECT_EQ(pcic_get_mem_map(0, &back), 0);
        EXPECT_EQ(back.sys_start, r.mem.sys_start);
        EXPECT_EQ(back.sys_stop, r.mem.sys_stop);
        EXPECT_EQ(back.card_start, r.mem.card_start);
        // Speed is not compared, because two wait-state bits cannot give back a figure such as 121
        // ns.
        EXPECT_EQ(back.flags, r.mem.flags);
    }
}

TEST_F(Pcic, IoMapsTablesStatusAndProc)
{
    ss_io_map io = {1, MAP_ACTIVE | MAP_AUTOSZ, 0, 0x100, 0x10F};
    // Both I/O windows share this control byte, one nibble each. Window 1's automatic sizing bit
    // 0x02 moves up to 0x20, so 0x05 must become 0x25.
    regs[0x47] = 0x05; // window 0's bits stay
    EXPECT_EQ(pcic_set_io_map(1, &io), 0);
    EXPECT_EQ(regs[0x4C] | regs[0x4D] << 8, 0x100);
    EXPECT_EQ(regs[0x4E] | regs[0x4F] << 8, 0x10F);
    EXPECT_EQ(regs[0x47], 0x25);
    // The enable bit for I/O window 0 is 0x40, so window 1 has 0x80.
    EXPECT_EQ(regs[0x46], 0x80);
    // There are two I/O windows, so map 2 is refused; the next case is refused because its end
    // lies below its start.
    io = {2, MAP_ACTIVE, 0, 0, 1};
    EXPECT_EQ(pcic_set_io_map(1, &io), -EINVAL);
    io = {0, MAP_ACTIVE, 0, 0x20, 0x1F};
    EXPECT_EQ(pcic_set_io_map(1, &io), -EINVAL);

    pcic_irq_table[3] = 59;
    pcic_irq_table[15] = 64;
    u32 v = 64;
    EXPECT_EQ(pcic_irq_to_index(0, &v), 0);
    EXPECT_EQ(v, 15u);
    // An interrupt number absent from the table is no error: the call succeeds and yields index 0.
    v = 7;
    EXPECT_EQ(pcic_irq_to_index(0, &v), 0);
    EXPECT_EQ(v, 0u);
    v = 3;
    EXPECT_EQ(pcic_index_to_irq(0, &v), 0);
    EXPECT_EQ(v, 59u);
    // The table ends at index 15, so 16 is the first index refused.
    v = 16;
    EXPECT_EQ(pcic_index_to_irq(0, &v), -EINVAL);

    // Card in, powered, ready, battery bits high: detect, ready, power.
    regs[0x01] = 0x6F;
    u32 st = 0;
    EXPECT_EQ(pcic_get_status(0, &st), 0);
    EXPECT_EQ(st, (u32)(SS_DETECT | SS_READY | SS_POWERON));
    regs[0x01] = 0x04; // one detect bit, batteries low: memory card
    EXPECT_EQ(pcic_get_status(0, &st), 0);
    // The battery lines are active low, so two clear bits report both dead and warning. A single
    // detect bit is not enough for SS_DETECT.
    EXPECT_EQ(st, (u32)(SS_BATDEAD | SS_BATWARN));
    regs[0x03] = 0x20; // an I/O card: bit 0 is the status change
    EXPECT_EQ(pcic_get_status(0, &st), 0);
    EXPECT_EQ(st, (u32)SS_STSCHG);
    // With this flag set the driver refuses the socket calls: the status comes back as zero with
    // an error, and set_socket writes no register.
    pcic_sockets[0].flags |= IS_ALIVE;
    EXPECT_EQ(pcic_get_status(0, &st), -EINVAL);
    EXPECT_EQ(st, 0u);
    ss_socket_state dead = dead_socket;
    writes = 0;
    EXPECT_EQ(pcic_set_socket(0, &dead), -EINVAL);
    EXPECT_EQ(writes, 0);
    pcic_sockets[0].flags &= ~IS_ALIVE;

    // /proc: info and four lines of 16 registers.
    proc_entry dir;
    std::memset(&dir, 0, sizeof(dir));
    nmade = 0;
    EXPECT_EQ(pcic_proc_setup(1, &dir), 0);
    ASSERT_EQ(nmade, 2);
    char page[4096];
    int eof = 0;
    char* start = nullptr;
    // The first register of socket 1, so it must head the dump of that socket.
    regs[0x40] = 0x83;
    int n = made[1].read_proc(page, &start, 0, 3072, &eof, made[1].data);
    page[n] = 0;
    // Sixteen registers of three characters make 48 per line, the last blank giving way to the
    // newline at offset 47.
    EXPECT_EQ(n, 4 * 48);
    EXPECT_EQ(std::string(page).substr(0, 12), "83 00 00 00 ");
    EXPECT_EQ(page[47], '\n');
    n = made[0].read_proc(page, &start, 0, 3072, &eof, made[0].data);
    page[n] = 0;
    EXPECT_STREQ(page, "type:     Intel i82365sl B step\npsock:    1\n");
}

// Events are ORed together over calls, so the call count is kept separately to show how many
// passes delivered them.
unsigned int seen_events;
int handler_calls;
void on_change(void*, unsigned int events)
{
    seen_events |= events;
    handler_calls++;
}

TEST_F(Pcic, StatusChangesReachTheHandlerAndStopAfterTwentyPasses)
{
    seen_events = 0;
    handler_calls = 0;
    EXPECT_EQ(pcic_register_callback(1, on_change, nullptr), 0);
    // Two changes in one read make one handler call: the read clears the register, and the next
    // pass finds nothing.
    regs[0x44] = 0x08 | 0x04;
    pcic_interrupt(64, nullptr, nullptr);
    EXPECT_EQ(seen_events, (unsigned)(SS_DETECT | SS_READY));
    EXPECT_EQ(handler_calls, 1);
    // Another number serves nobody here.
    regs[0x44] = 0x08;
    pcic_interrupt(61, nullptr, nullptr);
    EXPECT_EQ(handler_calls, 1);
    // A change that never clears is cut off.
    csc_sticky = true;
    // Number 0 serves the sockets whatever their own interrupt is. The bit set before the call
    // with 61 is still pending here, which shows that the earlier call did not consume it.
    pcic_interrupt(0, nullptr, nullptr);
    EXPECT_EQ(handler_calls, 1 + 20);
    EXPECT_NE(seam::log.find("i82365: infinite loop in interrupt handler"), std::string::npos);
}

} // namespace
