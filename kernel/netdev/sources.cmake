# kernel/netdev: network device drivers.
tamro_kernel_sources(netdev
  loopback.cpp
  space.cpp)
