# kernel/memory: boot-time, page and slab allocators, address spaces, page
# faults, vmalloc, the page cache and generic file I/O, page reclaim and
# swap.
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
  page_io.cpp
  slab.cpp
  standins.cpp
  swap_state.cpp
  swapfile.cpp
  vmalloc.cpp
  vmscan.cpp)
