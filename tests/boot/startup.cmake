# The start routine on the product image: its messages in order, up to the
# root disk's init, which then waits for children until the time limit.
tamro_boot_test(boot_startup_sequence STATUS 3
  EXPECT "^Tamro version 2\\.3\\.99-pre3 \\("
         "^Console: colour dummy device 80x25$"
         "^Checking for 'wait' instruction\\.\\.\\.  unavailable\\.$"
         "^POSIX conformance"
         "^VFS: Mounted root \\(ext2 filesystem\\) readonly\\.$"
         "^Freeing unused kernel memory: [0-9]+k freed$"
  ABSENT "Oops" "Unable to handle" "Kernel panic" "Exception at"
         "unable to open an initial console"
  ARGS --max-seconds 10 --snapshot --disk ${TAMRO_ROOT_IMAGE} ${TAMRO_KERNEL_IMAGE} root=/dev/hda1 single foo=bar)

# Without the disk, root=/dev/hda1 names a device nobody serves.
tamro_boot_test(boot_root_device_missing STATUS 3
  EXPECT "^VFS: Cannot open root device \"hda1\" or 03:01$"
         "^Please append a correct \"root=\" boot option$"
         "^Kernel panic: VFS: Unable to mount root fs on 03:01$"
  ABSENT "Oops" "Freeing unused kernel memory"
  ARGS --max-seconds 10 ${TAMRO_KERNEL_IMAGE} root=/dev/hda1)

# "mem=" is taken out of the boot words and reported.
tamro_boot_test(boot_mem_limit STATUS 3
  EXPECT "^Command line argument limits memory to 8MB\\.$"
         "^Tamro version "
  ARGS --max-seconds 10 ${TAMRO_KERNEL_IMAGE} mem=8 console=ttyS0)

# A boot line far beyond 80 characters is cut, never a crash.
tamro_boot_test(boot_long_line STATUS 3
  EXPECT "^Kernel panic: I have no root and I want to scream$"
  ABSENT "Oops" "Unable to handle"
  ARGS --max-seconds 10 ${TAMRO_KERNEL_IMAGE}
       aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbb cccccccccccccccccccc dddddddddddddddddddd
       eeeeeeeeeeeeeeeeeeee ffffffffffffffffffff gggggggggggggggggggg x=1 x=2 x=3 x=4 x=5
       x=6 x=7 x=8 x=9 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10)

# The kernel test image: every in-kernel suite, then "N passed, N failed".
# One run, kernel_test_image_run, keeps its log; it fails only when the run
# does not end in a power-off, so that the checks below still say which case
# failed. The clock starts at a known time, which the user program t_rtc
# reads back through /dev/rtc. Nothing is at the far end of the serial
# line, which t_serial uses looped back. The emulator's closing figures
# (--stats) are in the log too.
set(ktest_log ${CMAKE_CURRENT_BINARY_DIR}/kernel_test_image.log)
# It runs in 24 MB: with its memory disk and every program in the test root
# in memory, 16 MB left the page allocator's case no free top-order block,
# t_unix's large send no buffer and later programs no pages to start in.
tamro_boot_test(kernel_test_image_run LOG ${ktest_log}
  ARGS --stats --mem 24 --max-seconds 120 --rtc-time 1234567890 --serial none ${TAMRO_KERNEL_TEST_IMAGE} root=/dev/hda1 single foo=bar)
set_tests_properties(kernel_test_image_run PROPERTIES FIXTURES_SETUP kernel_test_image_log)
add_test(NAME kernel_test_image COMMAND ${Python3_EXECUTABLE} ${BOOT_CHECK} --closing --judge-log ${ktest_log})
set_tests_properties(kernel_test_image PROPERTIES FIXTURES_REQUIRED kernel_test_image_log LABELS boot)

# The in-kernel cases of each source file (ktest.FILE) and each user
# program (user.NAME) are a test of their own, judged from that one run's
# log, so that `ctest -R ktest.irq` picks cases out (the run comes along). The list is
# made at build time from the sources and read by ctest.
set(ktest_cases ${CMAKE_CURRENT_BINARY_DIR}/ktest_cases.cmake)
file(GLOB ktest_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/*.cpp)
file(GLOB ktest_programs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/userland/tests/t_*.c)
add_custom_command(OUTPUT ${ktest_cases}.stamp BYPRODUCTS ${ktest_cases}
  COMMAND ${CMAKE_COMMAND} -DKTEST_DIR=${CMAKE_SOURCE_DIR}/tests/kernel
          -DPROGRAM_DIR=${CMAKE_SOURCE_DIR}/userland/tests
          -DCHECK=${CMAKE_CURRENT_SOURCE_DIR}/ktest_case.sh -DLOG=${ktest_log}
          -DFIXTURE=kernel_test_image_log -DOUT=${ktest_cases}
          -P ${CMAKE_SOURCE_DIR}/cmake/ktest-cases.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${ktest_cases}.stamp
  DEPENDS ${ktest_sources} ${ktest_programs} ${CMAKE_SOURCE_DIR}/cmake/ktest-cases.cmake
  COMMENT "GEN ktest_cases.cmake" VERBATIM)
add_custom_target(ktest_cases ALL DEPENDS ${ktest_cases}.stamp)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/ktest_cases_include.cmake
     "if(EXISTS [==[${ktest_cases}]==])\n  include([==[${ktest_cases}]==])\nendif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/ktest_cases_include.cmake)
