# kernel/board: the VR41xx board, its interrupt unit, clock, power, firmware
# hand-over and set-up.
tamro_kernel_sources(board
  irq.cpp
  irq_entry.S
  ide_hooks.cpp
  power.cpp
  prom.cpp
  rtc.cpp
  serial.cpp
  serial_speed.cpp
  setup.cpp
  standins.cpp
  time.cpp
  vrbuttons.cpp)
