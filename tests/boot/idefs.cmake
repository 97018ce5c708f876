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
