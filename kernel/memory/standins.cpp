// What memory management calls but nothing builds yet. Each stand-in keeps
// its final name and signature; its tag says what the real one does
// (`make standins` lists them).
#include "areas.h"
#include <asm/arch.h>
#include <tamro/bug.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/mm.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/swap.h>
#include <tamro/sysinfo.h>
#include <tamro/timex.h>

extern "C" {



} // extern "C"
