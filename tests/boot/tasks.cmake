# Tasks on the real switch: the test image's suites sleep with nothing
# else runnable, and the idle task then waits in standby instead of
# spinning. (kernel_test_image judges the suites themselves; this reads the
# emulator's figures at the end of the same run.)
add_test(NAME tasks_idle_enters_standby
         COMMAND ${Python3_EXECUTABLE} ${BOOT_CHECK} --judge-log ${ktest_log}
                 --expect "^[0-9]+ passed, [0-9]+ failed$"
                 --expect "^tamro-emu: standby entries +[1-9][0-9]*$")
set_tests_properties(tasks_idle_enters_standby PROPERTIES FIXTURES_REQUIRED kernel_test_image_log LABELS boot)
