// STAND-INS for the local file systems of later work: each keeps its final
// name and signature and does only what the start-up sequence needs now. The
// comment on each says what the real one will do.
#include <tamro/filesystems.h>
#include <tamro/init.h>

extern "C" {

// Real: builds the /proc tree with "net", "fs", "driver" and "bus".
__init void proc_root_init(void) {}

// Real: registers the "ext2" file-system type.
__init int init_ext2_fs(void)
{
    return 0;
}

// Real: sets up the FAT inode position hash.
__init int init_fat_fs(void)
{
    return 0;
}

// Real: registers the "vfat" file-system type.
__init int init_vfat_fs(void)
{
    return 0;
}

// Real: registers the "proc" file-system type.
__init int init_proc_fs(void)
{
    return 0;
}

// Real: registers the "cp437" character-set table.
__init int init_nls_cp437(void)
{
    return 0;
}

} // extern "C"

__initcall(init_ext2_fs);
__initcall(init_fat_fs);
__initcall(init_vfat_fs);
__initcall(init_proc_fs);
__initcall(init_nls_cp437);
