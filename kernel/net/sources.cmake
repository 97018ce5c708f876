# kernel/net: networking.
tamro_kernel_sources(net
  standins.cpp)
