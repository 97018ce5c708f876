# kernel/pccard: PC Card services and the i82365 socket driver.
set(pccard_sources
  bulkmem.cpp
  card_db.cpp
  cis.cpp
  cistpl.cpp
  client.cpp
  cs.cpp
  ds.cpp
  i82365.cpp
  i82365_io.cpp
  i82365_probe.cpp
  ide_cs.cpp
  kcardd.cpp
  pcnet_cs.cpp
  pcnet_hwaddr.cpp
  rsrc_mgr.cpp
  standins.cpp
  window.cpp)
tamro_kernel_sources(pccard ${pccard_sources})
list(TRANSFORM pccard_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/pccard/ OUTPUT_VARIABLE pccard_files)
# Card services run at insertion and configuration, never in a hot path:
# compiled for size, which the test image's tight memory notices.
set_source_files_properties(${pccard_files} ${CMAKE_SOURCE_DIR}/tests/kernel/test_pccard.cpp
                            PROPERTIES TAMRO_EXTRA_FLAGS -Os)
