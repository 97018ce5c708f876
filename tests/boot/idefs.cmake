# ext2 read and written on the IDE disk: a disk made fresh for each run by
# make_ide_ext2_disk.py (ext2 of 1, 2 and 4 KB blocks on hda1-hda3, a swap
# area on hda4), the test image's idefs_ cases (tests/kernel/test_ide_ext2.cpp)
# running t_ext2 on the three volumes, the 4 MB read benchmark and t_swap on
# hda4 (32 MB of RAM, so that the 4 MB file stays in the page cache); after
# the power-off check_ide_ext2.py gives each volume to e2fsck -fn
# (clean) and debugfs (exactly what t_ext2 left).
set(idefs_image ${CMAKE_CURRENT_BINARY_DIR}/idefs.img)
add_test(NAME idefs_image
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_ide_ext2_disk.py ${idefs_image})
set_tests_properties(idefs_image PROPERTIES FIXTURES_SETUP idefs_image LABELS boot)

tamro_boot_test(idefs_ktests CLOSING
  EXPECT "^ktest: idefs_mount_volumes ok$" "^t_ext2: /d1k: 1024-byte blocks$" "^t_ext2: /d2k: 2048-byte blocks$"
         "^t_ext2: /d4k: 4096-byte blocks$" "^ktest: idefs_user_workload ok$"
         "^speed: creating 1000 files in one ext2 directory on the IDE disk" "^ktest: idefs_speed_creating_1000_files ok$"
         "^speed: 4 MB of an ext2 file on the IDE disk \\(1024-byte blocks\\)" "^ktest: idefs_speed_4mb_read ok$"
         "^Adding Swap: 1016k swap-space" "^t_swap: pages out to swap and back, swapoff brings them home$"
         "^ktest: idefs_swap_partition ok$" "^ktest: idefs_unmount_volumes ok$"
  ABSENT "Oops" "lost interrupt" "unexpected interrupt" "EXT2-fs error" "I/O error"
  ARGS --max-seconds 600 --mem 32 --disk ${idefs_image} ${TAMRO_KERNEL_TEST_IMAGE} ktest=idefs_)
set_tests_properties(idefs_ktests PROPERTIES FIXTURES_REQUIRED idefs_image FIXTURES_SETUP idefs_run)

add_test(NAME idefs_volumes_checked_by_e2fsck
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_ide_ext2.py ${idefs_image}
                 ${CMAKE_CURRENT_BINARY_DIR}/idefs_dump)
set_tests_properties(idefs_volumes_checked_by_e2fsck PROPERTIES FIXTURES_REQUIRED idefs_run LABELS boot)

# The same from the disk itself: the product image with hda1 as its root,
# read-write, and ext2_disk_run as init, which runs t_ext2 on the root (1 KB
# blocks), hda2 and hda3 and t_swap on hda4, unmounts, remounts the root
# read-only and powers off. The programs speak on the serial line (standard
# output; the kernel log goes to a file, judged on its own), and the disk
# is checked as above, hda1 with its root directories.
set(idefs_root_image ${CMAKE_CURRENT_BINARY_DIR}/idefs_root.img)
set(idefs_root_klog ${CMAKE_CURRENT_BINARY_DIR}/idefs_root_klog.txt)
add_test(NAME idefs_root_image
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_ide_ext2_disk.py ${idefs_root_image}
                 ${CMAKE_BINARY_DIR}/userland/ext2_disk_run ${CMAKE_BINARY_DIR}/userland/t_ext2
                 ${CMAKE_BINARY_DIR}/userland/t_swap)
set_tests_properties(idefs_root_image PROPERTIES FIXTURES_SETUP idefs_root_image LABELS boot)
tamro_boot_test(idefs_root_workload STATUS 0
  EXPECT "^ext2_disk_run: /d2k: 0$" "^ext2_disk_run: /d4k: 0$" "^/: 1024-byte blocks$" "^/d2k: 2048-byte blocks$"
         "^/d4k: 4096-byte blocks$" "^ext2_disk_run: t_ext2 passed$"
         "^pages out to swap and back, swapoff brings them home$" "^ext2_disk_run: t_swap passed$"
         "^ext2_disk_run: umount /d2k: 0$" "^ext2_disk_run: umount /d4k: 0$"
         "^ext2_disk_run: remount / read-only: 0$" "^ext2_disk_run: done$"
  ABSENT "FAIL"
  ARGS --max-seconds 300 --klog file:${idefs_root_klog} --disk ${idefs_root_image} ${TAMRO_KERNEL_IMAGE}
       root=/dev/hda1 rw init=/bin/ext2_disk_run)
set_tests_properties(idefs_root_workload PROPERTIES FIXTURES_REQUIRED idefs_root_image FIXTURES_SETUP idefs_root_run)
add_test(NAME idefs_root_kernel_log
         COMMAND ${Python3_EXECUTABLE} ${BOOT_CHECK} --judge-log ${idefs_root_klog}
                 --expect "^ hda: hda1 hda2 hda3 hda4$" --expect "^VFS: Mounted root \\(ext2 filesystem\\)\\.$"
                 --expect "^Adding Swap: 1016k swap-space" --expect "^Power down\\.$"
                 --absent "Oops" --absent "Kernel panic" --absent "EXT2-fs error" --absent "I/O error"
                 --absent "lost interrupt" --absent "unexpected interrupt")
set_tests_properties(idefs_root_kernel_log PROPERTIES FIXTURES_REQUIRED idefs_root_run LABELS boot)
add_test(NAME idefs_root_volumes_checked_by_e2fsck
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_ide_ext2.py ${idefs_root_image}
                 ${CMAKE_CURRENT_BINARY_DIR}/idefs_root_dump --root)
set_tests_properties(idefs_root_volumes_checked_by_e2fsck PROPERTIES FIXTURES_REQUIRED idefs_root_run LABELS boot)
