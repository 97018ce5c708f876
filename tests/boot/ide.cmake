# The emulator's IDE disk: the product image's probe and partition lines,
# and the IDE cases of the test image (tests/kernel/test_ide.cpp) run with
# a disk attached, by LBA with injected faults and by CHS on a drive
# without LBA, each image checked afterwards for exactly what was written.
# Each image is made fresh from tests/boot/ide_disk.sfdisk before its run.
set(ide_make ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/kernel/make_memdisk.py)
set(ide_layout ${CMAKE_CURRENT_SOURCE_DIR}/ide_disk.sfdisk)
set(ide_check ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_ide_image.py)
# Faults on sectors of hda6 (start 10224): uncorrectable, ID not found, busy.
set(ide_faults unc:10324,idnf:10424,busy:10524)

foreach(kind boot lba chs)
  set(img_${kind} ${CMAKE_CURRENT_BINARY_DIR}/ide_${kind}.img)
  add_test(NAME ide_${kind}_image COMMAND ${ide_make} ${img_${kind}} ${ide_layout} 16128)
  set_tests_properties(ide_${kind}_image PROPERTIES FIXTURES_SETUP ide_${kind}_image LABELS boot)
endforeach()

tamro_boot_test(ide_probe_lines STATUS 3
  EXPECT "^Uniform Multi-Platform E-IDE driver Revision: 6\\.30$"
         "^ide: Assuming 50MHz system bus speed for PIO modes. override with idebus=xx$"
         "^hda: TAMRO EMULATED DISK, ATA DISK drive$"
         "^ide0 at 0x1f0-0x1f7,0x3f6 on irq 54$"
         "^hda: TAMRO EMULATED DISK, 7MB w/32kB Cache, CHS=16/16/63$"
         "^Partition check:$"
         "^ hda: hda1 hda2 < hda5 hda6 >$"
         "^Kernel panic: I have no root and I want to scream$"
  ABSENT "hdb" "Oops" "unexpected interrupt" "lost interrupt" "IRQ probe failed"
  ARGS --max-seconds 10 --snapshot --disk ${img_boot} ${TAMRO_KERNEL_IMAGE})
set_tests_properties(ide_probe_lines PROPERTIES FIXTURES_REQUIRED ide_boot_image)

# Without a disk the port floats: no drive, no interface line.
tamro_boot_test(ide_no_disk STATUS 3
  EXPECT "^Uniform Multi-Platform E-IDE driver Revision: 6\\.30$" "^Kernel panic: I have no root and I want to scream$"
  ABSENT "^hd" "^ide0" "^ide1" "Partition check"
  ARGS --max-seconds 10 ${TAMRO_KERNEL_IMAGE})

set(ide_expect)
foreach(c ide_probe_and_partitions ide_read_write_through_nodes ide_multiple_mode_interrupts ide_injected_errors
          ide_busy_drive_times_out ide_speed_sequential_read ide_block_ioctls
          ide_drive_ioctls_from_user ide_interface_registration ide_proc_files_follow_the_subdriver)
  list(APPEND ide_expect "^ktest: ${c} ok$")
endforeach()
tamro_boot_test(ide_ktests_lba CLOSING
  EXPECT ${ide_expect}
  ABSENT "Oops" "lost interrupt" "unexpected interrupt"
  ARGS --max-seconds 200 --disk ${img_lba} --disk-fault ${ide_faults} ${TAMRO_KERNEL_TEST_IMAGE} ktest=ide_)
tamro_boot_test(ide_ktests_chs CLOSING
  EXPECT ${ide_expect}
  ABSENT "Oops" "lost interrupt" "unexpected interrupt"
  ARGS --max-seconds 200 --disk ${img_chs} --disk-no-lba --disk-fault ${ide_faults} ${TAMRO_KERNEL_TEST_IMAGE}
       ktest=ide_ ide_chs)
set_tests_properties(ide_ktests_lba PROPERTIES FIXTURES_REQUIRED ide_lba_image FIXTURES_SETUP ide_lba_run)
set_tests_properties(ide_ktests_chs PROPERTIES FIXTURES_REQUIRED ide_chs_image FIXTURES_SETUP ide_chs_run)
foreach(kind lba chs)
  add_test(NAME ide_${kind}_image_written COMMAND ${ide_check} ${img_${kind}})
  set_tests_properties(ide_${kind}_image_written PROPERTIES FIXTURES_REQUIRED ide_${kind}_run LABELS boot)
endforeach()

# Boot options: each echoed with its verdict; refused ones change nothing,
# and interface 1, told not to probe, prints nothing.
tamro_boot_test(ide_boot_options STATUS 3
  EXPECT "^ide_setup: idebus=19 -- BAD BUS SPEED! Expected value from 20 to 66$"
         "^ide_setup: ide0=0X1F0 -- BAD OPTION$"
         "^ide_setup: ide2=four-- NOT SUPPORTED ON ide2$"
         "^ide_setup: ide1=noprobe$"
         "^ide_setup: hdb=noprobe$"
         "^ide_setup: hda=bogus -- BAD OPTION$"
         "^ide: Assuming 50MHz system bus speed for PIO modes. override with idebus=xx$"
         "^ide0 at 0x1f0-0x1f7,0x3f6 on irq 54$"
         "^ hda: hda1 hda2 < hda5 hda6 >$"
  ABSENT "^ide1" "^hdb"
  ARGS --max-seconds 10 --snapshot --disk ${img_boot} ${TAMRO_KERNEL_IMAGE}
       idebus=19 ide0=0X1F0 ide2=four ide1=noprobe hdb=noprobe hda=bogus)
set_tests_properties(ide_boot_options PROPERTIES FIXTURES_REQUIRED ide_boot_image)

# /proc/ide from a program (t_proc) on the IDE disk: the listing, the texts
# and modes of interface and drive files, the settings and config writes
# with bad input refused. The disk is only read.
tamro_boot_test(ide_proc_files CLOSING
  EXPECT "^proc_ide_write_settings\\(\\): parse error$"
         "^parse error$" "^proc_ide: error: bad data, 2/4/8 digits required: 'R1f6:a'$"
         "^parse error$" "^proc_ide: error: not a PCI device: 'P1f6:0a'$"
         "^t_proc: /proc/ide on the IDE disk$" "^ktest: t_proc ok$"
  ABSENT "Oops" "lost interrupt" "unexpected interrupt"
  ARGS --max-seconds 100 --snapshot --disk ${img_boot} ${TAMRO_KERNEL_TEST_IMAGE} ktest=user_programs uprog=t_proc)
set_tests_properties(ide_proc_files PROPERTIES FIXTURES_REQUIRED ide_boot_image)
