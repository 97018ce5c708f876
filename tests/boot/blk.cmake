# The memory disk of the test image (tests/kernel/memdisk.h), judged from
# the one run's log: the partition check's lines, and the partitions the
# kernel read against what sfdisk says of the image it made. (This file is
# read before startup.cmake, which makes that run.)
set(blk_ktest_log ${CMAKE_CURRENT_BINARY_DIR}/kernel_test_image.log)
add_test(NAME blk_partition_check_lines
         COMMAND ${Python3_EXECUTABLE} ${BOOT_CHECK} --judge-log ${blk_ktest_log}
                 --expect "^Partition check:$" --expect "^ tmda: tmda1 tmda2 < tmda5 tmda6 tmda7 >$")
add_test(NAME blk_partitions_match_sfdisk
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_partitions.py ${MEMDISK_IMAGE} ${blk_ktest_log})
set_tests_properties(blk_partition_check_lines blk_partitions_match_sfdisk
                     PROPERTIES FIXTURES_REQUIRED kernel_test_image_log LABELS boot)
