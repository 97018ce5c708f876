# Tasks on the real switch: the test image's suites sleep with nothing
# else runnable, and the idle task then waits in standby instead of
# spinning. (kernel_test_image judges the suites themselves.)
tamro_boot_test(tasks_idle_enters_standby
  EXPECT "^[0-9]+ passed, [0-9]+ failed$"
         "^tamro-emu: standby entries +[1-9][0-9]*$"
  ARGS --stats --max-seconds 120 ${TAMRO_KERNEL_TEST_IMAGE} root=/dev/hda1)
