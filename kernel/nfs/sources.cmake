# kernel/nfs: the network file system.
tamro_kernel_sources(nfs
  dir.cpp
  file.cpp
  flushd.cpp
  inode.cpp
  nfs2xdr.cpp
  proc.cpp
  symlink.cpp
  write.cpp)
