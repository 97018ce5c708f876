# kernel/filesystems: the file systems.
tamro_kernel_sources(filesystems
  standins.cpp)
