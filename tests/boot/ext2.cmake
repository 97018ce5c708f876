# The ext2 volumes the test image wrote (tests/kernel/test_ext2.cpp and
# t_ext2), brought out through its log: e2fsck -fn must find them clean and
# debugfs must read back what the kernel was asked to write. (Read before
# startup.cmake, which makes that run.)
foreach(tag full 1k 4k)
  add_test(NAME ext2_volume_${tag}_checked_by_e2fsck
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_ext2_dump.py
                   ${CMAKE_CURRENT_BINARY_DIR}/kernel_test_image.log ${tag} ${CMAKE_CURRENT_BINARY_DIR}/ext2_dump)
  set_tests_properties(ext2_volume_${tag}_checked_by_e2fsck PROPERTIES FIXTURES_REQUIRED kernel_test_image_log
                       LABELS boot)
endforeach()
