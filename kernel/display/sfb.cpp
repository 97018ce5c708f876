// The LCD as a frame-buffer device ("sfb"): a fixed window of 614400
// bytes at physical 0x0A200000, 640 x 480 pixels of RGB 5-6-5, with the
// screen parameters each console asks for and a 16-entry text colour table.
#include <abi/errno.h>
#include <tamro/fb.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

extern "C" {
fb_device sfb_device;
// Text colour number to 5-6-5 pixel. sfb_set_register fills it, and 16-bit displays get its
// address as dispsw_data, so a changed register needs no further hand-over.
u16 sfb_pixel_table[16];
}

namespace {

fbcon_display sfb_display;
int sfb_current_console;
vt_console* sfb_front; // the console shown on the LCD
unsigned char sfb_palette[16][3];

const fb_screen_var sfb_default = [] {
    fb_screen_var v{};
    v.xres = v.xres_virtual = 640;
    v.yres = v.yres_virtual = 480;
    v.bits_per_pixel = 16;
    v.height = v.width = 0xFFFFFFFFu;
    v.pixclock = 20000;
    v.left_margin = 64;
    v.right_margin = 64;
    v.upper_margin = 32;
    v.lower_margin = 32;
    v.hsync_len = 64;
    v.vsync_len = 2;
    return v;
}();

// A console's colour map holds what the registers can: 2^depth entries,
// but never more than the sixteen there are. (2^16 entries of a 16-bit
// console's map were 384 KB of memory per console.)
int map_entries(const fbcon_display* d)
{
    return d->var.bits_per_pixel < 4 ? 1 << d->var.bits_per_pixel : 16;
}

fb_screen_var* var_of(int con)
{
    // A negative number stands for the driver's own display, which sfb_init sets up by passing -1.
    return con < 0 ? &sfb_display.var : &fb_display[con].var;
}

fbcon_display* display_of(int con)
{
    return con < 0 ? &sfb_display : &fb_display[con];
}

// Each field is a bit offset, a length and msb_right. At 16 bits red takes bits 11 to 15, green 5
// to 10 and blue 0 to 4, the layout sfb_set_register packs; the two must change together.
void sfb_colour_fields(fb_screen_var* v)
{
    v->red.msb_right = v->green.msb_right = v->blue.msb_right = v->transp.msb_right = 0;
    switch (v->bits_per_pixel) {
    case 16:
        v->red = {11, 5, 0};
        v->green = {5, 6, 0};
        v->blue = {0, 5, 0};
        v->transp = {0, 0, 0};
        break;
    case 24:
        v->red = {16, 8, 0};
        v->green = {8, 8, 0};
        v->blue = {0, 8, 0};
        v->transp = {0, 0, 0};
        break;
    case 32:
        v->red = {16, 8, 0};
        v->green = {8, 8, 0};
        v->blue = {0, 8, 0};
        v->transp = {24, 8, 0};
        break;
    default: // 1, 2, 4, 8
        v->red = {5, 3, 0};
        v->green = {2, 3, 0};
        v->blue = {0, 2, 0};
        v->transp = {0, 0, 0};
        break;
    }
}

void sfb_encode_fix(fb_screen_fix* fix, const fb_screen_var* v)
{
    // Members not set below, type_aux among them, must read as 0: sfb_set_variable copies type_aux
    // into the display.
    memset(fix, 0, sizeof *fix);
    strcpy(fix->id, "Simple FB");
    fix->smem_start = SFB_KERNEL_BASE;
    fix->smem_len = SFB_MEMORY_SIZE;
    fix->type = FB_TYPE_PACKED_PIXELS;
    switch (v->bits_per_pixel) {
    case 1: fix->visual = FB_VISUAL_MONO01; break;
    case 2:
    case 4:
    case 8: fix->visual = FB_VISUAL_STATIC_PSEUDOCOLOR; break;
    default: fix->visual = FB_VISUAL_TRUECOLOR; break;
    }
    fix->xpanstep = fix->ypanstep = fix->ywrapstep = 1;
    // Rounded up to whole bytes: 640 pixels at 16 bits give 10247 / 8 = 1280, and 641 at 1 bit
    // give 648 / 8 = 81.
    fix->line_length = (v->xres_virtual * v->bits_per_pixel + 7) / 8;
}

// Multiplying by 257 repeats the byte in both halves of a 16-bit value: 0xF8 becomes 0xF8F8. A
// register above 15 returns 1 and leaves the outputs alone.
int sfb_get_register(unsigned regno, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp,
                     fb_device*)
{
    if (regno > 15)
        return 1;
    *red = sfb_palette[regno][0] * 257u;
    *green = sfb_palette[regno][1] * 257u;
    *blue = sfb_palette[regno][2] * 257u;
    *transp = 0;
    return 0;
}

int sfb_set_register(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, fb_device*)
{
    if (regno > 15)
        return 1;
    // Components arrive 16 bits wide and their top 5, 6 and 5 bits survive: green 0xFFFF becomes
    // 63, shifted to 0x07E0. The palette keeps the same bits, here 0xFC, so a read returns the
    // colour as shown.
    sfb_pixel_table[regno] = (u16)((red & 0xF800) | ((green >> 10) << 5) | (blue >> 11));
    sfb_palette[regno][0] = (unsigned char)((red >> 8) & 0xF8);
    sfb_palette[regno][1] = (unsigned char)((green >> 8) & 0xFC);
    sfb_palette[regno][2] = (unsigned char)((blue >> 8) & 0xF8);
    return 0;
}

int sfb_open(fb_device*, int)
{
    return 0;
}

int sfb_release(fb_device*, int)
{
    return 0;
}

int sfb_get_fixed(fb_screen_fix* fix, int con, fb_device*)
{
    sfb_encode_fix(fix, con < 0 ? &sfb_default : var_of(con));
    return 0;
}

int sfb_get_variable(fb_screen_var* var, int con, fb_device*)
{
    *var = con < 0 ? sfb_default : *var_of(con);
    sfb_colour_fields(var);
    return 0;
}

void sfb_install_colours(int con, fb_device* info)
{
    // Only the shown console may load the registers; another one's colours are loaded when
    // sfb_switch_console makes it current.
    if (con != sfb_current_console)
        return;
    fbcon_display* d = display_of(con);
    if (d->cmap.len)
        (void)fb_set_cmap(&d->cmap, 1, sfb_set_register, info);
    else
        (void)fb_set_cmap(fb_default_cmap(map_entries(d)), 1, sfb_set_register, info);
}

// Rounds the request up to what the device can do, writing the result back into v, then stores it
// for the console and rebuilds the drawing state if size or depth changed. A depth over 32 gives
// -EINVAL.
int sfb_set_variable(fb_screen_var* v, int con, fb_device* info)
{
    fbcon_display* d = display_of(con);
    if (v->vmode & FB_VMODE_CONUPDATE) {
        v->vmode |= FB_VMODE_YWRAP;
        v->xoffset = d->var.xoffset;
        v->yoffset = d->var.yoffset;
    }
    if (!v->xres)
        v->xres = 1;
    if (!v->yres)
        v->yres = 1;
    if (v->xres > v->xres_virtual)
        v->xres_virtual = v->xres;
    if (v->yres > v->yres_virtual)
        v->yres_virtual = v->yres;
    unsigned bpp = v->bits_per_pixel;
    if (bpp <= 1)
        bpp = 1;
    else if (bpp <= 2)
        bpp = 2;
    else if (bpp <= 4)
        bpp = 4;
    else if (bpp <= 8)
        bpp = 8;
    else if (bpp <= 16)
        bpp = 16;
    else if (bpp <= 24)
        bpp = 24;
    else if (bpp <= 32)
        bpp = 32;
    else
        return -EINVAL;
    v->bits_per_pixel = bpp;
    unsigned long long need =
        (unsigned long long)((v->xres_virtual * (unsigned long long)bpp + 7) / 8) * v->yres_virtual;
    // 640 x 480 at 16 bits needs 1280 * 480 = 614400 bytes and just fits; at 24 bits it needs
    // 921600 and is refused.
    if (need > SFB_MEMORY_SIZE)
        return -ENOMEM;
    sfb_colour_fields(v);
    // A request that is only a test ends here, with v rounded and the display untouched.
    if ((v->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW)
        return 0;
    // Taken before d->var is overwritten, as the comparisons below need the old geometry to tell
    // what changed.
    unsigned oxres = d->var.xres, oyres = d->var.yres, oxv = d->var.xres_virtual,
             oyv = d->var.yres_virtual, obpp = d->var.bits_per_pixel;
    d->var = *v;
    if (oxres == v->xres && oyres == v->yres && oxv == v->xres_virtual && oyv == v->yres_virtual &&
        obpp == bpp)
        return 0;
    fb_screen_fix fix;
    sfb_encode_fix(&fix, v);
    d->screen_base = (unsigned char*)SFB_KERNEL_BASE;
    d->visual = fix.visual;
    d->type = fix.type;
    d->type_aux = fix.type_aux;
    d->ypanstep = fix.ypanstep;
    d->ywrapstep = fix.ywrapstep;
    d->line_length = fix.line_length;
    d->can_soft_blank = 0;
    d->inverse = 0;
    // Only 16-bit pixels have drawing routines here; at another depth the console gets fbcon_dummy
    // and no table.
    if (bpp == 16) {
        d->dispsw = &fbcon_cfb16;
        d->dispsw_data = sfb_pixel_table;
    } else {
        d->dispsw = &fbcon_dummy;
        d->dispsw_data = nullptr;
    }
    d->scrollmode = SCROLL_FIXED | SCROLL_REDRAW;
    if (info->console_changed)
        (void)info->console_changed(con);
    if (obpp != bpp) {
        // A map made for the old depth may have the wrong number of entries. With its length at 0,
        // sfb_install_colours falls back on the default map for the new depth.
        int err = fb_alloc_cmap(&d->cmap, 0, 0);
        if (err)
            return err;
        sfb_install_colours(con, info);
    }
    return 0;
}

int sfb_get_colours(fb_colour_map* cmap, int kspc, int con, fb_device* info)
{
    // The shown console's colours are read from the registers, another's from its map or, if that
    // is empty, the default one. The last copy argument is 0 for a kernel target and 2 for a user
    // one.
    if (con == sfb_current_console)
        return fb_get_cmap(cmap, kspc, sfb_get_register, info);
    fbcon_display* d = display_of(con);
    if (d->cmap.len)
        fb_copy_cmap(&d->cmap, cmap, kspc ? 0 : 2);
    else
        fb_copy_cmap(fb_default_cmap(map_entries(d)), cmap, kspc ? 0 : 2);
    return 0;
}

int sfb_set_colours(fb_colour_map* cmap, int kspc, int con, fb_device* info)
{
    fbcon_display* d = display_of(con);
    // The map is allocated even for the shown console, whose colours go straight to the registers:
    // sfb_switch_console saves them only if cmap.len is not 0, and they would be lost otherwise.
    if (!d->cmap.len) {
        int err = fb_alloc_cmap(&d->cmap, map_entries(d), 0);
        if (err)
            return err;
    }
    if (con == sfb_current_console)
        return fb_set_cmap(cmap, kspc, sfb_set_register, info);
    fb_copy_cmap(cmap, &d->cmap, kspc ? 0 : 1);
    return 0;
}

int sfb_pan(fb_screen_var*, int, fb_device*)
{
    return -EINVAL;
}

int sfb_ioctl(inode*, filp*, unsigned int, unsigned long, int, fb_device*)
{
    return -EINVAL;
}

int sfb_switch_console(int con, fb_device* info)
{
    // The outgoing console's registers are saved first, since the install overwrites them. The
    // current number must change before that call, because sfb_install_colours ignores a console
    // that is not current.
    fbcon_display* cur = display_of(sfb_current_console);
    if (cur->cmap.len)
        (void)fb_get_cmap(&cur->cmap, 1, sfb_get_register, info);
    sfb_current_console = con;
    sfb_install_colours(con, info);
    return 0;
}

int sfb_update_offset(int, fb_device*)
{
    return 0;
}

void sfb_blank(int, fb_device*) {}

const fb_device_ops sfb_ops = {
    sfb_open,        sfb_release,     sfb_get_fixed, sfb_get_variable, sfb_set_variable,
    sfb_get_colours, sfb_set_colours, sfb_pan,       sfb_ioctl,        nullptr,
    nullptr,
};

} // namespace

extern "C" {

int sfb_init(void)
{
    fb_device& d = sfb_device;
    strcpy(d.modename, "Simple FB");
    d.node = 0xFFFF;
    d.fbops = &sfb_ops;
    d.disp = &sfb_display;
    d.display_fg = &sfb_front;
    d.switch_console = sfb_switch_console;
    d.update_offset = sfb_update_offset;
    d.blank = sfb_blank;
    d.flags = 0;
    fb_screen_var v = sfb_default;
    (void)sfb_set_variable(&v, -1, &d);
    // Registration waits until operations, display and geometry are in place, since the device may
    // be used from then on.
    if (register_framebuffer(&d) < 0)
        return -EINVAL;
    printk("<6>fb%d: Simple frame buffer device, using %ldK of video memory\n", GET_FB_IDX(d.node), 600L);
    return 0;
}

int sfb_setup(char* options)
{
    sfb_device.fontname[0] = 0;
    if (!options)
        return 0;
    for (char* piece = options; piece && *piece;) {
        char* comma = strchr(piece, ',');
        size_t len = comma ? (size_t)(comma - piece) : strlen(piece);
        // A bare "font:" is 5 long and ignored. At most 39 characters are kept, plus the closing
        // zero: "font:VGA8x16" has len 12 and gives n = 7. A later font option replaces an earlier
        // one.
        if (len > 5 && !strncmp(piece, "font:", 5)) {
            size_t n = len - 5 < 39 ? len - 5 : 39;
            memcpy(sfb_device.fontname, piece + 5, n);
            sfb_device.fontname[n] = 0;
        }
        piece = comma ? comma + 1 : nullptr;
    }
    return 0;
}

} // extern "C"
