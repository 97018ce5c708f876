# kernel/block: block devices.
tamro_kernel_sources(block
  blkpg.cpp
  elevator.cpp
  ll_rw_blk.cpp
  standins.cpp)
