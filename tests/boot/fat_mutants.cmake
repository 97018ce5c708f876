# FAT on damaged volumes: make_fat_mutants.py damages three small volumes
# (FAT12, FAT16, FAT32) in named ways and at random from a fixed seed and
# puts each mutant twice on the IDE disks; t_fat_walk walks each volume
# read-only and read-write; check_fat_mutants.py boots one disk per test
# and judges the log and the disk afterwards (no oops, hang or kernel
# panic, known reports only, the read-only copy untouched, the files the
# walk did not write intact, fsck.fat's verdict kept). The disks are made
# afresh for every run.
set(fat_mutants_dir ${CMAKE_CURRENT_BINARY_DIR}/fat_mutants)
set(fat_mutant_disks 12)
add_test(NAME fat_mutants_made
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_fat_mutants.py ${fat_mutants_dir}
                 ${fat_mutant_disks})
set_tests_properties(fat_mutants_made PROPERTIES FIXTURES_SETUP fat_mutants LABELS boot)
math(EXPR last "${fat_mutant_disks} - 1")
foreach(k RANGE ${last})
  add_test(NAME fat_mutants_disk_${k}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_fat_mutants.py
                   --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_TEST_IMAGE} --dir ${fat_mutants_dir}
                   --disk disk_${k})
  set_tests_properties(fat_mutants_disk_${k} PROPERTIES FIXTURES_REQUIRED fat_mutants LABELS boot TIMEOUT 300)
endforeach()
