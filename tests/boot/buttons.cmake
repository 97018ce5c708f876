# The power switch, pressed 3 emulated seconds in, on the test image running
# only the cases that wait for it. With the button device closed the press
# halts the machine (HIBERNATE: status 0) before the case ends; with it open
# the press is read as an event and the run goes on to its own power-off.
tamro_boot_test(buttons_power_switch_halts_when_closed STATUS 0
  ABSENT "passed, " "still running" "Kernel panic" "Oops"
  ARGS --max-seconds 30 --press-power-at 7 ${TAMRO_KERNEL_TEST_IMAGE} ktest=vrbuttons_press_halts
       power_switch_test=closed)

tamro_boot_test(buttons_power_switch_read_when_open STATUS 0
  EXPECT "^ktest: vrbuttons_press_read_when_open ok$" "^1 passed, 0 failed$"
  ABSENT "Kernel panic" "Oops"
  ARGS --max-seconds 30 --press-power-at 7 ${TAMRO_KERNEL_TEST_IMAGE} ktest=vrbuttons_press_read
       power_switch_test=open)

# Without a press the closed case waits its time out and fails: the halt
# above is the switch's.
tamro_boot_test(buttons_no_press_no_halt STATUS 0
  EXPECT "^vrbuttons: still running after the press$" "^0 passed, 1 failed$"
  ARGS --max-seconds 30 ${TAMRO_KERNEL_TEST_IMAGE} ktest=vrbuttons_press_halts power_switch_test=closed)

# A button on GPIO pin 3 (the test gives it a key code): a clean press and
# one that bounces, each read as a press and a release.
tamro_boot_test(buttons_gpio_press_and_bounce STATUS 0
  EXPECT "^ktest: vrbuttons_scripted_gpio_button ok$" "^1 passed, 0 failed$"
  ABSENT "Kernel panic" "Oops"
  ARGS --max-seconds 30 --press-button 3,6,0.5 --press-button 3,8,0.005 ${TAMRO_KERNEL_TEST_IMAGE}
       ktest=vrbuttons_scripted button_test)
