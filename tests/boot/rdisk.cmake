# RAM disks loaded at boot from the IDE disk of make_rdisk_disk.py (made
# fresh for each run). The load reads only from a floppy's root (major 2):
# the test image's floppy (tests/kernel/floppy.h) passes unit N on to hdaN,
# and with such a root the test image boots as the product does. With
# "load_ramdisk=1" it finds the image at "ramdisk_start=" on the "root="
# unit, copies a plain ext2 image or inflates a gzip one into /dev/ram0,
# and mounts the RAM disk as its root; rd_root_check, the init there,
# reports the root's device and marker on the serial line and writes a
# file on it. Bad images leave the root where it was, with their message;
# the product image never loads from its IDE root. (The boot line holds 80
# characters: the words are kept short, prompt_ramdisk=0 is there for want
# of a key at the prompt, and the images' /sbin/init is rd_root_check.)
# The disk is made once, with a copy for the test image's run below.
set(rdisk_image ${CMAKE_CURRENT_BINARY_DIR}/rdisk.img)
set(rdisk_ktest_image ${CMAKE_CURRENT_BINARY_DIR}/rdisk_ktest.img)
add_test(NAME rdisk_image
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_rdisk_disk.py ${rdisk_image}
                 --copy ${rdisk_ktest_image} ${CMAKE_BINARY_DIR}/userland/rd_root_check)
set_tests_properties(rdisk_image PROPERTIES FIXTURES_SETUP "rdisk_image;rdisk_ktest_image" LABELS boot)

function(rdisk_boot name)
  cmake_parse_arguments(R "PRODUCT" "STATUS;SETUP" "EXPECT;ABSENT;WORDS" ${ARGN})
  set(kernel ${TAMRO_KERNEL_TEST_IMAGE})
  if(R_PRODUCT)
    set(kernel ${TAMRO_KERNEL_IMAGE})
  endif()
  # --snapshot: each boot sees the disk as made (what one writes, say a
  # root mounted read-write, never reaches the next) and they run at once
  tamro_boot_test(${name} STATUS ${R_STATUS} EXPECT ${R_EXPECT} ABSENT "Oops" "^ktest:" ${R_ABSENT}
    ARGS --mem 24 --max-seconds 60 --exit-on-panic --snapshot --disk ${rdisk_image} ${kernel} ${R_WORDS})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED rdisk_image)
endfunction()

function(rd_root_says out marker)
  set(${out} "^rd_root_check: stat /: 0, device 01:00$" "^rd_root_check: marker: ${marker}$"
             "^rd_root_check: remount 0, wrote 24, read back 24: same$" PARENT_SCOPE)
endfunction()
rd_root_says(from_plain "plain image")
rd_root_says(from_gzip "gzip image")
rdisk_boot(rdisk_load_plain_image STATUS 0
  EXPECT "^RAMDISK driver initialized: 16 RAM disks of 3072K size 1024 blocksize$"
         "^RAMDISK: ext2 filesystem found at block 0$"
         "^RAMDISK: Loading 2048 blocks \\[1 disk\\] into ram disk\\.\\.\\. \\|./.-.\\\\.\\|.*done\\.$"
         "^VFS: Mounted root \\(ext2 filesystem\\) readonly\\.$" ${from_plain}
  WORDS root=201 load_ramdisk=1 ramdisk_size=3072 prompt_ramdisk=0)
rdisk_boot(rdisk_load_gzip_image STATUS 0
  EXPECT "^RAMDISK: Compressed image found at block 8$"
         "^VFS: Mounted root \\(ext2 filesystem\\) readonly\\.$" ${from_gzip}
  ABSENT "error"
  WORDS root=202 ramdisk_start=8 load_ramdisk=1 prompt_ramdisk=0)
# load_ramdisk=4 keeps only the low two bits: no load, the floppy's own root.
rdisk_boot(rdisk_load_ramdisk_4_is_off STATUS 0
  EXPECT "^rd_root_check: stat /: 0, device 02:01$" "^rd_root_check: marker: plain image$"
  ABSENT "RAMDISK: ext2"
  WORDS root=201 load_ramdisk=4 init=/bin/rd_root_check)
# A root on another major never loads: the product image's IDE root stays.
rdisk_boot(rdisk_ide_root_never_loads PRODUCT STATUS 0
  EXPECT "^rd_root_check: stat /: 0, device 03:01$" "^rd_root_check: marker: plain image$"
  ABSENT "RAMDISK: ext2" "RAMDISK: Loading"
  WORDS root=/dev/hda1 load_ramdisk=1 init=/bin/rd_root_check)
# A damaged CRC: the message, and the root stays floppy 3, which is no volume.
rdisk_boot(rdisk_bad_gzip_image_refused STATUS 6
  EXPECT "^RAMDISK: Compressed image found at block 0$" "crc error"
         "^Kernel panic: VFS: Unable to mount root fs on 02:03$"
  WORDS root=203 load_ramdisk=1 prompt_ramdisk=0)
# A block size of 3000 reverts to 1024.
rdisk_boot(rdisk_no_image_found STATUS 6
  EXPECT "^RAMDISK: wrong blocksize 3000, reverting to defaults$"
         "^RAMDISK: Couldn't find valid RAM disk image starting at 0\\.$"
         "^Kernel panic: VFS: Unable to mount root fs on 02:02$"
  WORDS root=202 load_ramdisk=1 ramdisk_blocksize=3000 prompt_ramdisk=0)
# Too big for a 1024 KB RAM disk: refused before a block is copied, and the
# boot goes on from the floppy itself.
rdisk_boot(rdisk_image_too_big STATUS 0
  EXPECT "^RAMDISK driver initialized: 16 RAM disks of 1024K size 1024 blocksize$"
         "^RAMDISK: image too big! \\(2048/1024 blocks\\)$" "^rd_root_check: stat /: 0, device 02:01$"
  ABSENT "RAMDISK: Loading"
  WORDS root=201 load_ramdisk=1 ramdisk=1024 prompt_ramdisk=0)

# The test image on its own copy of the disk with "ktest=rdisk_"
# (tests/kernel/test_rdisk.cpp): t_ramdisk writes the 1 MB volume of
# hda4's fs.img onto /dev/ram1 and works on it, t_loop mounts the volume
# inside hda4's xor.img through /dev/loop0 with the XOR transfer at offset
# 4096, and the inflater's and /dev/ram0's figures; check_rdisk.py then
# gives the volumes to e2fsck -fn and debugfs. The run has 20 MB: t_ramdisk
# squeezes memory down to 400 KB free beside 2.5 MB of protected RAM-disk
# blocks, which at 16 MB left the test image's kernel only ~100 KB before
# the out-of-memory killer took the squeezer.
tamro_boot_test(rdisk_ktests CLOSING
  EXPECT "^ktest: rdisk_mount_data ok$" "^ktest: rdisk_ramdisk_user ok$"
         "^ktest: rdisk_blocks_stay_protected_until_the_flush ok$" "^ktest: rdisk_loop_user ok$"
         "^speed: inflating a 1 MB ext2 image" "^ktest: rdisk_speed_inflate ok$"
         "^speed: 64 KB read from /dev/ram0" "^ktest: rdisk_speed_ram_read ok$"
         "^ktest: rdisk_file_system_past_memory_ends_with_an_error ok$" "^ktest: rdisk_unmount_data ok$"
         "^ktest: rdisk_writing_past_memory_fails_with_enomem ok$"
  ABSENT "Oops" "EXT2-fs error" "I/O error" "transfer error"
  ARGS --max-seconds 600 --mem 20 --disk ${rdisk_ktest_image} ${TAMRO_KERNEL_TEST_IMAGE} ktest=rdisk_ ramdisk_size=2048)
set_tests_properties(rdisk_ktests PROPERTIES FIXTURES_REQUIRED rdisk_ktest_image FIXTURES_SETUP rdisk_ktest_run)
add_test(NAME rdisk_volumes_checked_by_e2fsck
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_rdisk.py ${rdisk_ktest_image}
                 ${CMAKE_CURRENT_BINARY_DIR}/rdisk_dump)
set_tests_properties(rdisk_volumes_checked_by_e2fsck PROPERTIES FIXTURES_REQUIRED rdisk_ktest_run LABELS boot)

# max_loop= outside 1-255 gives the default of 8 units with the warning;
# a value inside is taken (the boot then stops for want of a root).
foreach(n 0 256)
  tamro_boot_test(rdisk_max_loop_${n}_warns STATUS 6
    EXPECT "^loop: invalid max_loop \\(must be between 1 and 255\\), using default \\(8\\)$"
           "^loop: enabling 8 loop devices$"
    ARGS --max-seconds 30 --exit-on-panic ${TAMRO_KERNEL_IMAGE} max_loop=${n})
endforeach()
tamro_boot_test(rdisk_max_loop_taken STATUS 6
  EXPECT "^loop: registered device at major 7$" "^loop: enabling 16 loop devices$"
  ABSENT "invalid max_loop"
  ARGS --max-seconds 30 --exit-on-panic ${TAMRO_KERNEL_IMAGE} max_loop=0x10)
