// What the kernel calls of the local file systems that are not built yet.
// Each stand-in keeps its final name and signature; its tag says what the
// real one does (`make standins` lists them).
#include <tamro/filesystems.h>
#include <tamro/init.h>

extern "C" {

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

// STANDIN init_nls_cp437: registers the "cp437" character-set table.
__init int init_nls_cp437(void)
{
    return 0;
}

} // extern "C"

__initcall(init_fat_fs);
__initcall(init_vfat_fs);
__initcall(init_nls_cp437);
