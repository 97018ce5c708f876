# kernel/block: block devices.
tamro_kernel_sources(block
  blkpg.cpp
  device_init.cpp
  elevator.cpp
  inflate.cpp
  ll_rw_blk.cpp
  loop.cpp
  rd.cpp
  rd_load.cpp)
