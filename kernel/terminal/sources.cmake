# kernel/terminal: terminals and the serial console.
tamro_kernel_sources(terminal
  mem.cpp
  misc.cpp
  n_tty.cpp
  pty.cpp
  random.cpp
  raw.cpp
  standins.cpp
  tty_io.cpp)
