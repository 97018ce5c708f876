# The init thread after the start-up (test image, "ktest=none": no suites,
# the programs in /bin of the test root): no console device answers yet, so
# the console open warns; then "init=" is executed, else the fixed paths.
tamro_boot_test(boot_init_runs_the_named_program STATUS 0
  EXPECT "^Warning: unable to open an initial console\\.$"
         "^Power down\\.$"
  ABSENT "Kernel panic" "Oops" "ktest:"
  ARGS --max-seconds 60 ${TAMRO_KERNEL_TEST_IMAGE} ktest=none init=/bin/poweroff)

# With /bin empty the fixed paths (/bin/sh among them) find nothing either.
tamro_boot_test(boot_init_none_found STATUS 3
  EXPECT "^Warning: unable to open an initial console\\.$"
         "^Kernel panic: No init found\\.  Try passing init= option to kernel\\.$"
  ABSENT "Power down" "Oops" "ktest:"
  ARGS --max-seconds 60 ${TAMRO_KERNEL_TEST_IMAGE} ktest=none ktest_bin=empty init=/bin/absent)

# An init that ends: nobody is left to take the orphans.
tamro_boot_test(boot_init_exits STATUS 3
  EXPECT "^Kernel panic: Attempted to kill init!$"
  ABSENT "Oops" "ktest:"
  ARGS --max-seconds 60 ${TAMRO_KERNEL_TEST_IMAGE} ktest=none init=/bin/true)
