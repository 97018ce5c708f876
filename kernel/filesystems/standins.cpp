// What the kernel calls of /proc and the local file systems, which are not
// built yet. Each stand-in keeps its final name and signature; its tag says
// what the real one does (`make standins` lists them).
#include <asm/cpuinfo.h>
#include <asm/irq.h>
#include <asm/page.h>
#include <tamro/filesystems.h>
#include <tamro/dma.h>
#include <tamro/init.h>
#include <tamro/personality.h>
#include <tamro/resource.h>
#include <tamro/slab.h>

// The part of a whole text that a read at offset asks for.
static int proc_text_window(char* page, char** start, off_t offset, int count, int* eof, int len)
{
    if (offset + count >= len)
        *eof = 1;
    if (offset >= len)
        return 0;
    *start = page + offset;
    len -= (int)offset;
    return len > count ? count : len;
}

static int cpuinfo_read_proc(char* page, char** start, off_t offset, int count, int* eof, void* data)
{
    return proc_text_window(page, start, offset, count, eof, cpuinfo_proc_read(page));
}

static int interrupts_read_proc(char* page, char** start, off_t offset, int count, int* eof, void* data)
{
    return proc_text_window(page, start, offset, count, eof, interrupts_proc_read(page));
}

static int slabinfo_read_proc(char* page, char** start, off_t offset, int count, int* eof, void* data)
{
    return proc_text_window(page, start, offset, count, eof, slabinfo_read(page));
}

static int ioports_read_proc(char* page, char** start, off_t offset, int count, int* eof, void* data)
{
    return proc_text_window(page, start, offset, count, eof, list_resources(&ioport_resource, page, PAGE_SIZE));
}

static int iomem_read_proc(char* page, char** start, off_t offset, int count, int* eof, void* data)
{
    return proc_text_window(page, start, offset, count, eof, list_resources(&iomem_resource, page, PAGE_SIZE));
}

static int dma_read_proc(char* page, char** start, off_t offset, int count, int* eof, void* data)
{
    return proc_text_window(page, start, offset, count, eof, list_dma_channels(page));
}

static int execdomains_read_proc(char* page, char** start, off_t offset, int count, int* eof, void* data)
{
    return proc_text_window(page, start, offset, count, eof, list_exec_domains(page));
}

extern "C" {

// STANDIN proc_root: the root of the /proc tree.
proc_entry proc_root = {"/proc", 0040555, &proc_root, nullptr, nullptr, nullptr, nullptr};

// STANDIN create_proc_entry: allocates the entry, looks a name with "/" up through its
// directories and gives the entry an inode number. Now: entries come from
// a fixed pool and every name, "/" and all, goes into the parent itself.
proc_entry* create_proc_entry(const char* name, mode_t mode, proc_entry* parent)
{
    static proc_entry pool[32];
    static unsigned int used;
    if (!name || !*name || used == ARRAY_SIZE(pool))
        return nullptr;
    if (!parent)
        parent = &proc_root;
    if (!(mode & 0170000))
        mode |= 0100000;
    if (!(mode & 0777))
        mode |= 0444;
    proc_entry* e = &pool[used++];
    *e = {name, mode, parent, parent->subdir, nullptr, nullptr, nullptr};
    parent->subdir = e;
    return e;
}

// STANDIN proc_root_init: builds the /proc tree with "net", "fs", "driver" and "bus" and its
// fixed entries. Now: the fixed entries whose texts exist.
__init void proc_root_init(void)
{
    if (proc_entry* e = create_proc_entry("cpuinfo", 0, nullptr))
        e->read_proc = cpuinfo_read_proc;
    if (proc_entry* e = create_proc_entry("interrupts", 0, nullptr))
        e->read_proc = interrupts_read_proc;
    if (proc_entry* e = create_proc_entry("slabinfo", 0, nullptr))
        e->read_proc = slabinfo_read_proc;
    if (proc_entry* e = create_proc_entry("ioports", 0, nullptr))
        e->read_proc = ioports_read_proc;
    if (proc_entry* e = create_proc_entry("iomem", 0, nullptr))
        e->read_proc = iomem_read_proc;
    if (proc_entry* e = create_proc_entry("dma", 0, nullptr))
        e->read_proc = dma_read_proc;
    if (proc_entry* e = create_proc_entry("execdomains", 0, nullptr))
        e->read_proc = execdomains_read_proc;
}

// STANDIN init_fat_fs: sets up the FAT inode position hash.
__init int init_fat_fs(void)
{
    return 0;
}

// STANDIN init_vfat_fs: registers the "vfat" file-system type.
__init int init_vfat_fs(void)
{
    return 0;
}

// STANDIN init_proc_fs: registers the "proc" file-system type.
__init int init_proc_fs(void)
{
    return 0;
}

// STANDIN init_nls_cp437: registers the "cp437" character-set table.
__init int init_nls_cp437(void)
{
    return 0;
}

} // extern "C"

__initcall(init_fat_fs);
__initcall(init_vfat_fs);
__initcall(init_proc_fs);
__initcall(init_nls_cp437);
