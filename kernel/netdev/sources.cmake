# kernel/netdev: network device drivers.
tamro_kernel_sources(netdev
  8390.cpp
  loopback.cpp
  space.cpp)
