# kernel/memory: boot-time, page and slab allocators, address spaces, page
# faults, vmalloc, the page cache and generic file I/O.
tamro_kernel_sources(memory
  bootmem.cpp
  filemap.cpp
  generic_file.cpp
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
