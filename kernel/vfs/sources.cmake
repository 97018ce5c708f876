# kernel/vfs: the file-system switch (names, inodes, files and descriptors,
# file status, locks, pipes, select and poll, directory reading, program
# execution). The "#!" format registers before ELF, so ELF is tried first.
tamro_kernel_sources(vfs
  bad_inode.cpp
  binfmt_script.cpp
  binfmt_elf.cpp
  bdflush.cpp
  block_dev.cpp
  buffer.cpp
  buffer_lists.cpp
  dcache.cpp
  devices.cpp
  elf_core.cpp
  exec.cpp
  fasync.cpp
  fcntl.cpp
  fd.cpp
  file_table.cpp
  inode.cpp
  ioctl.cpp
  iobuf.cpp
  locks.cpp
  mount.cpp
  namei.cpp
  open.cpp
  partitions.cpp
  pipe.cpp
  read_write.cpp
  readdir.cpp
  select.cpp
  stat.cpp
  super.cpp)
