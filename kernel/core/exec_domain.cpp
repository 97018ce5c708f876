// The execution-domain list and the personality call. A domain from a
// module holds a reference on it for every task that runs under it.
#include <abi/errno.h>
#include <asm/current.h>
#include <tamro/kernel.h>
#include <tamro/list.h>
#include <tamro/module.h>
#include <tamro/personality.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

// Keeps a linked list of execution domains, each serving a range of personality numbers, and
// switches the current task between them. New domains go to the front, so they are found before
// the built-in one, whose range 0 to 255 covers every low byte. A successful lookup hands its
// module reference to the task, and put_current_domain gives it back at the next switch.
unsigned long ident_map[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

void put_current_domain()
{
    if (current->exec_domain)
        module_put(current->exec_domain->owner);
}
} // namespace

extern "C" {

exec_domain default_exec_domain = {"Tamro", default_lcall7, 0, 255, ident_map, ident_map, nullptr, nullptr};
exec_domain* exec_domains = &default_exec_domain;

exec_domain* lookup_exec_domain(unsigned long personality)
{
    // Only the low byte selects a domain: 0x0100004 is looked up as 4.
    unsigned long pers = personality & 0xff;
    for (exec_domain* d = exec_domains; d; d = d->next)
        if (pers >= d->pers_low && pers <= d->pers_high && module_try_get(d->owner))
            return d;
    printk("<3>No execution domain for personality 0x%02lx\n", pers);
    return nullptr;
}

int register_exec_domain(exec_domain* domain)
{
    if (!domain)
        return -EINVAL;
    if (domain->next)
        return -EBUSY;
    // The last entry has a null next as well, so only this walk can tell that it is already
    // registered.
    for (exec_domain* d = exec_domains; d; d = d->next)
        if (d == domain)
            return -EBUSY;
    domain->next = exec_domains;
    exec_domains = domain;
    return 0;
}

int unregister_exec_domain(exec_domain* domain)
{
    return slist_unlink(&exec_domains, domain) ? 0 : -EINVAL;
}

long sys_personality(long personality)
{
    unsigned long old = current->personality;
    if (personality == -1)
        return (long)old;
    exec_domain* d = lookup_exec_domain((unsigned long)personality);
    if (!d)
        return -EINVAL;
    // The new domain is already referenced here, so a failed lookup leaves the task unchanged.
    put_current_domain();
    current->personality = (unsigned long)personality;
    current->exec_domain = d;
    return (long)old;
}

void default_lcall7(trap_frame* frame)
{
    put_current_domain();
    current->personality = PER_SVR4;
    exec_domain* d = lookup_exec_domain(PER_SVR4);
    // Never leave the task without a domain: the built-in one takes no
    // reference.
    current->exec_domain = d ? d : &default_exec_domain;
    // A domain may name this very function as its handler; calling it would recurse without end.
    if (d && d->lcall7 && d->lcall7 != default_lcall7) {
        d->lcall7(frame);
        return;
    }
    send_sig(SIGSEGV, current, 1);
}

int list_exec_domains(char* page)
{
    int len = 0;
    for (exec_domain* d = exec_domains; d && len < 4016; d = d->next)
        len += sprintf(page + len, "%d-%d\t%-16s\t[%s]\n", d->pers_low, d->pers_high, d->name,
                       d->owner ? d->owner->name : "kernel");
    return len;
}

} // extern "C"
