// Modules from the kernel's side: the exported-symbol table, create/init/
// delete/query with images laid out in kernel memory (the address limit
// lifted, so the calls read them as a loader's), the header checks, the
// auto-clean passes and the "modules" and "ksyms" texts. Every case removes
// the modules it made.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/devices.h>
#include <tamro/filesystems.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/module.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

// The loader's copy of an image: header, name, two symbols, two links.
struct image {
    // The header comes first so that offset 0 of the image is the address sys_create_module
    // returned. at() relies on both layouts agreeing from there on.
    module hdr;
    // Filled by an unchecked strcpy, so a name may have at most 23 characters.
    char name[24];
    module_symbol syms[2];
    char symnames[2][16];
    module_ref deps[2];
    // Room for exactly the four words tail_jump() writes. Images without code leave them zero.
    unsigned long code[4];
};

// The kernel address of the field at the same offset as loader's `field`.
template <typename T> T* at(module* base, const image& im, const T* field)
{
    // The offset is taken inside the loader's copy and added to the created record. With a 72-byte
    // header, im.name is at offset 72 and becomes base + 72. The field must lie inside im, or the
    // result means nothing. Header pointers need this form because init checks them against the
    // bounds of the created module, not against the copy.
    return reinterpret_cast<T*>(reinterpret_cast<char*>(base) +
                                (reinterpret_cast<const char*>(field) - reinterpret_cast<const char*>(&im)));
}

// Gives the new record, or nullptr on an error. The default size matches what lay_out() writes
// into the header; a larger image must pass its own size and set hdr.size to suit.
module* create(const char* name, unsigned long size = sizeof(image))
{
    long r = sys_create_module(reinterpret_cast<long>(name), (long)size);
    // Kernel addresses have the top bit set and so are negative as a long; a plain r < 0 would
    // reject good results. Just -1 to -999 count as errors: -EEXIST gives nullptr, while
    // 0xc0000000, which is -1073741824, is kept as a pointer.
    return r < 0 && r > -1000 ? nullptr : reinterpret_cast<module*>(r);
}

// A header for `base` with its name and nothing else.
void lay_out(image& im, module* base, const char* name)
{
    // Callers pass an uninitialised image from the stack. Zero also means no symbols, links, init,
    // cleanup or exception table, so a test sets just the fields it is about.
    memset(&im, 0, sizeof im);
    im.hdr.size_of_struct = sizeof(module);
    im.hdr.size = sizeof(image);
    strcpy(im.name, name);
    im.hdr.name = at(base, im, im.name);
}

// Hands back the raw result so that tests can compare the error code. The image is passed by its
// kernel address, which needs a lifted_limit in the caller.
long init(const char* name, const image& im)
{
    return sys_init_module(reinterpret_cast<long>(name), reinterpret_cast<long>(&im), 0, 0, 0);
}

// A null name asks for an auto-clean pass over the modules instead of deleting one by name.
long del(const char* name)
{
    return sys_delete_module(reinterpret_cast<long>(name));
}

// Creates and initialises `name` with symbols and dependencies as given.
module* load(const char* name, const char* sym = nullptr, module* dep = nullptr, unsigned long flags = 0)
{
    module* m = create(name);
    if (!m)
        return nullptr;
    // The image can go away on return, as the kernel works on its own copy in the record; the
    // lifecycle test finds the links inside b, not here.
    image im;
    lay_out(im, m, name);
    im.hdr.flags = flags;
    if (sym) {
        strcpy(im.symnames[0], sym);
        // 0x1234 is just a marker value, which the tests look for again in the symbol queries and
        // as "00001234" in the ksyms text. The name pointer must be a kernel address like the ones
        // in the header.
        im.syms[0] = {0x1234, at(m, im, im.symnames[0])};
        im.hdr.nsyms = 1;
        im.hdr.syms = at(m, im, im.syms);
    }
    if (dep) {
        // Just the target is given here. Init fills in the back link, ref, which the lifecycle
        // test checks.
        im.deps[0].dep = dep;
        im.hdr.ndeps = 1;
        im.hdr.deps = at(m, im, im.deps);
    }
    return init(name, im) == 0 ? m : nullptr;
}

// Declared first in a test, so that the limit stays lifted for the calls that follow, until the
// test returns by whichever path.
struct lifted_limit {
    kernel_addr_limit_scope scope;
};

// Shared scratch for listings and log text, overwritten by each use. The extra byte leaves room
// for a terminator after a full page.
char text_page[PAGE_SIZE + 1];

} // namespace

KTEST(module_kernel_exports_filled)
{
    // The two section symbols bound an array of module_symbol, so their difference is already a
    // count of entries, not of bytes.
    KEXPECT_EQ((unsigned long)kernel_module.nsyms, (unsigned long)(__stop___ksymtab - __start___ksymtab));
    KEXPECT_TRUE(kernel_module.nsyms >= 90);
    KEXPECT_EQ(get_module_symbol(nullptr, "printk"), (unsigned long)&printk);
    KEXPECT_EQ(get_module_symbol(nullptr, "kmalloc"), (unsigned long)&kmalloc);
    KEXPECT_EQ(get_module_symbol("", "register_chrdev"), (unsigned long)&register_chrdev);
    // A miss is reported as 0, not as an error code.
    KEXPECT_EQ(get_module_symbol(nullptr, "no_such_symbol"), 0UL);
    // No name twice, none empty.
    bool unique = true;
    // Starting j at i + 1 compares each pair once; 90 symbols take 90 * 89 / 2 = 4005 comparisons.
    for (unsigned int i = 0; i < kernel_module.nsyms; i++)
        for (unsigned int j = i + 1; j < kernel_module.nsyms; j++)
            if (!strcmp(kernel_module.syms[i].name, kernel_module.syms[j].name))
                unique = false;
    KEXPECT_TRUE(unique);
    KEXPECT_EQ(kernel_module.usecount, 1L);
    KEXPECT_EQ(kernel_module.flags, (unsigned long)MOD_RUNNING);
}

// Works out the expected count by walking module_list, then compares it with the call's answer,
// first without a table and then with one. No module may come or go in between, since the table is
// sized from the first count.
KTEST(module_get_kernel_syms_counts_and_records)
{
    lifted_limit lift;
    long count = 0;
    for (module* m = module_list; m; m = m->next)
        count += 1 + m->nsyms;
    KEXPECT_EQ(sys_get_kernel_syms(0), count);
    long n = count;
    kernel_sym* table = static_cast<kernel_sym*>(kmalloc(n * sizeof(kernel_sym), ALLOC_KERNEL));
    KEXPECT_TRUE(table != nullptr);
    if (!table)
        return;
    KEXPECT_EQ(sys_get_kernel_syms(reinterpret_cast<long>(table)), count);
    // The kernel's record is last: "#" and the empty name, then its symbols.
    kernel_sym* k = &table[count - 1 - kernel_module.nsyms];
    // The kernel's block is one record plus nsyms symbols at the end of the table. With 90 symbols
    // and nothing else loaded, count is 91 and k is index 91 - 1 - 90 = 0.
    KEXPECT_EQ(k->value, (unsigned long)&kernel_module);
    KEXPECT_STREQ(k->name, "#");
    KEXPECT_STREQ(k[1].name, kernel_module.syms[0].name);
    KEXPECT_EQ(k[1].value, kernel_module.syms[0].value);
    kfree(table);
}

KTEST(module_create_sizes_names_and_duplicates)
{
    lifted_limit lift;
    // The header plus the terminated name is the least.
    KEXPECT_EQ(sys_create_module(reinterpret_cast<long>("kt_small"), 72 + 8), -EINVAL);
    // "kt_small" is 8 characters and a terminator, so 72 + 9 = 81 bytes is the exact minimum; the
    // call above was one byte short.
    module* m = create("kt_small", 72 + 9);
    KEXPECT_TRUE(m != nullptr);
    if (m) {
        KEXPECT_EQ(m->size_of_struct, 72UL);
        KEXPECT_EQ(m->size, 81UL);
        KEXPECT_EQ(m->flags, 0UL);
        KEXPECT_STREQ(m->name, "kt_small");
        // Until init supplies an image, the name sits directly behind the header.
        KEXPECT_TRUE(m->name == reinterpret_cast<char*>(m) + 72);
        // New modules go to the head of the list, which is why the listings below show the newest
        // first.
        KEXPECT_TRUE(module_list == m);
        KEXPECT_TRUE(find_module("kt_small") == m);
    }
    // 200 bytes are ample for this name, so the size cannot be what is refused.
    KEXPECT_EQ(sys_create_module(reinterpret_cast<long>("kt_small"), 200), -EEXIST);
    KEXPECT_EQ(sys_create_module(reinterpret_cast<long>(""), 200), -EINVAL);
    // 4095 characters fit the name page; 4096 do not.
    char* longname = reinterpret_cast<char*>(__get_free_pages(ALLOC_KERNEL, 1));
    memset(longname, 'n', 4096);
    // The terminator lands at index 4096, in the second page, hence the order 1 allocation.
    longname[4096] = 0;
    // 8192 bytes would hold the header and this name (72 + 4097 = 4169), so the length of the name
    // alone decides.
    KEXPECT_EQ(sys_create_module(reinterpret_cast<long>(longname), 8192), -ENAMETOOLONG);
    longname[4095] = 0;
    long r = sys_create_module(reinterpret_cast<long>(longname), 72 + 4096);
    // The same reading of the result as in create(): small negative values are errors, other
    // negative ones are kernel addresses.
    KEXPECT_TRUE(r < -1000 || r > 0);
    KEXPECT_EQ(del(longname), 0L);
    // The order must be the one used to allocate.
    free_pages(reinterpret_cast<unsigned long>(longname), 1);
    KEXPECT_EQ(del("kt_small"), 0L);
    KEXPECT_TRUE(find_module("kt_small") == nullptr);
    KEXPECT_EQ(del("kt_small"), -ENOENT);
}

KTEST(module_privilege_needed)
{
    lifted_limit lift;
    u32 eff = current->cap_effective;
    // Root's rights are dropped for the running task itself, so they have to be put back before
    // the test ends; otherwise its later module calls would fail with -EPERM too.
    current->cap_effective = 0;
    KEXPECT_EQ(sys_create_module(reinterpret_cast<long>("kt_priv"), 200), -EPERM);
    // No such module exists, so -EPERM instead of -ENOENT shows that the privilege check comes
    // before the name lookup.
    KEXPECT_EQ(init("kt_priv", image{}), -EPERM);
    KEXPECT_EQ(del("kt_priv"), -EPERM);
    KEXPECT_TRUE(sys_get_kernel_syms(0) > 0); // queries are for everyone
    current->cap_effective = eff;
    KEXPECT_TRUE(find_module("kt_priv") == nullptr);
}

// Each bad header: -EINVAL, its message, and the created record unchanged.
KTEST(module_init_header_checks)
{
    lifted_limit lift;
    module* m = create("kt_hdr");
    KEXPECT_TRUE(m != nullptr);
    if (!m)
        return;
    image good;
    lay_out(good, m, "kt_hdr");
    char* base = reinterpret_cast<char*>(m);
    // The message is a fragment to look for in the log. The spoil functions capture nothing, since
    // they are stored as plain function pointers, and so get the record's address as an argument.
    struct bad_case {
        const char* message;
        void (*spoil)(image& im, char* base);
    };
    // Each case spoils one thing in an otherwise good image, so the message names the check that
    // fired. Addresses are chosen around the valid range, from the end of the 72-byte header to
    // the end of the image: b + 71 is one byte too low, and a name at sizeof(image) - 3 has no
    // room for "kt_hdr" and its terminator.
    static const bad_case cases[] = {
        {"Invalid module header size.", [](image& im, char*) { im.hdr.size_of_struct = 59; }},
        {"Invalid module header size.", [](image& im, char*) { im.hdr.size_of_struct = 137; }},
        {"Size of initialized module exceeds", [](image& im, char*) { im.hdr.size = sizeof(image) + 1; }},
        {"mod->name out of bounds", [](image& im, char* b) { im.hdr.name = b + 71; }},
        {"mod->name out of bounds", [](image& im, char* b) { im.hdr.name = b + sizeof(image) - 3; }},
        {"mod->syms out of bounds",
         [](image& im, char* b) {
             im.hdr.nsyms = 1;
             // The table starts inside the image, but its single 8-byte entry has just 4 bytes
             // left.
             im.hdr.syms = reinterpret_cast<module_symbol*>(b + sizeof(image) - 4);
         }},
        {"mod->syms out of bounds",
         [](image& im, char* b) {
             // 0x20000001 entries of 8 bytes are 0x100000008, which is 8 in 32 bits. That would
             // fit at b + 72, so a check of the product alone would let it through.
             im.hdr.nsyms = 0x20000001; // the byte count wraps
             im.hdr.syms = reinterpret_cast<module_symbol*>(b + 72);
         }},
        {"mod->deps out of bounds",
         [](image& im, char* b) {
             im.hdr.ndeps = 1;
             im.hdr.deps = reinterpret_cast<module_ref*>(b);
         }},
        {"mod->init out of bounds",
         [](image& im, char* b) { im.hdr.init = reinterpret_cast<int (*)()>(b + sizeof(image)); }},
        {"mod->cleanup out of bounds", [](image& im, char* b) { im.hdr.cleanup = reinterpret_cast<void (*)()>(b); }},
        {"mod->ex_table_* invalid",
         [](image& im, char* b) {
             // Both ends are in order and inside the image, so the length of 4 bytes is what has
             // to be refused.
             im.hdr.ex_table_start = reinterpret_cast<ex_table_entry*>(b + 80);
             im.hdr.ex_table_end = reinterpret_cast<ex_table_entry*>(b + 84);
         }},
        {"mod->ex_table_* invalid",
         [](image& im, char* b) {
             // Both ends are inside the image, but the end lies before the start.
             im.hdr.ex_table_start = reinterpret_cast<ex_table_entry*>(b + 88);
             im.hdr.ex_table_end = reinterpret_cast<ex_table_entry*>(b + 80);
         }},
        {"mod->ex_table_* invalid",
         [](image& im, char* b) {
             // In order and 8 bytes long, but placed within the header.
             im.hdr.ex_table_start = reinterpret_cast<ex_table_entry*>(b + 8);
             im.hdr.ex_table_end = reinterpret_cast<ex_table_entry*>(b + 16);
         }},
        {"mod->flags invalid", [](image& im, char*) { im.hdr.flags = MOD_RUNNING; }},
        {"mod->can_unload out of bounds",
         [](image& im, char* b) { im.hdr.can_unload = reinterpret_cast<int (*)()>(b + 4); }},
        {"self-referential dependency",
         [](image& im, char* b) {
             im.hdr.ndeps = 1;
             // The table itself is placed correctly, so that init gets as far as looking at the
             // entry.
             im.hdr.deps = at(reinterpret_cast<module*>(b), im, im.deps);
             im.deps[0].dep = reinterpret_cast<module*>(b);
         }},
        {"found dependency that is (no longer?) a module",
         [](image& im, char* b) {
             im.hdr.ndeps = 1;
             im.hdr.deps = at(reinterpret_cast<module*>(b), im, im.deps);
             // An address inside this module's own record, which cannot be the start of any record
             // on the list.
             im.deps[0].dep = reinterpret_cast<module*>(b + 8);
         }},
    };
    module before = *m;
    for (const bad_case& c : cases) {
        // A fresh copy for each case, so that the damage does not add up.
        image im = good;
        c.spoil(im, base);
        // Taken before the call, so that the text read back holds no message of an earlier case.
        unsigned long pos = ktest_log_end();
        KEXPECT_EQ(init("kt_hdr", im), -EINVAL);
        ktest_log_since(pos, text_page, 512);
        // The message is a part of a longer line, so strstr decides; the comparison that follows
        // then fails on purpose, to print both texts.
        if (!strstr(text_page, c.message))
            KEXPECT_STREQ(text_page, c.message);
        KEXPECT_EQ(memcmp(m, &before, sizeof(module)), 0);
    }
    // A header of the smallest size has no can_unload: neither checked nor
    // called (it points into the record here).
    image small = good;
    small.hdr.size_of_struct = 60;
    // The same address was refused in the table above, where the header had its full size.
    small.hdr.can_unload = reinterpret_cast<int (*)()>(base + 4);
    KEXPECT_EQ(init("kt_hdr", small), 0L);
    KEXPECT_EQ(m->flags, (unsigned long)MOD_RUNNING);
    KEXPECT_EQ(del("kt_hdr"), 0L);
}

KTEST(module_init_name_change_refused)
{
    lifted_limit lift;
    module* m = create("kt_name");
    KEXPECT_TRUE(m != nullptr);
    if (!m)
        return;
    image im;
    // The two names have the same length and differ in one letter, so the contents must be
    // compared, not just the length.
    lay_out(im, m, "kt_nime");
    unsigned long pos = ktest_log_end();
    KEXPECT_EQ(init("kt_name", im), -EINVAL);
    ktest_log_since(pos, text_page, 512);
    KEXPECT_TRUE(strstr(text_page, "init_module: changed module name to `kt_nime' from `kt_name'\n") != nullptr);
    KEXPECT_EQ(m->flags, 0UL);
    KEXPECT_EQ(m->size, (unsigned long)sizeof(image));
    // A bad user image leaves it as created too.
    KEXPECT_EQ(sys_init_module(reinterpret_cast<long>("kt_name"), 4, 0, 0, 0), -EFAULT);
    // The image is well formed here; it is the lookup of the name that fails.
    KEXPECT_EQ(init("no_such_module", im), -ENOENT);
    KEXPECT_EQ(del("kt_name"), 0L);
}

// Puts three modules in different states: one used by another, one auto-clean and dependent, one
// created without init. The texts, symbol lookups, queries and refused deletions are then checked
// against this one set, which is removed dependents first.
KTEST(module_lifecycle_deps_and_texts)
{
    lifted_limit lift;
    module* a = load("kt_alpha", "alpha_sym");
    module* b = load("kt_beta", nullptr, a, MOD_AUTOCLEAN);
    module* c = create("kt_gamma");
    KEXPECT_TRUE(a && b && c);
    if (!a || !b || !c)
        return;
    // The dependency of kt_beta marks kt_alpha as used once, yet leaves its use count at 0; the
    // link is kept in refs instead.
    KEXPECT_EQ(a->flags, (unsigned long)(MOD_RUNNING | MOD_USED_ONCE));
    KEXPECT_EQ(a->usecount, 0L);
    KEXPECT_TRUE(a->refs == &b->deps[0] && b->deps[0].ref == b);

    // The returned length excludes a terminator, so one is added before the text is used as a
    // string.
    int len = list_modules(text_page);
    text_page[len] = 0;
    char want[512];
    sprintf(want,
            "kt_gamma            %8lu (uninitialized)\n"
            "kt_beta             %8lu   0 (autoclean) (unused)\n"
            "kt_alpha            %8lu   0 [kt_beta]\n",
            (unsigned long)sizeof(image), (unsigned long)sizeof(image), (unsigned long)sizeof(image));
    // Compares the start of the text, up to the length of want; the second comparison runs on a
    // mismatch, to print both.
    KEXPECT_EQ(memcmp(text_page, want, strlen(want)), 0);
    if (memcmp(text_page, want, strlen(want)))
        KEXPECT_STREQ(text_page, want);

    // ksyms: the module's symbol first, tagged, then the kernel's.
    char* start = nullptr;
    len = list_kernel_symbols(text_page, &start, 0, 1024);
    KEXPECT_TRUE(len > 0 && start == text_page);
    start[len] = 0;
    sprintf(want, "00001234 alpha_sym\t[kt_alpha]\n%08lx %s\n", kernel_module.syms[0].value,
            kernel_module.syms[0].name);
    KEXPECT_EQ(memcmp(start, want, strlen(want)), 0);
    if (memcmp(start, want, strlen(want)))
        KEXPECT_STREQ(start, want);
    // A window from inside the text: offset 5 starts mid-line.
    len = list_kernel_symbols(text_page, &start, 5, 10);
    KEXPECT_EQ(len, 10);
    // Skipping "00001" leaves "234 alpha_", the ten characters expected.
    KEXPECT_EQ(memcmp(start, want + 5, 10), 0);
    KEXPECT_EQ(get_module_symbol("kt_alpha", "alpha_sym"), 0x1234UL);
    KEXPECT_EQ(get_module_symbol(nullptr, "alpha_sym"), 0x1234UL);
    // Naming a module limits the search to its own symbols; those of a module it depends on are
    // not found.
    KEXPECT_EQ(get_module_symbol("kt_beta", "alpha_sym"), 0UL);

    // Queries.
    unsigned long ret = 0;
    char buf[64];
    // Every query writes the same ret, so it must be checked before the next one.
    auto query = [&](const char* name, long which, char* b, unsigned long size) {
        return sys_query_module(reinterpret_cast<long>(name), which, reinterpret_cast<long>(b), (long)size,
                                reinterpret_cast<long>(&ret));
    };
    KEXPECT_EQ(query("kt_beta", QM_DEPS, buf, sizeof buf), 0L);
    // On success ret is the number of items; with -ENOSPC it is the number of bytes needed.
    KEXPECT_EQ(ret, 1UL);
    KEXPECT_STREQ(buf, "kt_alpha");
    KEXPECT_EQ(query("kt_alpha", QM_REFS, buf, sizeof buf), 0L);
    KEXPECT_EQ(ret, 1UL);
    KEXPECT_STREQ(buf, "kt_beta");
    KEXPECT_EQ(query("kt_gamma", QM_DEPS, buf, sizeof buf), 0L); // uninitialised: no links shown
    KEXPECT_EQ(ret, 0UL);
    KEXPECT_EQ(query(nullptr, QM_DEPS, buf, sizeof buf), -EINVAL);
    KEXPECT_EQ(query(nullptr, QM_INFO, buf, sizeof buf), -EINVAL);
    KEXPECT_EQ(query("kt_alpha", 6, buf, sizeof buf), -EINVAL);
    // Query 0 returns nothing, so a null buffer is fine; it succeeds because the module exists.
    KEXPECT_EQ(query("kt_alpha", 0, nullptr, 0), 0L);
    KEXPECT_EQ(query("kt_nobody", QM_INFO, buf, sizeof buf), -ENOENT);
    // Names: too small a buffer tells the space needed.
    KEXPECT_EQ(query(nullptr, QM_MODULES, buf, 1), -ENOSPC);
    // "kt_gamma", "kt_beta" and "kt_alpha" with their terminators, 26 bytes together.
    KEXPECT_EQ(ret, 9UL + 8 + 9);
    KEXPECT_EQ(query(nullptr, QM_MODULES, buf, sizeof buf), 0L);
    KEXPECT_EQ(ret, 3UL);
    // The names are packed end to end with their terminators; memcmp is needed because a string
    // comparison would stop after the first.
    KEXPECT_EQ(memcmp(buf, "kt_gamma\0kt_beta\0kt_alpha\0", 26), 0);
    KEXPECT_EQ(query("kt_alpha", QM_SYMBOLS, buf, sizeof buf), 0L);
    KEXPECT_EQ(ret, 1UL);
    unsigned long* pair = reinterpret_cast<unsigned long*>(buf);
    KEXPECT_EQ(pair[0], 0x1234UL);
    // The name is given as an offset from the start of the buffer: one pair of two words takes 8
    // bytes, and the string follows.
    KEXPECT_EQ(pair[1], 8UL);
    KEXPECT_STREQ(buf + 8, "alpha_sym");
    KEXPECT_EQ(query("kt_alpha", QM_SYMBOLS, buf, 12), -ENOSPC);
    // 8 bytes for the pair and 10 for "alpha_sym" with its terminator.
    KEXPECT_EQ(ret, 18UL);
    KEXPECT_EQ(query("kt_alpha", QM_INFO, buf, 15), -ENOSPC);
    KEXPECT_EQ(ret, 16UL);
    KEXPECT_EQ(query("kt_alpha", QM_INFO, buf, sizeof buf), 0L);
    module_info* info = reinterpret_cast<module_info*>(buf);
    KEXPECT_EQ(info->address, (unsigned long)a);
    KEXPECT_EQ(info->size, (unsigned long)sizeof(image));
    KEXPECT_EQ(info->flags, (unsigned long)(MOD_RUNNING | MOD_USED_ONCE));
    KEXPECT_EQ(info->usecount, 0L);
    // The size of 16 is exactly enough, so the bad buffer address is what fails, even with the
    // limit lifted.
    KEXPECT_EQ(sys_query_module(reinterpret_cast<long>("kt_alpha"), QM_INFO, 8, 16, reinterpret_cast<long>(&ret)),
               -EFAULT);

    // A module others depend on stays; one in use stays.
    KEXPECT_EQ(del("kt_alpha"), -EBUSY);
    KEXPECT_TRUE(module_try_get(b));
    KEXPECT_EQ(del("kt_beta"), -EBUSY);
    module_put(b);
    KEXPECT_EQ(del("kt_beta"), 0L);
    // Deleting kt_beta took its link off this list, which is what lets kt_alpha go next.
    KEXPECT_TRUE(a->refs == nullptr);
    KEXPECT_EQ(del("kt_alpha"), 0L);
    KEXPECT_EQ(del("kt_gamma"), 0L);
    KEXPECT_TRUE(module_list == &kernel_module);
}

// An idle module used since the last pass loses only its visited bit when
// nothing else goes; when another goes in the same call, the repeated pass
// takes it too.
KTEST(module_autoclean_passes)
{
    lifted_limit lift;
    module* a = load("kt_ac_a", nullptr, nullptr, MOD_AUTOCLEAN);
    KEXPECT_TRUE(a != nullptr);
    if (!a)
        return;
    // Taking and dropping a reference leaves the count at 0 but the module marked as used, which
    // auto-clean requires.
    KEXPECT_TRUE(module_try_get(a));
    module_put(a); // used once, visited, idle
    KEXPECT_EQ(del(nullptr), 0L);
    KEXPECT_TRUE(find_module("kt_ac_a") == a);
    KEXPECT_EQ(a->flags & MOD_VISITED, 0UL);
    KEXPECT_EQ(del(nullptr), 0L); // seen idle across a pass: freed
    KEXPECT_TRUE(find_module("kt_ac_a") == nullptr);

    // x is visited; y goes in the first pass, so the second takes x too.
    module* x = load("kt_ac_x", nullptr, nullptr, MOD_AUTOCLEAN);
    module* y = load("kt_ac_y", nullptr, nullptr, MOD_AUTOCLEAN);
    KEXPECT_TRUE(x && y);
    if (!x || !y)
        return;
    KEXPECT_TRUE(module_try_get(x) && module_try_get(y));
    module_put(x);
    module_put(y);
    // Cleared by hand to make y look idle since an earlier pass, while x keeps its bit.
    y->flags &= ~(unsigned long)MOD_VISITED;
    KEXPECT_EQ(del(nullptr), 0L);
    KEXPECT_TRUE(find_module("kt_ac_x") == nullptr && find_module("kt_ac_y") == nullptr);

    // b depends on a; a is visited. Freeing b marks a just-freed, so the
    // next pass frees a even though it is visited.
    a = load("kt_ac_a", nullptr, nullptr, MOD_AUTOCLEAN);
    module* b = load("kt_ac_b", nullptr, a, MOD_AUTOCLEAN);
    module* u = load("kt_ac_unused", nullptr, nullptr, MOD_AUTOCLEAN);
    KEXPECT_TRUE(a && b && u);
    if (!a || !b || !u)
        return;
    // kt_ac_b must have been used once or the pass would skip it; kt_ac_a gets that mark from the
    // dependency.
    KEXPECT_TRUE(module_try_get(b));
    module_put(b);
    b->flags &= ~(unsigned long)MOD_VISITED;
    a->flags |= MOD_VISITED;
    KEXPECT_EQ(del(nullptr), 0L);
    KEXPECT_TRUE(find_module("kt_ac_b") == nullptr);
    KEXPECT_TRUE(find_module("kt_ac_a") == nullptr);
    // Never used: auto-clean leaves it.
    KEXPECT_TRUE(find_module("kt_ac_unused") == u);
    // Deleting by name has no such condition, so the leftover can be removed here.
    KEXPECT_EQ(del("kt_ac_unused"), 0L);
}

namespace {

// Module code for the image: a tail jump to a kernel function, so that
// init and cleanup run inside the module and the kernel test sees them.
void tail_jump(unsigned long* code, void* target)
{
    unsigned long a = reinterpret_cast<unsigned long>(target);
    // addiu sign-extends its 16 bits, so the upper half is rounded up when bit 15 is set. For
    // 0x80128000, lui loads 0x8013 and addiu adds -0x8000, which gives the address back.
    code[0] = 0x3c190000 | ((a + 0x8000) >> 16); // lui t9, %hi
    code[1] = 0x27390000 | (a & 0xffff);          // addiu t9, t9, %lo
    // The return address register is not touched, so the target returns straight to whoever called
    // the module.
    code[2] = 0x03200008;                         // jr t9
    // Fills the delay slot, which runs before the jump takes effect.
    code[3] = 0;                                  // nop
}

char captured[PAGE_SIZE + 1];
// What capture_text() returns as the result of init; set it before calling sys_init_module.
int capture_result;

int capture_text()
{
    // Takes the listing while the module is still in the middle of its init. The returned length
    // is the index of the terminator.
    captured[list_modules(captured)] = 0;
    return capture_result;
}

void capture_text_void()
{
    captured[list_modules(captured)] = 0;
}

// The image stays first, so that lay_out() and at() work on it unchanged, and the second piece of
// code follows at offset sizeof(image).
struct code_image {
    image im;
    unsigned long more[4];
};

} // namespace

// The states only seen from inside: initialising while init runs, deleted
// while cleanup runs.
KTEST(module_texts_during_init_and_cleanup)
{
    lifted_limit lift;
    module* m = create("kt_code", sizeof(code_image));
    KEXPECT_TRUE(m != nullptr);
    if (!m)
        return;
    code_image ci;
    lay_out(ci.im, m, "kt_code");
    // Replaces the size lay_out() wrote, which covers the image without the extra code; cleanup
    // would otherwise lie outside the module.
    ci.im.hdr.size = sizeof ci;
    tail_jump(ci.im.code, reinterpret_cast<void*>(&capture_text));
    // lay_out() does not clear this part, but tail_jump() writes all four words.
    tail_jump(ci.more, reinterpret_cast<void*>(&capture_text_void));
    ci.im.hdr.init = reinterpret_cast<int (*)()>(at(m, ci.im, ci.im.code));
    ci.im.hdr.cleanup = reinterpret_cast<void (*)()>(reinterpret_cast<char*>(m) + sizeof(image));
    char want[128];

    // Any nonzero result of init comes back to the loader as -EBUSY.
    capture_result = 1; // a failing init
    KEXPECT_EQ(sys_init_module(reinterpret_cast<long>("kt_code"), reinterpret_cast<long>(&ci), 0, 0, 0), -EBUSY);
    sprintf(want, "kt_code             %8lu (initializing)\n", (unsigned long)sizeof ci);
    KEXPECT_STREQ(captured, want);
    // The failed module is back in its created state and still on the list, so the same image can
    // be initialised again below.
    KEXPECT_EQ(m->flags, 0UL);
    KEXPECT_EQ(m->usecount, 0L);

    capture_result = 0;
    KEXPECT_EQ(sys_init_module(reinterpret_cast<long>("kt_code"), reinterpret_cast<long>(&ci), 0, 0, 0), 0L);
    KEXPECT_STREQ(captured, want);
    KEXPECT_EQ(m->flags, (unsigned long)MOD_RUNNING);
    // Deleting runs cleanup, which overwrites captured with the listing that shows the deleted
    // state.
    KEXPECT_EQ(del("kt_code"), 0L);
    sprintf(want, "kt_code             %8lu   0 (deleted)\n", (unsigned long)sizeof ci);
    KEXPECT_STREQ(captured, want);
    KEXPECT_TRUE(find_module("kt_code") == nullptr);
}

// The /proc entries read the same texts, a window at a time.
KTEST(module_proc_entries)
{
    lifted_limit lift;
    module* a = load("kt_proc", "proc_sym");
    KEXPECT_TRUE(a != nullptr);
    proc_entry* modules = nullptr;
    proc_entry* ksyms = nullptr;
    for (proc_entry* e = proc_root.subdir; e; e = e->next) {
        if (!strcmp(e->name, "modules"))
            modules = e;
        if (!strcmp(e->name, "ksyms"))
            ksyms = e;
    }
    KEXPECT_TRUE(modules && modules->read_proc && ksyms && ksyms->read_proc);
    if (!a || !modules || !ksyms)
        return;
    // Static, as a whole page is too much for the kernel stack.
    static char page2[PAGE_SIZE];
    char* start = nullptr;
    int eof = 0;
    int n = modules->read_proc(page2, &start, 0, 3072, &eof, modules->data);
    char want[128];
    sprintf(want, "kt_proc             %8lu   0 (unused)\n", (unsigned long)sizeof(image));
    // The length matches this one line, so the kernel's own record gets no line in the text.
    KEXPECT_EQ(n, (int)strlen(want));
    KEXPECT_EQ(memcmp(start, want, n), 0);
    n = modules->read_proc(page2, &start, 8, 4, &eof, modules->data);
    KEXPECT_EQ(n, 4);
    KEXPECT_EQ(memcmp(start, want + 8, 4), 0);
    eof = 0;
    // Reading from the very end gives 0 bytes and sets eof, which is how a reader learns to stop.
    KEXPECT_EQ(modules->read_proc(page2, &start, (off_t)strlen(want), 100, &eof, modules->data), 0);
    KEXPECT_EQ(eof, 1);

    n = ksyms->read_proc(page2, &start, 0, 64, &eof, ksyms->data);
    KEXPECT_EQ(n, 64);
    KEXPECT_EQ(memcmp(start, "00001234 proc_sym\t[kt_proc]\n", 27), 0);
    // Read whole: every kernel symbol, one line each.
    long total = 0, lines = 0;
    // Advances by what was returned, not by what was asked for. Counting newlines keeps the total
    // right when a window ends in the middle of a line.
    for (off_t off = 0;; off += n) {
        eof = 0;
        n = ksyms->read_proc(page2, &start, off, 1000, &eof, ksyms->data);
        for (int i = 0; i < n; i++)
            lines += start[i] == '\n';
        // Added before the exit test, because the last piece may arrive together with eof.
        total += n;
        if (n <= 0 || eof)
            break;
    }
    // One line for each kernel symbol and one for proc_sym.
    KEXPECT_EQ(lines, (long)kernel_module.nsyms + 1);
    // Eight digits, a space and a newline are 10 bytes, so the names must add more than two
    // characters a line on average.
    KEXPECT_TRUE(total > lines * 12);
    KEXPECT_EQ(del("kt_proc"), 0L);
}
