// Loadable modules. A user-space loader relocates a module image against
// the exported symbols, asks for kernel memory (create_module) and hands
// the image over (init_module); the image's first 72 bytes are the
// module's record. The list runs newest first and ends with kernel_module.
//
// The system calls serialise on module_sem. The list is also read without
// it by the fault path (ex_table_search) and by module_try_get callers:
// a record is linked only once complete and unlinked before it is freed.
#include <abi/capability.h>
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/filesystems.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/module.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/vmalloc.h>

extern "C" {
extern ex_table_entry __start___ex_table[];
extern ex_table_entry __stop___ex_table[];

// The kernel's own record, built at compile time so that the list has an end before any module is
// made. Its usecount of 1 keeps in_use true, and the auto-clean pass stops on its address, so it
// is not freed.
module kernel_module = {
    .size_of_struct = sizeof(module),
    .next = nullptr,
    .name = "",
    .size = 0,
    .usecount = 1,
    .flags = MOD_RUNNING,
    .nsyms = 0, // counted at boot (module_table_init)
    .ndeps = 0,
    .syms = __start___ksymtab,
    .deps = nullptr,
    .refs = nullptr,
    .init = nullptr,
    .cleanup = nullptr,
    .ex_table_start = __start___ex_table,
    .ex_table_end = __stop___ex_table,
    .persist_start = nullptr,
    .persist_end = nullptr,
    .can_unload = nullptr,
};

// New records go in front, which keeps kernel_module last. Several loops stop on that address
// rather than on null, so a record behind it would go unseen by them.
module* module_list = &kernel_module;
}

namespace {

// Held while a module's init and cleanup functions run. Neither may enter one of the system calls
// below that take it, since down would wait for a holder that is the task itself.
semaphore module_sem = SEMAPHORE_INIT(module_sem, 1);

struct module_lock {
    module_lock() { down(&module_sem); }
    ~module_lock() { up(&module_sem); }
};

// A module name from user space in its own page, or an error.
struct user_name {
    // Without an error, text is NUL-terminated and len leaves the NUL out. With an error set, len
    // is 0 and text may be null or an unfinished copy, so callers look at error first.
    char* text = nullptr;
    long len = 0;
    long error = 0;

    explicit user_name(const char* user)
    {
        text = reinterpret_cast<char*>(__get_free_page(ALLOC_KERNEL));
        if (!text) {
            error = -ENOMEM;
            return;
        }
        // The result is the number of characters before the NUL. A result of PAGE_SIZE means no
        // NUL turned up and leaves no byte for one, so the longest name is PAGE_SIZE - 1
        // characters.
        long n = strncpy_from_user(text, user, PAGE_SIZE);
        if (n < 0)
            error = n;
        else if (n == 0)
            error = -EINVAL;
        else if (n >= (long)PAGE_SIZE)
            error = -ENAMETOOLONG;
        else
            text[len = n] = 0;
    }
    ~user_name()
    {
        if (text)
            free_page(reinterpret_cast<unsigned long>(text));
    }
    user_name(const user_name&) = delete;
    user_name& operator=(const user_name&) = delete;
};

// A module counts from the moment its init function starts, so its symbols can be looked up while
// it still sets itself up. A record fresh from create_module has no flag set and stays out.
bool queryable(const module* m)
{
    return (m->flags & (MOD_RUNNING | MOD_INITIALIZING)) && !(m->flags & MOD_DELETED);
}

// The size is tested first: a loader may supply a header shorter than this structure, and then the
// bytes at can_unload belong to something else in the image.
bool has_can_unload(const module* m)
{
    return m->size_of_struct >= sizeof(module) && m->can_unload;
}

// A can_unload function replaces the count entirely: nonzero from it means busy, whatever usecount
// says.
bool in_use(const module* m)
{
    return has_can_unload(m) ? m->can_unload() != 0 : m->usecount != 0;
}

// A header the loader offers for the image at base (not yet in place).
struct offered {
    // h is a copy of the loader's header, but its pointers are already kernel addresses, computed
    // for an image that will stand at base.
    const module& h;
    unsigned long base;

    // Whether [p, p + n) lies in the image past its header.
    bool inside(const void* ptr, unsigned long n) const
    {
        unsigned long p = reinterpret_cast<unsigned long>(ptr);
        // Compared by the room left after p, since p + n could wrap. With base 0x1000, a 72-byte
        // header and size 0x200, p may run from 0x1048 to 0x1200; at 0x11f0 an n of 0x10 passes
        // and 0x11 fails.
        return p >= base + sizeof(module) && p <= base + h.size && n <= base + h.size - p;
    }
    template <typename F> bool code_inside(F* fn) const
    {
        return !fn || inside(reinterpret_cast<const void*>(fn), 4);
    }
};

bool on_list(const module* target)
{
    // Compares addresses and does not read through target, so a pointer taken from an image can be
    // tested before it is used.
    for (module* m = module_list; m; m = m->next)
        if (m == target)
            return true;
    return false;
}

// Takes mod's dependency links off their dependencies' refs lists; with
// tag_freed a dependency left without users is marked just-freed.
void unlink_deps(module* mod, unsigned int count, int tag_freed)
{
    // count can be less than ndeps: when init_module gives up halfway, the links beyond it were
    // not put on a list yet.
    for (unsigned int i = 0; i < count; i++) {
        module_ref* link = &mod->deps[i];
        module* dep = link->dep;
        for (module_ref** pp = &dep->refs; *pp; pp = &(*pp)->next_ref) {
            if (*pp == link) {
                *pp = link->next_ref;
                break;
            }
        }
        if (tag_freed && !dep->refs)
            dep->flags |= MOD_JUST_FREED;
    }
}

// The header checks of init_module; the message of the first that fails.
// Pointers must lie within the new size, as only that much is copied.
const char* header_fault(const offered& o, unsigned long created_size, long name_len)
{
    const module& h = o.h;
    // Comes first because the checks below measure against h.size, which must itself fit the
    // memory create_module reserved.
    if (h.size > created_size)
        return "Size of initialized module exceeds size of created module";
    if (!o.inside(h.name, (unsigned long)name_len + 1))
        return "mod->name out of bounds";
    // The division comes before the product, which could wrap in 32 bits: 0x20000001 symbols of 8
    // bytes would come to 8. With a size of 4096 the limit is 512 symbols, so that count is
    // refused.
    if (h.nsyms && (h.nsyms > h.size / sizeof(module_symbol) ||
                    !o.inside(h.syms, h.nsyms * sizeof(module_symbol))))
        return "mod->syms out of bounds";
    if (h.ndeps && (h.ndeps > h.size / sizeof(module_ref) || !o.inside(h.deps, h.ndeps * sizeof(module_ref))))
        return "mod->deps out of bounds";
    if (!o.code_inside(h.init))
        return "mod->init out of bounds";
    if (!o.code_inside(h.cleanup))
        return "mod->cleanup out of bounds";
    unsigned long start = reinterpret_cast<unsigned long>(h.ex_table_start);
    unsigned long end = reinterpret_cast<unsigned long>(h.ex_table_end);
    if (end < start || (start && start < o.base + sizeof(module)) || end >= o.base + h.size ||
        (end - start) % sizeof(ex_table_entry))
        return "mod->ex_table_* invalid";
    if (h.flags & ~(unsigned long)MOD_AUTOCLEAN)
        return "mod->flags invalid";
    if (h.size_of_struct >= sizeof(module) && !o.code_inside(h.can_unload))
        return "mod->can_unload out of bounds";
    return nullptr;
}

// Writes the NUL-terminated names one after another into buf. When they do
// not fit, *ret gets the space they need and the result is -ENOSPC;
// otherwise *ret gets their count.
template <typename Names> long put_names(char* buf, unsigned long bufsize, unsigned long* ret, Names names)
{
    unsigned long space = 0, count = 0;
    bool fits = true;
    for (const char* name; (name = names());) {
        unsigned long len = strlen(name) + 1;
        space += len;
        // After the first name that does not fit, shorter ones are not copied either, but the loop
        // runs on to add up the space. Names of 3, 5 and 2 bytes for a buffer of 5: the first is
        // copied, the others are not, and *ret gets 10.
        if (!fits || len > bufsize) {
            fits = false;
            continue;
        }
        if (copy_to_user(buf, name, len))
            return -EFAULT;
        buf += len;
        bufsize -= len;
        count++;
    }
    if (put_user(fits ? count : space, ret))
        return -EFAULT;
    return fits ? 0 : -ENOSPC;
}

// The result starts with one {value, offset of the name} pair of 8 bytes per symbol, and the names
// follow. Symbols ab and c give 16 bytes of pairs and names at offsets 16 and 19, 21 bytes in
// total.
long query_module_symbols(const module* mod, char* buf, unsigned long bufsize, unsigned long* ret)
{
    if (!queryable(mod))
        return put_user(0ul, ret) ? -EFAULT : 0;
    unsigned long space = mod->nsyms * 8ul;
    unsigned int i = 0;
    if (space <= bufsize) {
        if (!access_ok(buf, space))
            return -EFAULT;
        bufsize -= space;
        unsigned long* pairs = reinterpret_cast<unsigned long*>(buf);
        for (; i < mod->nsyms; i++, pairs += 2) {
            const module_symbol* s = &mod->syms[i];
            unsigned long len = strlen(s->name) + 1;
            if (len > bufsize)
                break;
            if (copy_to_user(buf + space, s->name, len) || put_user(s->value, pairs) ||
                put_user(space, pairs + 1))
                return -EFAULT;
            bufsize -= len;
            space += len;
        }
        if (i == mod->nsyms)
            return put_user((unsigned long)i, ret) ? -EFAULT : 0;
    }
    // Goes on from the symbol that stopped the copying, as the earlier names are already in space.
    // When not even the pairs fitted, i is still 0 and each name is added here.
    for (; i < mod->nsyms; i++)
        space += strlen(mod->syms[i].name) + 1;
    return put_user(space, ret) ? -EFAULT : -ENOSPC;
}

long query_module_info(const module* mod, char* buf, unsigned long bufsize, unsigned long* ret)
{
    if (mod == &kernel_module)
        return -EINVAL;
    if (bufsize < sizeof(module_info))
        return put_user((unsigned long)sizeof(module_info), ret) ? -EFAULT : -ENOSPC;
    module_info info = {reinterpret_cast<unsigned long>(mod), mod->size, mod->flags,
                        has_can_unload(mod) ? -1 : mod->usecount};
    if (copy_to_user(buf, &info, sizeof info))
        return -EFAULT;
    return put_user((unsigned long)sizeof(module_info), ret) ? -EFAULT : 0;
}

// A module of the deps and refs queries that shows no links.
bool links_hidden(const module* m)
{
    // The exact opposite of queryable; the two have to change together.
    return !(m->flags & (MOD_RUNNING | MOD_INITIALIZING)) || (m->flags & MOD_DELETED);
}

} // namespace

extern "C" {

module* find_module(const char* name)
{
    for (module* m = module_list; m; m = m->next)
        if (!(m->flags & MOD_DELETED) && !strcmp(m->name, name))
            return m;
    return nullptr;
}

// Cleanup runs first, while the module is still linked and its dependencies are still held, as it
// may call into them. The links live in the module's own image, so they come off before vfree. A
// module that is not running, because init was not called or failed, goes without cleanup.
void free_module_record(module* mod, int tag_freed)
{
    if (mod->flags & MOD_RUNNING) {
        if (mod->cleanup)
            mod->cleanup();
        mod->flags &= ~(unsigned long)MOD_RUNNING;
    }
    unlink_deps(mod, mod->ndeps, tag_freed);
    for (module** pp = &module_list; *pp; pp = &(*pp)->next) {
        if (*pp == mod) {
            *pp = mod->next;
            break;
        }
    }
    vfree(mod);
}

long sys_create_module(long name_user, long size)
{
    if (!capable(CAP_SYS_MODULE))
        return -EPERM;
    module_lock lock;
    user_name name(reinterpret_cast<const char*>(name_user));
    if (name.error)
        return name.error;
    // Room for the record, the name and its NUL: a name of 3 characters needs at least 72 + 3 + 1
    // = 76 bytes.
    if ((unsigned long)size < sizeof(module) + name.len + 1)
        return -EINVAL;
    if (find_module(name.text))
        return -EEXIST;
    module* mod = static_cast<module*>(vmalloc((unsigned long)size));
    if (!mod)
        return -ENOMEM;
    memset(mod, 0, sizeof(module));
    mod->size_of_struct = sizeof(module);
    mod->next = module_list;
    mod->name = reinterpret_cast<const char*>(mod + 1);
    mod->size = (unsigned long)size;
    memcpy(mod + 1, name.text, name.len + 1);
    module_list = mod;
    return reinterpret_cast<long>(mod);
}

// The loader's header is checked in a copy and put in place only once the
// image is in: the record stays on the list, walked by the fault path of
// the very copies made here, so its link and exception table never hold
// the loader's values meanwhile.
long sys_init_module(long name_user, long image_user, long, long, long)
{
    if (!capable(CAP_SYS_MODULE))
        return -EPERM;
    module_lock lock;
    user_name name(reinterpret_cast<const char*>(name_user));
    if (name.error)
        return name.error;
    module* mod = find_module(name.text);
    if (!mod)
        return -ENOENT;
    // Live code and links are never overwritten.
    if (mod->flags & (MOD_RUNNING | MOD_INITIALIZING))
        return -EBUSY;
    const char* user = reinterpret_cast<const char*>(image_user);
    unsigned long header_size;
    if (get_user(header_size, reinterpret_cast<const unsigned long*>(user)))
        return -EFAULT;
    if (header_size < MODULE_HEADER_MIN || header_size > MODULE_HEADER_MAX) {
        printk(KERN_ERR "init_module: Invalid module header size.\n" KERN_ERR
                        "A new version of the modutils is likely needed.\n");
        return -EINVAL;
    }
    module h;
    if (copy_from_user(&h, user, sizeof(module)))
        return -EFAULT;
    if (const char* fault = header_fault({h, reinterpret_cast<unsigned long>(mod)}, mod->size, name.len)) {
        printk(KERN_ERR "init_module: %s.\n", fault);
        return -EINVAL;
    }
    {
        // h.name is a kernel address inside an image that is not in place yet, so its offset from
        // mod is applied to the user's image: a name at mod + 72 bytes is read at user + 72.
        user_name inner(user + (h.name - reinterpret_cast<const char*>(mod)));
        if (inner.error)
            return inner.error;
        if (inner.len != name.len || strcmp(inner.text, name.text)) {
            printk(KERN_ERR "init_module: changed module name to `%s' from `%s'\n", inner.text, name.text);
            return -EINVAL;
        }
    }
    // The name the record points at is rewritten with the same text.
    if (copy_from_user(mod + 1, user + sizeof(module), h.size - sizeof(module)))
        return -EFAULT;
    flush_cache_all(); // the new code must be fetched, not stale lines
    module kept = *mod;
    // The list link and the users are the kernel's to keep, so the loader's values for both are
    // replaced before the header goes in.
    h.refs = nullptr;
    h.next = kept.next;
    {
        unsigned long irq = local_irq_save();
        *mod = h;
        local_irq_restore(irq);
    }
    for (unsigned int i = 0; i < mod->ndeps; i++) {
        module_ref* link = &mod->deps[i];
        const char* fault = nullptr;
        // Tested before on_list, which would accept it, since mod is on the list itself. Such a
        // module would stand on its own refs list and could not be deleted.
        if (link->dep == mod)
            fault = "self-referential dependency in mod->deps";
        else if (!on_list(link->dep))
            fault = "found dependency that is (no longer?) a module";
        if (fault) {
            printk(KERN_ERR "init_module: %s.\n", fault);
            // Just the first i links are in place; the one at fault is not, so it is left out.
            unlink_deps(mod, i, 0);
            unsigned long irq = local_irq_save();
            *mod = kept;
            local_irq_restore(irq);
            return -EINVAL;
        }
        link->ref = mod;
        link->next_ref = link->dep->refs;
        link->dep->refs = link;
        link->dep->flags |= MOD_USED_ONCE;
    }
    // Counted as used during init. Afterwards the count is lowered by one, not set to 0, so uses
    // that init itself took remain.
    mod->usecount = 1;
    mod->flags |= MOD_INITIALIZING;
    // Any nonzero result comes back as -EBUSY. The record stays on the list with neither state
    // flag, so the loader can call init_module again or delete it.
    if (mod->init && mod->init() != 0) {
        // Uninitialised again, it holds no dependency either.
        unlink_deps(mod, mod->ndeps, 0);
        mod->usecount = 0;
        mod->flags &= ~(unsigned long)MOD_INITIALIZING;
        return -EBUSY;
    }
    mod->usecount--;
    mod->flags = (mod->flags | MOD_RUNNING) & ~(unsigned long)MOD_INITIALIZING;
    return 0;
}

long sys_delete_module(long name_user)
{
    if (!capable(CAP_SYS_MODULE))
        return -EPERM;
    module_lock lock;
    if (name_user) {
        user_name name(reinterpret_cast<const char*>(name_user));
        if (name.error)
            return name.error;
        module* mod = find_module(name.text);
        if (!mod)
            return -ENOENT;
        if (mod->refs || in_use(mod))
            return -EBUSY;
        // Set before cleanup runs, so that find_module and get_module_symbol pass the module by
        // from here on.
        mod->flags |= MOD_DELETED;
        free_module_record(mod, 0);
        return 0;
    }
    // Auto-clean: an idle module that was used since the last pass gets one
    // more; passes repeat while they free something, as a freed module may
    // leave its dependencies idle.
    const unsigned long mask = MOD_RUNNING | MOD_DELETED | MOD_AUTOCLEAN | MOD_USED_ONCE;
    // A module that nothing has used yet lacks MOD_USED_ONCE and is left alone, so one loaded a
    // moment ago is not swept away before its first use.
    const unsigned long want = MOD_RUNNING | MOD_AUTOCLEAN | MOD_USED_ONCE;
    for (bool freed = true; freed;) {
        freed = false;
        module* next;
        for (module* m = module_list; m != &kernel_module; m = next) {
            next = m->next;
            if (m->refs || (m->flags & mask) != want || in_use(m))
                continue;
            // The visited mark buys a module one pass: it is cleared here, and the next pass can
            // free the module. One that has just lost its last user skips the wait, so a chain can
            // go in one call: when a depends on b, freeing a tags b, and b goes in the same pass
            // or the next.
            if ((m->flags & MOD_VISITED) && !(m->flags & MOD_JUST_FREED)) {
                m->flags &= ~(unsigned long)MOD_VISITED;
                continue;
            }
            m->flags |= MOD_DELETED;
            free_module_record(m, 1);
            freed = true;
        }
    }
    // The tag is good for one call; left set, it would cancel the extra pass in a later one.
    for (module* m = module_list; m; m = m->next)
        m->flags &= ~(unsigned long)MOD_JUST_FREED;
    return 0;
}

long sys_query_module(long name_user, long which, long buf_user, long bufsize, long ret_user)
{
    module_lock lock;
    // Without a name the query is about the kernel itself, which QM_SYMBOLS answers and the deps,
    // refs and info queries refuse.
    module* mod = &kernel_module;
    if (name_user) {
        user_name name(reinterpret_cast<const char*>(name_user));
        if (name.error)
            return name.error;
        mod = find_module(name.text);
        if (!mod)
            return -ENOENT;
    }
    char* buf = reinterpret_cast<char*>(buf_user);
    unsigned long size = (unsigned long)bufsize;
    unsigned long* ret = reinterpret_cast<unsigned long*>(ret_user);
    switch (which) {
    case 0:
        return 0;
    case QM_MODULES: {
        module* m = module_list;
        return put_names(buf, size, ret, [&]() -> const char* {
            if (m == &kernel_module)
                return nullptr;
            const char* n = m->name;
            m = m->next;
            return n;
        });
    }
    case QM_DEPS: {
        if (mod == &kernel_module)
            return -EINVAL;
        unsigned int i = 0, n = links_hidden(mod) ? 0 : mod->ndeps;
        return put_names(buf, size, ret, [&]() -> const char* {
            return i < n ? mod->deps[i++].dep->name : nullptr;
        });
    }
    case QM_REFS: {
        if (mod == &kernel_module)
            return -EINVAL;
        module_ref* link = links_hidden(mod) ? nullptr : mod->refs;
        return put_names(buf, size, ret, [&]() -> const char* {
            if (!link)
                return nullptr;
            const char* n = link->ref->name;
            link = link->next_ref;
            return n;
        });
    }
    case QM_SYMBOLS:
        return query_module_symbols(mod, buf, size, ret);
    case QM_INFO:
        return query_module_info(mod, buf, size, ret);
    default:
        return -EINVAL;
    }
}

long sys_get_kernel_syms(long table_user)
{
    module_lock lock;
    long count = 0;
    // Counts modules that the copying loop may skip too, so for the list as it stands the number
    // is an upper limit, and written can end below it.
    for (module* m = module_list; m; m = m->next)
        count += 1 + m->nsyms;
    if (!table_user)
        return count;
    kernel_sym* table = reinterpret_cast<kernel_sym*>(table_user);
    long written = 0;
    for (module* m = module_list; m; m = m->next) {
        if (!queryable(m))
            continue;
        kernel_sym rec = {};
        rec.value = reinterpret_cast<unsigned long>(m);
        rec.name[0] = '#';
        // One byte goes to the # and one stays 0, as the record was cleared, so a longer name is
        // cut and still terminated.
        strncpy(rec.name + 1, m->name, KERNEL_SYM_NAME_LEN - 2);
        if (copy_to_user(table + written, &rec, sizeof rec))
            return written;
        written++;
        for (unsigned int i = 0; i < m->nsyms; i++) {
            rec = {};
            rec.value = m->syms[i].value;
            strncpy(rec.name, m->syms[i].name, KERNEL_SYM_NAME_LEN - 1);
            if (copy_to_user(table + written, &rec, sizeof rec))
                return written;
            written++;
        }
    }
    return written;
}

unsigned long get_module_symbol(const char* module_name, const char* symbol)
{
    for (module* m = module_list; m; m = m->next) {
        if (!queryable(m) || (module_name && strcmp(m->name, module_name)))
            continue;
        for (unsigned int i = 0; i < m->nsyms; i++)
            if (!strcmp(m->syms[i].name, symbol))
                return m->syms[i].value;
    }
    return 0;
}

int list_modules(char* page)
{
    char* p = page;
    unsigned long left = PAGE_SIZE;
    // Each piece goes in whole or the text ends there.
    auto put = [&](const char* s, unsigned long len) {
        if (len > left)
            return false;
        memcpy(p, s, len);
        p += len;
        left -= len;
        return true;
    };
    auto puts = [&](const char* s) { return put(s, strlen(s)); };
    char tmp[32];
    for (module* m = module_list; m != &kernel_module; m = m->next) {
        unsigned long len = strlen(m->name);
        if (!put(m->name, len))
            break;
        if (len < 20) {
            if (20 - len > left)
                break;
            memset(p, ' ', 20 - len);
            p += 20 - len;
            left -= 20 - len;
        }
        if (!put(tmp, sprintf(tmp, "%8lu", m->size)))
            break;
        if ((m->flags & MOD_RUNNING) &&
            !put(tmp, sprintf(tmp, "%4ld", has_can_unload(m) ? -1L : m->usecount)))
            break;
        bool ok = true;
        if (m->flags & MOD_DELETED) {
            ok = puts(" (deleted)");
        } else if (m->flags & MOD_RUNNING) {
            if (m->flags & MOD_AUTOCLEAN)
                ok = puts(" (autoclean)");
            if (ok && !(m->flags & MOD_USED_ONCE))
                ok = puts(" (unused)");
        } else {
            ok = puts(m->flags & MOD_INITIALIZING ? " (initializing)" : " (uninitialized)");
        }
        if (ok && m->refs) {
            ok = puts(" [");
            for (module_ref* r = m->refs; ok && r; r = r->next_ref)
                ok = puts(r->ref->name) && (!r->next_ref || puts(" "));
            ok = ok && puts("]");
        }
        if (!ok || !puts("\n"))
            break;
    }
    return (int)(PAGE_SIZE - left);
}

int list_kernel_symbols(char* buf, char** start, off_t offset, int length)
{
    // buf is a page.
    off_t begin = 0; // text offset of buf[0]
    int len = 0;
    for (module* m = module_list; m; m = m->next) {
        if (!queryable(m))
            continue;
        for (unsigned int i = 0; i < m->nsyms; i++) {
            const module_symbol* s = &m->syms[i];
            int room = (int)PAGE_SIZE - len, n;
            if (*m->name)
                n = snprintf(buf + len, room, "%0*lx %s\t[%s]\n", 8, s->value, s->name, m->name);
            else
                n = snprintf(buf + len, room, "%0*lx %s\n", 8, s->value, s->name);
            if (n >= room) // a line the page cannot hold ends the text
                goto done;
            len += n;
            // With 40-byte lines, offset 100 and length 50, two lines are dropped and begin is 80.
            // Lines three and four then make len 80, and the loop stops as 160 passes 150. *start
            // becomes buf + 20 and len 80 - 20 = 60, cut to 50.
            if (begin + len < offset) { // wholly before the window
                begin += len;
                len = 0;
            }
            if (begin + len > offset + length)
                goto done;
        }
    }
done:
    *start = buf + (offset - begin);
    len -= (int)(offset - begin);
    if (len > length)
        len = length;
    // Negative when the text ended before offset.
    return len < 0 ? 0 : len;
}

} // extern "C"

namespace {

int modules_proc_read(char* page, char** start, off_t offset, int count, int* eof, void*)
{
    int len = list_modules(page);
    if (offset >= len) {
        *eof = 1;
        return 0;
    }
    *start = page + offset;
    // The last part does not set eof; the next read, with offset at len, does.
    return len - offset < count ? len - (int)offset : count;
}

int ksyms_proc_read(char* page, char** start, off_t offset, int count, int* eof, void*)
{
    int len = list_kernel_symbols(page, start, offset, count);
    if (len < count)
        *eof = 1;
    return len;
}

} // namespace

// If one entry cannot be made the other is still tried, and the module system calls work without
// either; just the listing is gone.
extern "C" __init void module_proc_init(void)
{
    if (proc_entry* e = create_proc_entry("modules", 0, nullptr))
        e->read_proc = modules_proc_read;
    if (proc_entry* e = create_proc_entry("ksyms", 0, nullptr))
        e->read_proc = ksyms_proc_read;
}
