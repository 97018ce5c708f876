# kernel/terminal: terminals and the serial console.
tamro_kernel_sources(terminal
  standins.cpp)
