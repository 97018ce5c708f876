// Driver services with the emulator's ATA card in slot 0 ("ktest=ds_"):
// the card event thread bound ide_cs at boot, and the "pcmcia" device's
// readers get the card events, keep an event a bad buffer could not take,
// lose only the oldest when their ring overflows, and its ioctls refuse
// state changes to anyone but the administrator. Last, an ejection through
// the device unbinds the driver and a card insertion binds it again.
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <pccard_test_client.h>
#include <tamro/blkdev.h>
#include <tamro/devices.h>
#include <tamro/ds.h>
#include <tamro/fs.h>
#include <tamro/ide.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/string.h>


namespace {

bool in_run()
{
    return strstr(saved_boot_line, "ktest=ds_") != nullptr;
}

struct pcmcia_file {
    dentry* d = nullptr;
    filp f;
    int error;
    explicit pcmcia_file(unsigned int minor)
    {
        inode* ino = get_empty_inode();
        init_special_inode(ino, S_IFCHR | 0600, MKDEV(ds_major, minor));
        d = d_alloc_root(ino);
        error = init_private_file(&f, d, FMODE_READ);
    }
    ~pcmcia_file()
    {
        if (!error)
            f.f_op->release(d->d_inode, &f);
        dput(d);
    }
    long read(void* buf, size_t n)
    {
        loff_t pos = 0;
        return f.f_op->read(&f, (char*)buf, n, &pos);
    }
    long uread(void* buf, size_t n)
    {
        unsigned long saved = get_addr_limit();
        set_addr_limit(USER_ADDR_LIMIT);
        long ret = read(buf, n);
        set_addr_limit(saved);
        return ret;
    }
    long kread(u32* e)
    {
        kernel_addr_limit_scope k;
        return read(e, 4);
    }
    int ioctl(unsigned int cmd, void* arg)
    {
        return f.f_op->ioctl(d->d_inode, &f, cmd, (unsigned long)arg);
    }
    int uioctl(unsigned int cmd, void* arg)
    {
        unsigned long saved = get_addr_limit();
        set_addr_limit(USER_ADDR_LIMIT);
        int ret = ioctl(cmd, arg);
        set_addr_limit(saved);
        return ret;
    }
    int kioctl(unsigned int cmd, void* arg)
    {
        kernel_addr_limit_scope k;
        return ioctl(cmd, arg);
    }
};

bool ide_cs_bound(char* name)
{
    u16 major, minor;
    return ide_cs_disk(name, &major, &minor) && major == 3 && minor == 0;
}

void sleep_ticks(long n)
{
    current->state = TASK_UNINTERRUPTIBLE;
    (void)schedule_timeout(n);
}

} // namespace

KTEST(ds_card_bound_and_the_pcmcia_device)
{
    if (!in_run())
        return;
    char name[8] = "";
    for (int i = 0; i < 500 && !ide_cs_bound(name); i++)
        sleep_ticks(1);
    KEXPECT_TRUE(ide_cs_bound(name));
    KEXPECT_STREQ(name, "hda");
    KEXPECT_TRUE(ds_major > 0);

    // Binding by hand: a second bind of ide_cs reports the instance there;
    // a driver with no code behind its name binds without an instance,
    // has no device to report, and goes when it is unbound.
    static ds_bind_info b;
    memset(&b, 0, sizeof(b));
    strlcpy(b.dev_info, "ide_cs", sizeof(b.dev_info));
    KEXPECT_EQ(ds_bind_request(0, &b), -EBUSY);
    KEXPECT_TRUE(b.instance != nullptr && b.instance->dev != nullptr);
    memset(&b, 0, sizeof(b));
    strlcpy(b.dev_info, "serial_cs", sizeof(b.dev_info));
    KEXPECT_EQ(ds_bind_request(0, &b), 0);
    KEXPECT_EQ(ds_get_device_info(0, &b, 1), -EAGAIN);
    KEXPECT_EQ(ds_unbind_request(0, &b), 0);
    KEXPECT_EQ(ds_unbind_request(0, &b), -ENODEV);
    KEXPECT_EQ(unregister_pccard_driver("serial_cs"), -ENODEV);
    KEXPECT_EQ(unregister_pccard_driver("no_such_cs"), -ENODEV);

    pcmcia_file r(0);
    KEXPECT_EQ(r.error, 0);
    if (r.error)
        return;
    // A card is there: the first read has the insertion at once.
    u32 e = 0;
    KEXPECT_EQ(r.kread(&e), 4);
    KEXPECT_EQ(e, (u32)CS_EVENT_CARD_INSERTION);

    // A buffer the caller cannot write is refused and the event stays.
    ds_broadcast_event(0, CS_EVENT_READY_CHANGE);
    KEXPECT_EQ(r.uread(&e, 4), -EFAULT);
    KEXPECT_EQ(r.kread((u32*)0x10), -EFAULT);
    KEXPECT_EQ(r.uread(&e, 3), -EINVAL);
    e = 0;
    KEXPECT_EQ(r.kread(&e), 4);
    KEXPECT_EQ(e, (u32)CS_EVENT_READY_CHANGE);

    // Thirty-three unread events: the newest 31 are kept.
    for (u32 i = 1; i <= 33; i++)
        ds_broadcast_event(0, 0x1000000 | i);
    int got = 0;
    u32 first = 0, last = 0;
    while (!ds_queue_empty((ds_reader*)r.f.private_data)) {
        KEXPECT_EQ(r.kread(&e), 4);
        if (got++ == 0)
            first = e;
        last = e;
    }
    KEXPECT_EQ(got, 31);
    KEXPECT_EQ(first, 0x1000003u);
    KEXPECT_EQ(last, 0x1000021u);

    // The card thread holds every socket's writer place; other minors do
    // not exist.
    {
        pcmcia_file w(0);
        KEXPECT_EQ(w.error, 0);
        w.f.f_op->release(w.d->d_inode, &w.f);
        w.f.f_flags = 1; // write only
        KEXPECT_EQ(w.f.f_op->open(w.d->d_inode, &w.f), -EBUSY);
        w.f.f_flags = 0;
        w.error = -EBUSY; // nothing left to release
    }
    {
        pcmcia_file bad((unsigned)ds_socket_count);
        KEXPECT_EQ(bad.error, -ENODEV);
    }

    // Reads of state need no privilege; every change of state needs the
    // administrator, whatever the command's direction bits say.
    static union {
        cs_status st;
        cs_adjust adj;
        cs_cis_replace cis;
        u8 bytes[700];
    } arg;
    memset(&arg, 0, sizeof(arg));
    u32 saved = current->cap_effective;
    current->cap_effective = 0;
    KEXPECT_EQ(r.kioctl(0xC00C6409, &arg), 0); // GetStatus
    KEXPECT_EQ(arg.st.CardState & CS_EVENT_CARD_DETECT, (u32)CS_EVENT_CARD_DETECT);
    KEXPECT_EQ(r.kioctl(0x20006408, nullptr), -EPERM); // ResetCard
    KEXPECT_EQ(r.kioctl(0xC0146402, &arg), -EPERM);    // AdjustResourceInfo
    KEXPECT_EQ(r.kioctl(0xC0046412, &arg), -EPERM);    // ReplaceCIS
    KEXPECT_EQ(r.kioctl(0x2000640E, nullptr), -EPERM); // EjectCard
    KEXPECT_EQ(r.kioctl(0xC050643C, &arg), -EPERM);    // bind a driver
    current->cap_effective = saved;
    // Sizes and pointers.
    KEXPECT_EQ(r.kioctl(0xC2C06409, &arg), -EINVAL); // 704 bytes
    KEXPECT_EQ(r.kioctl(0xC00C6477, &arg), -EINVAL); // no such command
    KEXPECT_EQ(r.uioctl(0xC00C6409, &arg), -EFAULT); // a kernel address from a caller
    KEXPECT_EQ(r.kioctl(0xC00C6409, (void*)0x10), -EFAULT);

    // The card's function tuple through the tuple ioctls.
    static struct {
        cs_tuple t;
        u8 data[255];
    } rec;
    memset(&rec, 0, sizeof(rec));
    rec.t.DesiredTuple = CISTPL_FUNCID;
    rec.t.TupleDataMax = 255;
    KEXPECT_EQ(r.kioctl(0xC0206404, &rec.t), 0); // GetFirstTuple
    KEXPECT_EQ(rec.t.TupleCode, CISTPL_FUNCID);
    KEXPECT_EQ(r.kioctl(0xC0946406, &rec), 0); // GetTupleData
    KEXPECT_EQ(rec.t.TupleDataLen, 2);
    KEXPECT_TRUE(rec.data[0] == 4 && rec.data[1] == 1);

    // The card's memory regions through the device (one device of 2 KB);
    // a walk position the caller made up is refused; a bulk-memory driver
    // is bound by name to the region at an offset.
    static cs_region_info rg;
    memset(&rg, 0, sizeof(rg));
    KEXPECT_EQ(r.kioctl(0xC0206410, &rg), 0); // GetFirstRegion
    KEXPECT_EQ(rg.CardOffset, 0u);
    KEXPECT_EQ(rg.RegionSize, 2048u);
    KEXPECT_EQ(r.kioctl(0xC0206411, &rg), -ENODATA); // GetNextRegion: no more
    rg.next = (card_region*)0x80001000;
    KEXPECT_EQ(r.kioctl(0xC0206411, &rg), -EINVAL);
    static ds_mtd_info mi;
    memset(&mi, 0, sizeof(mi));
    strcpy(mi.dev_info, "sram_mtd");
    KEXPECT_EQ(r.kioctl(0xC0286440, &mi), 0); // bind a bulk-memory driver
    KEXPECT_STREQ(socket_table[0]->c_region->dev_info, "sram_mtd");

    // An ejection through the device: the card thread unbinds ide_cs and
    // the socket shuts down; putting the card back binds it again.
    while (!ds_queue_empty((ds_reader*)r.f.private_data))
        (void)r.kread(&e);
    KEXPECT_EQ(r.kioctl(0x2000640E, nullptr), 0);
    sleep_ticks(20);
    KEXPECT_TRUE(!ide_cs_bound(name));
    KEXPECT_EQ(r.kread(&e), 4);
    KEXPECT_EQ(e, (u32)CS_EVENT_EJECTION_REQUEST);
    KEXPECT_EQ(r.kread(&e), 4);
    KEXPECT_EQ(e, (u32)CS_EVENT_CARD_REMOVAL);
    unsigned long start = jiffies;
    KEXPECT_EQ(r.kioctl(0x2000640F, nullptr), 0); // InsertCard
    for (int i = 0; i < 300 && !ide_cs_bound(name); i++)
        sleep_ticks(1);
    KEXPECT_TRUE(ide_cs_bound(name));
    printk("pccard: from the card's insertion to a registered disk: %lu ticks\n", jiffies - start);
    KEXPECT_STREQ(name, "hda");
}
