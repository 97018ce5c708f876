# kernel/vfs: the file-system switch (names, inodes, files and descriptors,
# locks).
tamro_kernel_sources(vfs
  dcache.cpp
  fcntl.cpp
  fd.cpp
  file_table.cpp
  inode.cpp
  iobuf.cpp
  locks.cpp
  namei.cpp
  open.cpp
  standins.cpp
  super.cpp)
