// The suite's fakes of what the dcache and the inode cache call elsewhere
// in the kernel.
#include <cstdlib>
#include <map>

#include "vfs_host.h"

task_struct vh_task;
vh_world vh;

namespace {
// Page records of the host pages handed out, by address.
std::map<unsigned long, page*> host_pages;
} // namespace

extern "C" {
pg_data contig_page_data;
}

namespace {
// The task the tests run as, and zone lists that take every mask.
struct machine_at_start {
    machine_at_start()
    {
        seam::current_task = &vh_task;
        for (int i = 0; i < NR_ZONELISTS; i++)
            contig_page_data.zonelists[i].mask = i;
    }
} at_start;
} // namespace

extern "C" {

page* __alloc_pages(zonelist*, unsigned long order)
{
    page* p = new page{};
    p->virtual_address = std::aligned_alloc(4096, 4096UL << order);
    host_pages[(unsigned long)p->virtual_address] = p;
    vh.live_pages++;
    return p;
}

void free_pages(unsigned long addr, unsigned long)
{
    auto it = host_pages.find(addr);
    if (it == host_pages.end())
        throw seam::bug_stop{"free_pages of a page not handed out", 0};
    vh.live_pages--;
    std::free((void*)addr);
    delete it->second;
    host_pages.erase(it);
}

volatile unsigned long jiffies;
time_val xtime;
list_head super_blocks = LIST_HEAD_INIT(super_blocks);

kmem_cache* kmem_cache_create(const char* name, unsigned long size, unsigned long, unsigned long, kmem_ctor_t ctor,
                              kmem_ctor_t)
{
    if (vh.failing_cache && !std::strcmp(name, vh.failing_cache))
        return nullptr;
    kmem_cache* c = new kmem_cache{};
    c->obj_size = size;
    c->ctor = ctor;
    c->flags = std::strcmp(name, "inode_cache") ? 0 : 1; // which count it feeds
    return c;
}

void* kmem_cache_alloc(kmem_cache* cache, int)
{
    void* obj = std::malloc(cache->obj_size);
    std::memset(obj, 0xa5, cache->obj_size); // no zeroing the kernel relies on
    if (cache->ctor)
        cache->ctor(obj, cache, 0);
    (cache->flags ? vh.live_inodes : vh.live_dentries)++;
    return obj;
}

void kmem_cache_free(kmem_cache* cache, void* obj)
{
    (cache->flags ? vh.live_inodes : vh.live_dentries)--;
    std::free(obj);
}

int kmem_cache_shrink(kmem_cache*)
{
    return 0;
}

void* kmalloc(unsigned long size, int)
{
    return std::malloc(size);
}

void kfree(const void* p)
{
    std::free(const_cast<void*>(p));
}

void init_waitqueue_head(wait_queue_head* head)
{
    list_init(&head->task_list);
}

void add_wait_queue(wait_queue_head*, wait_queue_entry*) {}
void remove_wait_queue(wait_queue_head*, wait_queue_entry*) {}
void __wake_up(wait_queue_head*, unsigned int) {}
void schedule(void) {}

void sema_init(semaphore* sem, int count)
{
    sem->count = count;
}

void truncate_inode_pages(address_space* mapping, loff_t) {}
void bdput(bdev*) {}

} // extern "C"
