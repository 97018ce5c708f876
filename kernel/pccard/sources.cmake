# kernel/pccard: PC Card services and the i82365 socket driver.
tamro_kernel_sources(pccard
  cis.cpp
  cistpl.cpp
  client.cpp
  cs.cpp
  i82365.cpp
  i82365_io.cpp
  i82365_probe.cpp
  rsrc_mgr.cpp
  standins.cpp
  window.cpp)
