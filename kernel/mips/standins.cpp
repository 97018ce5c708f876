// STAND-INS for processor-side code of later work (cache and TLB handling,
// task switch and kernel threads): each keeps its final name and signature
// and does only what the start-up sequence needs now.
#include <asm/arch.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>

extern "C" {

unsigned long swapper_pg_dir[PTRS_PER_PGD] __aligned(PAGE_SIZE);

} // extern "C"
