# kernel/ide: the IDE driver.
tamro_kernel_sources(ide
  ide.cpp
  ide-disk.cpp
  ide-geometry.cpp
  ide-ops.cpp
  ide-probe.cpp
  ide-proc.cpp
  ide-register.cpp
  ide-rules.cpp
  ide-settings.cpp
  ide-setup.cpp)
