# The pooled system-call fuzzer as an outsider runs it: the product image
# with hda1 of make_ide_ext2_disk.py's disk as its ext2 root, read-write,
# and sysfuzz_disk_run as init, which runs "t_sysfuzz pool SEED CASES
# CHILDREN" there (eight children at once, each replaced when it dies),
# reaps the orphans, remounts the root read-only and powers off; then
# e2fsck -fn must find every volume clean. One seed, a few seconds; the
# longer runs take other seeds and counts by hand (docs/tests.md).
set(sysfuzz_root_image ${CMAKE_CURRENT_BINARY_DIR}/sysfuzz_root.img)
set(sysfuzz_root_klog ${CMAKE_CURRENT_BINARY_DIR}/sysfuzz_root_klog.txt)
add_test(NAME sysfuzz_root_image
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_ide_ext2_disk.py ${sysfuzz_root_image}
                 ${CMAKE_BINARY_DIR}/userland/sysfuzz_disk_run ${CMAKE_BINARY_DIR}/userland/t_sysfuzz
                 ${CMAKE_BINARY_DIR}/userland/true)
set_tests_properties(sysfuzz_root_image PROPERTIES FIXTURES_SETUP sysfuzz_root_image LABELS boot)
tamro_boot_test(sysfuzz_root_run STATUS 0
  EXPECT "^sysfuzz_disk_run: mount /proc: 0$" "^pooled: seed 3, 8 children at once, 120 cases each"
         "^sysfuzz_disk_run: t_sysfuzz passed$" "^sysfuzz_disk_run: umount /proc: 0$"
         "^sysfuzz_disk_run: remount / read-only: 0$" "^sysfuzz_disk_run: done$"
  ABSENT "FAIL"
  ARGS --max-seconds 300 --klog file:${sysfuzz_root_klog} --disk ${sysfuzz_root_image} ${TAMRO_KERNEL_IMAGE}
       root=/dev/hda1 rw init=/bin/sysfuzz_disk_run 3 120 8)
set_tests_properties(sysfuzz_root_run PROPERTIES FIXTURES_REQUIRED sysfuzz_root_image FIXTURES_SETUP sysfuzz_root_run)
add_test(NAME sysfuzz_root_kernel_log
         COMMAND ${Python3_EXECUTABLE} ${BOOT_CHECK} --judge-log ${sysfuzz_root_klog}
                 --expect "^VFS: Mounted root \\(ext2 filesystem\\)\\.$" --expect "^Power down\\.$"
                 --absent "Oops" --absent "Kernel panic" --absent "EXT2-fs error" --absent "I/O error"
                 --absent "kmalloc: Size")
set_tests_properties(sysfuzz_root_kernel_log PROPERTIES FIXTURES_REQUIRED sysfuzz_root_run LABELS boot)
add_test(NAME sysfuzz_root_volumes_checked_by_e2fsck
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_ide_ext2.py ${sysfuzz_root_image}
                 ${CMAKE_CURRENT_BINARY_DIR}/sysfuzz_root_dump --fsck-only)
set_tests_properties(sysfuzz_root_volumes_checked_by_e2fsck PROPERTIES FIXTURES_REQUIRED sysfuzz_root_run LABELS boot)
