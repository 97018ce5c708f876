# kernel/vfs: the file-system switch (names, inodes, files and descriptors,
# file status, locks).
tamro_kernel_sources(vfs
  bdflush.cpp
  block_dev.cpp
  buffer.cpp
  buffer_lists.cpp
  dcache.cpp
  devices.cpp
  fcntl.cpp
  fd.cpp
  file_table.cpp
  inode.cpp
  iobuf.cpp
  locks.cpp
  mount.cpp
  namei.cpp
  open.cpp
  partitions.cpp
  read_write.cpp
  standins.cpp
  stat.cpp
  super.cpp)
