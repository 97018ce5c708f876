// What the kernel calls of the virtual file system, which is not built yet.
// Each stand-in keeps its final name and signature; its tag says what the
// real one does (`make standins` lists them). Building one: delete it here.
#include <abi/errno.h>
#include <tamro/blkdev.h>
#include <tamro/bug.h>
#include <tamro/chardevs.h>
#include <tamro/devices.h>
#include <tamro/init.h>
#include <tamro/mount.h>
#include <tamro/netdevice.h>
#include <tamro/nfs.h>
#include <tamro/rd.h>
#include <tamro/terminal.h>
#include <tamro/vfs.h>

extern "C" {

// STANDIN filesystem_setup: registers the NFS client file system.
__init void filesystem_setup(void)
{
    nfs_init();
}

// STANDIN device_setup: character, block and network device start-up, then the RAM-disk
// image when "load_ramdisk=" asks for it.
__init int device_setup(void)
{
    char_devices_init();
    blk_dev_init();
    net_dev_init();
    console_unimaps_init();
    rd_load();
    return 0;
}

} // extern "C"

__initcall(device_setup);
