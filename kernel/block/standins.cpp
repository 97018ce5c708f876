// The boot options of the RAM disk and loop drivers, which are not built
// yet: the handlers are final and record their settings for those drivers
// to read.
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/bug.h>
#include <tamro/genhd.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mount.h>
#include <tamro/softirq.h>
#include <tamro/string.h>


extern "C" {

int max_loop; // 0: the loop driver's default
int ramdisk_start;
int load_ramdisk;
int prompt_ramdisk;
int ramdisk_size;
int ramdisk_blocksize;

static int number(const char* s)
{
    return (int)simple_strtol(s, nullptr, 0);
}

__init int max_loop_option(char* rest)
{
    max_loop = number(rest);
    return 1;
}

__init int ramdisk_start_option(char* rest)
{
    ramdisk_start = number(rest);
    return 1;
}

__init int load_ramdisk_option(char* rest)
{
    load_ramdisk = number(rest) & 3;
    return 1;
}

__init int prompt_ramdisk_option(char* rest)
{
    prompt_ramdisk = number(rest) & 1;
    return 1;
}

// "ramdisk=" and "ramdisk_size=" both land here.
__init int ramdisk_size_option(char* rest)
{
    ramdisk_size = number(rest);
    return 1;
}

__init int ramdisk_blocksize_option(char* rest)
{
    ramdisk_blocksize = number(rest);
    return 1;
}

} // extern "C"

__setup("max_loop=", max_loop_option);
__setup("ramdisk_start=", ramdisk_start_option);
__setup("load_ramdisk=", load_ramdisk_option);
__setup("prompt_ramdisk=", prompt_ramdisk_option);
__setup_slot(13, "ramdisk=", ramdisk_size_option);
__setup_slot(14, "ramdisk_size=", ramdisk_size_option);
__setup("ramdisk_blocksize=", ramdisk_blocksize_option);
