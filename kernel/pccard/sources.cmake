# kernel/pccard: pC Card sockets.
tamro_kernel_sources(pccard
  standins.cpp)
