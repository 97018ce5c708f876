# kernel/board: the VR41xx board, its interrupt unit, clock, power, firmware
# hand-over and set-up.
tamro_kernel_sources(board
  irq.cpp
  irq_entry.S
  dmasound.cpp
  dmasound_vr41xx.cpp
  firmware.cpp
  ide_hooks.cpp
  kiu.cpp
  power.cpp
  prom.cpp
  rtc.cpp
  serial.cpp
  serial_speed.cpp
  setup.cpp
  soundcore.cpp
  standins.cpp
  tpanel.cpp
  time.cpp
  vrbuttons.cpp)
