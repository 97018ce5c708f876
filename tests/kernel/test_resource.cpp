// The claim trees: nesting of driver claims inside reserved ranges,
// collisions, release by exact bounds, free-range allocation and the
// "ioports"/"iomem" texts. Most cases use private roots so the boot trees
// stay as they are.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <ktest.h>
#include <tamro/filesystems.h>
#include <tamro/kernel.h>
#include <tamro/resource.h>
#include <tamro/string.h>

namespace {

resource port_root()
{
    return {"PCI IO", 0x0000, 0xffff, IORESOURCE_IO, nullptr, nullptr, nullptr};
}

// The log holds exactly text (after its level prefix) since position pos.
bool logged_since(unsigned long pos, const char* text)
{
    unsigned long flags = local_irq_save();
    unsigned long n = strlen(text), have = log_oldest + log_count - pos;
    if (have == n + 3 && log_buf[pos & LOG_BUF_MASK] == '<')
        pos += 3;
    bool same = log_oldest + log_count - pos == n;
    for (unsigned long i = 0; same && i < n; i++)
        same = log_buf[(pos + i) & LOG_BUF_MASK] == text[i];
    local_irq_restore(flags);
    return same;
}

unsigned long log_end()
{
    return log_oldest + log_count;
}

char text[PAGE_SIZE];

} // namespace

KTEST(resource_claims_nest_in_reserved_ranges_and_collide)
{
    resource root = port_root();
    // A boot reservation, not a driver's claim: not busy.
    resource reserved = {"reserved", 0x100, 0x1ff, 0, nullptr, nullptr, nullptr};
    KEXPECT_EQ(request_resource(&root, &reserved), 0);

    resource* pcic = __request_region(&root, 0x3e0, 2, "i82365");
    KEXPECT_TRUE(pcic != nullptr);
    KEXPECT_TRUE(__request_region(&root, 0x3e0, 2, "again") == nullptr);
    KEXPECT_TRUE(__request_region(&root, 0x3e1, 4, "overlap") == nullptr);

    resource* card = __request_region(&root, 0x120, 16, "ide0");
    KEXPECT_TRUE(card != nullptr);
    if (card) {
        KEXPECT_TRUE(card->parent == &reserved);
        KEXPECT_EQ(card->end, 0x12ful);
        KEXPECT_EQ(card->flags, (unsigned long)IORESOURCE_BUSY);
    }
    // A claim inside a busy one is refused, as is one that straddles the
    // reserved range's edge or the root's.
    KEXPECT_TRUE(__request_region(&root, 0x124, 2, "inside") == nullptr);
    KEXPECT_TRUE(__request_region(&root, 0x1f0, 0x20, "straddle") == nullptr);
    KEXPECT_TRUE(__request_region(&root, 0xfff0, 0x20, "past") == nullptr);
    // A range ending below its start.
    KEXPECT_TRUE(__request_region(&root, 0x500, 0, "empty") == nullptr);
    resource backwards = {"backwards", 0x600, 0x5ff, 0, nullptr, nullptr, nullptr};
    KEXPECT_EQ(request_resource(&root, &backwards), -EBUSY);

    int len = list_resources(&root, text, sizeof(text));
    KEXPECT_STREQ(text, "0100-01ff : reserved\n"
                        "  0120-012f : ide0\n"
                        "03e0-03e1 : i82365\n");
    KEXPECT_EQ(len, (int)strlen(text));

    // Release takes exact bounds only; the wrong ones leave the claim.
    unsigned long pos = log_end();
    __release_region(&root, 0x120, 8);
    KEXPECT_TRUE(logged_since(pos, "Trying to free nonexistent resource <0120-0127>\n"));
    KEXPECT_TRUE(reserved.child == card);
    KEXPECT_EQ(__check_region(&root, 0x120, 16), -EBUSY);
    __release_region(&root, 0x120, 16);
    KEXPECT_TRUE(reserved.child == nullptr);
    KEXPECT_EQ(__check_region(&root, 0x120, 16), 0);
    KEXPECT_TRUE(reserved.child == nullptr);
    pos = log_end();
    __release_region(&root, 0x700, 1);
    KEXPECT_TRUE(logged_since(pos, "Trying to free nonexistent resource <0700-0700>\n"));
    __release_region(&root, 0x3e0, 2);
    KEXPECT_TRUE(root.child == &reserved && reserved.sibling == nullptr);

    KEXPECT_EQ(release_resource(&reserved), 0);
    KEXPECT_TRUE(root.child == nullptr && reserved.parent == nullptr);
    KEXPECT_EQ(release_resource(&reserved), -EINVAL);
}

KTEST(resource_check_and_siblings_stay_sorted)
{
    resource root = port_root();
    resource a = {"a", 0x40, 0x4f, 0, nullptr, nullptr, nullptr};
    resource b = {"b", 0x10, 0x1f, 0, nullptr, nullptr, nullptr};
    resource c = {"c", 0x20, 0x3f, 0, nullptr, nullptr, nullptr};
    KEXPECT_EQ(request_resource(&root, &a), 0);
    KEXPECT_EQ(request_resource(&root, &b), 0);
    KEXPECT_EQ(request_resource(&root, &c), 0);
    KEXPECT_TRUE(root.child == &b && b.sibling == &c && c.sibling == &a && a.sibling == nullptr);

    const struct {
        unsigned long start, len;
        int want;
    } cases[] = {
        {0x00, 0x10, 0}, {0x00, 0x11, -EBUSY}, {0x4f, 1, -EBUSY}, {0x50, 0xffb0, 0}, {0x50, 0xffb1, -EBUSY}, {0x30, 0, -EBUSY},
    };
    for (const auto& k : cases)
        KEXPECT_EQ(check_resource(&root, k.start, k.len), k.want);
    KEXPECT_TRUE(root.child == &b && b.sibling == &c && c.sibling == &a && a.sibling == nullptr);

    KEXPECT_EQ(release_resource(&c), 0);
    KEXPECT_TRUE(b.sibling == &a);
    KEXPECT_EQ(release_resource(&c), -EINVAL);
}

namespace {
// Moves an allocation past the next 0x40 boundary.
void align_to_0x40(void* data, resource* r, unsigned long size)
{
    ++*(int*)data;
    r->start = (r->start | 0x3f) + 1;
}
} // namespace

KTEST(resource_allocate_finds_first_fitting_gap)
{
    const struct {
        unsigned long size, min, max, align;
        bool callback;
        int want;
        unsigned long start, end;
    } cases[] = {
        {16, 0, 0xff, 1, false, 0, 0x00, 0x0f},  // the gap in front of the child
        {17, 0, 0xff, 1, false, 0, 0x20, 0x30},  // too big for it: behind the child
        {8, 4, 0xff, 1, false, 0, 0x04, 0x0b},   // minimum raises the start
        {8, 1, 0xff, 0x20, false, 0, 0x20, 0x27}, // alignment skips the first gap
        {8, 0, 0x26, 1, false, 0, 0x00, 0x07},
        {8, 0x20, 0x26, 1, false, -EBUSY, 0, 0},    // maximum leaves 7 units
        {0xe1, 0, 0xff, 1, false, -EBUSY, 0, 0},    // nothing that large
        {8, 0, 0xff, 1, true, 0, 0x40, 0x47},    // the callback moves it on
    };
    for (const auto& k : cases) {
        resource parent = {"bus", 0x00, 0xff, IORESOURCE_IO, nullptr, nullptr, nullptr};
        resource child = {"child", 0x10, 0x1f, 0, nullptr, nullptr, nullptr};
        KEXPECT_EQ(request_resource(&parent, &child), 0);
        resource r = {"new", 0, 0, 0, nullptr, nullptr, nullptr};
        int calls = 0;
        int got = allocate_resource(&parent, &r, k.size, k.min, k.max, k.align, k.callback ? align_to_0x40 : nullptr,
                                    &calls);
        KEXPECT_EQ(got, k.want);
        if (k.callback)
            KEXPECT_TRUE(calls > 0);
        if (got == 0) {
            KEXPECT_EQ(r.start, k.start);
            KEXPECT_EQ(r.end, k.end);
            KEXPECT_TRUE(r.parent == &parent);
        } else {
            KEXPECT_TRUE(r.parent == nullptr && child.sibling == nullptr && parent.child == &child);
        }
    }

    // A child at the parent's very start leaves no gap in front of it.
    resource parent = {"bus", 0x00, 0xff, IORESOURCE_IO, nullptr, nullptr, nullptr};
    resource first = {"first", 0x00, 0x7f, 0, nullptr, nullptr, nullptr};
    resource last = {"last", 0x90, 0xff, 0, nullptr, nullptr, nullptr};
    KEXPECT_EQ(request_resource(&parent, &first), 0);
    KEXPECT_EQ(request_resource(&parent, &last), 0);
    resource r = {"new", 0, 0, 0, nullptr, nullptr, nullptr};
    KEXPECT_EQ(allocate_resource(&parent, &r, 0x11, 0, 0xff, 1, nullptr, nullptr), -EBUSY);
    KEXPECT_EQ(allocate_resource(&parent, &r, 0x10, 0, 0xff, 1, nullptr, nullptr), 0);
    KEXPECT_EQ(r.start, 0x80ul);
    KEXPECT_EQ(r.end, 0x8ful);
}

KTEST(resource_listing_formats_and_limits)
{
    // Memory roots print 8 digits; indentation stops growing at 8 spaces;
    // a record without a name shows "<BAD>".
    resource root = {"PCI mem", 0, 0xffffffff, IORESOURCE_MEM, nullptr, nullptr, nullptr};
    resource level[6];
    resource* parent = &root;
    for (int i = 0; i < 6; i++) {
        level[i] = {i == 5 ? nullptr : "ram", 0x100000ul + i, 0x1fffffful - i, 0, nullptr, nullptr, nullptr};
        KEXPECT_EQ(request_resource(parent, &level[i]), 0);
        parent = &level[i];
    }
    list_resources(&root, text, sizeof(text));
    KEXPECT_STREQ(text, "00100000-01ffffff : ram\n"
                        "  00100001-01fffffe : ram\n"
                        "    00100002-01fffffd : ram\n"
                        "      00100003-01fffffc : ram\n"
                        "        00100004-01fffffb : ram\n"
                        "        00100005-01fffffa : <BAD>\n");

    // Printing stops once fewer than 80 bytes remain.
    int len = list_resources(&root, text, 104);
    KEXPECT_EQ(len, 24 + 26);
    len = list_resources(&root, text, 80);
    KEXPECT_EQ(len, 24);
    KEXPECT_EQ(list_resources(&root, text, 79), 0);
}

KTEST(resource_proc_ioports_shows_the_boot_tree)
{
    proc_entry* e = proc_root.subdir;
    while (e && strcmp(e->name, "ioports"))
        e = e->next;
    KEXPECT_TRUE(e != nullptr);
    if (!e)
        return;
    resource* claim = __request_region(&ioport_resource, 0xfff0, 4, "ktest");
    KEXPECT_TRUE(claim != nullptr);
    static char want[PAGE_SIZE];
    int len = list_resources(&ioport_resource, want, sizeof(want));
    char* start = nullptr;
    int eof = 0;
    int got = e->read_proc(text, &start, 0, PAGE_SIZE, &eof, e->data);
    KEXPECT_EQ(got, len);
    KEXPECT_EQ(eof, 1);
    KEXPECT_TRUE(start == text);
    text[got > 0 ? got : 0] = '\0';
    KEXPECT_STREQ(text, want);
    KEXPECT_TRUE(strstr(text, "fff0-fff3 : ktest\n") != nullptr);
    __release_region(&ioport_resource, 0xfff0, 4);
    KEXPECT_TRUE(__check_region(&ioport_resource, 0xfff0, 4) == 0);

    e = proc_root.subdir;
    while (e && strcmp(e->name, "iomem"))
        e = e->next;
    KEXPECT_TRUE(e != nullptr);
}
