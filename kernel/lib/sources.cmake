# kernel/lib: copy, checksum, string, formatting and 64-bit arithmetic routines.
tamro_kernel_sources(lib
  checksum.cpp
  checksum_user.cpp
  ctype.cpp
  div64.cpp
  memcpy.S
  memset.S
  string.cpp
  uaccess.S
  vsprintf.cpp)
