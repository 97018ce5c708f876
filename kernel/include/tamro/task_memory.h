// Reading and writing another task's user memory, page by page, for
// process tracing and the per-process /proc files.
#ifndef _TAMRO_TASK_MEMORY_H
#define _TAMRO_TASK_MEMORY_H

struct task_struct;
struct vm_area_struct;

extern "C" {
// Bytes transferred, 0..len, between the kernel buffer buf and the task's
// addresses from addr (towards the task when write is non-zero). Takes the
// task's mmap_sem, so the caller must not hold it. A stack area grows down
// to addr; the range continues into the next area only when that starts
// exactly where the previous one ends, and stops at the first page that
// cannot be had. Pages are faulted in as the task itself would, except
// that a write breaks copy-on-write even in a read-only private area (the
// task alone sees the change). Pages of no counted frame (device memory,
// the zero page of untouched anonymous memory) are not transferred.
[[nodiscard]] int access_task_memory(task_struct* t, unsigned long addr, void* buf, int len, int write);
// One piece of area, within one page: len, or 0 on failure. The caller
// holds the area's mmap_sem.
[[nodiscard]] int access_one_page(task_struct* t, vm_area_struct* area, unsigned long addr, void* buf, int len, int write);
}

#endif
