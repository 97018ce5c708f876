# kernel/inet: IPv4.
tamro_kernel_sources(inet
  devinet.cpp
  utils.cpp)
