# FAT on the IDE disk: a disk made fresh for each run by make_fat_disk.py
# (FAT12, FAT16 and FAT32 by mkfs.fat with files put there by mtools, and
# five damaged FAT12 volumes), the test image's fat_ cases
# (tests/kernel/test_fat.cpp: mount options, the damaged volumes, t_fat's
# read-back and workload, the 256 KB read figure); after the power-off
# check_fat_disk.py gives each good volume to fsck.fat -n (clean) and reads
# it with mdir and mtype (exactly what t_fat left).
set(fat_image ${CMAKE_CURRENT_BINARY_DIR}/fat_disk.img)
add_test(NAME fat_disk_image
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_fat_disk.py ${fat_image})
set_tests_properties(fat_disk_image PROPERTIES FIXTURES_SETUP fat_disk_image LABELS boot)

tamro_boot_test(fat_ktests CLOSING
  EXPECT "^ktest: fat_mount_options ok$" "^ktest: fat_fsinfo_signature ok$" "^ktest: fat_mount_volumes ok$" "^ktest: fat_bad_volumes ok$"
         "^t_fat: /f12: 512-byte clusters" "^t_fat: /f16: 2048-byte clusters" "^t_fat: /f32: 512-byte clusters"
         "^ktest: fat_user_workload ok$" "^speed: 256 KB of a FAT16 file from the page cache"
         "^ktest: fat_speed_256k_read ok$" "^ktest: fat_unmount_volumes ok$"
  ABSENT "Oops" "lost interrupt" "unexpected interrupt" "FAT cache corruption" "badly computed"
  ARGS --max-seconds 600 --mem 16 --disk ${fat_image} ${TAMRO_KERNEL_TEST_IMAGE} ktest=fat_)
set_tests_properties(fat_ktests PROPERTIES FIXTURES_REQUIRED fat_disk_image FIXTURES_SETUP fat_run)

add_test(NAME fat_volumes_checked_by_fsck
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_fat_disk.py ${fat_image}
                 ${CMAKE_CURRENT_BINARY_DIR}/fat_dump)
set_tests_properties(fat_volumes_checked_by_fsck PROPERTIES FIXTURES_REQUIRED fat_run LABELS boot)
