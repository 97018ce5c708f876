// The board set-up as the machine sees it afterwards, the memory probe run
// again over live memory, and the "mem=" word.
#include <asm/irqflags.h>
#include <asm/page.h>
#include <ktest.h>
#include <tamro/fb.h>
#include <tamro/board.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/string.h>
#include <tamro/terminal.h>

namespace {

unsigned char pcic_read(unsigned char reg)
{
    *(volatile unsigned char*)(mips_io_port_base + 0x3e0) = reg;
    return *(volatile unsigned char*)(mips_io_port_base + 0x3e1);
}

} // namespace

KTEST(board_setup_installs_the_board)
{
    KEXPECT_EQ(mips_io_port_base, 0xb4000000ul);
    KEXPECT_EQ(mips_iomem_base, 0xb0000000ul);
    KEXPECT_TRUE(ide_ops == &vr41xx_ide_ops);
    KEXPECT_EQ(ide_ops->default_base(0), 0x1f0ul);
    KEXPECT_EQ(ide_ops->default_base(1), 0x170ul);
    KEXPECT_EQ(ide_ops->default_base(2), 0ul);
    // The board's dummy console held console 0 until the LCD's frame
    // buffer took the consoles over.
    KEXPECT_TRUE(default_console_switch == &fb_con);
    KEXPECT_TRUE(vc_table[0]->sw == &fb_con);
    KEXPECT_TRUE(restart_hook == vr41xx_restart);
    KEXPECT_TRUE(halt_hook == vr41xx_hibernate);
    KEXPECT_TRUE(power_off_hook == vr41xx_hibernate);
    KEXPECT_EQ(mips_machgroup, 10ul);
    KEXPECT_EQ(mips_machtype, 20ul);
    // Both PC Card sockets quiet. The board left them with the card type
    // only and power off; the socket driver has put them in its dead state
    // since: no Vcc, outputs off, no card interrupt, out of the I/O type.
    static const unsigned char banks[] = {0x00, 0x40};
    for (unsigned char bank : banks) {
        KEXPECT_EQ(pcic_read((unsigned char)(bank + 0x02)) & 0x90, 0x00);
        KEXPECT_EQ(pcic_read((unsigned char)(bank + 0x03)) & 0x2F, 0x00);
    }
    KEXPECT_EQ(board_page_is_ram(0), 1);
    KEXPECT_EQ(board_page_is_ram(0x100000), 1); // far above any RAM
}

KTEST(pcic_write_goes_through_index_and_data)
{
    unsigned char old = pcic_read(0x05);
    vr41xx_pcic_write(0x05, 0xa7);
    KEXPECT_EQ(pcic_read(0x05), 0xa7);
    vr41xx_pcic_write(0x05, old);
    KEXPECT_EQ(pcic_read(0x05), old);
}

KTEST(memory_probe_over_live_memory)
{
    // The probe writes near the top of every megabyte it passes: those
    // words must be as they were, here in the last megabyte of RAM.
    const unsigned long top = max_low_frame << PAGE_SHIFT;
    volatile unsigned long* word = (volatile unsigned long*)(KSEG1 + top - 16);
    volatile unsigned long* drive = (volatile unsigned long*)(KSEG1 + top - 32);
    unsigned long flags = local_irq_save();
    unsigned long w = *word, d = *drive;
    *word = 0xcafe0001;
    *drive = 0xcafe0002;
    unsigned long size = vr41xx_probe_ram();
    unsigned long w_after = *word, d_after = *drive;
    *word = w;
    *drive = d;
    local_irq_restore(flags);
    KEXPECT_EQ(w_after, 0xcafe0001ul);
    KEXPECT_EQ(d_after, 0xcafe0002ul);
    // The suites run without "mem=": the boot used all it found.
    KEXPECT_EQ(size, top);
    KEXPECT_EQ(size & ((1ul << 20) - 1), 0ul);
}

KTEST(mem_word_values)
{
    char saved_line[LOADER_COMMAND_LINE_SIZE];
    memcpy(saved_line, loader_command_line, sizeof(saved_line));
    struct {
        const char* word;
        unsigned long limit;
        const char* line;
    } cases[] = {
        {"mem=8", 8ul << 20, ""},
        {"mem=12x", 12ul << 20, ""},            // as far as the digits go
        {"mem=abc", 0, ""},                     // no number: refused later
        {"mem=", 0, ""},
        {"mem=99999999999", 4095ul << 20, ""},  // saturates, never wraps
        {"mem=4096", 4095ul << 20, ""},
        {"memory=5", 64ul << 20, "memory=5"},   // not ours
        {"Mem=5", 64ul << 20, "Mem=5"},
    };
    for (auto& c : cases) {
        char w0[] = "tamro", w1[32];
        strcpy(w1, c.word);
        char* argv[] = {w0, w1};
        KEXPECT_EQ(vr41xx_join_args(2, argv), c.limit);
        KEXPECT_STREQ(loader_command_line, c.line);
    }
    // The last "mem=" counts.
    char w0[] = "tamro", a[] = "mem=4", b[] = "ro", c[] = "mem=6";
    char* argv[] = {w0, a, b, c};
    KEXPECT_EQ(vr41xx_join_args(4, argv), 6ul << 20);
    KEXPECT_STREQ(loader_command_line, "ro");
    memcpy(loader_command_line, saved_line, sizeof(saved_line));
}
