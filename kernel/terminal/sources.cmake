# kernel/terminal: terminals and the serial console.
tamro_kernel_sources(terminal
  consolemap.cpp
  mem.cpp
  misc.cpp
  n_tty.cpp
  pty.cpp
  random.cpp
  keyboard.cpp
  raw.cpp
  selection.cpp
  tty_io.cpp
  vc_screen.cpp
  vt_console.cpp
  vt_ioctl.cpp
  vt_output.cpp
  vt_screen.cpp
  vt_tty.cpp)
