// Kernel I/O vectors: allocation and growth of the record, the per-block
// completion count and the wait for the last block.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <tamro/block.h>
#include <tamro/init.h>
#include <tamro/iobuf.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/vfs.h>

namespace {


kmem_cache* kiobuf_cachep;

} // namespace

extern "C" {

__init void kiobuf_setup(void)
{
    kiobuf_cachep = kmem_cache_create("kiobuf", sizeof(kiobuf), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!kiobuf_cachep)
        panic("Cannot create kernel iobuf cache\n");
}

void kiobuf_init(kiobuf* iobuf)
{
    memset(iobuf, 0, sizeof(*iobuf));
    init_waitqueue_head(&iobuf->wait_queue);
    iobuf->array_len = KIO_STATIC_PAGES;
    iobuf->maplist = iobuf->map_array;
}

int alloc_kiovec(int nr, kiobuf** bufp)
{
    for (int i = 0; i < nr; i++) {
        kiobuf* iobuf = (kiobuf*)kmem_cache_alloc(kiobuf_cachep, ALLOC_KERNEL);
        if (!iobuf) {
            free_kiovec(i, bufp);
            return -ENOMEM;
        }
        kiobuf_init(iobuf);
        bufp[i] = iobuf;
    }
    return 0;
}

// Page references stay with the caller: unmap_kiobuf drops them.
void free_kiovec(int nr, kiobuf** bufp)
{
    for (int i = 0; i < nr; i++) {
        kiobuf* iobuf = bufp[i];
        if (iobuf->locked)
            unlock_kiovec(1, &iobuf);
        if (iobuf->array_len > KIO_STATIC_PAGES)
            kfree(iobuf->maplist);
        kmem_cache_free(kiobuf_cachep, iobuf);
    }
}

int expand_kiobuf(kiobuf* iobuf, int wanted)
{
    if (iobuf->array_len >= wanted)
        return 0;
    page** maplist = (page**)kmalloc((unsigned long)wanted * sizeof(page*), ALLOC_KERNEL);
    if (!maplist)
        return -ENOMEM;
    // kmalloc may have slept while someone else grew it.
    if (iobuf->array_len >= wanted) {
        kfree(maplist);
        return 0;
    }
    memcpy(maplist, iobuf->maplist, iobuf->array_len * sizeof(page*));
    if (iobuf->array_len > KIO_STATIC_PAGES)
        kfree(iobuf->maplist);
    iobuf->maplist = maplist;
    iobuf->array_len = wanted;
    return 0;
}

// Runs from the buffer completion, in interrupt context.
void end_kio_request(kiobuf* iobuf, int uptodate)
{
    unsigned long flags = local_irq_save();
    if (!uptodate && !iobuf->error)
        iobuf->error = -EIO;
    int left = iobuf->io_count - 1;
    iobuf->io_count = left;
    bool last = left == 0;
    local_irq_restore(flags);
    if (last) {
        if (iobuf->end_io)
            iobuf->end_io(iobuf);
        wake_up(&iobuf->wait_queue);
    }
}

void kiobuf_wait_for_io(kiobuf* iobuf)
{
    if (!iobuf->io_count)
        return;
    task_struct* t = current;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, t);
    add_wait_queue(&iobuf->wait_queue, &wait);
    for (;;) {
        // The blocks may still sit on a plugged queue.
        run_task_queue(&tq_disk);
        // Set the state before the check, so a completion in between
        // makes us runnable again instead of being lost.
        t->state = TASK_UNINTERRUPTIBLE;
        if (!iobuf->io_count)
            break;
        schedule();
    }
    remove_wait_queue(&iobuf->wait_queue, &wait);
    t->state = TASK_RUNNING;
}

} // extern "C"
