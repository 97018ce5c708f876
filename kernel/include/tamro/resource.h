// Claimed ranges of I/O ports and physical memory: two trees whose
// children lie inside their parent, sorted by address and never
// overlapping.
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
[[nodiscard]] int request_resource(resource* parent, resource* r);
// 0, or -22 when r is not among its parent's children.
int release_resource(resource* r);
// 0 when [start, start + len - 1] could be claimed under parent, else -16.
[[nodiscard]] int check_resource(resource* parent, unsigned long start, unsigned long len);
// Finds a free aligned range of size units within [min, max] under parent,
// fills r's bounds and links it; 0, or -16 when no gap fits. alignf may
// move r's bounds further.
typedef void (*resource_alignf)(void* data, resource* r, unsigned long size);
[[nodiscard]] int allocate_resource(resource* parent, resource* r, unsigned long size, unsigned long min, unsigned long max,
                      unsigned long align, resource_alignf alignf, void* alignf_data);

// A driver's busy claim, placed inside any non-busy range that holds it;
// null when it collides with another claim or leaves the parent.
resource* __request_region(resource* parent, unsigned long start, unsigned long n, const char* name);
[[nodiscard]] int __check_region(resource* parent, unsigned long start, unsigned long n);
void __release_region(resource* parent, unsigned long start, unsigned long n);

// The tree under root as the "ioports"/"iomem" text; stops when fewer than
// 80 bytes of size remain. Returns the length written.
int list_resources(resource* root, char* buf, int size);
}

#endif
