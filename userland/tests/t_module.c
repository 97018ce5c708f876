/* Loadable modules from user space. The program is a small loader: it
 * takes the test modules (userland/modules, relocatable MIPS objects
 * linked into this program), resolves their undefined symbols against the
 * kernel's and the loaded modules' exports (query_module), lays the
 * sections out behind the module header, relocates them for the address
 * create_module returns and hands the image to init_module. testmod
 * registers a character device whose reads prove its code runs in the
 * kernel (and its own exception table catches a bad buffer); testdep uses
 * a symbol of testmod, which makes a dependency. Then the queries, the
 * use count and dependency refusals, deletion with cleanup, and the calls'
 * errors, each leaving nothing changed. */
#include <abi/mman.h>
#include <abi/module.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define TESTMOD_DEV (60 << 8)

extern const unsigned char testmod_image[], testmod_image_end[];
extern const unsigned char testdep_image[], testdep_image_end[];

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static int streq(const char* a, const char* b)
{
    return strcmp(a, b) == 0;
}

/* ---- The ELF relocatable records the loader reads ---- */

typedef unsigned int u32;
typedef unsigned short u16;

struct elf_header {
    unsigned char ident[16];
    u16 type, machine;
    u32 version, entry, phoff, shoff, flags;
    u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_section {
    u32 name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
struct elf_symbol {
    u32 name, value, size;
    unsigned char info, other;
    u16 shndx;
};
struct elf_rel {
    u32 offset, info;
};

#define ET_REL 1
#define SHT_SYMTAB 2
#define SHT_RELA 4
#define SHT_NOBITS 8
#define SHT_REL 9
#define SHT_LOPROC 0x70000000u
#define SHF_ALLOC 2
#define SHN_UNDEF 0
#define SHN_LORESERVE 0xff00
#define SHN_ABS 0xfff1
#define STB_LOCAL 0
#define STT_SECTION 3
#define R_MIPS_NONE 0
#define R_MIPS_32 2
#define R_MIPS_26 4
#define R_MIPS_HI16 5
#define R_MIPS_LO16 6

/* ---- Symbols already in the kernel ---- */

#define MAX_DEPS 4
#define MAX_SECTIONS 48

static char qbuf[16384];

/* The value of `name` among the exports of module `mod` (null: the
 * kernel); 0 when absent. */
static unsigned long export_of(const char* mod, const char* name)
{
    unsigned long ret = 0;
    if (query_module(P(mod), QM_SYMBOLS, P(qbuf), sizeof qbuf, P(&ret)) != 0)
        return 0;
    const unsigned long* pairs = (const unsigned long*)qbuf;
    for (unsigned long i = 0; i < ret; i++)
        if (streq(qbuf + pairs[2 * i + 1], name))
            return pairs[2 * i];
    return 0;
}

static unsigned long record_of(const char* mod)
{
    struct module_info info;
    unsigned long ret = 0;
    if (query_module(P(mod), QM_INFO, P(&info), sizeof info, P(&ret)) != 0)
        return 0;
    return info.address;
}

/* Resolves `name` in the kernel, then in every loaded module; a module
 * that provides it becomes a dependency (its record in *owner). */
static unsigned long resolve(const char* name, unsigned long* owner)
{
    *owner = 0;
    unsigned long v = export_of(0, name);
    if (v)
        return v;
    static char names[1024];
    unsigned long count = 0;
    if (query_module(0, QM_MODULES, P(names), sizeof names, P(&count)) != 0)
        return 0;
    const char* m = names;
    for (unsigned long i = 0; i < count; i++, m += strlen(m) + 1) {
        v = export_of(m, name);
        if (v) {
            *owner = record_of(m);
            return v;
        }
    }
    return 0;
}

/* ---- The loader ---- */

struct loader {
    const unsigned char* file;
    unsigned long file_size;
    const struct elf_header* eh;
    const struct elf_section* sh;
    const struct elf_symbol* syms;
    unsigned long nsyms;
    const char* strtab;
    unsigned long sec_off[MAX_SECTIONS]; /* image offset of each placed section, 0 = not placed */
    unsigned long sym_value[512];        /* final value of each symbol */
    unsigned long deps[MAX_DEPS];
    unsigned ndeps;
    unsigned long base; /* kernel address of the image */
    unsigned long size;
    unsigned long syms_off, names_off, deps_off, nexports;
    unsigned long ex_start, ex_end; /* image offsets of __ex_table */
    unsigned long init_cost;        /* instructions of the init_module call */
    char error[96];
};

static unsigned char image[32768];

static int fail(struct loader* l, const char* what, const char* name)
{
    unsigned long n = 0;
    for (const char* s = what; *s && n < sizeof l->error - 1; s++)
        l->error[n++] = *s;
    for (const char* s = name ? name : ""; *s && n < sizeof l->error - 1; s++)
        l->error[n++] = *s;
    l->error[n] = 0;
    return -1;
}

static const char* sym_name(const struct loader* l, const struct elf_symbol* s)
{
    return l->strtab + s->name;
}

static int exported(const struct loader* l, const struct elf_symbol* s)
{
    if ((s->info >> 4) == STB_LOCAL || s->shndx == SHN_UNDEF)
        return 0;
    const char* n = sym_name(l, s);
    return !streq(n, "init_module") && !streq(n, "cleanup_module") && !streq(n, "can_unload");
}

static unsigned long align_up(unsigned long v, unsigned long a)
{
    return a > 1 ? (v + a - 1) & ~(a - 1) : v;
}

/* Checks the object and lays it out: the header and name, the allocated
 * sections, the export table with its names, the dependency links. */
static int parse(struct loader* l, const unsigned char* file, unsigned long size, const char* name)
{
    memset(l, 0, sizeof *l);
    l->file = file;
    l->file_size = size;
    l->eh = (const struct elf_header*)file;
    if (size < sizeof *l->eh || memcmp(file, "\177ELF", 4) || l->eh->type != ET_REL || l->eh->machine != 8)
        return fail(l, "not a MIPS relocatable object", 0);
    if (l->eh->shnum > MAX_SECTIONS || l->eh->shoff > size ||
        (unsigned long)l->eh->shnum * sizeof(struct elf_section) > size - l->eh->shoff)
        return fail(l, "section table out of the file", 0);
    l->sh = (const struct elf_section*)(file + l->eh->shoff);
    if (l->eh->shstrndx >= l->eh->shnum)
        return fail(l, "no section names", 0);
    for (unsigned i = 0; i < l->eh->shnum; i++) {
        const struct elf_section* s = &l->sh[i];
        if (s->type != SHT_NOBITS && (s->offset > size || s->size > size - s->offset))
            return fail(l, "section out of the file", 0);
        if (s->type == SHT_SYMTAB) {
            if (s->link >= l->eh->shnum || s->size / sizeof(struct elf_symbol) > 512)
                return fail(l, "bad symbol table", 0);
            l->syms = (const struct elf_symbol*)(file + s->offset);
            l->nsyms = s->size / sizeof(struct elf_symbol);
            l->strtab = (const char*)(file + l->sh[s->link].offset);
        }
        if (s->type == SHT_RELA)
            return fail(l, "RELA relocations are not o32", 0);
    }
    if (!l->syms)
        return fail(l, "no symbol table", 0);

    unsigned long off = sizeof(struct module) + strlen(name) + 1;
    for (unsigned i = 1; i < l->eh->shnum; i++) {
        const struct elf_section* s = &l->sh[i];
        if (!(s->flags & SHF_ALLOC) || s->type >= SHT_LOPROC || !s->size)
            continue;
        off = align_up(off, s->addralign < 4 ? 4 : s->addralign);
        l->sec_off[i] = off;
        const struct elf_section* names = &l->sh[l->eh->shstrndx];
        if (s->name < names->size && streq((const char*)(file + names->offset + s->name), "__ex_table")) {
            l->ex_start = off;
            l->ex_end = off + s->size;
        }
        off += s->size;
    }
    off = align_up(off, 4);
    l->syms_off = off;
    unsigned long names = 0;
    for (unsigned long i = 0; i < l->nsyms; i++) {
        if (exported(l, &l->syms[i])) {
            l->nexports++;
            names += strlen(sym_name(l, &l->syms[i])) + 1;
        }
    }
    l->names_off = off + l->nexports * sizeof(struct module_symbol);
    l->deps_off = align_up(l->names_off + names, 4);

    /* Undefined symbols: the kernel's or another module's. */
    for (unsigned long i = 1; i < l->nsyms; i++) {
        const struct elf_symbol* s = &l->syms[i];
        if (s->shndx != SHN_UNDEF || streq(sym_name(l, s), "__this_module"))
            continue;
        unsigned long owner;
        l->sym_value[i] = resolve(sym_name(l, s), &owner);
        if (!l->sym_value[i])
            return fail(l, "unresolved symbol ", sym_name(l, s));
        int known = !owner;
        for (unsigned d = 0; d < l->ndeps; d++)
            known |= l->deps[d] == owner;
        if (!known) {
            if (l->ndeps == MAX_DEPS)
                return fail(l, "too many dependencies", 0);
            l->deps[l->ndeps++] = owner;
        }
    }
    l->size = l->deps_off + l->ndeps * sizeof(struct module_ref);
    if (l->size > sizeof image)
        return fail(l, "module too large", 0);
    return 0;
}

static u32 get32(unsigned long off)
{
    return image[off] | image[off + 1] << 8 | image[off + 2] << 16 | (u32)image[off + 3] << 24;
}

static void put32(unsigned long off, u32 v)
{
    image[off] = v, image[off + 1] = v >> 8, image[off + 2] = v >> 16, image[off + 3] = v >> 24;
}

/* Places the sections at l->base and applies the relocations. */
static int relocate(struct loader* l)
{
    memset(image, 0, l->size);
    for (unsigned i = 1; i < l->eh->shnum; i++)
        if (l->sec_off[i] && l->sh[i].type != SHT_NOBITS)
            memcpy(image + l->sec_off[i], l->file + l->sh[i].offset, l->sh[i].size);
    for (unsigned long i = 1; i < l->nsyms; i++) {
        const struct elf_symbol* s = &l->syms[i];
        if (s->shndx == SHN_UNDEF) {
            if (streq(sym_name(l, s), "__this_module"))
                l->sym_value[i] = l->base;
        } else if (s->shndx == SHN_ABS) {
            l->sym_value[i] = s->value;
        } else if (s->shndx < l->eh->shnum && l->sec_off[s->shndx]) {
            l->sym_value[i] = l->base + l->sec_off[s->shndx] + s->value;
        } else if (s->shndx < SHN_LORESERVE) {
            l->sym_value[i] = 0; /* a section not loaded: no relocation may use it */
        } else {
            return fail(l, "common or reserved symbol ", sym_name(l, s));
        }
    }
    for (unsigned i = 1; i < l->eh->shnum; i++) {
        const struct elf_section* rs = &l->sh[i];
        if (rs->type != SHT_REL || rs->info >= l->eh->shnum || !l->sec_off[rs->info])
            continue;
        unsigned long target = l->sec_off[rs->info], tsize = l->sh[rs->info].size;
        const struct elf_rel* r = (const struct elf_rel*)(l->file + rs->offset);
        unsigned long n = rs->size / sizeof *r;
        unsigned long hi_off[8];
        unsigned nhi = 0;
        for (unsigned long k = 0; k < n; k++) {
            unsigned type = r[k].info & 0xff, sym = r[k].info >> 8;
            if (r[k].offset > tsize - 4 || sym >= l->nsyms)
                return fail(l, "relocation out of its section", 0);
            if (sym && l->syms[sym].shndx != SHN_UNDEF && l->syms[sym].shndx < SHN_LORESERVE &&
                !l->sec_off[l->syms[sym].shndx])
                return fail(l, "relocation against an unloaded section", 0);
            unsigned long place = target + r[k].offset;
            unsigned long S = l->sym_value[sym], P = l->base + place;
            u32 insn = get32(place);
            switch (type) {
            case R_MIPS_NONE:
                break;
            case R_MIPS_32:
                put32(place, insn + S);
                break;
            case R_MIPS_26: {
                unsigned long dest = S + ((insn & 0x3ffffff) << 2);
                if ((dest & 0xf0000000) != ((P + 4) & 0xf0000000))
                    return fail(l, "jump out of reach: ", sym_name(l, &l->syms[sym]));
                put32(place, (insn & 0xfc000000) | ((dest >> 2) & 0x3ffffff));
                break;
            }
            case R_MIPS_HI16:
                /* Finished by the LO16 that follows, which carries the low half. */
                if (nhi == 8)
                    return fail(l, "unpaired HI16 relocations", 0);
                hi_off[nhi++] = place;
                break;
            case R_MIPS_LO16: {
                long lo = (short)(insn & 0xffff);
                for (unsigned h = 0; h < nhi; h++) {
                    u32 hi_insn = get32(hi_off[h]);
                    unsigned long v = S + ((hi_insn & 0xffff) << 16) + lo;
                    put32(hi_off[h], (hi_insn & 0xffff0000) | (((v + 0x8000) >> 16) & 0xffff));
                }
                nhi = 0;
                put32(place, (insn & 0xffff0000) | ((S + lo) & 0xffff));
                break;
            }
            default:
                return fail(l, "unknown relocation type", 0);
            }
        }
        if (nhi)
            return fail(l, "HI16 without LO16", 0);
    }
    return 0;
}

static unsigned long symbol(const struct loader* l, const char* name)
{
    for (unsigned long i = 1; i < l->nsyms; i++)
        if ((l->syms[i].info >> 4) != STB_LOCAL && l->syms[i].shndx != SHN_UNDEF &&
            streq(sym_name(l, &l->syms[i]), name))
            return l->sym_value[i];
    return 0;
}

/* The header and the tables, for the module at l->base. */
static void fill_header(struct loader* l, const char* name)
{
    struct module* h = (struct module*)image;
    memset(h, 0, sizeof *h);
    h->size_of_struct = sizeof *h;
    h->name = (const char*)(l->base + sizeof *h);
    memcpy(image + sizeof *h, name, strlen(name) + 1);
    h->size = l->size;
    h->nsyms = l->nexports;
    h->syms = (const struct module_symbol*)(l->nexports ? l->base + l->syms_off : 0);
    unsigned long e = 0, names = l->names_off;
    for (unsigned long i = 1; i < l->nsyms; i++) {
        if (!exported(l, &l->syms[i]))
            continue;
        const char* n = sym_name(l, &l->syms[i]);
        put32(l->syms_off + 8 * e, l->sym_value[i]);
        put32(l->syms_off + 8 * e + 4, l->base + names);
        memcpy(image + names, n, strlen(n) + 1);
        names += strlen(n) + 1;
        e++;
    }
    h->ndeps = l->ndeps;
    h->deps = (struct module_ref*)(l->ndeps ? l->base + l->deps_off : 0);
    for (unsigned d = 0; d < l->ndeps; d++)
        put32(l->deps_off + 12 * d, l->deps[d]);
    h->init = (int (*)(void))symbol(l, "init_module");
    h->cleanup = (void (*)(void))symbol(l, "cleanup_module");
    h->can_unload = (int (*)(void))symbol(l, "can_unload");
    if (l->ex_end > l->ex_start) {
        h->ex_table_start = (const struct ex_table_entry*)(l->base + l->ex_start);
        h->ex_table_end = (const struct ex_table_entry*)(l->base + l->ex_end);
    }
}

/* A module data word of the prepared image (before init_module). */
static void set_word(struct loader* l, const char* name, u32 v)
{
    unsigned long a = symbol(l, name);
    CHECK(a != 0);
    if (a)
        put32(a - l->base, v);
}

/* Loads `name` from the object; `patch` may set data words first. The
 * result of init_module, or -1000 when the loader refused. */
static long load(struct loader* l, const unsigned char* file, const unsigned char* end, const char* name,
                 void (*patch)(struct loader*))
{
    if (parse(l, file, end - file, name)) {
        printf("loader: %s: %s\n", name, l->error);
        return -1000;
    }
    long base = create_module(P(name), l->size);
    if (base == -1)
        return -errno;
    l->base = (unsigned long)base;
    if (relocate(l)) {
        printf("loader: %s: %s\n", name, l->error);
        delete_module(P(name));
        return -1000;
    }
    fill_header(l, name);
    if (patch)
        patch(l);
    unsigned long start = test_clock();
    long r = err_of(init_module(P(name), P(image), 0, 0, 0));
    l->init_cost = test_clock_since(start);
    return r;
}

/* ---- The tests ---- */

static struct loader testmod, testdep;
static unsigned long ret, kernel_nsyms;
static char buf[256];

static unsigned long module_count(void)
{
    ret = 99;
    CHECK_EQ(query_module(0, QM_MODULES, P(buf), sizeof buf, P(&ret)), 0);
    return ret;
}

static struct module_info info_of(const char* name)
{
    struct module_info info;
    memset(&info, 0xff, sizeof info);
    CHECK_EQ(query_module(P(name), QM_INFO, P(&info), sizeof info, P(&ret)), 0);
    CHECK_EQ(ret, sizeof info);
    return info;
}

static void kernel_exports(void)
{
    CHECK_EQ(module_count(), 0);
    unsigned long printk_value = export_of(0, "printk");
    CHECK(printk_value >= 0x80000000ul && printk_value < 0xa0000000ul);
    CHECK(export_of(0, "register_chrdev") != 0);
    CHECK(export_of(0, "kmalloc") != 0 && export_of(0, "kfree") != 0);
    /* The kernel's record and its symbols are all there is. */
    CHECK_EQ(query_module(0, QM_SYMBOLS, P(buf), 1, P(&ret)), -1);
    CHECK_EQ(errno, ENOSPC);
    CHECK_EQ(query_module(0, QM_SYMBOLS, P(qbuf), sizeof qbuf, P(&ret)), 0);
    kernel_nsyms = ret;
    CHECK(kernel_nsyms >= 90);
    CHECK_EQ(get_kernel_syms(0), kernel_nsyms + 1);
}

static void unresolved_refused(void)
{
    /* testdep needs testmod's symbol: without testmod nothing is created. */
    CHECK_EQ(load(&testdep, testdep_image, testdep_image_end, "testdep", 0), -1000);
    CHECK(streq(testdep.error, "unresolved symbol testmod_reads"));
    CHECK_EQ(module_count(), 0);
}

static void read_device(const char* path, const char* want)
{
    long fd = open(P(path), O_RDONLY, 0);
    CHECK(fd >= 0);
    memset(buf, 0, sizeof buf);
    CHECK_EQ(read(fd, buf, sizeof buf), strlen(want));
    CHECK(streq(buf, want));
    close(fd, 0, 0);
}

static void testmod_runs(void)
{
    CHECK_EQ(load(&testmod, testmod_image, testmod_image_end, "testmod", 0), 0);
    CHECK(testmod.base >= 0xc0000000ul);
    CHECK(testmod.ex_end > testmod.ex_start); /* put_user's fix-ups */
    printf("init_module of testmod (%lu bytes): %lu instructions\n", testmod.size, testmod.init_cost);
    CHECK_EQ(mknod(P("/testmod"), S_IFCHR | 0666, TESTMOD_DEV), 0);
    read_device("/testmod", "hello from testmod\n");

    /* Its exception table: a buffer in user space but not mapped. */
    long fd = open(P("/testmod"), O_RDONLY, 0);
    CHECK(fd >= 0);
    CHECK_EQ(err_of(read(fd, (void*)0x10, 8)), -EFAULT);

    /* Open: in use, not deletable. */
    struct module_info info = info_of("testmod");
    CHECK_EQ(info.address, testmod.base);
    CHECK_EQ(info.size, testmod.size);
    CHECK_EQ(info.usecount, 1);
    CHECK_EQ(info.flags, MOD_RUNNING | MOD_USED_ONCE | MOD_VISITED);
    CHECK_EQ(err_of(delete_module(P("testmod"))), -EBUSY);
    close(fd, 0, 0);
    CHECK_EQ(info_of("testmod").usecount, 0);

    /* Its export, in the query and in get_kernel_syms. */
    CHECK_EQ(query_module(P("testmod"), QM_SYMBOLS, P(buf), sizeof buf, P(&ret)), 0);
    CHECK_EQ(ret, 1);
    unsigned long* pair = (unsigned long*)buf;
    CHECK(streq(buf + pair[1], "testmod_reads"));
    CHECK_EQ(pair[0], symbol(&testmod, "testmod_reads"));
    CHECK(pair[0] > testmod.base && pair[0] < testmod.base + testmod.size);
    /* testmod's record and symbol, then the kernel's. */
    long n = get_kernel_syms(0);
    CHECK_EQ(n, 2 + 1 + kernel_nsyms);
    static struct kernel_sym table[512];
    CHECK(n <= 512);
    CHECK_EQ(get_kernel_syms(P(table)), n);
    CHECK(streq(table[0].name, "#testmod"));
    CHECK_EQ(table[0].value, testmod.base);
    CHECK(streq(table[1].name, "testmod_reads"));
    CHECK(streq(table[2].name, "#"));
}

static void fail_init(struct loader* l)
{
    set_word(l, "testdep_fail_init", 1);
}

static void pin(struct loader* l)
{
    set_word(l, "testdep_pinned", 1);
}

static void dependency(void)
{
    /* A failing init: EBUSY, left uninitialised and holding no links, so
     * that testmod is free of it and a second init links afresh. */
    CHECK_EQ(load(&testdep, testdep_image, testdep_image_end, "testdep", fail_init), -EBUSY);
    CHECK_EQ(info_of("testdep").flags, 0);
    CHECK_EQ(query_module(P("testdep"), QM_DEPS, P(buf), sizeof buf, P(&ret)), 0);
    CHECK_EQ(ret, 0);
    CHECK_EQ(query_module(P("testmod"), QM_REFS, P(buf), sizeof buf, P(&ret)), 0);
    CHECK_EQ(ret, 0);

    /* Again, pinned by its can_unload: the use count shows as -1. */
    set_word(&testdep, "testdep_fail_init", 0);
    pin(&testdep);
    CHECK_EQ(err_of(init_module(P("testdep"), P(image), 0, 0, 0)), 0);
    CHECK_EQ(testdep.ndeps, 1);
    CHECK_EQ(testdep.deps[0], testmod.base);
    CHECK_EQ(query_module(P("testdep"), QM_DEPS, P(buf), sizeof buf, P(&ret)), 0);
    CHECK_EQ(ret, 1);
    CHECK(streq(buf, "testmod"));
    CHECK_EQ(query_module(P("testmod"), QM_REFS, P(buf), sizeof buf, P(&ret)), 0);
    CHECK_EQ(ret, 1);
    CHECK(streq(buf, "testdep"));
    CHECK_EQ(info_of("testdep").usecount, -1);
    CHECK_EQ(err_of(delete_module(P("testdep"))), -EBUSY);
    CHECK_EQ(err_of(delete_module(P("testmod"))), -EBUSY); /* testdep needs it */
    CHECK_EQ(module_count(), 2);
    CHECK(!memcmp(buf, "testdep\0testmod\0", 16));
    /* One byte of room: the space both names need. */
    CHECK_EQ(err_of(query_module(0, QM_MODULES, P(buf), 1, P(&ret))), -ENOSPC);
    CHECK_EQ(ret, 16);
}

static char long_name[4097];

static void errors(void)
{
    unsigned long count = module_count();
    CHECK_EQ(err_of(create_module(P("testmod"), 4096)), -EEXIST);
    CHECK_EQ(err_of(create_module(P("tiny"), 72 + 4)), -EINVAL); /* no room for "tiny" and its NUL */
    CHECK_EQ(err_of(create_module(P(""), 4096)), -EINVAL);
    memset(long_name, 'm', 4096);
    CHECK_EQ(err_of(create_module(P(long_name), 8192)), -ENAMETOOLONG);
    CHECK_EQ(err_of(create_module(1, 4096)), -EFAULT);
    CHECK_EQ(err_of(create_module(0x80001000, 4096)), -EFAULT); /* a kernel address */
    CHECK_EQ(err_of(create_module(P("huge"), 0x7ffff000)), -ENOMEM);
    CHECK_EQ(err_of(init_module(P("nosuch"), P(image), 0, 0, 0)), -ENOENT);
    /* A running module is never initialised again over its live code. */
    CHECK_EQ(err_of(init_module(P("testmod"), P(image), 0, 0, 0)), -EBUSY);
    CHECK_EQ(info_of("testmod").flags & (MOD_RUNNING | MOD_INITIALIZING), MOD_RUNNING);
    CHECK_EQ(err_of(delete_module(P("nosuch"))), -ENOENT);
    CHECK_EQ(err_of(query_module(P("nosuch"), QM_INFO, P(buf), sizeof buf, P(&ret))), -ENOENT);
    CHECK_EQ(err_of(query_module(P("testmod"), 9, P(buf), sizeof buf, P(&ret))), -EINVAL);
    CHECK_EQ(module_count(), count);

    /* A created module: a bad image pointer, a bad header, a bad size word
     * pointer; each leaves it created and uninitialised. */
    long base = create_module(P("blank"), 256);
    CHECK(base != -1);
    CHECK_EQ(err_of(init_module(P("blank"), 16, 0, 0, 0)), -EFAULT);
    CHECK_EQ(err_of(init_module(P("blank"), 0x7ffffffc, 0, 0, 0)), -EFAULT);
    struct module bad;
    memset(&bad, 0, sizeof bad);
    bad.size_of_struct = 10;
    CHECK_EQ(err_of(init_module(P("blank"), P(&bad), 0, 0, 0)), -EINVAL);
    bad.size_of_struct = sizeof bad;
    bad.size = 256;
    bad.name = (const char*)(base + 72);
    bad.init = (int (*)(void))(base + 300); /* beyond the image */
    CHECK_EQ(err_of(init_module(P("blank"), P(&bad), 0, 0, 0)), -EINVAL);
    struct module_info info = info_of("blank");
    CHECK_EQ(info.flags, 0);
    CHECK_EQ(info.size, 256);

    /* A good header whose image runs into an unmapped page: the fault in
     * the copy of the rest is answered (the record's list link and
     * exception table never held the loader's values meanwhile). */
    long area = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(area != -1);
    CHECK_EQ(munmap(area + 4096, 4096), 0);
    struct module* edge = (struct module*)(area + 4096 - 128);
    memset(edge, 0, sizeof *edge);
    edge->size_of_struct = sizeof *edge;
    edge->size = 256;
    edge->name = (const char*)(base + 72);
    memcpy(edge + 1, "blank", 6);
    CHECK_EQ(err_of(init_module(P("blank"), P(edge), 0, 0, 0)), -EFAULT);
    CHECK_EQ(info_of("blank").flags, 0);
    munmap(area, 4096);
    CHECK_EQ(err_of(query_module(P("blank"), QM_INFO, P(buf), sizeof buf, 12)), -EFAULT);
    CHECK_EQ(err_of(query_module(P("blank"), QM_INFO, 12, sizeof buf, P(&ret))), -EFAULT);
    CHECK_EQ(err_of(get_kernel_syms(16)), 0); /* stops at the first fault */
    CHECK_EQ(delete_module(P("blank")), 0);
    CHECK_EQ(module_count(), count);
}

/* Corrupt objects: the loader refuses each, and nothing stays created. */
static unsigned char bad_obj[32768];

static struct elf_section* bad_section(unsigned type)
{
    struct elf_header* eh = (struct elf_header*)bad_obj;
    struct elf_section* sh = (struct elf_section*)(bad_obj + eh->shoff);
    for (unsigned i = 0; i < eh->shnum; i++)
        if (sh[i].type == type && (type != SHT_REL || sh[sh[i].info].flags & SHF_ALLOC))
            return &sh[i];
    return 0;
}

static void corrupt_objects(void)
{
    unsigned long size = testmod_image_end - testmod_image;
    CHECK(size <= sizeof bad_obj);
    struct {
        const char* error;
        int what;
    } cases[] = {
        {"section table out of the file", 0},
        {"section out of the file", 1},
        {"unknown relocation type", 2},
        {"relocation out of its section", 3},
        {"bad symbol table", 4},
        {"not a MIPS relocatable object", 5},
    };
    unsigned long count = module_count();
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        memcpy(bad_obj, testmod_image, size);
        struct elf_header* eh = (struct elf_header*)bad_obj;
        struct elf_section* rel = bad_section(SHT_REL);
        struct elf_rel* r = (struct elf_rel*)(bad_obj + rel->offset);
        switch (cases[c].what) {
        case 0: eh->shoff = size - 8; break;
        case 1: bad_section(SHT_SYMTAB)->offset = size - 4; break;
        case 2: r[0].info = (r[0].info & ~0xffu) | 99; break;
        case 3: r[0].offset = 0x100000; break;
        case 4: bad_section(SHT_SYMTAB)->link = 999; break;
        case 5: eh->type = 2; break;
        }
        struct loader l;
        CHECK_EQ(load(&l, bad_obj, bad_obj + size, "badmod", 0), -1000);
        if (!streq(l.error, cases[c].error))
            printf("FAIL corrupt case %u: %s\n", c, l.error);
        CHECK(streq(l.error, cases[c].error));
        CHECK_EQ(module_count(), count);
    }
}

static void unprivileged(void)
{
    CHECK_EQ(err_of(create_module(P("mine"), 4096)), -EPERM);
    CHECK_EQ(err_of(init_module(P("testmod"), P(image), 0, 0, 0)), -EPERM);
    CHECK_EQ(err_of(delete_module(P("testmod"))), -EPERM);
    CHECK_EQ(err_of(delete_module(0)), -EPERM);
    CHECK_EQ(module_count(), 2); /* queries are for everyone */
    CHECK(get_kernel_syms(0) > 2);
}

static void removal(void)
{
    /* A read of testmod lets testdep go, and then testmod: its cleanup
     * takes the device away. */
    read_device("/testmod", "hello from testmod\n");
    CHECK_EQ(delete_module(P("testdep")), 0);
    CHECK_EQ(query_module(P("testmod"), QM_REFS, P(buf), sizeof buf, P(&ret)), 0);
    CHECK_EQ(ret, 0);
    unsigned long start = test_clock();
    CHECK_EQ(delete_module(P("testmod")), 0);
    printf("delete_module of testmod: %lu instructions\n", test_clock_since(start));
    CHECK_EQ(err_of(open(P("/testmod"), O_RDONLY, 0)), -ENODEV);
    CHECK_EQ(err_of(delete_module(P("testmod"))), -ENOENT);
    CHECK_EQ(module_count(), 0);
    CHECK_EQ(delete_module(0), 0); /* auto-clean with nothing to do */
    CHECK_EQ(unlink(P("/testmod")), 0);
}

int main(void)
{
    kernel_exports();
    unresolved_refused();
    testmod_runs();
    dependency();
    errors();
    corrupt_objects();
    run_as_user(unprivileged);
    removal();
    return test_result();
}
