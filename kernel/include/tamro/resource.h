// Claimed ranges of I/O ports and physical memory: two trees whose
// children lie inside their parent, sorted by address and never
// overlapping.
//
// STAND-IN: kernel/core/standins.cpp provides the roots and
// request_resource until the resource code arrives; it keeps these
// declarations.
#ifndef _TAMRO_RESOURCE_H
#define _TAMRO_RESOURCE_H

#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_BUSY 0x80000000

struct resource {
    const char* name;
    unsigned long start, end; // inclusive
    unsigned long flags;
    resource* parent;
    resource* sibling; // next child of the parent, higher addresses
    resource* child;
};

extern "C" {
extern resource ioport_resource;
extern resource iomem_resource;

// 0, or -16 when the range leaves the parent or overlaps a claimed one.
int request_resource(resource* parent, resource* r);
}

#endif
