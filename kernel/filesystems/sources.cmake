# kernel/filesystems: the file systems. ext2 comes first: its initcall
# registers the type before the others' of the same level.
tamro_kernel_sources(filesystems
  ext2/super.cpp
  ext2/alloc.cpp
  ext2/block_path.cpp
  ext2/inode.cpp
  ext2/dir.cpp
  ext2/file.cpp
  fat/arith.cpp
  fat/cvf.cpp
  fat/fatent.cpp
  fat/dir.cpp
  fat/file.cpp
  fat/inode.cpp
  vfat/names.cpp
  vfat/namei.cpp
  nls/nls_base.cpp
  nls/nls_cp437.cpp
  proc/generic.cpp
  proc/inode.cpp
  proc/root.cpp
  proc/proc_misc.cpp
  proc/base.cpp
  proc/array.cpp
  proc/kcore.cpp
  proc/proc_tty.cpp
  standins.cpp)
