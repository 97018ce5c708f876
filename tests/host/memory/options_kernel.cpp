// The boot-line option readers that "memfrac=" goes through, on the kernel
// library; no option table of their own.
#include "klib_rename.h"

#include <tamro/init.h>

const boot_option* host_boot_options_begin;
const boot_option* host_boot_options_end;
extern "C" {
int console_loglevel = 7;
int profile_shift;
}

#include "kernel/mips/bootline.cpp"
