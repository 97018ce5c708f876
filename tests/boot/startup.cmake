# The start routine on the product image: its messages in order, up to the
# missing init program (the kernel then halts until the time limit).
tamro_boot_test(boot_startup_sequence STATUS 3
  EXPECT "^Tamro version 2\\.3\\.99-pre3 \\("
         "^Checking for 'wait' instruction\\.\\.\\.  unavailable\\.$"
         "^POSIX conformance"
         "^Freeing unused kernel memory: [0-9]+k freed$"
         "^Warning: unable to open an initial console\\.$"
         "^Kernel panic: No init found\\.  Try passing init= option to kernel\\.$"
  ABSENT "Oops" "Unable to handle"
  ARGS --max-seconds 10 ${TAMRO_KERNEL_IMAGE} root=/dev/hda1 single foo=bar)

# "mem=" is taken out of the boot words and reported.
tamro_boot_test(boot_mem_limit STATUS 3
  EXPECT "^Command line argument limits memory to 8MB\\.$"
         "^Tamro version "
  ARGS --max-seconds 10 ${TAMRO_KERNEL_IMAGE} mem=8 console=ttyS0)

# A boot line far beyond 80 characters is cut, never a crash.
tamro_boot_test(boot_long_line STATUS 3
  EXPECT "^Kernel panic: No init found\\."
  ABSENT "Oops" "Unable to handle"
  ARGS --max-seconds 10 ${TAMRO_KERNEL_IMAGE}
       aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbb cccccccccccccccccccc dddddddddddddddddddd
       eeeeeeeeeeeeeeeeeeee ffffffffffffffffffff gggggggggggggggggggg x=1 x=2 x=3 x=4 x=5
       x=6 x=7 x=8 x=9 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10)

# The kernel test image: every in-kernel suite, then "N passed, N failed".
tamro_boot_test(kernel_test_image CLOSING
  ARGS --max-seconds 120 ${TAMRO_KERNEL_TEST_IMAGE} root=/dev/hda1 single foo=bar)
