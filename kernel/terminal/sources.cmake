# kernel/terminal: terminals and the serial console.
tamro_kernel_sources(terminal
  mem.cpp
  misc.cpp
  random.cpp
  standins.cpp)
