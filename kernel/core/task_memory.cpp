// STAND-IN for access to another task's memory until address spaces exist.
// Real: access_task_memory takes the target's map semaphore, finds (and
// grows) the area with find_extend_vma and walks it page by page, into a
// following area only when it starts exactly at the end; access_one_page
// looks the entry up in the task's page table, faults the page in with
// handle_mm_fault when it is absent (or, for a write, not yet writable and
// modified, so copy-on-write breaks for the traced task only), flushes the
// task's cache lines, copies and writes the page back.
// Now: no task has a user address space (kernel threads never do), so
// there is never a byte to transfer.
#include <tamro/sched.h>
#include <tamro/task_memory.h>

extern "C" {

int access_task_memory(task_struct* t, unsigned long addr, void* buf, int len, int write)
{
    return 0;
}

int access_one_page(task_struct* t, vm_area_struct* area, unsigned long addr, void* buf, int len, int write)
{
    return 0;
}

} // extern "C"
