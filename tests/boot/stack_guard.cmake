# The kernel stack guard: the test image running only the case that
# recurses past the bottom of its kernel stack; the switch away from it
# stops the machine with the task named, before any other case runs.
tamro_boot_test(boot_stack_guard_overrun_panics STATUS 3
  EXPECT "^stack guard: overwritten by a recursion [0-9]+ frames deep$"
         "^Kernel panic: Kernel stack overflow: .* \\(pid [0-9]+\\) ran past the bottom of its kernel stack$"
  ABSENT "passed, " "went on over a broken guard"
  ARGS --max-seconds 30 ${TAMRO_KERNEL_TEST_IMAGE} ktest=sched_stack_guard_overrun stack_guard_test)
