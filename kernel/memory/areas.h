// Shared by the mapping calls (mmap, mprotect, mlock, mremap): the area
// helpers they have in common.
#ifndef _MEMORY_AREAS_H
#define _MEMORY_AREAS_H
#include <abi/errno.h>
#include <tamro/mm_areas.h>

extern "C" {
// A copy of area (same file, operations, private word) for a split: a new
// file reference is taken and the read-ahead word cleared; the caller sets
// the range, calls open and inserts it. Null without memory.
vm_area_struct* area_clone(vm_area_struct* area);

// File-backed areas: the reference an area holds, the inode's write
// denial and the mapping's list of sharers. Nothing is done for an area
// without a file.
void area_file_get(vm_area_struct* area);
void area_file_put(vm_area_struct* area);
void area_file_attach(vm_area_struct* area);
void area_file_detach(vm_area_struct* area);

// Gives [start, end) of area the flags newflags (and, when set_prot, the
// protection that goes with them), splitting off the parts outside the
// range as areas of their own. False without memory, before anything
// changed.
bool area_set_flags(vm_area_struct* area, unsigned long start, unsigned long end, unsigned long newflags,
                    bool set_prot);

// The kernel's own bad directory entry report: component, line, entry.
void area_bad_pmd(const char* component, int line, unsigned long* pmd);
}

#endif
