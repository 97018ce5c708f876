# The power switch with the button device closed writes the dirty buffers
# back before it halts: the test image's case vrbuttons_press_writes_back
# mounts a fresh ext2 volume on the IDE disk, writes a file and waits; the
# press at 7 s halts the machine (status 0) before the case ends, and the
# file must then be in the image (debugfs), the volume clean (e2fsck -fn).
find_program(TAMRO_MKE2FS mke2fs PATHS /sbin /usr/sbin REQUIRED)
set(sync_img ${CMAKE_CURRENT_BINARY_DIR}/power_sync.img)
add_test(NAME power_sync_image
         COMMAND sh -c "rm -f '${sync_img}' && truncate -s 4M '${sync_img}' && ${TAMRO_MKE2FS} -q -F -t ext2 -b 1024 -r 1 -O none,filetype,sparse_super -I 128 '${sync_img}'")
set_tests_properties(power_sync_image PROPERTIES FIXTURES_SETUP power_sync_image LABELS boot)
tamro_boot_test(buttons_power_switch_writes_back STATUS 0
  EXPECT "^vrbuttons: ([2-9][0-9]|[1-9][0-9][0-9]+) dirty buffers at the press$"
  ABSENT "passed, " "still running" "Kernel panic" "Oops" "lost interrupt" "EXT2-fs error"
  ARGS --max-seconds 30 --press-power-at 7 --disk ${sync_img} ${TAMRO_KERNEL_TEST_IMAGE}
       ktest=vrbuttons_press_writes power_switch_test=sync)
set_tests_properties(buttons_power_switch_writes_back PROPERTIES FIXTURES_REQUIRED power_sync_image
                     FIXTURES_SETUP power_sync_run)
add_test(NAME buttons_power_switch_image_written
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_sync_image.py ${sync_img})
set_tests_properties(buttons_power_switch_image_written PROPERTIES FIXTURES_REQUIRED power_sync_run LABELS boot)
