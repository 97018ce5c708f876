# The keyboard unit: the test image's keyboard cases (tests/kernel/test_kiu.cpp)
# with keys of the matrix pressed by the emulator (--press-key LINE,SENSE,S,HOLD;
# key 8 * LINE + SENSE): their events, order and repeat timings, a press and
# release lost while the interrupt is held off, and the cost of one event.
tamro_boot_test(kiu_scripted_keys STATUS 0
  EXPECT "^kiu: one key event from the scan interrupt to handle_scancode: [0-9]+ instructions$"
         "^ktest: kiu_scripted_keys ok$" "^3 passed, 0 failed$"
  ABSENT "Kernel panic" "Oops"
  ARGS --max-seconds 30
       --press-key 2,1,7,0.5
       --press-key 0,3,8,0.6 --press-key 1,4,8,0.3
       --press-key 5,0,9,0.8 --press-key 5,1,9.1,0.9
       --press-key 6,2,10.5,0.2
       --press-key 6,3,11,0.05 --press-key 6,3,11.2,0.05 --press-key 6,3,11.4,0.05
       ${TAMRO_KERNEL_TEST_IMAGE} ktest=kiu_ kiu_test)
