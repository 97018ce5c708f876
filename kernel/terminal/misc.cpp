// Major 10: small devices told apart by minor. The list is newest first,
// so a later record with the same minor hides an earlier one; misc_sem
// guards the list and the minor map, and is held across a driver's open.
#include <abi/errno.h>
#include <asm/semaphore.h>
#include <tamro/chardevs.h>
#include <tamro/devices.h>
#include <tamro/filesystems.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/blkdev.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

// Sends each open on one character major to the driver that registered the minor, by putting the
// driver's operations into the file and calling its open. Registration links the caller's own
// record into a circular list and can pick a free minor; the same list feeds a proc listing.
// misc_init calls the two external init functions before it claims the major.
extern "C" int vr41xxtpanel_init(void);
extern "C" int vrbuttons_init(void);

namespace {

// The head is a sentinel that points at itself when the list is empty, so linking and unlinking
// need no null checks.
misc_device misc_list = {0, "head", nullptr, &misc_list, &misc_list, nullptr};
u64 misc_minors; // bit m: minor m (0..63) in use
semaphore misc_sem = SEMAPHORE_INIT(misc_sem, 1);

misc_device* misc_find(int minor)
{
    for (misc_device* d = misc_list.next; d != &misc_list; d = d->next)
        if (d->minor == minor)
            return d;
    return nullptr;
}

int misc_open(inode* ino, filp* file)
{
    int minor = (int)MINOR(ino->i_rdev);
    down(&misc_sem);
    file->f_op = nullptr;
    misc_device* d = misc_find(minor);
    if (!d) {
        // Demand loading would supply this name; nothing is loaded here.
        char module[32];
        sprintf(module, "char-major-%d-%d", MISC_MAJOR, minor);
        // Letting go of the semaphore gives a waiting misc_register the chance to add this minor
        // before the second search.
        up(&misc_sem);
        down(&misc_sem);
        d = misc_find(minor);
    }
    int err = -ENODEV;
    if (d) {
        file->f_op = d->fops;
        // misc_sem is still held here, so a driver's open that registers or deregisters a misc
        // device would block on itself.
        if (d->fops && d->fops->open)
            err = d->fops->open(ino, file);
    }
    up(&misc_sem);
    return err;
}

file_operations misc_fops = {
    .open = misc_open,
};

} // namespace

extern "C" {

int misc_register(misc_device* dev)
{
    // Set links mean the record is already listed, so a new record must arrive with both null;
    // misc_deregister nulls them again.
    if (dev->next || dev->prev)
        return -EBUSY;
    down(&misc_sem);
    if (dev->minor == MISC_DYNAMIC_MINOR) {
        // Free minors are taken from the top down: with 63 and 62 in use, the search stops at 61.
        int m = 63;
        while (m >= 0 && (misc_minors & (1ULL << m)))
            m--;
        if (m < 0) {
            up(&misc_sem);
            return -EBUSY;
        }
        dev->minor = m;
    }
    if (dev->minor >= 0 && dev->minor < 64)
        misc_minors |= 1ULL << dev->minor;
    dev->prev = &misc_list;
    dev->next = misc_list.next;
    dev->next->prev = dev;
    misc_list.next = dev;
    up(&misc_sem);
    return 0;
}

int misc_deregister(misc_device* dev)
{
    if (!dev->next || !dev->prev)
        return -EINVAL;
    down(&misc_sem);
    dev->prev->next = dev->next;
    dev->next->prev = dev->prev;
    dev->next = dev->prev = nullptr;
    if (dev->minor > 0 && dev->minor < 64)
        misc_minors &= ~(1ULL << dev->minor);
    up(&misc_sem);
    return 0;
}

int misc_proc_read(char* page, char** start, off_t offset, int count, int* eof, void* data)
{
    int written = 0;
    down(&misc_sem);
    for (misc_device* d = misc_list.next; d != &misc_list && written < 4000; d = d->next)
        written += sprintf(page + written, "%3i %s\n", d->minor, d->name ? d->name : "");
    up(&misc_sem);
    *start = page + offset;
    // With 50 bytes written and an offset of 20, the caller gets 30 bytes from page + 20.
    return written > offset ? written - (int)offset : 0;
}

__init int misc_init(void)
{
    if (proc_entry* e = create_proc_entry("misc", 0, nullptr))
        e->read_proc = misc_proc_read;
    vr41xxtpanel_init();
    vrbuttons_init();
    if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
        printk("unable to get major %d for misc devices\n", MISC_MAJOR);
        return -EIO;
    }
    return 0;
}

} // extern "C"
