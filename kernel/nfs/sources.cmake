# kernel/nfs: the network file system.
tamro_kernel_sources(nfs
  standins.cpp)
