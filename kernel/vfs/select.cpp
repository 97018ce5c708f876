// select and poll: ask each file's poll slot for its events; on the first
// pass also register on its wait queues, then sleep until one of them, a
// signal or the timeout wakes the task, and ask again.
#include <abi/errno.h>
#include <abi/poll.h>
#include <abi/time.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/string.h>
#include <tamro/mm.h>
#include <tamro/poll.h>
#include <tamro/slab.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>

namespace {

constexpr unsigned int POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned int POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr unsigned int POLLEX_SET = POLLPRI;

constexpr unsigned long STICKY_TIMEOUTS = 0x4000000;
constexpr unsigned long POLL_RECORDS_PER_PAGE = PAGE_SIZE / sizeof(pollfd);
// Few descriptors, the usual case, are copied to the stack instead.
constexpr unsigned long POLL_STACK_RECORDS = 16;
constexpr unsigned int SELECT_STACK_WORDS = 6 * SELECT_WORDS(256);

poll_table* new_table_page(unsigned int mask)
{
    auto* page = (poll_table*)__get_free_page(mask);
    if (page) {
        page->next = nullptr;
        page->nr = 0;
        page->entry = (poll_table_entry*)(page + 1);
    }
    return page;
}

unsigned int file_events(filp* file, poll_table* table)
{
    if (!file->f_op || !file->f_op->poll)
        return DEFAULT_POLLMASK;
    return file->f_op->poll(file, table);
}

// select's six sets: three inputs, then three results, of `words` words.
struct select_sets {
    unsigned int *in, *out, *ex, *res_in, *res_out, *res_ex;
};

// One past the highest descriptor named in any set, or -EBADF when one
// of them is not open.
int max_select_fd(unsigned int n, const select_sets& s)
{
    const fd_set* open = current->files->open_fds;
    int max = 0;
    for (unsigned int w = SELECT_WORDS(n); w-- > 0;) {
        unsigned int named = s.in[w] | s.out[w] | s.ex[w];
        if (w == n / 32 && n % 32)
            named &= (1U << (n % 32)) - 1;
        if (!named)
            continue;
        if (named & ~open->fds_bits[w])
            return -EBADF;
        if (!max)
            max = w * 32 + 32 - __builtin_clz(named);
    }
    return max;
}

int do_select(int n, select_sets& s, long* timeout)
{
    int max = max_select_fd(n, s);
    if (max < 0)
        return max;
    n = max;
    poll_table* wait = nullptr;
    poll_table* table = nullptr;
    if (*timeout) {
        table = wait = alloc_wait(n);
        if (!wait)
            return -ENOMEM;
    }
    int count = 0;
    long left = *timeout;
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        for (int i = 0; i < n; i++) {
            unsigned int word = i / 32, bit = 1U << (i % 32);
            unsigned int named = (s.in[word] | s.out[word] | s.ex[word]) & bit;
            if (!named) {
                // Skip an empty word at once.
                if (!(s.in[word] | s.out[word] | s.ex[word]))
                    i |= 31;
                continue;
            }
            filp* file = fget(i);
            unsigned int mask = 0;
            if (file) {
                mask = file_events(file, wait);
                fput(file);
            }
            if ((mask & POLLIN_SET) && (s.in[word] & bit)) {
                s.res_in[word] |= bit;
                count++;
                wait = nullptr;
            }
            if ((mask & POLLOUT_SET) && (s.out[word] & bit)) {
                s.res_out[word] |= bit;
                count++;
                wait = nullptr;
            }
            if ((mask & POLLEX_SET) && (s.ex[word] & bit)) {
                s.res_ex[word] |= bit;
                count++;
                wait = nullptr;
            }
        }
        wait = nullptr;
        if (count || !left || signal_pending(current))
            break;
        left = schedule_timeout(left);
    }
    current->state = TASK_RUNNING;
    if (table)
        free_wait(table);
    *timeout = left;
    return count;
}

int do_poll(pollfd** pages, unsigned long nfds, poll_table* wait, long timeout)
{
    int count = 0;
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        for (unsigned long i = 0; i < nfds; i++) {
            pollfd* rec = &pages[i / POLL_RECORDS_PER_PAGE][i % POLL_RECORDS_PER_PAGE];
            unsigned int mask = 0;
            if (rec->fd >= 0) {
                filp* file = fget(rec->fd);
                mask = POLLNVAL;
                if (file) {
                    mask = file_events(file, wait) & ((unsigned short)rec->events | POLLERR | POLLHUP);
                    fput(file);
                }
                if (mask) {
                    count++;
                    wait = nullptr;
                }
            }
            rec->revents = (short)mask;
        }
        wait = nullptr;
        if (count || !timeout || signal_pending(current))
            break;
        timeout = schedule_timeout(timeout);
    }
    current->state = TASK_RUNNING;
    return count;
}

} // namespace

extern "C" {

// The pages are allocated up front, one per POLL_TABLE_ENTRIES
// descriptors; a slot that registers on several queues may need more, and
// then the chain grows by a page taken without sleeping (the caller is in
// the middle of a pass), or the registration is skipped.
void __pollwait(filp* file, wait_queue_head* queue, poll_table* table)
{
    while (table->nr >= POLL_TABLE_ENTRIES) {
        if (!table->next) {
            table->next = new_table_page(ALLOC_ATOMIC);
            if (!table->next)
                return;
        }
        table = table->next;
    }
    poll_table_entry* e = table->entry + table->nr;
    get_file(file);
    e->file = file;
    e->queue = queue;
    init_waitqueue_entry(&e->wait, current);
    add_wait_queue(queue, &e->wait);
    table->nr++;
}

poll_table* alloc_wait(int n)
{
    poll_table* head = new_table_page(ALLOC_KERNEL);
    if (!head)
        return nullptr;
    poll_table* tail = head;
    for (n -= POLL_TABLE_ENTRIES; n > 0; n -= POLL_TABLE_ENTRIES) {
        tail->next = new_table_page(ALLOC_KERNEL);
        if (!tail->next) {
            free_wait(head);
            return nullptr;
        }
        tail = tail->next;
    }
    return head;
}

void free_wait(poll_table* table)
{
    while (table) {
        for (unsigned int i = table->nr; i-- > 0;) {
            poll_table_entry* e = table->entry + i;
            remove_wait_queue(e->queue, &e->wait);
            fput(e->file);
        }
        poll_table* next = table->next;
        free_page((unsigned long)table);
        table = next;
    }
}

long sys_select(long n_arg, long inp, long outp, long exp, long tvp)
{
    long timeout = MAX_SCHEDULE_TIMEOUT;
    auto* tv = (time_val*)tvp;
    if (tv) {
        long sec, usec;
        if (get_user(sec, &tv->tv_sec) || get_user(usec, &tv->tv_usec))
            return -EFAULT;
        if (sec < 0 || usec < 0)
            return -EINVAL;
        if ((unsigned long)sec < MAX_SCHEDULE_TIMEOUT / HZ - 1)
            timeout = (usec + USEC_PER_TICK - 1) / USEC_PER_TICK + sec * HZ;
    }
    if (n_arg < 0)
        return -EINVAL;
    int n = n_arg;
    if (n > current->files->max_fdset)
        n = current->files->max_fdset;
    unsigned int words = SELECT_WORDS(n);
    size_t bytes = words * sizeof(unsigned int);
    unsigned int on_stack[SELECT_STACK_WORDS];
    unsigned int* block = on_stack;
    if (6 * words > SELECT_STACK_WORDS) {
        block = (unsigned int*)kmalloc(6 * bytes, ALLOC_KERNEL);
        if (!block)
            return -ENOMEM;
    }
    select_sets s = {block, block + words, block + 2 * words, block + 3 * words, block + 4 * words,
                     block + 5 * words};
    long ret = 0;
    unsigned int* ins[3] = {s.in, s.out, s.ex};
    long users[3] = {inp, outp, exp};
    for (int k = 0; k < 3; k++) {
        if (users[k]) {
            if (copy_from_user(ins[k], (void*)users[k], bytes)) {
                ret = -EFAULT;
                goto out;
            }
        } else {
            memset(ins[k], 0, bytes);
        }
    }
    memset(s.res_in, 0, 3 * bytes);
    ret = do_select(n, s, &timeout);
    if (tv && !(current->personality & STICKY_TIMEOUTS)) {
        long left = timeout > 0 ? timeout : 0;
        (void)put_user(left / HZ, &tv->tv_sec);
        (void)put_user((left % HZ) * USEC_PER_TICK, &tv->tv_usec);
    }
    if (ret < 0)
        goto out;
    if (!ret && signal_pending(current)) {
        ret = -ERESTARTNOHAND;
        goto out;
    }
    {
        unsigned int* results[3] = {s.res_in, s.res_out, s.res_ex};
        for (int k = 0; k < 3; k++)
            if (users[k])
                (void)copy_to_user((void*)users[k], results[k], bytes);
    }
out:
    if (block != on_stack)
        kfree(block);
    return ret;
}

long sys_poll(long ufds, long nfds_arg, long timeout_ms)
{
    unsigned long nfds = nfds_arg;
    if (nfds > (unsigned long)current->files->max_fds)
        return -EINVAL;
    long timeout = 0;
    if (timeout_ms) {
        if ((unsigned long)timeout_ms < MAX_SCHEDULE_TIMEOUT / HZ)
            timeout = (timeout_ms + 1000 / HZ - 1) / (1000 / HZ) + 1;
        else
            timeout = MAX_SCHEDULE_TIMEOUT;
    }
    poll_table* table = nullptr;
    if (timeout) {
        table = alloc_wait(nfds);
        if (!table)
            return -ENOMEM;
    }
    unsigned long npages = (nfds + POLL_RECORDS_PER_PAGE - 1) / POLL_RECORDS_PER_PAGE;
    pollfd** pages = nullptr;
    unsigned long got = 0;
    long ret = -ENOMEM;
    pollfd few[POLL_STACK_RECORDS];
    pollfd* few_pages[1] = {few};
    if (nfds && nfds <= POLL_STACK_RECORDS) {
        pages = few_pages;
        ret = -EFAULT;
        if (copy_from_user(few, (pollfd*)ufds, nfds * sizeof(pollfd)))
            goto out;
    } else if (nfds) {
        pages = (pollfd**)kmalloc(npages * sizeof(pollfd*), ALLOC_KERNEL);
        if (!pages)
            goto out;
        for (; got < npages; got++) {
            pages[got] = (pollfd*)__get_free_page(ALLOC_KERNEL);
            if (!pages[got])
                goto out;
        }
        ret = -EFAULT;
        for (unsigned long p = 0; p < npages; p++) {
            unsigned long recs = p + 1 < npages ? POLL_RECORDS_PER_PAGE : nfds - p * POLL_RECORDS_PER_PAGE;
            if (copy_from_user(pages[p], (pollfd*)ufds + p * POLL_RECORDS_PER_PAGE, recs * sizeof(pollfd)))
                goto out;
        }
    }
    ret = do_poll(pages, nfds, table, timeout);
    for (unsigned long i = 0; i < nfds; i++)
        (void)put_user(pages[i / POLL_RECORDS_PER_PAGE][i % POLL_RECORDS_PER_PAGE].revents,
                       &((pollfd*)ufds)[i].revents);
    if (!ret && signal_pending(current))
        ret = -EINTR;
out:
    while (got)
        free_page((unsigned long)pages[--got]);
    if (pages != few_pages)
        kfree(pages);
    if (table)
        free_wait(table);
    return ret;
}

} // extern "C"
