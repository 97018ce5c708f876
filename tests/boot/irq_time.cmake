# The interrupt unit and the 10 ms tick on the product image: the delay loop
# is calibrated against the tick, so the line only appears when ticks
# arrive with interrupts enabled after boot. (The tick rate itself, against
# the elapsed-time counter, is measured by the kernel test image.)
tamro_boot_test(boot_calibrates_delay_loop STATUS 3
  EXPECT "^Tamro version "
         "^Calibrating delay loop\\.\\.\\. [1-9][0-9]*\\.[0-9][0-9] BogoMIPS$"
         "^POSIX conformance"
  ABSENT "Oops" "Unable to handle"
  ARGS --max-seconds 10 ${TAMRO_KERNEL_IMAGE})

