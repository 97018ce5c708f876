# The kernel stack guard: the test image running only the case that
# recurses past the bottom of its kernel stack; the switch away from it
# stops the machine with the task named, before any other case runs.
tamro_boot_test(boot_stack_guard_overrun_panics STATUS 3
  EXPECT "^stack guard: overwritten by a recursion [0-9]+ frames deep$"
         "^Kernel panic: Kernel stack overflow: .* \\(pid [0-9]+\\) ran past the bottom of its kernel stack$"
  ABSENT "passed, " "went on over a broken guard"
  ARGS --max-seconds 30 ${TAMRO_KERNEL_TEST_IMAGE} ktest=sched_stack_guard_overrun stack_guard_test)

# The deepest kernel stack of the whole test image (boot word "ktest_stack":
# every stack painted and measured, the run otherwise kernel_test_image_run's
# on another memory size, 24 MB): the in-kernel case and the reaped task
# (user programs and the cases' threads) that went deepest, each with what
# stayed untouched above the guard.
set(stack_log ${CMAKE_CURRENT_BINARY_DIR}/kernel_stack_depths.log)
tamro_boot_test(kernel_stack_depths STATUS 0 LOG ${stack_log}
  EXPECT "^stack: deepest in-kernel case [a-z0-9_]+: [0-9]+ bytes of the kernel stack, [0-9]+ never touched above the guard$"
         "^stack: deepest task reaped .* \\(pid [0-9]+\\): [0-9]+ bytes of the kernel stack, [0-9]+ never touched above the guard$"
         "^[0-9]+ passed, 0 failed$"
  ABSENT "Kernel panic" "Oops" "ran past the bottom"
  ARGS --mem 24 --max-seconds 120 --rtc-time 1234567890 --serial none ${TAMRO_KERNEL_TEST_IMAGE} root=/dev/hda1
       single foo=bar ktest_stack)
set_tests_properties(kernel_stack_depths PROPERTIES FIXTURES_SETUP kernel_stack_log)

# Power-off ends the run: the test image powers off after its suites (the
# same run, on 24 MB; its status 0 kernel_stack_depths checks).
add_test(NAME board_power_off
         COMMAND ${Python3_EXECUTABLE} ${BOOT_CHECK} --judge-log ${stack_log}
                 --expect "^[0-9]+ passed, [0-9]+ failed$" --expect "^tamro-emu: powered off$"
                 --absent "try deadman reset")
set_tests_properties(board_power_off PROPERTIES FIXTURES_REQUIRED kernel_stack_log LABELS boot)
