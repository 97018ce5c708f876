/* The LCD through the frame-buffer layer, for a run of its own with
 * screenshots (tests/boot/lcd.cmake): console 1 as /dev/vcsa1 holds it,
 * dumped to the log while the log itself goes to console 2, so that the
 * LCD keeps showing exactly that text; then, in graphics mode, a pattern
 * written through /dev/fb0 and through a mapping of it; the device's
 * records and its refusals. The judge compares the screenshots. */
#include <abi/errno.h>
#include <abi/fb.h>
#include <abi/kd.h>
#include <abi/mman.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define DEV(ma, mi) (((ma) << 8) | (mi))
#define CHECK_ERR(call, e) CHECK_EQ(err_of(call), -(e))

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static void node(const char* path, unsigned dev)
{
    long r = err_of(mknod(P(path), S_IFCHR | 0600, dev));
    CHECK(r == 0 || r == -EEXIST);
}

/* Waits until the machine has been up for the given hundredths. */
static void until(long ticks)
{
    while (times(0) < ticks) {
        struct {
            long s, ns;
        } t = {0, 10000000};
        nanosleep(P(&t), 0);
    }
}

static void dump_console_one(void)
{
    static unsigned char screen[4 + 2 * 80 * 30];
    long vcsa = open(P("/lcd_vcsa1"), O_RDONLY, 0);
    CHECK(vcsa >= 0);
    CHECK_EQ(read(vcsa, screen, sizeof screen), sizeof screen);
    close_fd(vcsa);
    static const char digits[] = "0123456789abcdef";
    char out[2 * 40 + 1];
    printf("lcddump size %d %d cursor %d %d\n", screen[0], screen[1], screen[2], screen[3]);
    for (int row = 0; row < screen[0]; row++)
        for (int piece = 0; piece < 4; piece++) {
            const unsigned char* p = screen + 4 + row * 160 + piece * 40;
            for (int i = 0; i < 40; i++) {
                out[2 * i] = digits[p[i] >> 4];
                out[2 * i + 1] = digits[p[i] & 15];
            }
            out[80] = 0;
            printf("lcddump row %d %d %s\n", row, piece, out);
        }
}

/* The pattern: colour bars in the top half through write(), a checker of
 * 8-pixel squares in the bottom half through the mapping. */
static unsigned short pattern_at(int x, int y)
{
    static const unsigned short bars[8] = {0xF800, 0x07E0, 0x001F, 0xFFFF,
                                           0xFFE0, 0x07FF, 0xF81F, 0x0000};
    if (y < 240)
        return bars[x / 80];
    return ((x / 8 + y / 8) & 1) ? 0x1234 : 0xFEDC;
}

static void draw_pattern(long fb)
{
    static unsigned short line[640];
    for (int y = 0; y < 240; y++) {
        for (int x = 0; x < 640; x++)
            line[x] = pattern_at(x, y);
        CHECK_EQ(write(fb, line, sizeof line), sizeof line);
    }
    long map = mmap(0, 614400, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
    CHECK(map != -1);
    if (map == -1)
        return;
    unsigned short* px = (unsigned short*)map;
    CHECK_EQ(px[0], 0xF800); /* what write() put there, seen through the mapping */
    for (int y = 240; y < 480; y++)
        for (int x = 0; x < 640; x++)
            px[y * 640 + x] = pattern_at(x, y);
    CHECK_EQ(munmap(map, 614400), 0);
    printf("lcd pattern drawn\n");
}

static void records_and_refusals(long fb)
{
    struct fb_var_screeninfo v;
    CHECK_EQ(ioctl(fb, FBIOGET_VSCREENINFO, P(&v)), 0);
    CHECK_EQ(v.xres, 640);
    CHECK_EQ(v.yres, 480);
    CHECK_EQ(v.bits_per_pixel, 16);
    CHECK_EQ(v.red.offset, 11);
    CHECK_EQ(v.red.length, 5);
    CHECK_EQ(v.green.offset, 5);
    CHECK_EQ(v.green.length, 6);
    CHECK_EQ(v.blue.length, 5);
    CHECK_EQ(v.pixclock, 20000);
    struct fb_fix_screeninfo f;
    CHECK_EQ(ioctl(fb, FBIOGET_FSCREENINFO, P(&f)), 0);
    CHECK(!memcmp(f.id, "Simple FB", 10));
    CHECK_EQ(f.smem_start, 0xAA200000UL);
    CHECK_EQ(f.smem_len, 614400);
    CHECK_EQ(f.visual, FB_VISUAL_TRUECOLOR);
    CHECK_EQ(f.line_length, 1280);
    CHECK_ERR(ioctl(fb, FBIOPAN_DISPLAY, P(&v)), EINVAL);
    CHECK_ERR(ioctl(fb, FBIOGET_VSCREENINFO, 16), EFAULT);
    CHECK_ERR(ioctl(fb, 0x46FF, 0), EINVAL);

    /* Test-only settings: rounded depth and colour fields come back,
     * nothing is applied; too big a screen does not fit the memory. */
    struct fb_var_screeninfo t = v;
    t.bits_per_pixel = 15;
    t.activate = FB_ACTIVATE_TEST;
    CHECK_EQ(ioctl(fb, FBIOPUT_VSCREENINFO, P(&t)), 0);
    CHECK_EQ(t.bits_per_pixel, 16);
    t = v;
    t.bits_per_pixel = 33;
    CHECK_ERR(ioctl(fb, FBIOPUT_VSCREENINFO, P(&t)), EINVAL);
    t = v;
    t.yres = t.yres_virtual = 481;
    t.activate = FB_ACTIVATE_TEST;
    CHECK_ERR(ioctl(fb, FBIOPUT_VSCREENINFO, P(&t)), ENOMEM);
    t = v;
    t.xres = t.xres_virtual = 1024;
    t.yres = t.yres_virtual = 600;
    t.bits_per_pixel = 8;
    t.activate = FB_ACTIVATE_TEST;
    CHECK_EQ(ioctl(fb, FBIOPUT_VSCREENINFO, P(&t)), 0);

    /* Colour registers: 1 set to pure red reads back widened. */
    unsigned short r[2] = {0xFFFF, 0}, g[2] = {0, 0}, b[2] = {0, 0};
    struct fb_cmap_user cm = {1, 1, P(r), P(g), P(b), 0};
    unsigned short r0[2] = {0xAAAA, 0}, g0[2] = {0, 0}, b0[2] = {0, 0};
    struct fb_cmap_user keep = {1, 1, P(r0), P(g0), P(b0), 0};
    CHECK_EQ(ioctl(fb, FBIOGETCMAP, P(&keep)), 0);
    CHECK_EQ(ioctl(fb, FBIOPUTCMAP, P(&cm)), 0);
    r[0] = 0;
    CHECK_EQ(ioctl(fb, FBIOGETCMAP, P(&cm)), 0);
    CHECK_EQ(r[0], 0xF8F8);
    CHECK_EQ(ioctl(fb, FBIOPUTCMAP, P(&keep)), 0);
    cm.red = 16;
    CHECK_ERR(ioctl(fb, FBIOPUTCMAP, P(&cm)), EFAULT);

    struct fb_con2fbmap m = {0, 0};
    CHECK_ERR(ioctl(fb, FBIOGET_CON2FBMAP, P(&m)), EINVAL);
    m.console = 1;
    CHECK_EQ(ioctl(fb, FBIOGET_CON2FBMAP, P(&m)), 0);
    CHECK_EQ(m.framebuffer, 0);
    m.framebuffer = 5;
    CHECK_ERR(ioctl(fb, FBIOPUT_CON2FBMAP, P(&m)), EINVAL);

    /* The whole screen written in ten pieces, against its size. */
    static unsigned char piece[61440];
    CHECK_EQ(lseek(fb, 0, 0), 0);
    unsigned long t0 = test_clock();
    for (int i = 0; i < 10; i++)
        CHECK_EQ(write(fb, piece, sizeof piece), sizeof piece);
    unsigned long spent = test_clock_since(t0);
    printf("speed: 614400 bytes written to /dev/fb0: %lu instructions, %lu.%02lu per byte\n", spent,
           spent / 614400, spent % 614400 * 100 / 614400);

    /* Odd offsets and lengths are fine; colour maps beyond the sixteen
     * registers stop there, a negative start is refused; absurd screens
     * are refused. */
    CHECK_EQ(lseek(fb, 1, 0), 1);
    CHECK_EQ(write(fb, piece, 3), 3);
    CHECK_EQ(lseek(fb, 614399, 0), 614399);
    CHECK_EQ(read(fb, piece, 2), 1);
    unsigned short big[4];
    struct fb_cmap_user far = {14, 4, P(big), P(big), P(big), 0};
    CHECK_EQ(ioctl(fb, FBIOGETCMAP, P(&far)), 0);
    struct fb_cmap_user neg = {0x80000000u, 1, P(big), P(big), P(big), 0};
    CHECK_ERR(ioctl(fb, FBIOGETCMAP, P(&neg)), EINVAL);
    unsigned short regs[3][16];
    struct fb_cmap_user saved = {0, 16, P(regs[0]), P(regs[1]), P(regs[2]), 0};
    CHECK_EQ(ioctl(fb, FBIOGETCMAP, P(&saved)), 0);
    struct fb_cmap_user huge = {0, 0x40000000u, P(saved.red), P(saved.green), P(saved.blue), 0};
    CHECK_EQ(ioctl(fb, FBIOPUTCMAP, P(&huge)), 0); /* the sixteenth register ends it */
    struct fb_var_screeninfo a;
    CHECK_EQ(ioctl(fb, FBIOGET_VSCREENINFO, P(&a)), 0);
    static const unsigned sizes[][3] = {{0xFFFFFFFFu, 480, 16}, {640, 0xFFFFFFFFu, 16}, {65536, 65536, 1},
                                        {640, 480, 0xFFFFFFFFu}, {100000, 7, 8}};
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        struct fb_var_screeninfo t = a;
        t.xres = t.xres_virtual = sizes[i][0];
        t.yres = t.yres_virtual = sizes[i][1];
        t.bits_per_pixel = sizes[i][2];
        t.activate = FB_ACTIVATE_TEST;
        long r = err_of(ioctl(fb, FBIOPUT_VSCREENINFO, P(&t)));
        CHECK(r == -ENOMEM || r == -EINVAL);
    }
    CHECK_ERR(mmap(0, 4096, PROT_READ, MAP_SHARED, fb, 614400 + 4096), EINVAL);
    long last = mmap(0, 4096, PROT_READ, MAP_SHARED, fb, 610304); /* the last whole page */
    CHECK(last != -1);
    if (last != -1)
        CHECK_EQ(munmap(last, 4096), 0);

    /* Reads and writes end at the memory's end. */
    static unsigned char buf[1000];
    CHECK_EQ(lseek(fb, 614400 - 10, 0), 614400 - 10);
    CHECK_EQ(read(fb, buf, 1000), 10);
    CHECK_EQ(read(fb, buf, 1000), 0);
    CHECK_EQ(write(fb, buf, 10), 0);
    CHECK_EQ(lseek(fb, 0, 0), 0);
    CHECK_ERR(read(fb, (void*)16, 100), EFAULT);
    CHECK_ERR(mmap(0, 614400 + 4096, PROT_READ, MAP_SHARED, fb, 0), EINVAL);
    CHECK_ERR(mmap2(0, 4096, PROT_READ, MAP_SHARED, fb, 0x100000L), EINVAL);
    CHECK_EQ(lseek(fb, 0, 0), 0);
}

/* The screenshot run is the boot with "uprog=t_lcd": alone, it may take
 * the screen over; among the other programs only the device's records
 * and refusals are checked. */
static int screenshot_run(void)
{
    static char line[512];
    long r = err_of(mkdir(P("/lcd_proc"), 0755));
    CHECK(r == 0 || r == -EEXIST);
    CHECK_EQ(err_of(mount(P("proc"), P("/lcd_proc"), P("proc"), 0xC0ED0000L, 0)), 0);
    long fd = open(P("/lcd_proc/cmdline"), O_RDONLY, 0);
    CHECK(fd >= 0);
    long n = fd >= 0 ? read(fd, line, sizeof line - 1) : 0;
    if (fd >= 0)
        close_fd(fd);
    CHECK_EQ(umount(P("/lcd_proc")), 0);
    CHECK_EQ(rmdir(P("/lcd_proc")), 0);
    line[n > 0 ? n : 0] = 0;
    for (char* p = line; *p; p++)
        if (!memcmp(p, "uprog=t_lcd", 11))
            return 1;
    return 0;
}

int main(void)
{
    /* Descriptors 0-2 taken by directories: writes to 1 and 2 are the
     * launcher's, no device opened here may get them. */
    long low;
    do
        low = open(P("/"), O_RDONLY, 0);
    while (low >= 0 && low < 2);
    node("/lcd_fb0", DEV(29, 0));
    if (!screenshot_run()) {
        long fb = open(P("/lcd_fb0"), O_RDWR, 0);
        CHECK(fb >= 0);
        records_and_refusals(fb);
        close_fd(fb);
        CHECK_EQ(unlink(P("/lcd_fb0")), 0);
        return test_result();
    }
    node("/lcd_tty2", DEV(4, 2));
    node("/lcd_vcsa1", DEV(7, 129));
    long tty2 = open(P("/lcd_tty2"), O_RDWR | O_NOCTTY, 0);
    CHECK(tty2 >= 0);
    /* From here the log goes to console 2: console 1 stands still. */
    char logc[2] = {TAMRO_SETLOGCONSOLE, 2};
    CHECK_EQ(ioctl(tty2, TIOCTAMRO, P(logc)), 0);
    dump_console_one();
    /* The console screenshots are taken at 7.0, 7.2 and 7.4 s, the
     * pattern's at 9.5 s: the dump must come first. */
    printf("lcd console shown at %ld\n", times(0));
    CHECK(times(0) < 650);
    until(800);

    long fb = open(P("/lcd_fb0"), O_RDWR, 0);
    CHECK(fb >= 0);
    node("/lcd_tty1", DEV(4, 1));
    long tty1 = open(P("/lcd_tty1"), O_RDWR | O_NOCTTY, 0);
    CHECK(tty1 >= 0);
    CHECK_EQ(ioctl(tty1, KDSETMODE, KD_GRAPHICS), 0); /* the console keeps off the screen */
    draw_pattern(fb);
    CHECK(times(0) < 900);
    until(1000);
    CHECK_EQ(ioctl(tty1, KDSETMODE, KD_TEXT), 0);
    close_fd(fb);
    close_fd(tty1);
    close_fd(tty2);
    return test_result();
}
