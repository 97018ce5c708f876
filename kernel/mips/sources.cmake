# kernel/mips: processor entry, exception vectors, start-up, caches and TLB,
# traps, the system-call table, task switch.
# asm-offsets.cpp is compiled to assembly only (kernel/CMakeLists.txt).
tamro_kernel_sources(mips
  bootline.cpp
  cache.cpp
  cpuinfo.cpp
  delay.cpp
  entry.S
  extable.cpp
  fault.cpp
  fpsim.cpp
  head.S
  init_task.cpp
  process.cpp
  scall.S
  semaphore.cpp
  setup.cpp
  signal.cpp
  standins.cpp
  start.cpp
  switch.S
  syscall_table.cpp
  syscalls.cpp
  tlb.cpp
  tlbex.S
  trap_handlers.cpp
  traps.cpp
  unaligned.cpp
  vectors.S)
