// Where an NE2000-compatible card keeps its station address: at a known
// place in attribute memory (the table's rows, each with the address
// prefix expected there), in the chip's address PROM, in the link-beat
// chip's register set, or, failing all, a configured address.
#include <tamro/string.h>

#include "pcnet_cs.h"

// Finds the station address by trying four sources in turn and returns a record whose flags
// describe the card. The table serves two of them: the attribute-memory search reads at each row's
// offset, while the PROM search ignores offsets and compares only the prefix. The first matching
// row wins, so row order matters when rows could match the same card. The array size is fixed at
// PCNET_NR_HW_INFO; with fewer rows the remainder would be zero-filled and would match an all-zero
// prefix.
const pcnet_hw_info pcnet_hw_table[PCNET_NR_HW_INFO] = {
    {0x0FF0, 0x00, 0x00, 0xE8, 0x01}, {0x0FF0, 0x00, 0x00, 0xF4, 0},    {0x03F4, 0x00, 0x20, 0xE5, 0},
    {0x4910, 0x00, 0x00, 0x94, 0x09}, {0x0110, 0x00, 0x40, 0xC7, 0},    {0x0FF0, 0x00, 0x20, 0xE8, 0},
    {0x0110, 0x00, 0x80, 0x19, 0},    {0x0040, 0x00, 0x80, 0xC8, 0},    {0x0110, 0x00, 0x40, 0x33, 0},
    {0x01C0, 0x00, 0x00, 0xB4, 0},    {0x0FF0, 0x00, 0x00, 0x48, 0x0A}, {0x00B8, 0x08, 0x00, 0x42, 0},
    {0x01C0, 0x00, 0x40, 0x4C, 0},    {0x0FF0, 0x08, 0x00, 0x5A, 0x0A}, {0x0FF0, 0x00, 0x04, 0xAC, 0x0A},
    {0x0FF0, 0x00, 0x06, 0x29, 0x0A}, {0x0374, 0x08, 0x00, 0x5A, 0x0A}, {0x0374, 0x00, 0x04, 0xAC, 0x0A},
    {0x0FF0, 0x00, 0x60, 0x87, 0x0A}, {0x0374, 0x08, 0x00, 0x17, 0x0A}, {0x0374, 0x00, 0xC0, 0xA8, 0x0A},
    {0x0374, 0x00, 0xA0, 0xB0, 0x0A}, {0x0198, 0x00, 0x20, 0xE0, 0x0A}, {0x0FF0, 0x00, 0xA0, 0xB0, 0},
    {0x0110, 0x00, 0x40, 0xF6, 0},    {0x0FF0, 0x00, 0xC0, 0xF0, 0x0A}, {0x0FF0, 0xE2, 0x0C, 0x0F, 0x0A},
    {0x0180, 0x00, 0xC0, 0xF0, 0},    {0x5000, 0x00, 0x00, 0xE8, 0},    {0x003A, 0x00, 0x80, 0xC6, 0},
    {0x0FF0, 0x00, 0xA0, 0x0C, 0},    {0x0FF0, 0x00, 0x00, 0x65, 0x0A}, {0x0FF0, 0x00, 0x80, 0x45, 0x0A},
    {0x07F0, 0x00, 0x20, 0xE0, 0},    {0x0110, 0x00, 0x40, 0x95, 0},    {0x0FF0, 0x00, 0x20, 0xCB, 0},
    {0x4000, 0x00, 0xC0, 0x1B, 0x07}, {0x0110, 0x00, 0xE0, 0x98, 0},    {0x0060, 0x00, 0x40, 0x05, 0},
    {0x0FF0, 0x00, 0x00, 0x4C, 0},    {0x01C8, 0xA0, 0x0C, 0x00, 0},
};

// Returned for the PROM marker and for a configured address alike, so only the method value tells
// those two apart.
const pcnet_hw_info pcnet_default_info = {0, 0, 0, 0, 0};
const pcnet_hw_info pcnet_dl10019_info = {0, 0, 0, 0, PCNET_IS_DL10019};

// Takes bytes 0, 2 and 4 of the source because both callers find one address byte at every second
// position.
static bool prefix_matches(const pcnet_hw_info& r, u8 b0, u8 b2, u8 b4)
{
    return b0 == r.a0 && b2 == r.a1 && b4 == r.a2;
}

// Leaves addr untouched unless a row matches. A failed attr_open returns at once, without
// attr_close.
const pcnet_hw_info* pcnet_get_hwinfo(const pcnet_card_access* card, u8 addr[6])
{
    if (!card->attr_open(card->ctx))
        return nullptr;
    const pcnet_hw_info* found = nullptr;
    for (const pcnet_hw_info& r : pcnet_hw_table) {
        if (!prefix_matches(r, card->attr_byte(card->ctx, r.offset), card->attr_byte(card->ctx, r.offset + 2),
                            card->attr_byte(card->ctx, r.offset + 4)))
            continue;
        // A row at 0x0FF0 is read at 0x0FF0, 0x0FF2 and so on up to 0x0FFA.
        for (u32 j = 0; j < 6; j++)
            addr[j] = card->attr_byte(card->ctx, r.offset + 2 * j);
        found = &r;
        // Leaves the loop rather than the function, so that attr_close still runs.
        break;
    }
    card->attr_close(card->ctx);
    return found;
}

const pcnet_hw_info* pcnet_get_prom(const pcnet_card_access* card, u8 addr[6])
{
    u8 prom[32];
    card->prom(card->ctx, prom);
    const pcnet_hw_info* found = nullptr;
    for (const pcnet_hw_info& r : pcnet_hw_table)
        if (prefix_matches(r, prom[0], prom[2], prom[4])) {
            found = &r;
            break;
        }
    // Tried only when no row matched, so a known prefix keeps its row's flags instead of getting
    // the default's zero flags.
    if (!found && prom[28] == 0x57 && prom[30] == 0x57)
        found = &pcnet_default_info;
    if (found)
        for (int j = 0; j < 6; j++)
            addr[j] = prom[2 * j];
    return found;
}

// Accepts the registers only if the eight bytes from 0x14 add up to 0xFF modulo 256. If the first
// six are 00 80 C8 01 02 03, their sum is 0x14E, kept as 0x4E, so the last two must add 0xB1.
// Eight bytes of 0xFF give 0xF8 and are refused.
const pcnet_hw_info* pcnet_get_dl10019(const pcnet_card_access* card, u8 addr[6])
{
    u8 sum = 0;
    for (u32 i = 0; i < 8; i++)
        sum = (u8)(sum + card->io_byte(card->ctx, 0x14 + i));
    if (sum != 0xFF)
        return nullptr;
    for (u32 i = 0; i < 6; i++)
        addr[i] = card->io_byte(card->ctx, 0x14 + i);
    return &pcnet_dl10019_info;
}

// Six zero bytes mean that no address was configured; one nonzero byte is enough to accept it.
const pcnet_hw_info* pcnet_get_hwired(const u8 configured[6], u8 addr[6])
{
    int i = 0;
    while (i < 6 && configured[i] == 0)
        i++;
    if (i == 6)
        return nullptr;
    memcpy(addr, configured, 6);
    return &pcnet_default_info;
}

// The configured address comes last because that step asks nothing of the card and would hide the
// other sources. Each step writes addr only when it succeeds, so on a null return addr is
// unchanged and the method is 0.
const pcnet_hw_info* pcnet_find_hw_addr(const pcnet_card_access* card, const u8 configured[6], u8 addr[6],
                                        int* method)
{
    const pcnet_hw_info* hw;
    if ((hw = pcnet_get_hwinfo(card, addr)))
        *method = PCNET_BY_ATTR_TABLE;
    else if ((hw = pcnet_get_prom(card, addr)))
        *method = PCNET_BY_PROM;
    else if ((hw = pcnet_get_dl10019(card, addr)))
        *method = PCNET_BY_LINK_REGS;
    else if ((hw = pcnet_get_hwired(configured, addr)))
        *method = PCNET_BY_CONFIG;
    else
        *method = 0;
    return hw;
}
