// 16 bits per pixel: glyphs drawn as four 32-bit stores a pixel line from
// a two-pixel mask table, fills in paired stores, block moves and the
// cursor's inversion, for packed-pixel displays such as the LCD.
#include <tamro/fb.h>
#include <tamro/string.h>

namespace {

// Two glyph bits to a pixel pair; the left pixel is the lower half-word.
constexpr u32 kPairMask[4] = {0x00000000, 0xFFFF0000, 0x0000FFFF, 0xFFFFFFFF};

// Doubles one 16-bit palette colour into both halves of a word, so a single 32-bit store paints
// two pixels: 0xF800 becomes 0xF800F800. Masking the index to 0..15 lets callers pass a shifted
// cell value with higher bits still set.
inline u32 colour_pair(const fbcon_display* p, unsigned index)
{
    u32 c = ((const u16*)p->dispsw_data)[index & 15];
    return c | (c << 16);
}

// A null vc gives palette entry 0; otherwise the background bits of the erase cell choose the
// colour.
inline u32 erase_pair(const vt_console* vc, const fbcon_display* p)
{
    return colour_pair(p, vc ? (vc->erase_cell >> p->bgshift) : 0);
}

// A cell is 8 pixels of 2 bytes, hence 16 bytes a column. With fontheight 16 and next_line 1280,
// row 2, column 3 lies at 2*16*1280 + 48 = 41008.
inline unsigned char* cell_at(const fbcon_display* p, int yy, int xx)
{
    return p->screen_base + (unsigned)yy * p->fontheight * p->next_line + (unsigned)xx * 16;
}

// n counts pixels, not bytes. For n = 7 the loop stores four pixels, then the tail stores a pair
// and one half-word.
void fill_pixels(unsigned char* dst, unsigned n, u32 pair)
{
    auto* d = (u32*)dst;
    for (unsigned i = n / 4; i; i--) {
        d[0] = pair;
        d[1] = pair;
        d += 2;
    }
    if (n & 2)
        *d++ = pair;
    if (n & 1)
        *(u16*)d = (u16)pair;
}

void draw_glyph(const fbcon_display* p, unsigned char* dst, unsigned ch, u32 fg, u32 bg)
{
    const unsigned char* glyph = p->fontdata + (ch & p->charmask) * p->fontheight;
    // Masking x and then applying bg by exclusive or yields fg where the mask is set and bg where
    // it is clear, with no branch per pixel.
    u32 x = fg ^ bg;
    for (unsigned l = 0; l < p->fontheight; l++, dst += p->next_line) {
        unsigned b = glyph[l];
        auto* d = (u32*)dst;
        // The top two bits are the leftmost pixels. Binary 10 selects mask 0x0000FFFF, so the
        // lower half-word, the left pixel, takes fg.
        d[0] = (kPairMask[b >> 6] & x) ^ bg;
        d[1] = (kPairMask[(b >> 4) & 3] & x) ^ bg;
        d[2] = (kPairMask[(b >> 2) & 3] & x) ^ bg;
        d[3] = (kPairMask[b & 3] & x) ^ bg;
    }
}

} // namespace

extern "C" {

// The other drawing routines step by next_line, so this must run before them. A zero line_length
// means the pitch follows from the virtual width at 2 bytes a pixel.
void fbcon_cfb16_setup(fbcon_display* p)
{
    p->next_line = p->line_length ? p->line_length : p->var.xres_virtual * 2;
    p->next_plane = 0;
}

void fbcon_cfb16_bmove(fbcon_display* p, int sy, int sx, int dy, int dx, int height, int width)
{
    unsigned line = p->next_line * p->fontheight;
    // Rows that span the whole pitch lie end to end in memory, so one memmove covers the block and
    // copes with overlap.
    if (!sx && !dx && (unsigned)width * 16 == p->next_line) {
        memmove(p->screen_base + (unsigned)dy * line, p->screen_base + (unsigned)sy * line,
                (size_t)height * line);
        return;
    }
    unsigned lines = (unsigned)height * p->fontheight;
    unsigned bytes = (unsigned)width * 16;
    unsigned char* src = cell_at(p, sy, sx);
    unsigned char* dst = cell_at(p, dy, dx);
    // When moving up, lines go top to bottom, otherwise bottom to top, so an overlapping source
    // line is read before it is overwritten. Overlap within a line is left to memmove.
    if (dy < sy || (dy == sy && dx < sx)) {
        for (unsigned i = 0; i < lines; i++, src += p->next_line, dst += p->next_line)
            memmove(dst, src, bytes);
    } else {
        src += (lines - 1) * p->next_line;
        dst += (lines - 1) * p->next_line;
        for (unsigned i = 0; i < lines; i++, src -= p->next_line, dst -= p->next_line)
            memmove(dst, src, bytes);
    }
}

void fbcon_cfb16_clear(vt_console* vc, fbcon_display* p, int sy, int sx, int height, int width)
{
    u32 bg = erase_pair(vc, p);
    unsigned lines = (unsigned)height * p->fontheight;
    unsigned char* dst = cell_at(p, sy, sx);
    // Without a gap between lines the block is one run of pixels: 2 rows of 16 lines at 80 columns
    // make 32*80*8 = 20480.
    if ((unsigned)width * 16 == p->next_line) {
        fill_pixels(dst, lines * (unsigned)width * 8, bg);
        return;
    }
    for (unsigned i = 0; i < lines; i++, dst += p->next_line)
        fill_pixels(dst, (unsigned)width * 8, bg);
}

void fbcon_cfb16_putc(vt_console*, fbcon_display* p, int c, int yy, int xx)
{
    u32 fg = colour_pair(p, (unsigned)c >> p->fgshift);
    u32 bg = colour_pair(p, (unsigned)c >> p->bgshift);
    draw_glyph(p, cell_at(p, yy, xx), (unsigned)c, fg, bg);
}

// The colours come from the first cell alone, so the caller must pass a run with one attribute.
// The count check comes before that cell is read.
void fbcon_cfb16_putcs(vt_console*, fbcon_display* p, const u16* s, int count, int yy, int xx)
{
    if (count <= 0)
        return;
    u32 fg = colour_pair(p, (unsigned)*s >> p->fgshift);
    u32 bg = colour_pair(p, (unsigned)*s >> p->bgshift);
    unsigned char* dst = cell_at(p, yy, xx);
    for (int i = 0; i < count; i++, dst += 16)
        draw_glyph(p, dst, s[i], fg, bg);
}

// Inverting twice restores the pixels, so the same call shows and removes the cursor. The column
// comes before the row here, unlike in putc.
void fbcon_cfb16_revc(fbcon_display* p, int xx, int yy)
{
    unsigned char* dst = cell_at(p, yy, xx);
    for (unsigned l = 0; l < p->fontheight; l++, dst += p->next_line) {
        auto* d = (u32*)dst;
        d[0] = ~d[0];
        d[1] = ~d[1];
        d[2] = ~d[2];
        d[3] = ~d[3];
    }
}

void fbcon_cfb16_clear_margins(vt_console* vc, fbcon_display* p, int bottom_only)
{
    u32 bg = erase_pair(vc, p);
    unsigned right_start = vc->columns * 8;
    unsigned bottom_start = vc->rows * p->fontheight;
    if (!bottom_only && p->var.xres > right_start) {
        unsigned char* dst = p->screen_base + right_start * 2;
        // Runs over the virtual height, so the strip stays clean on lines that panning brings into
        // view.
        for (unsigned l = 0; l < p->var.yres_virtual; l++, dst += p->next_line)
            fill_pixels(dst, p->var.xres - right_start, bg);
    }
    if (p->var.yres > bottom_start) {
        unsigned char* dst = p->screen_base + (p->var.yoffset + bottom_start) * p->next_line;
        for (unsigned l = 0; l < p->var.yres - bottom_start; l++, dst += p->next_line)
            fill_pixels(dst, right_start, bg);
    }
}

// The initialisers are positional and must keep the member order of fbcon_drawing_switch.
const fbcon_drawing_switch fbcon_cfb16 = {
    fbcon_cfb16_setup, fbcon_cfb16_bmove,  fbcon_cfb16_clear, fbcon_cfb16_putc,
    fbcon_cfb16_putcs, fbcon_cfb16_revc,   nullptr,           nullptr,
    fbcon_cfb16_clear_margins, 0x80,
};

} // extern "C"
