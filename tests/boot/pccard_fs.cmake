# File systems on an ATA card: the disk of make_card_disk.py (ext2 with a
# 4 MB file, FAT16 with a long name) on the board's IDE port as hda and a
# copy on a card in slot 0 as hdc, the test image's cardfs_ cases
# (tests/kernel/test_pccard_fs.cpp). One run reads the 4 MB file from both
# and then writes to the card until it is pulled out at 10 s (the writer
# gets EIO, the volume refuses more, an open file's reads fail, the
# interface goes once unmounted) and put back at 14 s (bound and mounted
# again). The writer starts at about 7.9 s (hdb, never there, is not
# probed); each second it writes costs about 0.16 s of the host's time.
# Another pulls the card out 1.2 s after its insertion, while its disk is
# being probed, and puts it back: no hang, bound and mounted.
set(pccard_fs_dir ${CMAKE_CURRENT_BINARY_DIR}/pccard_fs)
file(MAKE_DIRECTORY ${pccard_fs_dir})
set(pccard_fs_images board card back bind_board bind_card bind_back)
list(TRANSFORM pccard_fs_images PREPEND ${pccard_fs_dir}/ OUTPUT_VARIABLE pccard_fs_files)
list(TRANSFORM pccard_fs_files APPEND .img)
add_test(NAME pccard_fs_images
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_card_disk.py ${pccard_fs_files})
set_tests_properties(pccard_fs_images PROPERTIES FIXTURES_SETUP pccard_fs_images LABELS boot)

tamro_boot_test(pccard_fs_read_and_pulled_during_a_write CLOSING
  EXPECT "^ide_cs: hdc: Vcc = 5\\.0, Vpp = 0\\.0$"
         "^speed: 4 MB of an ext2 file \\(1 KB blocks\\) just mounted: board disk [0-9]+ cycles"
         "^ktest: cardfs_4mb_read_card_against_board ok$"
         "^ide_cs: hdc in use: the interface goes when it is closed$"
         "^cardfs: the writer got -5 after [0-9]+ ticks$"
         "^cardfs: after the pull: a write -5, a read of the open file refused"
         "^cardfs: the card is back as hdc$"
         "^ktest: cardfs_card_pulled_during_a_write ok$"
  ABSENT "Oops" "Kernel panic" "nonatomically" "lost interrupt"
  ARGS --max-seconds 120 --mem 32 --disk ${pccard_fs_dir}/board.img --card 0:ata=${pccard_fs_dir}/card.img
       --card-eject 10,0 --card-insert 14,0:ata=${pccard_fs_dir}/back.img
       ${TAMRO_KERNEL_TEST_IMAGE} ktest=cardfs_ cardfs_pull hdb=noprobe)
set_tests_properties(pccard_fs_read_and_pulled_during_a_write PROPERTIES FIXTURES_REQUIRED pccard_fs_images)

tamro_boot_test(pccard_fs_pulled_during_its_binding CLOSING
  EXPECT "^socket 0: ATA/IDE Fixed Disk$"
         "^shutting down socket 0$"
         "^socket 0: ATA/IDE Fixed Disk$"
         "^ide_cs: hdc: Vcc = 5\\.0, Vpp = 0\\.0$"
         "^cardfs: bound as hdc after the pull during its binding$"
         "^ktest: cardfs_card_pulled_during_its_binding ok$"
  ABSENT "Oops" "Kernel panic" "nonatomically"
  ARGS --max-seconds 60 --mem 32 --disk ${pccard_fs_dir}/bind_board.img
       --card-insert 10,0:ata=${pccard_fs_dir}/bind_card.img --card-eject 11.2,0
       --card-insert 13,0:ata=${pccard_fs_dir}/bind_back.img ${TAMRO_KERNEL_TEST_IMAGE} ktest=cardfs_ cardfs_bind)
set_tests_properties(pccard_fs_pulled_during_its_binding PROPERTIES FIXTURES_REQUIRED pccard_fs_images)

# A FAT volume on the card mounted from the shell of the product image
# (the root on the board disk), written there, then judged by fsck.fat -n,
# mdir and mtype (check_card_fat.py).
add_test(NAME pccard_fat_card_from_the_shell
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_card_fat.py
          --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE})
set_tests_properties(pccard_fat_card_from_the_shell PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS boot)
