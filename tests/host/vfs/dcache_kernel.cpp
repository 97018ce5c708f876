// The kernel's directory-entry cache, compiled for the host.
#include "vfs_host.h"

#include "kernel/vfs/dcache.cpp"
