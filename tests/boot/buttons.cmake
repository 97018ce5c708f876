# The power switch (test image, no suites, one program as init). With the
# button device closed a press halts the machine (HIBERNATE: status 0) after
# the buffers are written back; with it open the press is read as an event
# and the program powers off itself.
tamro_boot_test(buttons_power_switch_halts_when_closed STATUS 0
  ABSENT "Power down" "Kernel panic" "Oops"
  ARGS --max-seconds 30 --press-power-at 3 ${TAMRO_KERNEL_TEST_IMAGE} ktest=none init=/bin/buttons_idle)

tamro_boot_test(buttons_power_switch_read_when_open STATUS 0
  EXPECT "^Power down\\.$"
  ABSENT "Kernel panic" "Oops"
  ARGS --max-seconds 30 --press-power-at 3 ${TAMRO_KERNEL_TEST_IMAGE} ktest=none init=/bin/buttons_read)

# Without a press the idle program runs to the limit: the halt above is the switch's.
tamro_boot_test(buttons_no_press_no_halt STATUS 3
  ABSENT "Power down" "Kernel panic" "Oops"
  ARGS --max-seconds 8 ${TAMRO_KERNEL_TEST_IMAGE} ktest=none init=/bin/buttons_idle)
