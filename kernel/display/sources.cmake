# kernel/display: drawing drivers for the virtual consoles and their fonts.
tamro_kernel_sources(display
  dummycon.cpp
  fonts.cpp)
