// The claim trees of I/O ports and physical memory. Changed without a lock:
// one processor, and claims come from process context.
#include <abi/errno.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/resource.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/string.h>

namespace {

// Null after linking new among parent's children in address order, else
// the record it collides with: parent itself when new does not fit inside.
resource* insert_resource_child(resource* parent, resource* r)
{
    // A zero length shows up here as an end below the start: start 0x300 with n 0 gives end 0x2ff,
    // which is refused. Returning parent tells callers that going deeper cannot help.
    if (r->end < r->start || r->start < parent->start || r->end > parent->end)
        return parent;
    resource** link = &parent->child;
    for (resource* c; (c = *link); link = &c->sibling) {
        // Siblings are disjoint, ascending and have inclusive ends, so the first child not wholly
        // below r decides: either it lies wholly above and r goes before it, or it overlaps.
        if (c->end < r->start)
            continue;
        if (c->start > r->end)
            break;
        return c;
    }
    r->sibling = *link;
    r->parent = parent;
    *link = r;
    return nullptr;
}

int unlink_resource_child(resource* r)
{
    // A cleared parent marks a record as unlinked, so releasing it twice gives -EINVAL. Children
    // of r stay attached to r.
    if (!r->parent)
        return -EINVAL;
    for (resource** link = &r->parent->child; *link; link = &(*link)->sibling) {
        if (*link == r) {
            *link = r->sibling;
            r->parent = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

// Walks the gaps between children with r->start as the cursor. The result is left in r but not
// linked, and r is overwritten even on failure.
int find_free_range(resource* parent, resource* r, unsigned long size, unsigned long min, unsigned long max,
                     unsigned long align, resource_alignf alignf, void* data)
{
    if (!align)
        align = 1;
    resource* c = parent->child;
    r->start = parent->start;
    for (;;) {
        // A child at the very start of the remaining range leaves no gap;
        // its start - 1 would wrap to the top.
        bool gap = !c || c->start > r->start;
        if (gap) {
            r->end = c ? c->start - 1 : parent->end;
            if (r->start < min)
                r->start = min;
            if (r->end > max)
                r->end = max;
            // Rounds up, which needs a power of two: 0x3f9 with align 8 becomes 0x400.
            unsigned long aligned = (r->start + align - 1) & ~(align - 1);
            if (aligned < r->start) // rounded past the top
                return -EBUSY;
            r->start = aligned;
            if (alignf)
                alignf(data, r, size);
            // Tested after alignf, which may have moved the start. Comparing first keeps the
            // unsigned subtraction from wrapping when min, max or rounding pushed start past end.
            if (r->start < r->end && r->end - r->start + 1 >= size) {
                r->end = r->start + size - 1;
                return 0;
            }
        }
        // Stopping at the parent's end also keeps c->end + 1 from wrapping to 0.
        if (!c || c->end >= parent->end)
            return -EBUSY;
        r->start = c->end + 1;
        c = c->sibling;
    }
}

// buf is a reference, so nested levels continue where the last line ended.
void list_resource_level(resource* r, const char* fmt, int skip, char*& buf, char* end)
{
    for (; r; r = r->sibling) {
        if (end - buf < 80)
            return;
        // Skipping fewer of the format's leading blanks indents deeper levels: skip 8, 6, 4 prints
        // 0, 2, 4 blanks, up to 8.
        buf += sprintf(buf, fmt + skip, r->start, r->end, r->name ? r->name : "<BAD>");
        if (r->child)
            list_resource_level(r->child, fmt, skip >= 2 ? skip - 2 : 0, buf, end);
    }
}
} // namespace

extern "C" {

resource ioport_resource = {"PCI IO", 0x0000, 0xffff, IORESOURCE_IO, nullptr, nullptr, nullptr};
resource iomem_resource = {"PCI mem", 0x00000000, 0xffffffff, IORESOURCE_MEM, nullptr, nullptr, nullptr};

int request_resource(resource* parent, resource* r)
{
    return insert_resource_child(parent, r) ? -EBUSY : 0;
}

int release_resource(resource* r)
{
    return unlink_resource_child(r);
}

int check_resource(resource* parent, unsigned long start, unsigned long len)
{
    resource probe = {nullptr, start, start + len - 1, 0, nullptr, nullptr, nullptr};
    // The probe lives on the stack, so it must leave the tree before returning.
    if (insert_resource_child(parent, &probe))
        return -EBUSY;
    unlink_resource_child(&probe);
    return 0;
}

int allocate_resource(resource* parent, resource* r, unsigned long size, unsigned long min, unsigned long max,
                      unsigned long align, resource_alignf alignf, void* alignf_data)
{
    if (find_free_range(parent, r, size, min, max, align, alignf, alignf_data))
        return -EBUSY;
    return insert_resource_child(parent, r) ? -EBUSY : 0;
}

resource* __request_region(resource* parent, unsigned long start, unsigned long n, const char* name)
{
    // Card drivers take ranges back from their release timers.
    resource* r = (resource*)kmalloc(sizeof(resource), in_interrupt() ? ALLOC_ATOMIC : ALLOC_KERNEL);
    if (!r)
        return nullptr;
    *r = {name, start, start + n - 1, IORESOURCE_BUSY, nullptr, nullptr, nullptr};
    for (;;) {
        resource* conflict = insert_resource_child(parent, r);
        if (!conflict)
            return r;
        // Getting parent back means the claim sticks out of the range it descended into, so a
        // partial overlap fails too.
        if (conflict == parent || (conflict->flags & IORESOURCE_BUSY))
            break;
        parent = conflict; // a bus or reserved range: the claim goes inside
    }
    kfree(r);
    return nullptr;
}

int __check_region(resource* parent, unsigned long start, unsigned long n)
{
    // Makes a real claim and drops it, so a failed allocation also reads as busy.
    resource* r = __request_region(parent, start, n, "check-region");
    if (!r)
        return -EBUSY;
    release_resource(r);
    kfree(r);
    return 0;
}

void __release_region(resource* parent, unsigned long start, unsigned long n)
{
    unsigned long end = start + n - 1;
    resource** link = &parent->child;
    while (resource* r = *link) {
        // Only a child that contains the whole range can be the claim or lead to it.
        if (r->start > start || r->end < end) {
            link = &r->sibling;
            continue;
        }
        if (!(r->flags & IORESOURCE_BUSY)) {
            link = &r->child;
            continue;
        }
        // A busy claim is released whole or not at all: freeing 0x300-0x307 out of 0x300-0x31f
        // ends in the message below.
        if (r->start != start || r->end != end)
            break;
        *link = r->sibling;
        kfree(r);
        return;
    }
    printk("Trying to free nonexistent resource <%04lx-%04lx>\n", start, end);
}

int list_resources(resource* root, char* buf, int size)
{
    const char* fmt = root->end <= 0xffff ? "        %04lx-%04lx : %s\n" : "        %08lx-%08lx : %s\n";
    char* p = buf;
    list_resource_level(root->child, fmt, 8, p, buf + size);
    return (int)(p - buf);
}

} // extern "C"
