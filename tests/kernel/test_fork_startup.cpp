// The core's boot-time set-up: the task limits from the page count, the
// caches of the process records and the "reserve=" option.
#include <ktest.h>
#include <tamro/core.h>
#include <tamro/mm.h>
#include <tamro/resource.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/string.h>

KTEST(startup_task_limits_follow_the_page_count)
{
    KEXPECT_TRUE(num_physpages > 0);
    KEXPECT_EQ((unsigned long)max_threads, num_physpages / 4);
    KEXPECT_EQ(init_task.rlim[RLIMIT_NPROC].rlim_cur, num_physpages / 8);
    KEXPECT_EQ(init_task.rlim[RLIMIT_NPROC].rlim_max, num_physpages / 8);
    // Inherited by the init thread, made after the limits were set.
    KEXPECT_EQ(current->rlim[RLIMIT_NPROC].rlim_cur, num_physpages / 8);
}

KTEST(startup_process_caches_exist)
{
    struct row {
        kmem_cache* cache;
        const char* name;
        bool hwalign;
    };
    const row rows[] = {
        {uid_cache, "uid_cache", true},
        {files_cache, "files_cache", true},
        {signal_queue_cache, "signal_queue", false},
    };
    for (const row& r : rows) {
        KEXPECT_TRUE(r.cache != nullptr);
        if (!r.cache)
            continue;
        KEXPECT_STREQ(r.cache->name, r.name);
        KEXPECT_EQ((r.cache->flags & CACHE_HWALIGN) != 0, r.hwalign);
    }
    KEXPECT_TRUE(files_cache && files_cache->obj_size >= sizeof(files_struct));
}

namespace {
resource* find_child(resource* root, unsigned long start)
{
    for (resource* c = root->child; c; c = c->sibling)
        if (c->start == start)
            return c;
    return nullptr;
}

void unlink_child(resource* root, resource* r)
{
    for (resource** l = &root->child; *l; l = &(*l)->sibling)
        if (*l == r) {
            *l = r->sibling;
            return;
        }
}

int count_children(resource* root)
{
    int n = 0;
    for (resource* c = root->child; c; c = c->sibling)
        n++;
    return n;
}
} // namespace

KTEST(startup_reserve_option_claims_ranges)
{
    int ports = count_children(&ioport_resource), mem = count_children(&iomem_resource);
    char text[40];

    // A start without a size claims nothing.
    strcpy(text, "0x300");
    KEXPECT_EQ(reserve_option(text), 1);
    KEXPECT_EQ(count_children(&ioport_resource), ports);

    strcpy(text, "0x300,32");
    KEXPECT_EQ(reserve_option(text), 1);
    resource* r = find_child(&ioport_resource, 0x300);
    KEXPECT_TRUE(r != nullptr);
    if (r) {
        KEXPECT_EQ(r->end, 0x31ful);
        KEXPECT_STREQ(r->name, "reserved");
        KEXPECT_TRUE(r->child == nullptr);
    }

    // An overlapping pair is refused; the next pair of the word still counts,
    // and a start above 0xffff names memory.
    strcpy(text, "0x310,4,0x100000,0x1000");
    KEXPECT_EQ(reserve_option(text), 1);
    KEXPECT_TRUE(find_child(&ioport_resource, 0x310) == nullptr);
    resource* m = find_child(&iomem_resource, 0x100000);
    KEXPECT_TRUE(m != nullptr);
    if (m)
        KEXPECT_EQ(m->end, 0x100fffUL);
    KEXPECT_EQ(count_children(&ioport_resource), ports + 1);
    KEXPECT_EQ(count_children(&iomem_resource), mem + 1);

    // Leave the trees as the boot made them.
    if (r)
        unlink_child(&ioport_resource, r);
    if (m)
        unlink_child(&iomem_resource, m);
}
