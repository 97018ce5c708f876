# kernel/terminal: terminals and the serial console.
tamro_kernel_sources(terminal
  consolemap.cpp
  mem.cpp
  misc.cpp
  n_tty.cpp
  pty.cpp
  random.cpp
  raw.cpp
  standins.cpp
  tty_io.cpp
  vt_output.cpp
  vt_screen.cpp)
