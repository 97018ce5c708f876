# kernel/netdev: network device drivers.
tamro_kernel_sources(netdev
  8390.cpp
  loopback.cpp
  ppp_async.cpp
  ppp_generic.cpp
  slhc.cpp
  space.cpp)
