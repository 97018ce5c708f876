// Reading and writing another task's user memory, page by page, for
// process tracing and the per-process /proc files.
#ifndef _TAMRO_TASK_MEMORY_H
#define _TAMRO_TASK_MEMORY_H

struct task_struct;
struct vm_area_struct;

extern "C" {
// Bytes transferred, 0..len; stops at the first page that cannot be had.
int access_task_memory(task_struct* t, unsigned long addr, void* buf, int len, int write);
// One piece within one page of area: len, or 0 on failure.
int access_one_page(task_struct* t, vm_area_struct* area, unsigned long addr, void* buf, int len, int write);
}

#endif
