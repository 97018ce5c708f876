// PPP in the running kernel: units made and numbered through /dev/ppp, the
// settable flags, a 1500-byte frame read into too small a buffer, and the
// cost of the asynchronous framing per byte on a terminal that takes
// everything.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_speed.h>
#include <tamro/devices.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/ppp.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/tty.h>

namespace {

struct ppp_file_handle {
    dentry* d = nullptr;
    filp f;
    int error;
    ppp_file_handle()
    {
        inode* ino = get_empty_inode();
        init_special_inode(ino, S_IFCHR | 0600, PPP_MAJOR << 8);
        d = d_alloc_root(ino);
        error = init_private_file(&f, d, FMODE_READ | FMODE_WRITE);
        f.f_flags = O_RDWR | O_NONBLOCK;
    }
    ~ppp_file_handle()
    {
        if (!error)
            f.f_op->release(d->d_inode, &f);
        dput(d);
    }
    int ioctl(unsigned cmd, void* arg) { return f.f_op->ioctl(d->d_inode, &f, cmd, (unsigned long)arg); }
};

int new_unit(ppp_file_handle& h, int n)
{
    int r = h.ioctl(PPPIOCNEWUNIT, &n);
    return r < 0 ? r : n;
}

long taken;
int sink(tty_struct*, int, const unsigned char*, int count)
{
    taken += count;
    return count;
}

} // namespace

KTEST(ppp_units_numbered_and_flags_masked)
{
    kernel_addr_limit_scope k;
    ppp_file_handle a, b, c, d, e;
    KEXPECT_EQ(a.error, 0);
    KEXPECT_EQ(new_unit(a, -1), 0);
    KEXPECT_EQ(new_unit(b, -1), 1);
    KEXPECT_EQ(new_unit(c, 5), 5);
    KEXPECT_EQ(new_unit(d, -1), 2);
    KEXPECT_EQ(new_unit(e, 5), -EEXIST);
    KEXPECT_TRUE(dev_get("ppp5"));
    int flags = -1;
    KEXPECT_EQ(c.ioctl(PPPIOCSFLAGS, &flags), 0);
    KEXPECT_EQ(c.ioctl(PPPIOCGFLAGS, &flags), 0);
    KEXPECT_EQ(flags, 0x4EEC);
    int mru = 100;
    KEXPECT_EQ(c.ioctl(PPPIOCSMRU, &mru), 0);
    KEXPECT_EQ(c.ioctl(0x12345678, &mru), -ENOTTY);
    KEXPECT_EQ(e.ioctl(PPPIOCGUNIT, &mru), -ENOTTY); // nothing attached
    // Loop traffic hands what the unit sends back to its own reader.
    flags = SC_LOOP_TRAFFIC;
    KEXPECT_EQ(a.ioctl(PPPIOCSFLAGS, &flags), 0);
    static char big[1500], small[1000];
    big[0] = 0x80; // a control protocol, not a network one
    big[1] = 0x21;
    KEXPECT_EQ(a.f.f_op->write(&a.f, big, sizeof big, &a.f.f_pos), (ssize_t)sizeof big);
    KEXPECT_EQ(a.f.f_op->read(&a.f, small, sizeof small, &a.f.f_pos), -EOVERFLOW);
    KEXPECT_EQ(a.f.f_op->read(&a.f, small, sizeof small, &a.f.f_pos), -EAGAIN); // the frame is gone
    KEXPECT_EQ(a.ioctl(PPPIOCDETACH, nullptr), 0);
    KEXPECT_TRUE(!dev_get("ppp0"));
}

KTEST(ppp_async_framing_cost)
{
    kernel_addr_limit_scope k;
    auto* tty = (tty_struct*)kmalloc(sizeof(tty_struct), ALLOC_KERNEL);
    memset(tty, 0, sizeof *tty);
    tty->driver.write = sink;
    tty_ldisc* ld = &ldisc_table[N_PPP];
    KEXPECT_EQ(ld->open(tty), 0);
    auto* ap = (ppp_async*)tty->disc_data;
    u32 accm = 0;
    KEXPECT_EQ(ld->ioctl(tty, nullptr, PPPIOCSASYNCMAP, (unsigned long)&accm), 0);
    static sk_buff* frames[8];
    for (auto& f : frames) {
        f = alloc_skb(1502, ALLOC_KERNEL);
        u8* p = skb_put(f, 1502);
        p[0] = 0;
        p[1] = 0x21;
        for (int i = 2; i < 1502; i++)
            p[i] = (u8)(i * 7); // every byte value, 0x7D and 0x7E escaped
    }
    int next = 0;
    unsigned long cost = ktest_best_of([&] { ap->chan.ops->start_xmit(&ap->chan, frames[next++]); }, 8);
    KEXPECT_EQ(taken > 8 * 1502, true);
    printk("speed: asynchronous framing of a 1500-byte IP frame: %lu instructions, %lu.%lu per byte\n", cost,
           cost / 1502, cost * 10 / 1502 % 10);
    ld->close(tty);
    kfree(tty);
}
