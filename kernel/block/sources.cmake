# kernel/block: block devices.
tamro_kernel_sources(block
  ll_rw_blk.cpp
  standins.cpp)
