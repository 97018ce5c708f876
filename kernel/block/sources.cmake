# kernel/block: block devices.
tamro_kernel_sources(block
  standins.cpp)
