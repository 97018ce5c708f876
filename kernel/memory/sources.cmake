# kernel/memory: boot-time, page and slab allocators, address spaces, page
# faults, vmalloc.
tamro_kernel_sources(memory
  bootmem.cpp
  filemap.cpp
  kiobuf_map.cpp
  memory.cpp
  mlock.cpp
  mmap.cpp
  mprotect.cpp
  mremap.cpp
  page_alloc.cpp
  slab.cpp
  standins.cpp
  vmalloc.cpp)
