// The screen-memory devices (major 7, "vcs"): a console's text, or its
// cells with attributes behind a 4-byte header, read and written in place.
#include <abi/errno.h>
#include <abi/kd.h>
#include <asm/irqflags.h>
#include <asm/semaphore.h>
#include <tamro/chardevs.h>
#include <tamro/fs.h>
#include <tamro/blkdev.h>
#include <tamro/devices.h>
#include <tamro/kernel.h>
#include <asm/uaccess.h>
#include <tamro/vt.h>

extern "C" {
// Both transfer functions hold this semaphore for the whole transfer, because they share the
// single bounce buffer below.
extern semaphore vc_transfer_lock;
extern unsigned char vc_transfer_buffer[VC_TRANSFER_SIZE];
}

namespace {

// One byte each, in this order: rows, columns, cursor x, cursor y.
constexpr unsigned kHeader = 4;

struct vcs_minor {
    int console; // -1: not allocated
    bool attr;
};

// The low seven bits of the minor pick the console: 0 follows the foreground console, and k means
// console k - 1, so minor 3 is console 2. Minor 0 is resolved afresh on each call, so two calls
// can give different consoles if a switch happens in between.
vcs_minor minor_of(const inode* ino)
{
    unsigned m = MINOR(ino->i_rdev);
    int n = (m & 127) ? (int)(m & 127) - 1 : fg_console;
    return {vc_is_allocated((unsigned)n) ? n : -1, (m & VCS_ATTR) != 0};
}

// The shown screen for minor 0, the console's own buffer otherwise.
inline bool viewed(const inode* ino)
{
    return (MINOR(ino->i_rdev) & 127) == 0;
}

// For 25 rows of 80 columns this gives 2000 bytes of plain text, or 2 * 2000 + 4 = 4004 bytes with
// attributes. The negative error for an unallocated console travels through the same return value,
// so callers test the sign first.
long size_of(vcs_minor m)
{
    if (m.console < 0)
        return -ENXIO;
    vt_console* vc = vc_table[m.console];
    long cells = (long)vc->rows * vc->columns;
    return m.attr ? 2 * cells + kHeader : cells;
}

// Cell by cell: the viewed screen need not be contiguous.
inline u16* cell_at(int n, long index, bool shown)
{
    return vc_cell_address((unsigned)n, (int)index, shown ? 1 : 0);
}

} // namespace

extern "C" {

long screen_dev_size(inode* ino)
{
    return size_of(minor_of(ino));
}

// The end position itself is a valid target, so an offset equal to the size is accepted and a
// later read there returns 0. The size is taken at the time of the call, so for minor 0 it belongs
// to whichever console is in the foreground.
loff_t screen_dev_seek(filp* file, loff_t offset, int whence)
{
    long size = screen_dev_size(file->f_dentry->d_inode);
    if (size < 0)
        return size;
    switch (whence) {
    case 0: break;
    case 1: offset += file->f_pos; break;
    case 2: offset += size; break;
    default: return -EINVAL;
    }
    if (offset < 0 || offset > size)
        return -EINVAL;
    file->f_pos = offset;
    return offset;
}

ssize_t screen_dev_read(filp* file, char* buf, size_t count, loff_t* ppos)
{
    inode* ino = file->f_dentry->d_inode;
    bool shown = viewed(ino);
    // The semaphore may sleep, so it is taken before interrupts go off. It guards the buffer,
    // while the disabled interrupts keep the console state still.
    down(&vc_transfer_lock);
    unsigned long flags = local_irq_save();
    ssize_t read = 0;
    int err = 0;
    loff_t pos = *ppos;
    vcs_minor m = minor_of(ino);
    if (m.console < 0) {
        err = -ENXIO;
    } else if (pos < 0) {
        err = -EINVAL;
    } else {
        while (count) {
            // Interrupts were on during the previous copy to the user, so the console may have
            // been switched, resized or freed since. The minor and the size are worked out again
            // before vc_table is used.
            m = minor_of(ino);
            long size = size_of(m);
            if (size < 0) {
                err = (int)size;
                break;
            }
            if (pos >= size)
                break;
            // Trimming the whole remaining count, not just this chunk, makes the loop end exactly
            // at the end of the screen.
            if ((long long)count > size - pos)
                count = (size_t)(size - pos);
            vt_console* vc = vc_table[m.console];
            unsigned char* out = vc_transfer_buffer;
            size_t chunk = count < VC_TRANSFER_SIZE ? count : VC_TRANSFER_SIZE;
            // A fresh snapshot for each chunk; every value is cut to one byte.
            const unsigned char header[kHeader] = {(unsigned char)vc->rows, (unsigned char)vc->columns,
                                                   (unsigned char)vc->x, (unsigned char)vc->y};
            for (size_t i = 0; i < chunk; i++) {
                long p = (long)pos + (long)i;
                if (!m.attr) {
                    out[i] = (unsigned char)vc_read_cell((unsigned)m.console, cell_at(m.console, p, shown));
                } else if (p < (long)kHeader) {
                    out[i] = header[p];
                } else {
                    // Character byte, then attribute byte, per cell.
                    long c = (p - (long)kHeader) / 2;
                    // With attributes, bytes 4 and 5 are the character and attribute of cell 0,
                    // and byte 6 is the character of cell 1: (6 - 4) / 2 = 1 with an even
                    // remainder. A read may therefore start or stop in the middle of a cell.
                    u16 v = vc_read_cell((unsigned)m.console, cell_at(m.console, c, shown));
                    out[i] = (unsigned char)(((p - (long)kHeader) & 1) ? v >> 8 : v);
                }
            }
            // The user copy can fault and sleep, so it runs with interrupts on. The chunk is
            // already complete in the bounce buffer, which the semaphore still protects.
            local_irq_restore(flags);
            unsigned long left = copy_to_user(buf, out, chunk);
            flags = local_irq_save();
            if (left) {
                // Bytes that did arrive still count, so a partly failed copy returns a short
                // length, and -EFAULT appears only when nothing was transferred.
                read += (ssize_t)(chunk - left);
                pos += (loff_t)(chunk - left);
                err = -EFAULT;
                break;
            }
            buf += chunk;
            pos += (loff_t)chunk;
            read += (ssize_t)chunk;
            count -= chunk;
        }
    }
    *ppos = pos;
    local_irq_restore(flags);
    up(&vc_transfer_lock);
    return read ? read : err;
}

ssize_t screen_dev_write(filp* file, const char* buf, size_t count, loff_t* ppos)
{
    inode* ino = file->f_dentry->d_inode;
    bool shown = viewed(ino);
    bool specific = !viewed(ino);
    down(&vc_transfer_lock);
    unsigned long flags = local_irq_save();
    ssize_t written = 0;
    int err = 0;
    loff_t pos = *ppos;
    vcs_minor m = minor_of(ino);
    long size = size_of(m);
    // This also rejects an unallocated console, as size_of returns -ENXIO for it. A position
    // exactly at the end is allowed and writes 0 bytes.
    if (size < 0) {
        err = (int)size;
    } else if (pos < 0 || pos > size) {
        err = -EINVAL;
    } else {
        if ((long long)count > size - pos)
            count = (size_t)(size - pos);
        while (count) {
            size_t chunk = count < VC_TRANSFER_SIZE ? count : VC_TRANSFER_SIZE;
            // The user's bytes are fetched before the console is examined, since the copy may
            // sleep. Whatever was known about the console is stale afterwards and is looked up
            // again below.
            local_irq_restore(flags);
            unsigned long left = copy_from_user(vc_transfer_buffer, buf, chunk);
            flags = local_irq_save();
            if (left) {
                // A partial copy still has its good bytes written to the screen; the check of left
                // at the bottom of the loop then ends the transfer.
                chunk -= left;
                if (!chunk) {
                    if (!written)
                        err = -EFAULT;
                    break;
                }
            }
            m = minor_of(ino);
            size = size_of(m);
            if (size < 0) {
                if (!written)
                    err = (int)size;
                break;
            }
            if (pos >= size)
                break;
            // The screen may have shrunk during the copy, so the chunk is cut to the new size.
            if ((long long)chunk > size - pos)
                chunk = (size_t)(size - pos);
            vt_console* vc = vc_table[m.console];
            const unsigned char* in = vc_transfer_buffer;
            size_t n = chunk;
            long p = (long)pos;
            long first_cell = -1, last_cell = -1;
            // Cells are visited in rising order, so the first and last index describe one unbroken
            // run to redraw.
            auto touch = [&](long c) {
                if (first_cell < 0)
                    first_cell = c;
                last_cell = c;
            };
            if (!m.attr) {
                for (; n; n--, p++) {
                    u16* a = cell_at(m.console, p, shown);
                    // Text-only writes replace the low byte and keep the attribute that the cell
                    // already has.
                    u16 old = vc_read_cell((unsigned)m.console, a);
                    vc_write_cell((unsigned)m.console, (u16)((old & 0xFF00) | *in++), a);
                    touch(p);
                }
            } else {
                if (p < (long)kHeader) {
                    // Filled with the current values first, so a write that covers only part of
                    // the header leaves the other bytes as they are. The rows and columns bytes
                    // are consumed but change nothing.
                    unsigned char header[kHeader] = {(unsigned char)vc->rows, (unsigned char)vc->columns,
                                                     (unsigned char)vc->x, (unsigned char)vc->y};
                    while (p < (long)kHeader && n) {
                        header[p++] = *in++;
                        n--;
                    }
                    // Only a device bound to one console moves the cursor; through minor 0 the
                    // cursor bytes are skipped.
                    if (specific)
                        vc_put_cursor_xy((unsigned)m.console, header + 2);
                }
                // Here either p has passed the header or n is 0, so a cell index worked out from
                // inside the header is never used.
                long c = (p - (long)kHeader) / 2;
                // The write starts on an attribute byte. For p = 7, (7 - 4) / 2 = 1 and the
                // remainder is odd, so only the high byte of cell 1 is replaced.
                if (n && ((p - (long)kHeader) & 1)) {
                    u16* a = cell_at(m.console, c, shown);
                    u16 old = vc_read_cell((unsigned)m.console, a);
                    vc_write_cell((unsigned)m.console, (u16)((old & 0x00FF) | (*in++ << 8)), a);
                    touch(c);
                    c++;
                    p++;
                    n--;
                }
                // Both halves of the cell are supplied, so the old value need not be read.
                while (n >= 2) {
                    u16* a = cell_at(m.console, c, shown);
                    vc_write_cell((unsigned)m.console, (u16)(in[0] | (in[1] << 8)), a);
                    touch(c);
                    in += 2;
                    c++;
                    p += 2;
                    n -= 2;
                }
                // One last character byte without its attribute: the old attribute stays.
                if (n) {
                    u16* a = cell_at(m.console, c, shown);
                    u16 old = vc_read_cell((unsigned)m.console, a);
                    vc_write_cell((unsigned)m.console, (u16)((old & 0xFF00) | *in), a);
                    touch(c);
                    p++;
                    n--;
                }
            }
            buf += chunk;
            pos += (loff_t)chunk;
            written += (ssize_t)chunk;
            count -= chunk;
            // One redraw per chunk. first_cell is still -1 when the chunk held header bytes only.
            if (first_cell >= 0)
                vc_refresh_region((unsigned)m.console, cell_at(m.console, first_cell, shown),
                                  (int)(last_cell - first_cell + 1));
            if (left)
                break;
        }
    }
    *ppos = pos;
    local_irq_restore(flags);
    up(&vc_transfer_lock);
    return written ? written : err;
}

// Minor 0 can be opened at any time. A specific console is checked here, but it may be freed
// later, so read, write and seek check again.
int screen_dev_open(inode* ino, filp*)
{
    unsigned m = MINOR(ino->i_rdev) & 127;
    if (m && !vc_is_allocated(m - 1))
        return -ENXIO;
    return 0;
}

static file_operations screen_dev_fops = {
    .llseek = screen_dev_seek,
    .read = screen_dev_read,
    .write = screen_dev_write,
    .open = screen_dev_open,
};

int screen_dev_init(void)
{
    int r = register_chrdev(VCS_MAJOR, "vcs", &screen_dev_fops);
    if (r)
        printk("unable to get major %d for vcs device", VCS_MAJOR);
    return r;
}

} // extern "C"
