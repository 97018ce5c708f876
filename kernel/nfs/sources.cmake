# kernel/nfs: the network file system.
tamro_kernel_sources(nfs
  nfs2xdr.cpp
  standins.cpp)
