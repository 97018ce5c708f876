// "pcnet_cs": the instance record of an NE2000-compatible card and the
// station-address search, which is pure so that its order can be tested
// from a table on the host.
#ifndef _PCCARD_PCNET_CS_H
#define _PCCARD_PCNET_CS_H
#include <tamro/types.h>

// Card flags.
#define PCNET_DELAY_OUTPUT 0x01
#define PCNET_HAS_MISC_REG 0x02
#define PCNET_USE_BIG_BUF 0x04
#define PCNET_HAS_IBM_MISC 0x08
#define PCNET_IS_DL10019 0x10
#define PCNET_USE_SHMEM 0x80

struct pcnet_hw_info {
    u32 offset;
    u8 a0, a1, a2;
    u32 flags;
};

#define PCNET_NR_HW_INFO 41
extern const pcnet_hw_info pcnet_hw_table[PCNET_NR_HW_INFO];
extern const pcnet_hw_info pcnet_default_info;
extern const pcnet_hw_info pcnet_dl10019_info;

// The ways to the station address, in the order they are tried.
enum pcnet_method { PCNET_BY_ATTR_TABLE = 1, PCNET_BY_PROM, PCNET_BY_LINK_REGS, PCNET_BY_CONFIG };

// What the search needs of the card. attr_open maps attribute memory and
// says whether it could; attr_byte reads one byte at a card offset; prom
// reads the 32 bytes of the station-address PROM; io_byte reads a port at
// an offset from the card's I/O base.
struct pcnet_card_access {
    bool (*attr_open)(void* ctx);
    u8 (*attr_byte)(void* ctx, u32 offset);
    void (*attr_close)(void* ctx);
    void (*prom)(void* ctx, u8 out[32]);
    u8 (*io_byte)(void* ctx, u32 reg);
    void* ctx;
};

// Tries each way in order; the found record and its method, or null.
const pcnet_hw_info* pcnet_find_hw_addr(const pcnet_card_access* card, const u8 configured[6], u8 addr[6],
                                        int* method);
const pcnet_hw_info* pcnet_get_hwinfo(const pcnet_card_access* card, u8 addr[6]);
const pcnet_hw_info* pcnet_get_prom(const pcnet_card_access* card, u8 addr[6]);
const pcnet_hw_info* pcnet_get_dl10019(const pcnet_card_access* card, u8 addr[6]);
const pcnet_hw_info* pcnet_get_hwired(const u8 configured[6], u8 addr[6]);

#endif
