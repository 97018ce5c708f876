# kernel/display: the frame-buffer layer, its console and drawing, the LCD
# driver, the dummy console and the fonts.
tamro_kernel_sources(display
  dummycon.cpp
  fbcon.cpp
  fbcon_cfb16.cpp
  fbmem.cpp
  fonts.cpp
  sfb.cpp)
