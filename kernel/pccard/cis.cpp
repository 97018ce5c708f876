// Card information access: the CIS window of each socket, raw reads and
// writes of attribute and common memory through it, the read cache, the
// replacement image, the tuple walk across long and multi-function links,
// tuple data and parsing, and the CIS plausibility count.
#include <tamro/board.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/resource.h>
#include <tamro/slab.h>
#include <tamro/string.h>

#include <tamro/pccard.h>

// Caps the steps of one search in pcmcia_get_next_tuple, null bytes included, so a chain that
// loops back on itself ends in CS_NO_MORE_ITEMS. The validation walk uses the same number as the
// count at which it gives up.
#define MAX_TUPLES 200

// Walk flags.
#define LINK_SPACE(f) ((f) & 0x0F)
// Flags packs the whole link state of a walk: bits 0-3 hold the space a pending link leads to, bit
// 4 says a link is pending, bits 5-7 count the function links still to follow, and bits 8-11 hold
// the space being walked. The setters don't mask the new value, so it has to fit its field.
#define HAS_LINK 0x10
#define MFC_FN(f) (((f) >> 5) & 7)
#define SPACE(f) (((f) >> 8) & 0x0F)
#define SET_SPACE(f, s) (((f) & ~0xF00u) | ((u32)(s) << 8))
#define SET_LINK_SPACE(f, s) (((f) & ~0x0Fu) | (u32)(s))
#define SET_MFC_FN(f, n) (((f) & ~0xE0u) | ((u32)(n) << 5))

// The volatile access matters for the indirect path, where the same address is read again and
// again and each read must reach the card.
static inline u8 cis_readb(unsigned long a)
{
    return *(volatile u8*)a;
}

static inline void cis_writeb(u8 v, unsigned long a)
{
    *(volatile u8*)a = v;
}

int cs_cis_readable_at(card_socket* s, unsigned long base);
int cs_window_mirrors(card_socket* s, unsigned long base);

// Places the CIS window at host address base (a probe step or the final
// place). Leaves the map inactive until an access programs it.
static void place_cis_window(card_socket* s, unsigned long base)
{
    s->cis_mem.map = 0;
    s->cis_mem.sys_start = (u32)base;
    s->cis_mem.sys_stop = (u32)(base + s->cap.map_size - 1);
    // The low 26 bits of the host address select the place inside the I/O memory area, so base
    // 0x14001000 gives mips_iomem_base + 0x1000. Setting cis_virt also marks the window as mapped
    // for cs_map_cis_window.
    s->cis_virt = mips_iomem_base + (base & 0x3FFFFFF);
}

// Maps the window on first use; a nonzero cis_virt means it is already there. The probe callbacks
// rely on this: they set cis_virt themselves through place_cis_window, so the reads they cause
// return here at once and do not start another probe.
static int cs_map_cis_window(card_socket* s)
{
    if (s->cis_virt)
        return 0;
    if (!s->cap.map_size)
        return -1;
    int low = !(s->cap.features & SS_CAP_PAGE_REGS);
    // Both probe callbacks go in together with the socket, and they must restore cis_mem and
    // cis_virt, since the final place is chosen after this call.
    rsrc_check_mem(cs_cis_readable_at, cs_window_mirrors, low, s);
    unsigned long base = 0;
    if (rsrc_find_mem(&base, s->cap.map_size, s->cap.map_size, low, "card services") != 0) {
        printk("<5>cs: unable to map card memory!\n");
        return -1;
    }
    place_cis_window(s, base);
    s->cis_mem.flags |= MAP_ACTIVE;
    return 0;
}

void cs_unmap_cis_window(card_socket* s)
{
    if (!s->cis_virt)
        return;
    // The map is switched off in the socket before its host range is released, so the card no
    // longer answers there when the range gets another owner. Clearing cis_virt afterwards makes
    // the next access map a new window.
    s->cis_mem.flags &= ~MAP_ACTIVE;
    (void)ss_set_mem_map(s, &s->cis_mem);
    __release_region(&iomem_resource, s->cis_mem.sys_start, s->cap.map_size);
    s->cis_mem.sys_start = s->cis_mem.sys_stop = 0;
    s->cis_virt = 0;
}

// Programs the window on card offset card (rounded to the granularity) of
// the space; false when the socket driver refuses it.
static bool aim_window(card_socket* s, bool attr, unsigned long long card)
{
    // Card offsets have 26 bits. Attribute addresses arrive here already doubled, so attribute
    // byte 0x2000000 becomes 0x4000000 and is refused.
    if (card > 0x3FFFFFF)
        return false;
    ss_mem_map* mem = &s->cis_mem;
    mem->flags = (u8)((mem->flags & ~MAP_ATTRIB) | MAP_ACTIVE | (attr ? MAP_ATTRIB : 0));
    mem->card_start = (u32)card;
    return ss_set_mem_map(s, mem) == 0;
}

// Raw access; write carries the byte direction. A failed window reads as
// 0xFF bytes and drops writes.
static void cis_access(card_socket* s, int space, u32 addr, u32 len, u8* buf, bool write)
{
    if (cs_map_cis_window(s) != 0) {
        if (!write)
            memset(buf, 0xFF, len);
        return;
    }
    const unsigned long size = s->cap.map_size;
    // Indirect access goes through registers at the start of common memory, so the window is aimed
    // at common offset 0 even when the target is attribute memory.
    if (space & TUPLE_SPACE_INDIRECT) {
        // The card's indirect-access registers in common memory.
        if (!aim_window(s, false, 0)) {
            if (!write)
                memset(buf, 0xFF, len);
            return;
        }
        unsigned long sys = s->cis_virt;
        bool attr = space & TUPLE_SPACE_ATTR;
        cis_writeb(attr ? 0x02 : 0x07, sys + 2);
        // Attribute bytes sit at even card addresses, so the byte index is doubled here just as in
        // the direct path. The address then goes out low byte first into offsets 4 to 7.
        u32 a = attr ? addr * 2 : addr;
        for (int i = 0; i < 4; i++)
            cis_writeb((u8)(a >> (8 * i)), sys + 4 + (unsigned long)i);
        // All data passes through the one register at offset 8. The loop never rewrites the
        // address, so it depends on the card stepping it after each access.
        for (u32 i = 0; i < len; i++) {
            if (write)
                cis_writeb(buf[i], sys + 8);
            else
                buf[i] = cis_readb(sys + 8);
        }
        return;
    }
    bool attr = space & TUPLE_SPACE_ATTR;
    // The doubling is done in 64 bits so that a large addr can't wrap round to a low card offset
    // and get past the limit in aim_window.
    unsigned long long card = attr ? 2ull * addr : addr;
    unsigned int step = attr ? 2 : 1;
    while (len) {
        // Rounding down with a mask needs map_size to be a power of two. With a size of 0x1000,
        // attribute address 0x900 is card offset 0x1200: the window is aimed at 0x1000 and the
        // access starts 0x200 into it.
        unsigned long long off = card & ~(unsigned long long)(size - 1);
        if (!aim_window(s, attr, off)) {
            if (!write)
                memset(buf, 0xFF, len);
            return;
        }
        unsigned long sys = s->cis_virt + (unsigned long)(card - off);
        const unsigned long end = s->cis_virt + size;
        // Stops at the end of the window with len still counting the rest; the outer loop then
        // aims the window at the next block and goes on from card.
        for (; len && sys < end; len--, sys += step, card += step) {
            if (write)
                cis_writeb(*buf++, sys);
            else
                *buf++ = cis_readb(sys);
        }
    }
}

void cs_read_cis_mem(card_socket* s, int attr, u32 addr, u32 len, void* ptr)
{
    cis_access(s, attr, addr, len, (u8*)ptr, false);
}

void cs_write_cis_mem(card_socket* s, int attr, u32 addr, u32 len, void* ptr)
{
    cis_access(s, attr, addr, len, (u8*)ptr, true);
}

// Answers from the replacement image when there is one, then from the cache, then from the card.
// The image is a single flat space: attr plays no part in finding a byte in it.
void cs_read_cis_cached(card_socket* s, int attr, u32 addr, u32 len, void* ptr)
{
    u8* buf = (u8*)ptr;
    if (s->fake_cis) {
        if ((unsigned long long)addr + len < s->fake_cis_len)
            memcpy(buf, s->fake_cis + addr, len);
        else
            memset(buf, 0xFF, len);
        return;
    }
    // Entries don't store where their bytes lie: an entry's data starts at the sum of the lengths
    // before it. With entries of 5 and 2 bytes, the third starts at 7. Entries can therefore only
    // be appended, or all dropped by setting cis_used to 0.
    u32 at = 0;
    for (u32 i = 0; i < s->cis_used; i++) {
        cis_cache_entry* e = &s->cis_table[i];
        // A hit needs the same address, length and space. Two bytes at the start of a cached
        // five-byte read are still fetched from the card and stored separately.
        if (e->addr == addr && e->len == len && e->attr == attr) {
            memcpy(buf, s->cis_cache + at, len);
            return;
        }
        at += e->len;
    }
    cs_read_cis_mem(s, attr, addr, len, buf);
    // When the table or the byte store is full the data is still returned, just not remembered.
    if (s->cis_used < CIS_CACHE_ENTRIES && at + len < CIS_CACHE_BYTES) {
        cis_cache_entry* e = &s->cis_table[s->cis_used++];
        e->addr = addr;
        e->len = (u16)len;
        e->attr = (u16)attr;
        memcpy(s->cis_cache + at, buf, len);
    }
}

// Reads each cached range again straight from the card and returns 1 at the first difference. An
// empty cache counts as unchanged. The buffer is static, so calls must not overlap.
int cs_cis_cache_changed(card_socket* s)
{
    static u8 buf[256];
    u32 at = 0;
    for (u32 i = 0; i < s->cis_used; i++) {
        cis_cache_entry* e = &s->cis_table[i];
        // For entries longer than the buffer the first 256 bytes are compared, while at still
        // advances by the full length to stay in step with the store.
        u32 len = e->len > sizeof(buf) ? (u32)sizeof(buf) : e->len;
        cs_read_cis_mem(s, e->attr, e->addr, len, buf);
        if (memcmp(buf, s->cis_cache + at, len) != 0)
            return 1;
        at += e->len;
    }
    return 0;
}

void cs_free_replacement_cis(card_socket* s)
{
    if (s->fake_cis) {
        kfree(s->fake_cis);
        s->fake_cis = nullptr;
    }
    s->fake_cis_len = 0;
}

int pcmcia_replace_cis(card_client* handle, cs_cis_replace* cis)
{
    if (!cs_client_ok(handle))
        return CS_BAD_HANDLE;
    card_socket* s = cs_client_socket(handle);
    // The old image goes before the new one is checked, so a call that fails with a bad size or no
    // memory leaves the socket without a replacement and reads go to the card again.
    cs_free_replacement_cis(s);
    if (!cis || cis->Length > CIS_REPLACE_MAX)
        return CS_BAD_SIZE;
    // An empty image still gets one byte, because a non-null fake_cis is what marks a replacement
    // as present. Every read then yields 0xFF bytes.
    s->fake_cis = (u8*)kmalloc(cis->Length ? cis->Length : 1, ALLOC_KERNEL);
    if (!s->fake_cis)
        return CS_OUT_OF_RESOURCE;
    s->fake_cis_len = cis->Length;
    memcpy(s->fake_cis, cis->Data, cis->Length);
    return CS_SUCCESS;
}

static bool is_target(const u8* b)
{
    // A link is honoured only if it lands on a link target tuple with at least three body bytes
    // that spell CIS. Callers must pass five bytes.
    return b[0] == CISTPL_LINKTARGET && b[1] >= 3 && b[2] == 'C' && b[3] == 'I' && b[4] == 'S';
}

// Moves the walk to its next chain; the new position, or -1.
static long cs_follow_link(card_socket* s, cs_tuple* tuple)
{
    u8 b[5];
    u32 ofs;
    int space;
    // Function links go before a plain long link. Each entry is five bytes, a space byte and a
    // little-endian address, and LinkOffset moves to the next entry so that the next end of chain
    // follows the next function.
    if (MFC_FN(tuple->Flags)) {
        cs_read_cis_cached(s, LINK_SPACE(tuple->Flags), tuple->LinkOffset, 5, b);
        ofs = (u32)b[1] | (u32)b[2] << 8 | (u32)b[3] << 16 | (u32)b[4] << 24;
        space = b[0] == 0 ? TUPLE_SPACE_ATTR : 0;
        tuple->Flags = SET_MFC_FN(tuple->Flags, MFC_FN(tuple->Flags) - 1);
        tuple->LinkOffset += 5;
    } else if (tuple->Flags & HAS_LINK) {
        ofs = tuple->LinkOffset;
        space = (int)LINK_SPACE(tuple->Flags);
        tuple->Flags &= ~HAS_LINK;
    } else {
        return -1;
    }
    // A link into attribute memory may hold a byte index or a card address, which is twice that.
    // Address 0x200 is tried as index 0x200 first, and if no target is there, as index 0x100.
    if (!(s->state & SOCKET_CARDBUS) && (space & TUPLE_SPACE_ATTR)) {
        cs_read_cis_cached(s, space, ofs, 5, b);
        if (!is_target(b))
            ofs >>= 1;
    }
    cs_read_cis_cached(s, space, ofs, 5, b);
    if (!is_target(b))
        return -1;
    tuple->Flags = SET_SPACE(tuple->Flags, space);
    return (long)ofs;
}

static bool is_link_code(u8 code)
{
    switch (code) {
    case CISTPL_INDIRECT:
    case CISTPL_LONGLINK_MFC:
    case CISTPL_LONGLINK_A:
    case CISTPL_LONGLINK_C:
    case CISTPL_LINKTARGET:
    case CISTPL_NO_LINK: return true;
    default: return false;
    }
}

// The caller's record is the iterator: CISOffset and TupleLink find the following tuple, while
// Flags and LinkOffset carry the space and pending links. A caller must hand back the record from
// the previous call with those four untouched.
int pcmcia_get_next_tuple(card_client* handle, cs_tuple* tuple)
{
    card_socket* s;
    if (int ret = cs_present_socket(handle, &s))
        return ret;
    if (!tuple)
        return CS_BAD_ARGS;
    u8 link[2] = {0, tuple->TupleLink};
    // CISOffset points at the body of the last tuple, so adding its length gives the next code
    // byte. On a fresh record both are 0 and the walk starts at offset 0.
    u32 ofs = tuple->CISOffset + tuple->TupleLink;
    int space = (int)SPACE(tuple->Flags);
    int i;
    for (i = 0; i < MAX_TUPLES; i++) {
        // A link byte of 0xFF marks the last tuple of a chain, so nothing is read after it and the
        // end is handled as if an end tuple stood there.
        if (link[1] == 0xFF) {
            link[0] = CISTPL_END;
        } else {
            cs_read_cis_cached(s, space, ofs, 2, link);
            if (link[0] == CISTPL_NULL) {
                ofs++;
                // A null tuple is one byte with no link. The second byte just read belongs to the
                // next tuple, and if it were 0xFF and left here, the next pass would take it for
                // the end of the chain.
                link[1] = 0;
                continue;
            }
        }
        if (link[0] == CISTPL_END) {
            long next = cs_follow_link(s, tuple);
            if (next < 0)
                return CS_NO_MORE_ITEMS;
            ofs = (u32)next;
            space = (int)SPACE(tuple->Flags);
            cs_read_cis_cached(s, space, ofs, 2, link);
        }
        // Link tuples just record where to go; the jump happens when the chain ends, so the tuples
        // after a link tuple are still visited.
        switch (link[0]) {
        case CISTPL_INDIRECT:
            tuple->Flags = SET_LINK_SPACE(tuple->Flags, TUPLE_SPACE_ATTR | TUPLE_SPACE_INDIRECT) | HAS_LINK;
            tuple->LinkOffset = 0;
            break;
        case CISTPL_LONGLINK_MFC: {
            u8 n = 0;
            tuple->Flags = SET_LINK_SPACE(tuple->Flags, space);
            // Skips the code, the link byte and the function count, leaving LinkOffset on the
            // first five-byte entry.
            tuple->LinkOffset = ofs + 3;
            // Function 0xFF walks the chains of all functions, capped at 7 by the three-bit
            // counter. Any other client follows one entry, its own: function 2 starts at ofs + 3 +
            // 10.
            if (handle->Function == 0xFF) {
                cs_read_cis_cached(s, space, ofs + 2, 1, &n);
                tuple->Flags = SET_MFC_FN(tuple->Flags, n > 7 ? 7 : n);
            } else {
                tuple->Flags = SET_MFC_FN(tuple->Flags, 1);
                tuple->LinkOffset += 5u * handle->Function;
            }
            break;
        }
        case CISTPL_LONGLINK_A:
        case CISTPL_LONGLINK_C: {
            u8 a[4];
            cs_read_cis_cached(s, space, ofs + 2, 4, a);
            tuple->LinkOffset = (u32)a[0] | (u32)a[1] << 8 | (u32)a[2] << 16 | (u32)a[3] << 24;
            int ls = (space & TUPLE_SPACE_INDIRECT) | (link[0] == CISTPL_LONGLINK_A ? TUPLE_SPACE_ATTR : 0);
            tuple->Flags = SET_LINK_SPACE(tuple->Flags, ls) | HAS_LINK;
            break;
        }
        // Cancels the pending link, which may be the default one to common memory that
        // pcmcia_get_first_tuple sets up.
        case CISTPL_NO_LINK: tuple->Flags &= ~HAS_LINK; break;
        default: break;
        }
        bool want = tuple->DesiredTuple == RETURN_FIRST_TUPLE || tuple->DesiredTuple == link[0];
        if (is_link_code(link[0])) {
            // Link tuples are normally hidden from a caller who asks for any tuple. They are
            // returned when asked for by code, or when TUPLE_RETURN_LINK is set.
            if ((tuple->Attributes & TUPLE_RETURN_LINK) ? want : tuple->DesiredTuple == link[0])
                break;
        } else if (want) {
            break;
        }
        ofs += (u32)link[1] + 2;
    }
    if (i == MAX_TUPLES)
        return CS_NO_MORE_ITEMS;
    tuple->TupleCode = link[0];
    tuple->TupleLink = link[1];
    tuple->CISOffset = ofs + 2;
    return CS_SUCCESS;
}

int pcmcia_get_first_tuple(card_client* handle, cs_tuple* tuple)
{
    card_socket* s;
    if (int ret = cs_present_socket(handle, &s))
        return ret;
    if (!tuple)
        return CS_BAD_ARGS;
    tuple->TupleLink = 0;
    tuple->CISOffset = tuple->LinkOffset = 0;
    // Starts in attribute memory with a link already pending to offset 0 of common memory, as the
    // link space bits and LinkOffset are 0. It is followed at the end of the chain unless a tuple
    // replaces or cancels it.
    tuple->Flags = SET_SPACE(HAS_LINK, TUPLE_SPACE_ATTR);
    // On a multi-function card the walk first moves to the client's own chain: it finds the
    // function link tuple, then the link target reached by following it. The search for the wanted
    // tuple then goes on behind that target. TUPLE_RETURN_COMMON stays in the shared chain.
    if (!(s->state & SOCKET_CARDBUS) && s->functions > 1 && !(tuple->Attributes & TUPLE_RETURN_COMMON)) {
        u8 want = tuple->DesiredTuple;
        tuple->DesiredTuple = CISTPL_LONGLINK_MFC;
        if (pcmcia_get_next_tuple(handle, tuple) == CS_SUCCESS) {
            tuple->DesiredTuple = CISTPL_LINKTARGET;
            if (pcmcia_get_next_tuple(handle, tuple) != CS_SUCCESS)
                return CS_NO_MORE_ITEMS;
        } else {
            tuple->CISOffset = 0;
            tuple->TupleLink = 0;
        }
        tuple->DesiredTuple = want;
    }
    return pcmcia_get_next_tuple(handle, tuple);
}

int pcmcia_get_tuple_data(card_client* handle, cs_tuple* tuple)
{
    if (!cs_client_ok(handle))
        return CS_BAD_HANDLE;
    if (!tuple)
        return CS_BAD_ARGS;
    card_socket* s = cs_client_socket(handle);
    if (tuple->TupleLink < tuple->TupleOffset)
        return CS_NO_MORE_ITEMS;
    // This is the length left after TupleOffset, not the number of bytes copied. With a link of
    // 20, an offset of 5 and room for 10, it becomes 15 and 10 bytes are copied.
    tuple->TupleDataLen = (u8)(tuple->TupleLink - tuple->TupleOffset);
    if (tuple->TupleDataLen && tuple->TupleData) {
        u32 n = tuple->TupleDataLen < tuple->TupleDataMax ? tuple->TupleDataLen : tuple->TupleDataMax;
        cs_read_cis_cached(s, (int)SPACE(tuple->Flags), tuple->CISOffset + tuple->TupleOffset, n,
                           tuple->TupleData);
    }
    return CS_SUCCESS;
}

int pcmcia_parse_tuple(card_client* handle, cs_tuple* tuple, cs_cis_parse* parse)
{
    if (!tuple || !parse || !tuple->TupleData)
        return CS_BAD_ARGS;
    // A length above the buffer size means the body was cut short when it was fetched, so it is
    // refused rather than parsed in part.
    if (tuple->TupleDataLen > tuple->TupleDataMax)
        return CS_BAD_TUPLE;
    return cs_parse_tuple_data(tuple->TupleCode, tuple->TupleData, tuple->TupleDataLen, tuple->CISOffset, parse);
}

int cs_read_tuple(card_client* handle, u8 code, cs_cis_parse* parse)
{
    // A link byte can't exceed 255, so any body fits whole. The buffer is shared by all callers
    // and its contents last until the next call.
    static u8 buf[255];
    cs_tuple tuple;
    memset(&tuple, 0, sizeof(tuple));
    tuple.DesiredTuple = code;
    tuple.Attributes = TUPLE_RETURN_COMMON;
    int ret = pcmcia_get_first_tuple(handle, &tuple);
    if (ret)
        return ret;
    tuple.TupleData = buf;
    tuple.TupleOffset = 0;
    tuple.TupleDataMax = sizeof(buf);
    ret = pcmcia_get_tuple_data(handle, &tuple);
    if (ret)
        return ret;
    return pcmcia_parse_tuple(handle, &tuple, parse);
}

static bool implausible(u8 code)
{
    // Codes in these ranges are merely counted as odd by pcmcia_validate_cis, which tolerates a
    // few of them.
    return (code >= 0x24 && code <= 0x3F) || (code >= 0x48 && code <= 0x7F) || (code >= 0x91 && code <= 0xFE);
}

// The verdict is in *count, not in the return value: a CIS judged implausible still returns
// CS_SUCCESS, with a count of 0.
int pcmcia_validate_cis(card_client* handle, u32* count)
{
    if (!cs_client_ok(handle))
        return CS_BAD_HANDLE;
    if (!count)
        return CS_BAD_ARGS;
    static cs_cis_parse parse;
    *count = 0;
    cs_tuple tuple;
    memset(&tuple, 0, sizeof(tuple));
    tuple.DesiredTuple = RETURN_FIRST_TUPLE;
    tuple.Attributes = TUPLE_RETURN_COMMON;
    if (pcmcia_get_first_tuple(handle, &tuple) != CS_SUCCESS)
        return CS_SUCCESS;
    // Three tests can each add a doubt: the first tuple, the manufacturer tuple, and at least one
    // of four further tuples. One failure is accepted, two end with a count of 0.
    int doubts = 0;
    if (tuple.TupleCode != CISTPL_DEVICE)
        doubts++;
    if (cs_read_tuple(handle, CISTPL_MANFID, &parse) != CS_SUCCESS)
        doubts++;
    if (cs_read_tuple(handle, CISTPL_VERS_1, &parse) != CS_SUCCESS &&
        cs_read_tuple(handle, CISTPL_VERS_2, &parse) != CS_SUCCESS &&
        cs_read_tuple(handle, CISTPL_CFTABLE_ENTRY, &parse) != CS_SUCCESS &&
        cs_read_tuple(handle, 0x05, &parse) != CS_SUCCESS)
        doubts++;
    if (doubts >= 2)
        return CS_SUCCESS;
    // Walk again from the start: the reads above moved the record.
    memset(&tuple, 0, sizeof(tuple));
    tuple.DesiredTuple = RETURN_FIRST_TUPLE;
    tuple.Attributes = TUPLE_RETURN_COMMON;
    if (pcmcia_get_first_tuple(handle, &tuple) != CS_SUCCESS)
        return CS_SUCCESS;
    u32 n = 1, odd = 0;
    if (implausible(tuple.TupleCode))
        odd++;
    // The first tuple is already in n. Up to five odd codes are accepted and a sixth turns the
    // count to 0, as does reaching MAX_TUPLES, which suggests a walk that never ends.
    while (n < MAX_TUPLES && pcmcia_get_next_tuple(handle, &tuple) == CS_SUCCESS) {
        n++;
        if (implausible(tuple.TupleCode))
            odd++;
    }
    *count = (n >= MAX_TUPLES || odd > 5) ? 0 : n;
    return CS_SUCCESS;
}

// The memory probe's tests of a candidate host address.

int cs_cis_readable_at(card_socket* s, unsigned long base)
{
    card_client* c = s->clients;
    // Validation needs a client handle, so the first bound client of the socket is borrowed; with
    // none, the address is reported as not readable.
    while (c && (c->state & CLIENT_UNBOUND))
        c = c->next;
    if (!c)
        return 0;
    u32 n1 = 0, n2 = 0;
    unsigned long saved_virt = s->cis_virt;
    ss_mem_map saved = s->cis_mem;
    place_cis_window(s, base);
    (void)pcmcia_validate_cis(c, &n1);
    // The cache must be emptied before the second walk, or it would be answered from the first
    // window's bytes and the two counts would agree without the second address being tried.
    s->cis_used = 0;
    place_cis_window(s, base + s->cap.map_size);
    (void)pcmcia_validate_cis(c, &n2);
    s->cis_used = 0;
    s->cis_mem = saved;
    s->cis_virt = saved_virt;
    // The same CIS seen through two neighbouring host windows must give the same nonzero count.
    return n1 && n1 == n2;
}

static long mirror_sum(card_socket* s, unsigned long base)
{
    place_cis_window(s, base);
    if (!aim_window(s, false, 0))
        return -1;
    unsigned long sum = 0;
    bool all_ones = true;
    // Samples one 32-bit word every 44 bytes rather than the whole window. If every sample is all
    // ones, nothing is taken to have answered and the result is -1.
    for (unsigned long i = 0; i < s->cap.map_size; i += 44) {
        u32 w = *(volatile u32*)(s->cis_virt + i);
        sum += w;
        if (w != 0xFFFFFFFFu)
            all_ones = false;
    }
    // Halving the sum keeps it non-negative as a long, so a real sum can't be mistaken for -1.
    return all_ones ? -1 : (long)(sum >> 1);
}

int cs_window_mirrors(card_socket* s, unsigned long base)
{
    unsigned long saved_virt = s->cis_virt;
    ss_mem_map saved = s->cis_mem;
    long a = mirror_sum(s, base), b = mirror_sum(s, base + s->cap.map_size);
    s->cis_mem = saved;
    s->cis_virt = saved_virt;
    // Both windows show card offset 0, so the sums must match. The test against -1 is needed
    // because two silent or refused windows would also be equal.
    return a == b && a != -1;
}
