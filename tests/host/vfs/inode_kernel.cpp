// The kernel's inode cache, compiled for the host.
#include "vfs_host.h"

#include "kernel/vfs/inode.cpp"
