// The stand-ins the host's dcache and inode cache run against.
#include "vfs_host.h"

#include <cstdarg>
#include <cstdlib>


// Backs slab caches and pages with the host heap so that the kernel code runs in an ordinary
// process. A cache record carries the object size, the constructor and a flag, and allocation and
// freeing both read that flag to move the same counter in vh. Waiting, waking and scheduling do
// nothing, so a caller goes straight on.
unsigned long vh_irq_on = 1;
task_struct vh_task;
vh_world vh;

unsigned long vh_get_page(unsigned int)
{
    vh.live_pages++;
    return (unsigned long)std::aligned_alloc(4096, 4096);
}

void vh_free_page(unsigned long addr)
{
    vh.live_pages--;
    std::free((void*)addr);
}

extern "C" {

volatile unsigned long jiffies;
time_val xtime;
list_head super_blocks = LIST_HEAD_INIT(super_blocks);

int printk(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Text past 511 characters is cut, yet n is still the uncut length.
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    vh.log += buf;
    return n;
}

void panic(const char* fmt, ...)
{
    // Throwing unwinds out of the caller, which does not expect a return; the message text is
    // dropped.
    throw vh_bug{"panic", 0};
}

void __bug(const char* file, int line)
{
    throw vh_bug{file, line};
}

kmem_cache* kmem_cache_create(const char* name, unsigned long size, unsigned long, unsigned long, kmem_ctor_t ctor,
                              kmem_ctor_t)
{
    kmem_cache* c = new kmem_cache{};
    c->obj_size = size;
    c->ctor = ctor;
    // strcmp gives 0 on a match, so "inode_cache" gets 1 and any other name counts as dentries.
    c->flags = std::strcmp(name, "inode_cache") ? 0 : 1; // which count it feeds
    return c;
}

void* kmem_cache_alloc(kmem_cache* cache, int)
{
    void* obj = std::malloc(cache->obj_size);
    std::memset(obj, 0xa5, cache->obj_size); // no zeroing the kernel relies on
    // Runs on every allocation, after the fill, because freed objects go back to the heap and lose
    // their constructed state.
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
