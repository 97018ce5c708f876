# ext2 on damaged volumes: make_ext2_mutants.py damages two small volumes
# in named ways and at random from a fixed seed and puts each mutant twice
# on the IDE disks; t_ext2_walk walks each volume read-only and read-write;
# check_ext2_mutants.py boots one disk per test and judges the log and the
# disk afterwards (no oops, hang or stray panic, known reports only, the
# read-only copy untouched, the files the walk did not write intact). The
# disks are made afresh for every run.
set(ext2_mutants_dir ${CMAKE_CURRENT_BINARY_DIR}/ext2_mutants)
set(ext2_mutant_disks 24)
add_test(NAME ext2_mutants_made
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_ext2_mutants.py ${ext2_mutants_dir}
                 ${ext2_mutant_disks})
set_tests_properties(ext2_mutants_made PROPERTIES FIXTURES_SETUP ext2_mutants LABELS boot)
set(ext2_mutant_names panic_1k panic_4k)
math(EXPR last "${ext2_mutant_disks} - 1")
foreach(k RANGE ${last})
  list(APPEND ext2_mutant_names disk_${k})
endforeach()
foreach(d ${ext2_mutant_names})
  add_test(NAME ext2_mutants_${d}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_ext2_mutants.py
                   --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_TEST_IMAGE} --dir ${ext2_mutants_dir}
                   --disk ${d})
  set_tests_properties(ext2_mutants_${d} PROPERTIES FIXTURES_REQUIRED ext2_mutants LABELS boot TIMEOUT 300)
endforeach()
