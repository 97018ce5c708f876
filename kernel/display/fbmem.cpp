// The frame-buffer layer: 32 device slots on character major 29, the
// take-over of the consoles by the first device, /dev/fb* reads, writes,
// mappings and requests, the shared colour-map helpers, the console-to-
// device map with "video=", and /proc/fb.
#include <abi/errno.h>
#include <abi/kd.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/devices.h>
#include <tamro/fb.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/keyboard.h>
#include <tamro/mm_areas.h>
#include <tamro/pgtable.h>
#include <tamro/proc_fs.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/terminal.h>
#include <tamro/tty.h>

extern "C" {
// Indexed by slot; a null entry is free. num_registered_fb counts the filled entries, and the two
// must change together.
fb_device* registered_fb[FB_MAX];
int num_registered_fb;
// Maps a console, counted from 0, to a slot. It starts zeroed, so consoles belong to slot 0 until
// "map:" or FBIOPUT_CON2FBMAP changes them, and it may name a slot with no device yet.
unsigned char fb_console_map[MAX_NR_CONSOLES];
// This range and the default flag are handed to take_over_console at the first registration, so
// "vc:" has to be parsed before then.
int fb_first_console = 0;
int fb_last_console = MAX_NR_CONSOLES - 1;
int fb_console_default = 1;
char* fb_global_mode;
}

namespace {

// A null init means the driver is switched off or has moved to preferred_init, which keeps it from
// being started twice.
struct builtin_driver {
    const char* name;
    int (*init)(void);
    int (*setup)(char*);
};
builtin_driver fb_builtin_drivers[] = {{"sfb", sfb_init, sfb_setup}};
int (*preferred_init[FB_MAX])(void);
int preferred_count;
unsigned char remap_warned; // one bit per slot reached through an old minor
unsigned long slots_opened; // slots ever used: their consoles were opened

// Entry i of the red, green and blue arrays together forms colour i. The arrays are writable
// because fb_invert_cmaps changes them in place.
u16 red16[16] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
                 0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
u16 green16[16] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                   0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
u16 blue16[16] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                  0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};
u16 red8[8] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa};
u16 green8[8] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa};
u16 blue8[8] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa};
u16 red4[4] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 green4[4] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 blue4[4] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 red2[2] = {0x0000, 0xaaaa};
u16 green2[2] = {0x0000, 0xaaaa};
u16 blue2[2] = {0x0000, 0xaaaa};

fb_colour_map default_cmap16 = {0, 16, red16, green16, blue16, nullptr};
fb_colour_map default_cmap8 = {0, 8, red8, green8, blue8, nullptr};
fb_colour_map default_cmap4 = {0, 4, red4, green4, blue4, nullptr};
fb_colour_map default_cmap2 = {0, 2, red2, green2, blue2, nullptr};

// Gives null for an empty slot, so callers must test the result.
fb_device* device_of(const inode* ino)
{
    return registered_fb[GET_FB_IDX(ino->i_rdev)];
}

// A component from a kernel array, or a user array when kspc is 0.
bool read_component(const u16* a, unsigned i, int kspc, u16* out)
{
    if (kspc) {
        *out = a[i];
        return true;
    }
    // get_user returns non-zero on a fault, which becomes false here; callers turn that into
    // -EFAULT.
    return !get_user(*out, a + i);
}

bool write_component(u16* a, unsigned i, int kspc, u16 v)
{
    if (kspc) {
        a[i] = v;
        return true;
    }
    return !put_user(v, a + i);
}

} // namespace

extern "C" {

// Minors below FB_MAX are slot numbers. For higher ones, bits 5 to 7 give the slot, so minor 64
// becomes slot 2.
int GET_FB_IDX(kdev_t node)
{
    unsigned m = MINOR(node);
    if (m < FB_MAX)
        return (int)m;
    int slot = (int)((m >> 5) & 7);
    // Slots from this path are at most 7, so the eight bits of remap_warned suffice to print the
    // warning once per slot.
    if (!(remap_warned & (1u << slot))) {
        remap_warned |= (unsigned char)(1u << slot);
        printk("Warning: Remapping obsolete /dev/fb* minor %d to %d\n", m, slot);
    }
    return slot;
}

// Picks the console a request applies to: the foreground one, unless the caller's own terminal is
// a numbered console. Returns -1 while the device has no foreground console.
int fb_caller_console(fb_device* info)
{
    if (!info->display_fg || !*info->display_fg)
        return -1;
    int con = (*info->display_fg)->number;
    tty_struct* tty = current->tty;
    // Terminal minors count from 1 and consoles from 0, so minor 3 means console 2. Minor 0 names
    // no particular console and leaves the foreground one chosen.
    if (tty && tty->driver.type == TTY_DRIVER_TYPE_CONSOLE && MINOR(tty->device))
        con = (int)MINOR(tty->device) - 1;
    return con;
}

// Sizes the map to len entries and loads the default colours. An unchanged length keeps the
// arrays, and a length of 0 frees them. The arrays must be null or come from kmalloc, since they
// go to kfree.
int fb_alloc_cmap(fb_colour_map* cmap, int len, int transp)
{
    if ((int)cmap->len != len) {
        kfree(cmap->red);
        kfree(cmap->green);
        kfree(cmap->blue);
        kfree(cmap->transp);
        cmap->red = cmap->green = cmap->blue = cmap->transp = nullptr;
        // The length stays 0 until the allocations succeed, so after a failure the next call with
        // a non-zero length frees whatever was obtained.
        cmap->len = 0;
        if (!len)
            return 0;
        unsigned size = (unsigned)len * sizeof(u16);
        if (!(cmap->red = (u16*)kmalloc(size, ALLOC_ATOMIC)))
            return -1;
        if (!(cmap->green = (u16*)kmalloc(size, ALLOC_ATOMIC)))
            return -1;
        if (!(cmap->blue = (u16*)kmalloc(size, ALLOC_ATOMIC)))
            return -1;
        if (transp && !(cmap->transp = (u16*)kmalloc(size, ALLOC_ATOMIC)))
            return -1;
    }
    cmap->start = 0;
    cmap->len = (u32)len;
    fb_copy_cmap(fb_default_cmap(len), cmap, 0);
    return 0;
}

// Copies the colour indexes that both maps cover. With from at start 0, length 16, and to at start
// 4, length 8, fromoff is 4 and size is min(8, 12) = 8, so source entries 4 to 11 land in 0 to 7.
void fb_copy_cmap(const fb_colour_map* from, fb_colour_map* to, int fsfromto)
{
    int tooff = 0, fromoff = 0;
    if (from->start >= to->start)
        tooff = (int)(from->start - to->start);
    else
        fromoff = (int)(to->start - from->start);
    int size = (int)to->len - tooff;
    if (size > (int)from->len - fromoff)
        size = (int)from->len - fromoff;
    // Ranges that do not meet give a size of zero or less; stopping here keeps a negative value
    // from becoming a huge byte count.
    if (size <= 0)
        return;
    unsigned bytes = (unsigned)size * sizeof(u16);
    auto copy = [&](u16* dst, const u16* src) {
        if (!dst || !src)
            return;
        // 0 copies within the kernel, 1 from user space and 2 to user space. The mode must match
        // where the arrays live.
        switch (fsfromto) {
        case 0: memcpy(dst + tooff, src + fromoff, bytes); break;
        case 1: (void)copy_from_user(dst + tooff, src + fromoff, bytes); break;
        case 2: (void)copy_to_user(dst + tooff, src + fromoff, bytes); break;
        }
    };
    copy(to->red, from->red);
    copy(to->green, from->green);
    copy(to->blue, from->blue);
    if (from->transp && to->transp)
        copy(to->transp, from->transp);
}

// Reads registers through getreg, starting at cmap->start, into kernel arrays or, with kspc 0,
// user arrays. Entries stored before a fault stay stored.
int fb_get_cmap(fb_colour_map* cmap, int kspc, fb_getreg_t getreg, fb_device* info)
{
    if ((int)cmap->start < 0)
        return -EINVAL;
    for (unsigned i = 0; i < cmap->len; i++) {
        unsigned r, g, b, t;
        // A refusal from getreg ends the loop but still returns success, so a map longer than the
        // hardware palette is filled as far as it goes.
        if (getreg(cmap->start + i, &r, &g, &b, &t, info))
            break;
        if (!write_component(cmap->red, i, kspc, (u16)r) || !write_component(cmap->green, i, kspc, (u16)g) ||
            !write_component(cmap->blue, i, kspc, (u16)b))
            return -EFAULT;
        if (cmap->transp && !write_component(cmap->transp, i, kspc, (u16)t))
            return -EFAULT;
    }
    return 0;
}

// The counterpart of fb_get_cmap. An entry is read completely before setreg is called, so a fault
// leaves that entry's register alone, though earlier ones have already changed.
int fb_set_cmap(fb_colour_map* cmap, int kspc, fb_setreg_t setreg, fb_device* info)
{
    if ((int)cmap->start < 0)
        return -EINVAL;
    for (unsigned i = 0; i < cmap->len; i++) {
        // t is preset to 0 because the transparency array is optional.
        u16 r, g, b, t = 0;
        if (!read_component(cmap->red, i, kspc, &r) || !read_component(cmap->green, i, kspc, &g) ||
            !read_component(cmap->blue, i, kspc, &b))
            return -EFAULT;
        if (cmap->transp && !read_component(cmap->transp, i, kspc, &t))
            return -EFAULT;
        if (setreg(cmap->start + i, r, g, b, t, info))
            break;
    }
    return 0;
}

// Chooses the smallest table that holds len entries: 5 gives the 8-entry one. Lengths above 16
// also get the 16-entry table, so callers must go by the returned len.
fb_colour_map* fb_default_cmap(int len)
{
    if (len <= 2)
        return &default_cmap2;
    if (len <= 4)
        return &default_cmap4;
    if (len <= 8)
        return &default_cmap8;
    return &default_cmap16;
}

// Changes the shared tables, so maps filled from them later are inverted while earlier copies keep
// their colours. A second call restores the originals.
void fb_invert_cmaps(void)
{
    fb_colour_map* const maps[] = {&default_cmap2, &default_cmap4, &default_cmap8, &default_cmap16};
    for (fb_colour_map* m : maps)
        for (unsigned i = 0; i < m->len; i++) {
            m->red[i] = (u16)~m->red[i];
            m->green[i] = (u16)~m->green[i];
            m->blue[i] = (u16)~m->blue[i];
        }
}

int fbmon_valid_timings(u32, u32, u32, const fb_device*)
{
    return 1;
}

// Puts the device in the lowest free slot, opens it for the consoles mapped there if the slot was
// never used, and starts the console take-over on the first success.
int register_framebuffer(fb_device* info)
{
    if (num_registered_fb == FB_MAX)
        return -ENXIO;
    num_registered_fb++;
    int i = 0;
    // The full check above guarantees a free slot, so this search needs no bound of its own.
    while (registered_fb[i])
        i++;
    // The node records the slot; unregister_framebuffer and set_variable_all recover it from there
    // through GET_FB_IDX.
    info->node = (kdev_t)MKDEV(FB_MAJOR, i);
    registered_fb[i] = info;
    if (!(slots_opened & (1UL << i))) {
        slots_opened |= 1UL << i;
        for (int con = 0; con < MAX_NR_CONSOLES; con++)
            if (fb_console_map[con] == i)
                (void)info->fbops->open(info, 0);
    }
    static bool first = true;
    // Runs once, after the device is in its slot, so the table is already filled when the console
    // code takes over.
    if (first) {
        first = false;
        take_over_console(&fb_con, fb_first_console, fb_last_console, fb_console_default);
    }
    info->devfs_handle = nullptr;
    return 0;
}

int unregister_framebuffer(fb_device* info)
{
    int i = GET_FB_IDX(info->node);
    // A device that still has consoles mapped to it cannot go; they must first be moved, for
    // instance with FBIOPUT_CON2FBMAP.
    for (int con = 0; con < MAX_NR_CONSOLES; con++)
        if (fb_console_map[con] == i)
            return -EBUSY;
    if (!registered_fb[i])
        return -EINVAL;
    info->devfs_handle = info->devfs_lhandle = nullptr;
    registered_fb[i] = nullptr;
    num_registered_fb--;
    return 0;
}

} // extern "C"

namespace {

// Reads and writes move bytes between the caller and the screen memory,
// up to its end.
ssize_t fb_transfer(filp* file, char* user, size_t count, loff_t* ppos, bool to_screen)
{
    fb_device* info = device_of(file->f_dentry->d_inode);
    // disp is needed as well as the operations, because the screen address comes from it.
    if (!info || !info->fbops || !info->disp)
        return -ENODEV;
    fb_screen_fix fix;
    (void)info->fbops->get_fixed(&fix, fb_caller_console(info), info);
    unsigned long p = (unsigned long)*ppos;
    // A position at or past the end transfers nothing and returns 0, which a reader sees as end of
    // file.
    if (*ppos < 0 || p >= fix.smem_len)
        return 0;
    // Comparing with the remaining length avoids the overflow that p + count could have. With 1000
    // bytes of memory, position 900 and count 200, 100 bytes are moved.
    if (count > fix.smem_len - p)
        count = fix.smem_len - p;
    unsigned char* screen = info->disp->screen_base + p;
    // On a fault the file position is not advanced, even if part of the data was copied.
    if (to_screen ? copy_from_user(screen, user, count) : copy_to_user(user, screen, count))
        return -EFAULT;
    *ppos += (loff_t)count;
    return (ssize_t)count;
}

ssize_t fb_read(filp* file, char* buf, size_t count, loff_t* ppos)
{
    return fb_transfer(file, buf, count, ppos, false);
}

ssize_t fb_write(filp* file, const char* buf, size_t count, loff_t* ppos)
{
    // The cast drops const to share one routine; with to_screen true the buffer is only read.
    return fb_transfer(file, (char*)buf, count, ppos, true);
}

// Moves one console to another device. The slot must hold a registered device, which the ioctl
// checks beforehand.
void fb_map_console(int con, int slot)
{
    int old = fb_console_map[con];
    if (old == slot)
        return;
    fb_device* info = registered_fb[slot];
    // The new device is opened before the old one is released, so a failed open leaves the console
    // where it was.
    if (info->fbops->open(info, 0))
        return;
    // The old slot can be empty, since "map:" may name slots that no device ever took.
    if (registered_fb[old])
        (void)registered_fb[old]->fbops->release(registered_fb[old], 0);
    fbcon_display* d = &fb_display[con];
    // The console pointer and the font belong to the console, not the device. They are saved here
    // because copying the new device's display over *d would overwrite them.
    vt_console* conp = d->conp;
    unsigned char* font = d->fontdata;
    u16 fw = d->fontwidth, fh = d->fontheight, fwl = d->fontwidthlog, fhl = d->fontheightlog;
    int user = d->userfont;
    fb_console_map[con] = (unsigned char)slot;
    if (info->disp)
        *d = *info->disp;
    d->conp = conp;
    d->fontdata = font;
    d->fontwidth = fw;
    d->fontheight = fh;
    d->fontwidthlog = fwl;
    d->fontheightlog = fhl;
    d->userfont = user;
    d->fb_info = info;
    if (conp) {
        conp->display_fg = info->display_fg ? info->display_fg : conp->display_fg;
    }
    fb_device* prev = registered_fb[old];
    // A device without its own console_changed hook inherits the previous device's, so the call
    // below can still announce the move.
    if (!info->console_changed && prev)
        info->console_changed = prev->console_changed;
    if (info->console_changed)
        (void)info->console_changed(con);
}

// Tries the mode with the test flag first, so a refused mode returns before any console is
// touched. The flag is then cleared and the mode set for the existing consoles mapped to this
// slot.
int set_variable_all(fb_screen_var* var, int con, fb_device* info)
{
    var->activate |= FB_ACTIVATE_TEST;
    int err = info->fbops->set_variable(var, con, info);
    var->activate &= ~FB_ACTIVATE_TEST;
    if (err)
        return err;
    int slot = GET_FB_IDX(info->node);
    for (int i = 0; i < MAX_NR_CONSOLES; i++)
        if (fb_display[i].conp && fb_console_map[i] == slot)
            (void)info->fbops->set_variable(var, i, info);
    return 0;
}

int fb_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg)
{
    fb_device* info = device_of(ino);
    if (!info || !info->fbops)
        return -ENODEV;
    const fb_device_ops* ops = info->fbops;
    // Worked out once, so the driver calls below agree on which console the request concerns.
    int con = fb_caller_console(info);
    fb_screen_var var;
    fb_screen_fix fix;
    switch (cmd) {
    case FBIOGET_VSCREENINFO: {
        int err = ops->get_variable(&var, con, info);
        if (err)
            return err;
        return copy_to_user((void*)arg, &var, sizeof var) ? -EFAULT : 0;
    }
    case FBIOPUT_VSCREENINFO: {
        if (copy_from_user(&var, (const void*)arg, sizeof var))
            return -EFAULT;
        int err = (var.activate & FB_ACTIVATE_ALL) ? set_variable_all(&var, con, info)
                                                   : ops->set_variable(&var, con, info);
        if (err)
            return err;
        // The driver gets var by pointer, so the caller receives back whatever values it adjusted.
        return copy_to_user((void*)arg, &var, sizeof var) ? -EFAULT : 0;
    }
    case FBIOGET_FSCREENINFO: {
        int err = ops->get_fixed(&fix, con, info);
        if (err)
            return err;
        return copy_to_user((void*)arg, &fix, sizeof fix) ? -EFAULT : 0;
    }
    case FBIOGETCMAP:
    case FBIOPUTCMAP: {
        fb_cmap_user u;
        if (copy_from_user(&u, (const void*)arg, sizeof u))
            return -EFAULT;
        // The user structure carries the array addresses as integers. They stay user pointers
        // after the cast, which is why 0 is passed for kspc below.
        fb_colour_map m = {u.start, u.len, (u16*)(unsigned long)u.red, (u16*)(unsigned long)u.green,
                           (u16*)(unsigned long)u.blue, (u16*)(unsigned long)u.transp};
        return cmd == FBIOGETCMAP ? ops->get_colours(&m, 0, con, info) : ops->set_colours(&m, 0, con, info);
    }
    case FBIOPAN_DISPLAY: {
        if (copy_from_user(&var, (const void*)arg, sizeof var))
            return -EFAULT;
        int err = ops->pan(&var, con, info);
        if (err)
            return err;
        return copy_to_user((void*)arg, &var, sizeof var) ? -EFAULT : 0;
    }
    case FBIOGET_CON2FBMAP: {
        fb_con2fbmap m;
        if (copy_from_user(&m, (const void*)arg, sizeof m))
            return -EFAULT;
        // Requests count consoles from 1 while fb_console_map counts from 0. Console 0 is refused
        // here, but in FBIOPUT_CON2FBMAP it means all consoles.
        if (m.console < 1 || m.console > MAX_NR_CONSOLES)
            return -EINVAL;
        m.framebuffer = fb_console_map[m.console - 1];
        return copy_to_user((void*)arg, &m, sizeof m) ? -EFAULT : 0;
    }
    case FBIOPUT_CON2FBMAP: {
        fb_con2fbmap m;
        if (copy_from_user(&m, (const void*)arg, sizeof m))
            return -EFAULT;
        if (m.console > MAX_NR_CONSOLES)
            return -EINVAL;
        // fb_map_console uses the slot's device without a test, so an empty slot has to be turned
        // away here.
        if (m.framebuffer >= FB_MAX || !registered_fb[m.framebuffer])
            return -EINVAL;
        // Which device shows a console is the administrator's choice.
        if (!vt_suser())
            return -EPERM;
        if (!m.console) {
            for (int i = 0; i < MAX_NR_CONSOLES; i++)
                fb_map_console(i, (int)m.framebuffer);
        } else {
            fb_map_console((int)m.console - 1, (int)m.framebuffer);
        }
        return 0;
    }
    case FBIOBLANK:
        if (!info->blank)
            return -EINVAL;
        info->blank((int)arg, info);
        return 0;
    // Requests not handled above go to the driver, together with the console found for the caller.
    default: return ops->ioctl(ino, file, cmd, arg, con, info);
    }
}

// The screen's memory start is the kernel's uncached view of it; a
// process mapping needs the physical address behind that view.
unsigned long physical_of(unsigned long start)
{
    // Taking off the base of the window leaves the physical address: 0xA4000000 becomes
    // 0x04000000. The window from 0x80000000 is handled alike, and other addresses pass unchanged.
    if (start >= 0xA0000000UL && start < 0xC0000000UL)
        return start - 0xA0000000UL;
    if (start >= 0x80000000UL && start < 0xA0000000UL)
        return start - 0x80000000UL;
    return start;
}

// The mapping offset first runs through the screen memory and then through the device registers,
// as if they lay end to end. A driver with its own mmap handles the request instead.
int fb_mmap(filp* file, vm_area_struct* vma)
{
    fb_device* info = device_of(file->f_dentry->d_inode);
    // With 4 KiB pages, 0x100000 pages are 4 GiB, so a larger offset would lose bits when shifted
    // in 32-bit arithmetic.
    if (vma->vm_pgoff >= 0x100000)
        return -EINVAL;
    unsigned long off = vma->vm_pgoff << PAGE_SHIFT;
    if (!info || !info->fbops)
        return -ENODEV;
    if (info->fbops->mmap)
        return info->fbops->mmap(info, file, vma);
    fb_screen_fix fix;
    fb_screen_var var;
    int con = fb_caller_console(info);
    (void)info->fbops->get_fixed(&fix, con, info);
    unsigned long start = physical_of(fix.smem_start);
    // The start may lie inside a page, so its offset is added before rounding up: offset 0x800 and
    // length 0x1000 give 0x2000, two pages.
    unsigned long len = PAGE_ALIGN((start & ~PAGE_MASK) + fix.smem_len);
    if (off >= len) {
        // Past the screen memory the offset is made relative to the register area. That area is
        // refused while accel_flags is set.
        off -= len;
        (void)info->fbops->get_variable(&var, con, info);
        if (var.accel_flags)
            return -EINVAL;
        start = physical_of(fix.mmio_start);
        len = PAGE_ALIGN((start & ~PAGE_MASK) + fix.mmio_len);
    }
    start &= PAGE_MASK;
    if (vma->vm_end - vma->vm_start + off > len)
        return -EINVAL;
    off += start;
    vma->vm_pgoff = off >> PAGE_SHIFT;
    // The old cache bits are cleared before the uncached one is set, so a process's stores reach
    // the screen or the registers without waiting in the cache.
    vma->vm_page_prot = (vma->vm_page_prot & ~PTE_CACHE_MASK) | PTE_UNCACHED;
    if (remap_page_range(vma->vm_start, off, vma->vm_end - vma->vm_start, vma->vm_page_prot))
        return -EAGAIN;
    return 0;
}

int fb_open(inode* ino, filp*)
{
    fb_device* info = device_of(ino);
    if (!info)
        return -ENODEV;
    return info->fbops->open(info, 1);
}

int fb_release(inode* ino, filp*)
{
    // The device may have been unregistered since the open, so an empty slot is accepted and close
    // still succeeds.
    if (fb_device* info = device_of(ino))
        (void)info->fbops->release(info, 1);
    return 0;
}

file_operations fb_file_ops = {
    .read = fb_read,
    .write = fb_write,
    .ioctl = fb_ioctl,
    .mmap = fb_mmap,
    .open = fb_open,
    .release = fb_release,
};

int fb_proc_read(char* page, char** start, off_t off, int count, int* eof, void*)
{
    int len = 0;
    // No new line is begun once 4000 bytes are used, which leaves the rest of a 4 KiB page for the
    // last one.
    for (int i = 0; i < FB_MAX && len < 4000; i++)
        if (registered_fb[i])
            len += sprintf(page + len, "%d %s\n", i, registered_fb[i]->modename);
    *start = page + off;
    // len becomes what remains after off. With 50 bytes of text and a count of 20, offset 0
    // returns 20 without end of file, offset 40 returns 10 with it, and offset 60 returns 0.
    if ((len -= (int)off) > count)
        return count;
    *eof = 1;
    return len > 0 ? len : 0;
}

// Base 0 accepts decimal, 0x and leading-zero octal. *p moves to the first character not used, and
// callers look there for a suffix or separator.
long parse_number(char** p)
{
    return (long)simple_strtoul(*p, p, 0);
}

} // namespace

extern "C" {

void fb_devices_init(void)
{
    (void)create_proc_read_entry("fb", 0, nullptr, fb_proc_read, nullptr);
    // A failure here is reported but not fatal: the drivers are still started, so the consoles can
    // use them.
    if (register_chrdev(FB_MAJOR, "fb", &fb_file_ops))
        printk("unable to get major %d for fb devs\n", FB_MAJOR);
    // Drivers named in "video=" go first, because the order of registration decides the slots and
    // which device triggers the console take-over. Their init was cleared in the table, so the
    // second loop skips them.
    for (int i = 0; i < preferred_count; i++)
        if (preferred_init[i])
            (void)preferred_init[i]();
    for (auto& d : fb_builtin_drivers)
        if (d.init)
            (void)d.init();
}

// Parses one option string. "scrollback:" and "vc:" can be followed by more text, "map:" ends the
// parsing, and what matches no driver becomes the global mode. Returns 0 on all paths.
int fb_video_option(char* options)
{
    if (!options || !*options)
        return 0;
    if (!strncmp(options, "scrollback:", 11)) {
        char* p = options + 11;
        if (!*p)
            return 0;
        char* q = p;
        long size = parse_number(&q);
        // Without any digits the history size keeps its earlier value.
        if (q == p)
            return 0;
        if (*q == 'k' || *q == 'K') {
            // "32k" gives 32 * 1024 = 32768. Parsing goes on only if a comma follows.
            size *= 1024;
            q++;
        }
        fbcon_history_size = size;
        if (*q != ',')
            return 0;
        options = q + 1;
    }
    if (!strncmp(options, "map:", 4)) {
        char* digits = options + 4;
        if (*digits) {
            int j = 0;
            for (int i = 0; i < MAX_NR_CONSOLES; i++) {
                // The digits repeat until the consoles run out: "map:01" sends them to slots 0, 1,
                // 0, 1 and so on.
                if (!digits[j])
                    j = 0;
                fb_console_map[i] = (unsigned char)((digits[j++] - '0') % FB_MAX);
            }
        }
        return 0;
    }
    if (!strncmp(options, "vc:", 3)) {
        char* q = options + 3;
        long n = parse_number(&q);
        // The option counts consoles from 1: "vc:2-5" sets first to 1 and last to 4. Without a
        // dash the last console is unchanged, and a missing or zero number selects console 0.
        fb_first_console = n > 0 ? (int)n - 1 : 0;
        if (*q == '-') {
            q++;
            long m = parse_number(&q);
            fb_last_console = m > 0 ? (int)m - 1 : 0;
        }
        // Skips one separator, so "vc:1-3,sfb:off" goes on with "sfb:off".
        if (*q)
            q++;
        fb_console_default = 0;
        options = q;
    }
    // Keeps preferred_count within preferred_init; once that is full, driver names are no longer
    // looked for.
    if (preferred_count < FB_MAX) {
        for (auto& d : fb_builtin_drivers) {
            size_t n = strlen(d.name);
            // The name must be followed directly by a colon, so a longer word that merely begins
            // with it does not match.
            if (strncmp(options, d.name, n) || options[n] != ':')
                continue;
            if (!strcmp(options + n + 1, "off")) {
                d.init = nullptr;
            } else {
                // A repeated option finds init already null and adds nothing to the list, but its
                // text still reaches setup.
                if (d.init) {
                    preferred_init[preferred_count++] = d.init;
                    d.init = nullptr;
                }
                if (d.setup)
                    (void)d.setup(options + n + 1);
            }
            return 0;
        }
    }
    // Only the pointer is kept, so the string must stay intact for as long as fb_global_mode is
    // used.
    fb_global_mode = options;
    return 0;
}

} // extern "C"

// The word stays in the init program's environment too.
__init int video_option(char* rest)
{
    return fb_video_option(rest);
}

// This parsing has to come before fb_devices_init, which acts on the preferred list and the
// cleared init pointers.
__setup("video=", video_option);
