// Tuple bodies into fixed records. Every parser reads only the body it was
// given: running out of it is a bad tuple, never a read past its end.
#include <tamro/string.h>

#include <tamro/pccard.h>

namespace {

// The PC Card Standard's mantissa and exponent tables (tenths).
const u8 speed_mantissa[16] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
// Powers of ten, used for speeds and power values and also as the scale factors in parse_timing.
const u32 exponent[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
// Unlike the speed table, index 0 here stands for 1.0 and not for zero.
const u8 power_mantissa[16] = {10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80, 90};

// A cursor over one tuple body, with p never passing end. Top-level parsers take it by value; the
// helpers for parts of a body take it by reference, so that each leaves the cursor at the start of
// the next part.
struct body {
    const u8* p;
    const u8* end;
    bool take(u8& v)
    {
        if (p >= end)
            return false;
        v = *p++;
        return true;
    }
    // Takes all n bytes or none: on failure neither v nor the cursor changes. A size of 0 succeeds
    // and gives 0, which parse_io and parse_mem use for fields that are left out. n may be at most
    // 4.
    bool take_le(u32& v, unsigned int n)
    {
        if ((unsigned long)(end - p) < n)
            return false;
        v = 0;
        for (unsigned int i = 0; i < n; i++)
            v |= (u32)p[i] << (8 * i);
        p += n;
        return true;
    }
    unsigned long left() const { return (unsigned long)(end - p); }
};

u32 speed_of(u8 b)
{
    // Bits 3-6 pick the mantissa and bits 0-2 the power of ten. 0x2A gives 20 * 100 / 10 = 200.
    // Multiplying before dividing keeps the tenths: 0x12 gives 12 * 100 / 10 = 120.
    return speed_mantissa[(b >> 3) & 15] * exponent[b & 7] / 10;
}

// An extended speed byte and the extension bytes after it.
bool extended_speed(body& b, u32& speed)
{
    u8 v;
    if (!b.take(v))
        return false;
    speed = speed_of(v);
    // The top bit says another byte follows. The values of those bytes are dropped, but they must
    // be consumed so that the next field is read from the right place.
    while (v & 0x80)
        if (!b.take(v))
            return false;
    return true;
}

int parse_device(body b, cistpl_device* dev)
{
    dev->ndev = 0;
    u8 v;
    // The list ends at 0xFF, at the end of the body or when the table is full, and further devices
    // are then ignored.
    while (dev->ndev < CISTPL_MAX_DEVICES && b.take(v)) {
        if (v == 0xFF)
            break;
        auto& d = dev->dev[dev->ndev];
        d.type = (u8)(v >> 4);
        d.wp = (v & 0x08) ? 1 : 0;
        switch (v & 7) {
        case 0: d.speed = 0; break;
        case 1: d.speed = 250; break;
        case 2: d.speed = 200; break;
        case 3: d.speed = 150; break;
        case 4: d.speed = 100; break;
        // Code 7 means the speed follows in its own byte or bytes, before the size byte. Codes 5
        // and 6 are rejected.
        case 7:
            if (!extended_speed(b, d.speed))
                return CS_BAD_TUPLE;
            break;
        default: return CS_BAD_TUPLE;
        }
        if (!b.take(v))
            return CS_BAD_TUPLE;
        // An end mark in place of the size byte closes the list. ndev has not been raised yet, so
        // the half-filled entry doesn't count.
        if (v == 0xFF)
            break;
        unsigned int scale = v & 7;
        if (scale == 7)
            return CS_BAD_TUPLE;
        // The size is a number of units, and the unit grows fourfold per scale step from 512
        // bytes. 0x0C means 2 units at scale 4: 2 * (512 << 8) = 262144 bytes.
        d.size = ((u32)(v >> 3) + 1) * (512u << (2 * scale));
        dev->ndev++;
    }
    return CS_SUCCESS;
}

int parse_longlink_mfc(body b, cistpl_longlink_mfc* link)
{
    u8 n;
    // The body must hold all n entries of five bytes, even those beyond the table that are then
    // dropped. After this check the reads in the loop can't fail.
    if (!b.take(n) || b.left() < 5ul * n)
        return CS_BAD_TUPLE;
    link->nfn = n > CISTPL_MAX_LONGLINK_MFC ? CISTPL_MAX_LONGLINK_MFC : n;
    for (unsigned int i = 0; i < link->nfn; i++) {
        u8 space = 0;
        u32 addr = 0;
        (void)b.take(space);
        (void)b.take_le(addr, 4);
        link->fn[i].space = space;
        link->fn[i].addr = addr;
    }
    return CS_SUCCESS;
}

// Up to max NUL-terminated strings, ending at 0xFF or the end of the body.
int parse_strings(body& b, unsigned int max, u8* ofs, char* str, unsigned int room, u8* found)
{
    unsigned int ns = 0, j = 0;
    while (ns < max && b.left()) {
        if (*b.p == 0xFF)
            break;
        // Strings are packed one after another in str and found through their start offsets. The
        // body 'A' 'B' 0 'C' 0xFF gives offsets 0 and 3 and a count of 2.
        ofs[ns] = (u8)j;
        for (;;) {
            u8 c;
            // A string must be closed by NUL or 0xFF before the body or the room in str runs out;
            // otherwise the tuple is bad.
            if (!b.take(c) || j >= room)
                return CS_BAD_TUPLE;
            // An end mark inside a string closes that string and the whole list, so the string
            // still counts and gets its NUL.
            if (c == 0xFF) {
                str[j++] = 0;
                ns++;
                goto done;
            }
            str[j++] = (char)c;
            if (c == 0)
                break;
        }
        ns++;
    }
done:
    // With found, fewer strings than max are fine and the number is reported. Without it, the
    // caller needs exactly max strings.
    if (found) {
        *found = (u8)ns;
        return CS_SUCCESS;
    }
    return ns == max ? CS_SUCCESS : CS_BAD_TUPLE;
}

// A power value byte and its extension bytes.
int parse_power_value(body& b, cistpl_power* pwr, unsigned int i)
{
    u8 v;
    if (!b.take(v))
        return CS_BAD_TUPLE;
    u32 e = exponent[v & 7];
    // The value is the mantissa in tenths times the power of ten: 0x55 gives 50 * 100000 / 10 =
    // 500000.
    pwr->param[i] = power_mantissa[(v >> 3) & 15] * e / 10;
    while (v & 0x80) {
        if (!b.take(v))
            return CS_BAD_TUPLE;
        u8 x = v & 0x7F;
        // Extension values below 100 add hundredths of the same power of ten. 0xB5 followed by
        // 0x1E gives 300000 + 100000 * 30 / 100 = 330000. The special values set a flag or clear
        // the number, and the rest are rejected.
        if (x < 100)
            pwr->param[i] += e * x / 100;
        else if (x == 0x7D)
            pwr->flags |= CISTPL_POWER_HIGHZ_OK;
        else if (x == 0x7E)
            pwr->param[i] = 0;
        else if (x == 0x7F)
            pwr->flags |= CISTPL_POWER_HIGHZ_REQ;
        else
            return CS_BAD_TUPLE;
    }
    return CS_SUCCESS;
}

int parse_power(body& b, cistpl_power* pwr)
{
    u8 present;
    if (!b.take(present))
        return CS_BAD_TUPLE;
    pwr->present = present;
    pwr->flags = 0;
    // One bit of the mask per parameter, in the order the values follow. Absent parameters are not
    // written here, so readers should go by present. Bit 7 is not used for a parameter.
    for (unsigned int i = 0; i < 7; i++)
        if (present & (1u << i))
            if (int r = parse_power_value(b, pwr, i))
                return r;
    return CS_SUCCESS;
}

int parse_timing(body& b, cistpl_timing* t)
{
    u8 v;
    if (!b.take(v))
        return CS_BAD_TUPLE;
    // Each scale has one code for "absent", 3 here and 7 for the other two. No speed byte follows
    // then and the time is set to 0. Otherwise the time and its scale are stored apart, without
    // being multiplied.
    unsigned int scale = v & 3;
    if (scale != 3) {
        if (!extended_speed(b, t->wait))
            return CS_BAD_TUPLE;
        t->waitscale = exponent[scale];
    } else {
        t->wait = 0;
    }
    scale = (v >> 2) & 7;
    if (scale != 7) {
        if (!extended_speed(b, t->ready))
            return CS_BAD_TUPLE;
        t->rdyscale = exponent[scale];
    } else {
        t->ready = 0;
    }
    scale = (v >> 5) & 7;
    if (scale != 7) {
        if (!extended_speed(b, t->reserved))
            return CS_BAD_TUPLE;
        t->rsvscale = exponent[scale];
    } else {
        t->reserved = 0;
    }
    return CS_SUCCESS;
}

int parse_io(body& b, cistpl_io* io)
{
    u8 v;
    if (!b.take(v))
        return CS_BAD_TUPLE;
    io->flags = v;
    // With bit 7 clear there are no ranges, just a number of decoded address lines. This becomes
    // one window at base 0: 5 lines give a length of 32.
    if (!(v & 0x80)) {
        io->win[0].base = 0;
        io->win[0].len = 1u << (v & 0x1F);
        io->nwin = 1;
        return CS_SUCCESS;
    }
    if (!b.take(v))
        return CS_BAD_TUPLE;
    io->nwin = (u8)((v & 15) + 1);
    unsigned int bsz = (v >> 4) & 3, lsz = (v >> 6) & 3;
    // The two-bit size codes stand for 0, 1, 2 and 4 bytes, so code 3 has to become 4 before it is
    // used as a byte count.
    if (bsz == 3)
        bsz = 4;
    if (lsz == 3)
        lsz = 4;
    for (unsigned int i = 0; i < io->nwin; i++) {
        u32 base = 0, len = 0;
        if (!b.take_le(base, bsz) || !b.take_le(len, lsz))
            return CS_BAD_TUPLE;
        io->win[i].base = base;
        // Lengths are stored less one. With two-byte bases and one-byte lengths, F8 03 07 is base
        // 0x3F8 with length 8.
        io->win[i].len = len + 1;
    }
    return CS_SUCCESS;
}

int parse_mem(body& b, cistpl_mem* mem)
{
    u8 v;
    if (!b.take(v))
        return CS_BAD_TUPLE;
    mem->flags = v;
    mem->nwin = (u8)((v & 7) + 1);
    unsigned int lsz = (v >> 3) & 3, asz = (v >> 5) & 3;
    // Host addresses are in the body only when this bit is set; they have the same width as the
    // card addresses. Without it host_addr becomes 0.
    bool host = v & 0x80;
    for (unsigned int i = 0; i < mem->nwin; i++) {
        u32 len = 0, ca = 0, ha = 0;
        if (!b.take_le(len, lsz) || !b.take_le(ca, asz) || (host && !b.take_le(ha, asz)))
            return CS_BAD_TUPLE;
        // Lengths and addresses are in units of 256 bytes, so a length field of 0x10 means 0x1000
        // bytes.
        mem->win[i].len = len << 8;
        mem->win[i].card_addr = ca << 8;
        mem->win[i].host_addr = ha << 8;
    }
    return CS_SUCCESS;
}

// The feature byte says which parts follow, and they lie in the body in the order they are tested
// here. Each helper moves the shared cursor past its part, so reordering the steps would misread
// everything after them.
int parse_cftable_entry(body b, cistpl_cftable_entry* e)
{
    // Parts that the feature byte leaves out are not written below, so they must start as zero.
    memset(e, 0, sizeof(*e));
    u8 v;
    if (!b.take(v))
        return CS_BAD_TUPLE;
    e->index = v & 0x3F;
    if (v & 0x40)
        e->flags |= CISTPL_CFTABLE_DEFAULT;
    if (v & 0x80) {
        if (!b.take(v))
            return CS_BAD_TUPLE;
        if (v & 0x10)
            e->flags |= CISTPL_CFTABLE_BVDS;
        if (v & 0x20)
            e->flags |= CISTPL_CFTABLE_WP;
        if (v & 0x40)
            e->flags |= CISTPL_CFTABLE_RDYBSY;
        if (v & 0x80)
            e->flags |= CISTPL_CFTABLE_MWAIT;
        e->interface = v & 0x0F;
    }
    u8 features;
    if (!b.take(features))
        return CS_BAD_TUPLE;
    // A count and not a set of bits: 1 is vcc, 2 adds vpp1 and 3 adds vpp2.
    unsigned int npwr = features & 3;
    if (npwr >= 1 && parse_power(b, &e->vcc))
        return CS_BAD_TUPLE;
    if (npwr >= 2 && parse_power(b, &e->vpp1))
        return CS_BAD_TUPLE;
    if (npwr >= 3 && parse_power(b, &e->vpp2))
        return CS_BAD_TUPLE;
    if ((features & 0x04) && parse_timing(b, &e->timing))
        return CS_BAD_TUPLE;
    if ((features & 0x08) && parse_io(b, &e->io))
        return CS_BAD_TUPLE;
    if (features & 0x10) {
        u8 info;
        if (!b.take(info))
            return CS_BAD_TUPLE;
        e->irq.IRQInfo1 = info;
        // The two-byte mask is in the body only when this bit is set; reading it regardless would
        // swallow the start of the memory part.
        if (info & IRQ_INFO2_VALID) {
            u32 mask;
            if (!b.take_le(mask, 2))
                return CS_BAD_TUPLE;
            e->irq.IRQInfo2 = mask;
        }
    }
    // Two bits choose the form of the memory part: none, a length alone, a length with a card
    // address, or a full window list. In the length-only form card_addr stays 0 from the memset.
    switch ((features >> 5) & 3) {
    case 0: break;
    case 1: {
        u32 len;
        if (!b.take_le(len, 2))
            return CS_BAD_TUPLE;
        e->mem.nwin = 1;
        e->mem.win[0].len = len << 8;
        break;
    }
    case 2: {
        u32 len, ca;
        if (!b.take_le(len, 2) || !b.take_le(ca, 2))
            return CS_BAD_TUPLE;
        e->mem.nwin = 1;
        e->mem.win[0].len = len << 8;
        e->mem.win[0].card_addr = ca << 8;
        break;
    }
    case 3:
        if (parse_mem(b, &e->mem))
            return CS_BAD_TUPLE;
        break;
    }
    if (features & 0x80) {
        if (!b.take(v))
            return CS_BAD_TUPLE;
        // This byte fills the upper half of flags. Its extension bytes are skipped, so that the
        // count below covers just what is left after them.
        e->flags |= (u16)(v << 8);
        while (v & 0x80)
            if (!b.take(v))
                return CS_BAD_TUPLE;
    }
    // What remains is not decoded; its size in bytes is kept.
    e->subtuples = (u8)b.left();
    return CS_SUCCESS;
}

int parse_config(body b, cistpl_config* c)
{
    u8 v;
    if (!b.take(v))
        return CS_BAD_TUPLE;
    unsigned int rasz = v & 3, rmsz = (v >> 2) & 15;
    // After the size byte come the last index, rasz + 1 address bytes and rmsz + 1 mask bytes,
    // which is rasz + rmsz + 3 in all. Adding 1 to both sides avoids a subtraction. Past this
    // check the reads can't fail.
    if (b.left() + 1 < rasz + rmsz + 4)
        return CS_BAD_TUPLE;
    (void)b.take(c->last_idx);
    (void)b.take_le(c->base, rasz + 1);
    for (unsigned int i = 0; i < 4; i++)
        c->rmask[i] = 0;
    for (unsigned int i = 0; i <= rmsz; i++) {
        u8 m = 0;
        (void)b.take(m);
        // Mask bytes fill the words from the low end: byte 5 lands in bits 8-15 of rmask[1]. The
        // largest rmsz, 15, fills the four words exactly.
        c->rmask[i / 4] |= (u32)m << (8 * (i % 4));
    }
    c->subtuples = (u8)b.left();
    return CS_SUCCESS;
}

int parse_device_geo(body b, cistpl_device_geo* g)
{
    g->ngeo = 0;
    // Each entry takes six bytes; a shorter remainder at the end is ignored and is not an error.
    while (g->ngeo < CISTPL_MAX_DEVICE_GEO && b.left() >= 6) {
        auto& x = g->geo[g->ngeo++];
        u8 v[6] = {};
        for (u8& k : v)
            (void)b.take(k);
        // A code e stands for 2 to the power e - 1, with 0 kept as 0: 17 gives 65536. The mask
        // keeps the shift count below 32 for any byte.
        auto pow2 = [](u8 e) -> u32 { return e ? 1u << ((e - 1) & 31) : 0; };
        x.buswidth = v[0];
        x.erase_block = pow2(v[1]);
        x.read_block = pow2(v[2]);
        x.write_block = pow2(v[3]);
        x.partition = pow2(v[4]);
        x.interleave = pow2(v[5]);
    }
    return CS_SUCCESS;
}

} // namespace

// Picks the parser by tuple code and fills the matching member of parse. A body that is too short
// gives CS_BAD_TUPLE, while a code without a parser gives CS_UNSUPPORTED_FUNCTION, so callers can
// tell the two apart.
int cs_parse_tuple_data(u8 code, const u8* data, unsigned int len, u32 cis_offset, cs_cis_parse* parse)
{
    body b = {data, data + len};
    switch (code) {
    case CISTPL_DEVICE:
    case CISTPL_DEVICE_A: return parse_device(b, &parse->device);
    case CISTPL_CHECKSUM: {
        u32 addr = 0, l = 0;
        u8 sum = 0;
        if (len < 5)
            return CS_BAD_TUPLE;
        (void)b.take_le(addr, 2);
        (void)b.take_le(l, 2);
        (void)b.take(sum);
        // The address in the body is a signed distance from the start of the tuple, while
        // cis_offset points at its body, two bytes later. With cis_offset 0x52 and 0xFFF0, which
        // is -16, the result is 0x40.
        parse->checksum.addr = (u16)(cis_offset + (u32)(s16)addr - 2);
        parse->checksum.len = (u16)l;
        parse->checksum.sum = sum;
        return CS_SUCCESS;
    }
    case CISTPL_LONGLINK_A:
    case CISTPL_LONGLINK_C:
        if (len < 4)
            return CS_BAD_TUPLE;
        (void)b.take_le(parse->longlink.addr, 4);
        return CS_SUCCESS;
    case CISTPL_LONGLINK_MFC: return parse_longlink_mfc(b, &parse->longlink_mfc);
    case CISTPL_VERS_1: {
        cistpl_vers_1* v = &parse->version_1;
        if (len < 3)
            return CS_BAD_TUPLE;
        (void)b.take(v->major);
        (void)b.take(v->minor);
        return parse_strings(b, CISTPL_VERS_1_MAX_PROD_STRINGS, v->ofs, v->str, sizeof(v->str), &v->ns);
    }
    case CISTPL_ALTSTR: {
        cistpl_altstr* a = &parse->altstr;
        return parse_strings(b, CISTPL_MAX_ALTSTR_STRINGS, a->ofs, a->str, sizeof(a->str), &a->ns);
    }
    case CISTPL_JEDEC_A:
    case CISTPL_JEDEC_C: {
        cistpl_jedec* j = &parse->jedec;
        j->nid = 0;
        // Takes whole pairs until the table is full; a single byte left over is ignored.
        while (j->nid < CISTPL_MAX_JEDEC && b.left() >= 2) {
            (void)b.take(j->id[j->nid].mfr);
            (void)b.take(j->id[j->nid].info);
            j->nid++;
        }
        return CS_SUCCESS;
    }
    case CISTPL_CONFIG: return parse_config(b, &parse->config);
    case CISTPL_CFTABLE_ENTRY: return parse_cftable_entry(b, &parse->cftable_entry);
    case CISTPL_DEVICE_GEO:
    case CISTPL_DEVICE_GEO_A: return parse_device_geo(b, &parse->device_geo);
    case CISTPL_MANFID: {
        u32 m = 0, c = 0;
        if (len < 4)
            return CS_BAD_TUPLE;
        (void)b.take_le(m, 2);
        (void)b.take_le(c, 2);
        parse->manfid.manf = (u16)m;
        parse->manfid.card = (u16)c;
        return CS_SUCCESS;
    }
    case CISTPL_FUNCID:
        if (len < 2)
            return CS_BAD_TUPLE;
        parse->funcid.func = data[0];
        parse->funcid.sysinit = data[1];
        return CS_SUCCESS;
    case CISTPL_FUNCE:
        if (len < 1)
            return CS_BAD_TUPLE;
        parse->funce.type = data[0];
        memcpy(parse->funce.data, data + 1, len - 1);
        return CS_SUCCESS;
    case CISTPL_VERS_2: {
        cistpl_vers_2* v = &parse->version_2;
        // Nine fixed bytes and at least one byte of strings. The check covers all the direct
        // data[] reads below, which don't go through the cursor.
        if (len < 10)
            return CS_BAD_TUPLE;
        v->vers = data[0];
        v->comply = data[1];
        v->dindex = (u16)(data[2] | data[3] << 8);
        v->vspec8 = data[6];
        v->vspec9 = data[7];
        v->nhdr = data[8];
        // The fixed part was read by index, so the cursor still stands at the start of the body
        // and has to be moved to the strings.
        b.p = data + 9;
        u8 ofs[2] = {0, 0};
        // With no found pointer, both strings must be present or the tuple is bad. The vendor and
        // info fields are offsets into str.
        int r = parse_strings(b, 2, ofs, v->str, sizeof(v->str), nullptr);
        v->vendor = ofs[0];
        v->info = ofs[1];
        return r;
    }
    case CISTPL_ORG: {
        cistpl_org* o = &parse->org;
        if (len < 2)
            return CS_BAD_TUPLE;
        o->data_org = data[0];
        for (unsigned int i = 0; i < sizeof(o->desc); i++) {
            // Index 0 holds the organisation type, so the text starts at 1. If the body ends
            // before a NUL is seen, the tuple is bad.
            if (1 + i >= len)
                return CS_BAD_TUPLE;
            o->desc[i] = (char)data[1 + i];
            if (!o->desc[i])
                return CS_SUCCESS;
        }
        return CS_SUCCESS;
    }
    // There is nothing to decode for these two, so parse is left untouched and the call still
    // succeeds.
    case CISTPL_LINKTARGET:
    case CISTPL_NO_LINK: return CS_SUCCESS;
    default: return CS_UNSUPPORTED_FUNCTION;
    }
}
